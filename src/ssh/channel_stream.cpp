#include "ssh/channel_stream.hpp"

#include <boost/asio/post.hpp>

#include "ssh/channel_core.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

ChannelStream::ChannelStream(std::shared_ptr<ChannelCore> core, executor_type ex) : core_(std::move(core)), ex_(std::move(ex)) {}

ChannelStream& ChannelStream::operator=(ChannelStream&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
        ex_ = std::move(other.ex_);
    }
    return *this;
}

ChannelStream::~ChannelStream() { close(); }

void ChannelStream::close() {
    if (!core_) return;
    auto core = std::move(core_);
    core_.reset();
    auto strand = core->session().strand();
    asio::post(strand, [core = std::move(core)] { core->close(); });
}

namespace {

// Per-operation cancellation (the losing side of `||`): the slot is filled on the
// caller's thread, and the cancellation itself runs on the session's strand.
template <class Cancel>
void connect_cancellation(IoHandler& handler, const std::shared_ptr<ChannelCore>& core, std::uint64_t id, Cancel cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    std::weak_ptr<ChannelCore> weak = core;
    auto strand = core->session().strand();
    slot.assign([weak, strand, id, cancel](asio::cancellation_type) {
        asio::post(strand, [weak, id, cancel] {
            if (auto c = weak.lock()) ((*c).*cancel)(id);
        });
    });
}

}  // namespace

void ChannelStream::start_read(asio::mutable_buffer buf, IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_read);
    asio::post(core_->session().strand(),
               [core = core_, buf, h = std::move(handler), id]() mutable { core->read(buf, std::move(h), id); });
}

void ChannelStream::start_wait_read(IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_read);
    asio::post(core_->session().strand(),
               [core = core_, h = std::move(handler), id]() mutable { core->wait_read(std::move(h), id); });
}

void ChannelStream::start_write(asio::const_buffer buf, IoHandler handler) {
    if (!core_) return post_io(std::move(handler), ex_, asio::error::bad_descriptor, 0);
    auto id = core_->next_op_id++;
    connect_cancellation(handler, core_, id, &ChannelCore::cancel_write);
    asio::post(core_->session().strand(),
               [core = core_, buf, h = std::move(handler), id]() mutable { core->write(buf, std::move(h), id); });
}

void ChannelStream::start_shutdown_send(DoneHandler handler) {
    if (!core_) return post_done(std::move(handler), ex_, asio::error::bad_descriptor);
    asio::post(core_->session().strand(),
               [core = core_, h = std::move(handler)]() mutable { core->shutdown_send(std::move(h)); });
}

}  // namespace kestovarn::ssh
