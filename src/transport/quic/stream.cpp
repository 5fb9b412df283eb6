// QuicConnection handles, QuicBiStream operations and the connection-level waits. Each
// operation runs on the connection's strand under the connection's lock, except the steps
// of a stream's reads, writes and finish that need no wait: those take the lock on the
// caller's own thread when it is free (try_write_now too), so a stream's user on another
// worker hops to the connection's strand and back only when it has to wait, or when the
// connection's thread is busy with packets.
#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "transport/io_error.hpp"
#include "transport/quic/core.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::transport::quic {

// Shared by the copies of one QuicConnection: when the last copy goes, the destructor asks for a
// graceful close. Code that holds only the core keeps the memory alive but not the connection
// open.
struct QuicConnection::Owner {
    explicit Owner(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        // Posted because the last handle may be dropped on another thread or while the lock is
        // held. The captured copy keeps the core alive until the close has run.
        asio::post(core->strand(), [c = core] {
            const auto held = c->lock();
            c->close_gracefully();
        });
    }
    std::shared_ptr<ConnectionCore> core;
};

QuicConnection::QuicConnection(std::shared_ptr<ConnectionCore> core)
    : owner_(std::make_shared<Owner>(std::move(core))) {}

asio::any_io_executor QuicConnection::get_executor() const { return owner_->core->strand(); }
udp::endpoint QuicConnection::remote_address() const { return owner_->core->remote_address(); }
const std::shared_ptr<ConnectionCore>& QuicConnection::core() const { return owner_->core; }

void QuicConnection::close(std::uint64_t app_error_code, std::string reason) const {
    // The call returns before the close has happened. The reason is moved into the task, so the
    // caller's string need not last.
    asio::post(owner_->core->strand(), [c = owner_->core, app_error_code, reason = std::move(reason)] {
        const auto held = c->lock();
        c->close_now(app_error_code, reason);
    });
}

bool QuicConnection::ended() const { return owner_->core->ended(); }

namespace {

// Copies up to `size` bytes from the front chunks; the lock must be held. rx_head is the read
// offset in the front chunk only. With chunks of 5 and 10 bytes, rx_head 2 and size 6, the first
// round takes 3 bytes and drops the chunk, the second takes 3 more and leaves rx_head at 3;
// rx_bytes falls by 6.
std::size_t take_queued(ConnectionCore& c, StreamState& s, std::uint8_t* out, std::size_t size) {
    std::size_t n = 0;
    while (n < size && !s.rx.empty()) {
        auto& front = s.rx.front().bytes;
        const auto k = std::min(front.size() - s.rx_head, size - n);
        std::memcpy(out + n, front.data() + s.rx_head, k);
        n += k;
        s.rx_head += k;
        if (s.rx_head == front.size()) {
            // The buffer is handed back before pop_front destroys the chunk that `front` refers
            // to. The next chunk is unread, so the offset restarts at 0.
            c.give_chunk(std::move(front));
            s.rx.pop_front();
            s.rx_head = 0;
        }
    }
    s.rx_bytes -= n;
    return n;
}

// A reader cancelled after bytes landed in its buffer: they go back to the queue's head.
void requeue_direct(StreamState& s, const std::uint8_t* data) {
    // Copied out now, while the cancelled reader's buffer still exists.
    Chunk c;
    c.bytes.assign(data, data + s.direct_bytes);
    // rx_head applies to whichever chunk is in front, so the part already read must be cut off
    // before another chunk goes ahead of it. With a 10-byte front chunk and rx_head 4, 6 bytes
    // remain and the offset becomes 0; without this, the next read would skip 4 of the returned
    // bytes.
    if (!s.rx.empty() && s.rx_head != 0) {
        auto& front = s.rx.front().bytes;
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
        s.rx_head = 0;
    }
    s.rx.push_front(std::move(c));
    s.rx_bytes += s.direct_bytes;
    s.direct_bytes = 0;
}

// `end_as_zero`: the peer's FIN is a 0-byte read instead of eof thrown (the relays' usual end).
asio::awaitable<std::size_t> read_on_strand(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c,
                                            asio::mutable_buffer buffer, bool end_as_zero) {
    if (buffer.size() == 0) co_return 0;
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    auto held = c->lock();
    for (;;) {
        // The order of the checks decides what a reader sees. A local release or a peer's reset
        // wins over queued bytes, queued bytes come before the end of the stream, and the end
        // comes before the connection's error. A stream that finished normally can thus still be
        // read to its end after the connection is gone.
        if (s->released) throw_io_error(asio::error::operation_aborted);
        if (s->reset_code) throw IoError(asio::error::connection_reset, fmt::format(msg::stream_reset, *s->reset_code));
        if (s->rx_bytes > 0) {
            const auto n = take_queued(*c, *s, out, buffer.size());
            c->consumed(*s, n);
            s->received_data->store(true, std::memory_order_relaxed);
            co_return n;
        }
        if (s->fin_received || s->closed) {
            if (end_as_zero) co_return 0;
            throw_io_error(asio::error::eof);
        }
        if (c->finished()) c->throw_close_error();
        // Offers the caller's buffer for bytes that arrive during the wait; direct_bytes counts
        // those put there. The buffer must stay valid until pending_read is cleared, which both
        // ways out of the wait do.
        s->pending_read = buffer;
        s->direct_bytes = 0;
        try {
            co_await s->read_wake.wait(held);
        } catch (...) {
            // Cleared before the exception leaves, since the buffer may die with the caller.
            s->pending_read = {};
            if (s->direct_bytes > 0) requeue_direct(*s, out);
            throw;
        }
        s->pending_read = {};
        // A wake without direct bytes means that something else changed, so the loop checks the
        // state again.
        if (s->direct_bytes > 0) {
            // These bytes never entered the queue, so rx_bytes stays as it is, but the core is
            // told of them just as for queued ones. The exchange resets the count so that they are
            // not reported twice.
            const auto n = std::exchange(s->direct_bytes, 0);
            c->consumed(*s, n);
            s->received_data->store(true, std::memory_order_relaxed);
            co_return n;
        }
    }
}

// Takes what fits and returns that count, so a write may be partial: with 5000 bytes offered and
// room for 1200 it returns 1200, and the caller must offer the other 3800 again. It waits only
// while there is no room at all.
asio::awaitable<std::size_t> write_on_strand(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c,
                                             std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    // An empty write ends here; further down it could wait for room that it does not need.
    if (total == 0) co_return 0;
    std::size_t room = 0;
    auto held = c->lock();
    for (;;) {
        // Checked again after each wake, because the stream or the connection may have ended
        // during the wait.
        if (s->released) throw_io_error(asio::error::operation_aborted);
        if (s->stop_code) throw IoError(asio::error::connection_reset, fmt::format(msg::stream_stopped, *s->stop_code));
        if (c->finished()) c->throw_close_error();
        if (s->fin_requested || s->closed) throw IoError(asio::error::broken_pipe, msg::stream_finished);
        room = c->send_room(*s);
        if (room > 0) break;
        co_await s->write_wake.wait(held);
    }
    const std::size_t n = std::min(room, total);
    c->append_tx(*s, buffers, n);
    c->stream_written(*s);
    co_return n;
}

asio::awaitable<void> finish_on_strand(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c) {
    const auto held = c->lock();
    // A repeated finish succeeds and does nothing, even on a stream released since.
    if (s->fin_requested || s->closed) co_return;
    if (s->released) throw_io_error(asio::error::operation_aborted);
    if (c->finished()) c->throw_close_error();
    // The flag is set before the core is told, so that the core finds it.
    s->fin_requested = true;
    c->stream_written(*s);
}

// The steps above that need no wait, on the caller's own thread while the connection's lock
// is free: nullopt (false) when it is held (the connection's thread is busy with packets,
// and waiting behind it would block this thread), or when the operation would wait or
// fail, which its strand form then does or reports.
std::optional<std::size_t> read_now(ConnectionCore& c, StreamState& s, asio::mutable_buffer buffer,
                                    bool end_as_zero) {
    const auto held = c.try_lock();
    // A released or reset stream also gives nullopt; the strand form repeats the checks and throws
    // the matching error.
    if (!held.owns_lock() || s.released || s.reset_code) return std::nullopt;
    if (s.rx_bytes > 0) {
        const auto n = take_queued(c, s, static_cast<std::uint8_t*>(buffer.data()), buffer.size());
        c.consumed(s, n);
        s.received_data->store(true, std::memory_order_relaxed);
        return n;
    }
    // The end counts as a result only when the caller wants it as 0; the eof exception is left to
    // the strand form.
    if (end_as_zero && (s.fin_received || s.closed)) return 0;
    return std::nullopt;
}

std::optional<std::size_t> write_now_queued(ConnectionCore& c, StreamState& s,
                                            std::span<const asio::const_buffer> buffers, std::size_t total) {
    const auto held = c.try_lock();
    // Each condition that the strand form would throw for ends the attempt, so errors are raised
    // in one place. `total` must be above 0, or the result could be a write of 0 bytes.
    if (!held.owns_lock() || s.released || s.stop_code || c.finished() || s.fin_requested || s.closed)
        return std::nullopt;
    const auto room = c.send_room(s);
    if (room == 0) return std::nullopt;
    const auto n = std::min(room, total);
    c.append_tx(s, buffers, n);
    c.stream_written(s);
    return n;
}

bool finish_now(ConnectionCore& c, StreamState& s) {
    const auto held = c.try_lock();
    if (!held.owns_lock()) return false;
    // True means that nothing is left to do, whether the end was requested now or earlier.
    if (s.fin_requested || s.closed) return true;
    if (s.released || c.finished()) return false;
    s.fin_requested = true;
    c.stream_written(s);
    return true;
}

asio::awaitable<std::size_t> read_stream(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c,
                                         asio::mutable_buffer buffer, bool end_as_zero) {
    if (buffer.size() == 0) co_return 0;
    // Tests for presence, not for the number: a 0 at the end of the stream is a result too and
    // must not lead to the strand.
    if (const auto n = read_now(*c, *s, buffer, end_as_zero)) co_return *n;
    co_return co_await run_on(c->strand(), read_on_strand(s, c, buffer, end_as_zero));
}

asio::awaitable<std::size_t> write_stream(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c,
                                          std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    if (total == 0) co_return 0;
    if (const auto n = write_now_queued(*c, *s, buffers, total)) co_return *n;
    // `buffers` is only a view. The caller's array and the bytes behind it must live until this
    // completes, even across the change of thread.
    co_return co_await run_on(c->strand(), write_on_strand(s, c, buffers));
}

asio::awaitable<void> finish_stream(std::shared_ptr<StreamState> s, std::shared_ptr<ConnectionCore> c) {
    if (finish_now(*c, *s)) co_return;
    co_await run_on(c->strand(), finish_on_strand(s, c));
}

asio::awaitable<void> flush_on_strand(std::shared_ptr<ConnectionCore> c) {
    const auto held = c->lock();
    // Only schedules the flush; completion does not mean that packets have left.
    c->schedule_flush();
    co_return;
}

asio::awaitable<void> established_on_strand(std::shared_ptr<ConnectionCore> c) {
    auto held = c->lock();
    for (;;) {
        // Tested before finished(), so a connection that was established and has since ended still
        // counts as established; the next operation reports its error.
        if (c->established()) co_return;
        if (c->finished()) c->throw_close_error();
        co_await c->handshake_wake.wait(held);
    }
}

asio::awaitable<std::shared_ptr<StreamState>> open_on_strand(std::shared_ptr<ConnectionCore> c) {
    auto held = c->lock();
    for (;;) {
        // Here the connection's end is tested first: no stream is opened on a finished connection.
        // A null from open_stream means not now, and the loop waits.
        if (c->finished()) c->throw_close_error();
        if (auto s = c->open_stream()) co_return s;
        co_await c->open_wake.wait(held);
    }
}

asio::awaitable<std::shared_ptr<StreamState>> accept_on_strand(std::shared_ptr<ConnectionCore> c) {
    auto held = c->lock();
    for (;;) {
        // Tested before finished(), so streams the peer had already opened are handed out before
        // the connection's error is thrown.
        if (auto s = c->take_incoming()) co_return s;
        if (c->finished()) c->throw_close_error();
        co_await c->accept_wake.wait(held);
    }
}

}  // namespace

// received_data_ is read through state_, since the parameter has been moved from by then; state_
// must therefore be initialised first.
QuicBiStream::QuicBiStream(std::shared_ptr<StreamState> state, QuicConnection connection)
    : state_(std::move(state)), connection_(std::move(connection)), received_data_(state_->received_data) {}

QuicBiStream::~QuicBiStream() { close(); }

std::int64_t QuicBiStream::id() const { return state_->id; }

asio::any_io_executor QuicBiStream::get_executor() { return connection_.core()->strand(); }

asio::awaitable<std::size_t> QuicBiStream::read_some(asio::mutable_buffer buffer) {
    // The awaitable holds its own references to state and core, so destroying this object does not
    // free what a pending read uses.
    return read_stream(state_, connection_.core(), buffer, false);
}

asio::awaitable<std::size_t> QuicBiStream::read_some_or_end(asio::mutable_buffer buffer) {
    return read_stream(state_, connection_.core(), buffer, true);
}

asio::awaitable<std::size_t> QuicBiStream::write_some(std::span<const asio::const_buffer> buffers) {
    return write_stream(state_, connection_.core(), buffers);
}

std::optional<WrittenNow> QuicBiStream::try_write_now(std::span<const asio::const_buffer> buffers) {
    if (buffers.empty()) return WrittenNow{};
    // The packets went out with the bytes: nothing waits for a flush.
    return WrittenNow{connection_.core()->write_now(*state_, buffers), false};
}

asio::awaitable<void> QuicBiStream::flush() {
    // A reference is enough here: flush_on_strand copies the pointer when it is called, before
    // this function returns.
    const auto& core = connection_.core();
    return run_on(core->strand(), flush_on_strand(core));
}

asio::awaitable<void> QuicBiStream::shutdown_write() { return finish_stream(state_, connection_.core()); }

void QuicBiStream::close() noexcept {
    // A moved-from stream has a null state, so its destructor ends here.
    if (!state_ || !connection_) return;
    // Copies, because the task may run after the stream object is destroyed. Without a code this
    // is a plain release, whereas reset() passes stream_reset_code.
    asio::post(connection_.core()->strand(), [s = state_, c = connection_.core()] {
        const auto held = c->lock();
        c->release_stream(*s, std::nullopt);
    });
}

// The form of shutdown_write that neither waits nor reports: on a finished connection it does
// nothing instead of throwing.
void QuicBiStream::finish() {
    asio::post(connection_.core()->strand(), [s = state_, c = connection_.core()] {
        const auto held = c->lock();
        if (s->fin_requested || s->closed || c->finished()) return;
        s->fin_requested = true;
        c->stream_written(*s);
    });
}

void QuicBiStream::reset() {
    asio::post(connection_.core()->strand(), [s = state_, c = connection_.core()] {
        const auto held = c->lock();
        c->release_stream(*s, stream_reset_code);
    });
}

// Taken by value so that the handle lives through the wait. With the core alone, the caller
// dropping its last handle would start a close.
asio::awaitable<void> wait_established(QuicConnection connection) {
    const auto core = connection.core();
    co_await run_on(core->strand(), established_on_strand(core));
}

namespace {

// Returns normally however the connection ended; the reason is not thrown here.
asio::awaitable<void> ended_on_strand(std::shared_ptr<ConnectionCore> core) {
    auto held = core->lock();
    while (!core->finished()) co_await core->ended_wake.wait(held);
}

}  // namespace

asio::awaitable<void> wait_ended(QuicConnection connection) {
    const auto core = connection.core();
    co_await run_on(core->strand(), ended_on_strand(core));
}

asio::awaitable<QuicBiStream> open_bidi_stream(QuicConnection connection) {
    const auto core = connection.core();
    auto state = co_await run_on(core->strand(), open_on_strand(core));
    // The stream takes the handle along, so an open stream keeps its connection from closing after
    // the caller's own handles are gone.
    co_return QuicBiStream(std::move(state), std::move(connection));
}

asio::awaitable<QuicBiStream> accept_bidi_stream(QuicConnection connection) {
    const auto core = connection.core();
    // The waiting runs on the strand, but the stream object is built back on the caller's
    // executor.
    auto state = co_await run_on(core->strand(), accept_on_strand(core));
    co_return QuicBiStream(std::move(state), std::move(connection));
}

}  // namespace kestovarn::transport::quic
