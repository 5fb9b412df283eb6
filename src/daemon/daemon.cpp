#include "daemon/daemon.hpp"

#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/version.hpp"
#include "config/paths.hpp"
#include "daemon/commands.hpp"
#include "daemon/control_server.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/messages.hpp"
#include "daemon/routes.hpp"
#include "daemon/self_update.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto shutdown_reply_wait = 2s;
constexpr auto links_close_wait = 2s;

const auto& log() { return common::logger_once<"kestovarn::node_daemon">(); }

// `failed`, when given, is set once the task ended with an error.
TaskHandle spawn_task(const StatePtr& state, std::string name, asio::awaitable<void> task,
                      std::atomic<bool>* failed = nullptr) {
    // Nobody awaits these tasks: an error is reported here or not at all.
    return TaskHandle::spawn(state->executor, std::move(task), [state, failed, name = std::move(name)](std::exception_ptr e) {
        log()->error("node daemon task failed task={} error={}", name, common::error_line(e));
        if (!failed) return;
        {
            std::lock_guard lock(state->listener_errors_lock);
            state->listener_errors.insert_or_assign(name, common::error_line(e));
        }
        failed->store(true);
        state->listeners_notify.notify_all();
    });
}

// Every configured peer listener has bound or failed: each does so before it waits for
// anything, so this is the start-up's own pace.
asio::awaitable<void> wait_for_listeners_started(StatePtr state) {
    const auto started = [](const std::optional<config::SocketAddr>& listen, const std::atomic<bool>& listening,
                            const std::atomic<bool>& failed) { return !listen || listening.load() || failed.load(); };
    for (;;) {
        const auto ticket = state->listeners_notify.ticket();
        if (started(state->transport_listen, state->transport_listening, state->transport_failed) &&
            started(state->tls_transport_listen, state->tls_transport_listening, state->tls_transport_failed) &&
            started(state->quic_transport_listen, state->quic_transport_listening, state->quic_transport_failed))
            co_return;
        co_await state->listeners_notify.wait(ticket);
    }
}

void check_control_endpoint(const NodeDaemonState& state) {
    const auto* address = std::get_if<asio::ip::tcp::endpoint>(&state.control_endpoint);
    if (!address) return;
    // Any local process reaching a TCP endpoint could drive routes and peers with the user's keys.
    if (!state.token()) throw common::Error("a TCP control endpoint requires a daemon token (--token or [daemon] token)");
    if (!address->address().is_loopback())
        log()->warn("node control endpoint is reachable from other hosts; requests and the token travel unencrypted "
                    "endpoint={}",
                    control_display(state));
}

asio::awaitable<void> wait_for_shutdown_reply(StatePtr state) {
    const auto ticket = state->shutdown_reply_notify.ticket();
    if (state->shutdown_reply_written.load()) co_return;
    co_await common::outcome_within(state->shutdown_reply_notify.wait(ticket), shutdown_reply_wait);
}

// The start in daemon_state.json; a switch that waited for this restart is judged by the
// hash of the program that runs now, read only when the update recorded one.
asio::awaitable<SwitchOutcome> record_start(StatePtr state) {
    std::optional<std::string> running_hash;
    if (co_await awaited_staged_hash(*state->daemon_store)) {
        std::function<void()> hash = [&running_hash] { running_hash = running_program_hash(); };
        co_await common::run_blocking(state->blocking->get_executor(), std::move(hash));
    }
    co_return co_await record_daemon_start(*state->daemon_store, control_display(*state), state->name,
                                           std::move(running_hash));
}

// A self-update that waited for this restart: its job is done once the daemon runs again,
// or failed when the program that came back is not the staged one.
asio::awaitable<void> complete_pending_update(StatePtr state, SwitchOutcome outcome) {
    if (outcome == SwitchOutcome::not_replaced) {
        auto job = co_await state->jobs->get(std::string(msg::update_job_id));
        if (!job || is_terminal(job->state)) co_return;
        auto failed = std::move(*job).mark_failed(std::string(msg::restarted_without_staged),
                                                  std::string(msg::update_switch_failed));
        co_await state->jobs->put(std::move(failed), std::string(msg::update_not_replaced_event));
        co_return;
    }
    const auto snapshot = co_await daemon_state_snapshot(*state->daemon_store);
    const auto healthy = nlohmann::json("healthy");
    const nlohmann::json::json_pointer update_state("/update/state");
    const bool completed = (snapshot.contains(update_state) && snapshot[update_state] == healthy) ||
                           (snapshot.contains("update_state") && snapshot["update_state"] == healthy);
    if (!completed) co_return;
    auto job = co_await state->jobs->get(std::string(msg::update_job_id));
    if (!job || is_terminal(job->state)) co_return;
    auto done = std::move(*job).set_progress(JobState::healthy, JobPhase::healthy, 100);
    done.blocker.reset();
    done.next_action.reset();
    done.last_error.reset();
    co_await state->jobs->put(std::move(done), std::string(msg::update_completed_event));
}

// Peer links close when the daemon stops (QUIC connections say so to their peers); give
// them a moment to finish, bounded.
asio::awaitable<void> wait_for_links_closed(StatePtr state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + links_close_wait;
    while (state->transports->active_transports.load() > 0 && std::chrono::steady_clock::now() < until) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    timer.expires_after(100ms);  // the engine drops a closed connection on its next turn
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_node_daemon(NodeDaemonArgs args, config::ConfigFile config, asio::thread_pool& blocking,
                                      DaemonExtensions extensions) {
    auto endpoint = control::parse_control_endpoint(args.control);
    StatePtr state = load_daemon_state(std::move(args), endpoint, std::move(config), blocking.get_executor());
    // A daemon killed while staging leaves its partial copy (up to the size of a program).
    remove_stale_update_copies(config::resolve_data_dir());
    check_control_endpoint(*state);
    state->executor = co_await asio::this_coro::executor;
    state->blocking = &blocking;
    std::vector<std::span<const HandlerRow>> rows{node_command_rows(), job_command_rows(), route_command_rows(),
                                                  self_update_command_rows()};
    rows.insert(rows.end(), extensions.handler_rows.begin(), extensions.handler_rows.end());
    auto table = std::make_shared<HandlerTable>();
    for (auto set : rows)
        for (const auto& row : set) table->insert_or_assign(std::string(row.command), row.run);
    state->handlers = std::move(table);
    state->shutdown_hooks = std::move(extensions.shutdown_hooks);
    state->shutdown_hooks.push_back(stop_all_routes);
    state->config_load_error = extensions.config_load_error;
    // A daemon that nobody can reach must not start: a bind failure ends the start.
    auto control = bind_node_control_listener(state->executor, endpoint);

    std::vector<TaskHandle> tasks;
    tasks.push_back(spawn_task(state, "control", serve_node_control_listener(std::move(control), state)));
    // A peer listener that fails is logged and no longer announced in the descriptor.
    if (state->transport_listen)
        tasks.push_back(spawn_task(state, "transport", run_daemon_tcp_listener(state), &state->transport_failed));
    if (state->tls_transport_listen)
        tasks.push_back(
            spawn_task(state, "tls_transport", run_daemon_tls_listener(state), &state->tls_transport_failed));
    if (state->quic_transport_listen) {
        auto handler = extensions.quic_handler ? extensions.quic_handler(state) : quic_peer_handler(state);
        tasks.push_back(spawn_task(state, "quic_transport", run_daemon_quic_listener(state, std::move(handler)),
                                   &state->quic_transport_failed));
    }
    if (!state->report_to.empty()) tasks.push_back(spawn_task(state, "report", report_node_status(state)));

    // Route restoration only logs; it never fails the start. The areas' start hooks (the
    // reconciliation of proxy sessions) run on the restored routes.
    co_await restore_persistent_routes(state);
    for (auto hook : extensions.startup_hooks) co_await hook(state);
    const auto outcome = co_await record_start(state);
    co_await complete_pending_update(state, outcome);

    auto or_none = [](const std::optional<config::SocketAddr>& a) { return a ? a->to_string() : std::string("none"); };

    // The line names only the listeners that run.
    co_await wait_for_listeners_started(state);
    const auto listeners = running_listeners(*state);
    log()->info("node daemon started name={} control={} transport={} tls_transport={}", state->name,
                control_display(*state), or_none(listeners.transport), or_none(listeners.tls_transport));

    co_await wait_for_daemon_shutdown(state);
    for (auto& task : tasks) task.abort();
    tasks.clear();
    // The requester reads its answer before the process ends.
    co_await wait_for_shutdown_reply(state);
    co_await wait_for_links_closed(state);
}

}  // namespace kestovarn::daemon
