#include "ssh/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/session_core.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

SessionHandle::SessionHandle(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

SessionHandle::~SessionHandle() { close(); }

void SessionHandle::close() {
    if (!core_) return;
    auto core = std::move(core_);
    core_.reset();
    auto strand = core->strand();
    asio::post(strand, [core = std::move(core)] { core->terminate(msg::closed_by_owner); });
}

namespace {

asio::awaitable<bool> probe_on_strand(std::shared_ptr<SessionCore> core, std::chrono::seconds limit) {
    co_return co_await core->probe(limit);
}

}  // namespace

asio::awaitable<bool> ssh_session_alive(const SessionHandle& session, std::optional<std::chrono::seconds> probe_limit) {
    if (!session) co_return false;
    auto core = session.core();
    // Without a probe the answer needs no turn on the session's strand.
    if (!probe_limit) co_return core->alive_snapshot();
    auto strand = core->strand();
    co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(core), *probe_limit), asio::use_awaitable);
}

SshSession::~SshSession() {
    session.close();
    for (auto it = jump_sessions.rbegin(); it != jump_sessions.rend(); ++it) it->close();
}

}  // namespace kestovarn::ssh
