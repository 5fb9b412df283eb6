#include "daemon/routes.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "config/resolve.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"
#include "route/peer_check.hpp"
#include "route/plan.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto stop_confirm_wait = 2s;

[[noreturn]] void throw_not_running(std::string_view id) {
    throw common::ClassifiedError(common::FailureClass::route_not_running, fmt::format("route {} is not running", id));
}

RouteListing listing_of(const RegisteredRoute& r) {
    return {r.direction, r.detail, r.listen.to_string(), r.peer, r.fallback_reason};
}

// Aborts `task` and waits for its end, at most `limit` (none: no limit).
asio::awaitable<bool> abort_and_wait(TaskHandle task, std::optional<std::chrono::milliseconds> limit) {
    task.abort();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    while (!task.finished() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return task.finished();
}

// Takes back a route_start whose save failed: a new route is removed and stopped, a
// reused one whose persist flag was switched on gets it cleared again. `registered` is the
// entry's status; an entry registered under the id since then is left alone.
asio::awaitable<void> undo_route_start(StatePtr state, std::string id, bool persist_switched,
                                       std::shared_ptr<SharedRouteStatus> registered) {
    auto& registry = route_registry(*state);
    std::optional<RegisteredRoute> removed;
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it == registry.routes.end() || it->second.status != registered) co_return;
        if (persist_switched) {
            it->second.persist = false;
            co_return;
        }
        removed = std::move(it->second);
        registry.routes.erase(it);
        removed->plane.request_shutdown();
    }
    co_await abort_and_wait(removed->task, stop_confirm_wait);
}

}  // namespace

asio::awaitable<StartedRoute> start_route(StatePtr state, NodeRequest request) {
    if (!request.id) throw common::Error("route_start requires id");
    if (!request.direction) throw common::Error("route_start requires direction");
    route::RouteSpec spec;
    if (*request.direction == "forward") {
        if (!request.proxy) throw common::Error("forward route requires proxy args");
        auto proxy = std::move(*request.proxy);
        {
            auto guard = co_await state->config_lock.lock_shared();
            config::apply_config_sections(state->config, proxy, std::nullopt);
        }
        spec = std::move(proxy);
    } else if (*request.direction == "reverse") {
        if (!request.reverse) throw common::Error("reverse route requires reverse args");
        spec = std::move(*request.reverse);
    } else {
        throw common::Error(fmt::format("unknown route direction {}", *request.direction));
    }
    const bool persist = request.persist.value_or(true);
    RegisterResult result;
    StartedRoute started;
    started.id = *request.id;
    co_await register_route(state, *request.id, std::move(spec), persist, common::unix_now_secs(),
                            request.fallback_reason, &result);
    std::shared_ptr<SharedRouteStatus> registered;  // tells this registration from a later one
    {
        auto guard = co_await route_registry(*state).lock.lock();
        auto it = route_registry(*state).routes.find(*request.id);
        if (it != route_registry(*state).routes.end()) {
            started.listing = listing_of(it->second);
            registered = it->second.status;
        }
    }
    if ((!result.reused && persist) || result.persist_switched) {
        const auto failed = (co_await common::catch_outcome(save_route_store(state))).error;
        // A route that routes.json does not hold would not come back after a restart: the
        // start is undone, so the answer and what runs agree.
        if (failed) {
            co_await undo_route_start(state, *request.id, result.persist_switched, registered);
            const auto* what = result.persist_switched ? "route {} was not made persistent: {}"
                                                       : "route {} was not started: {}";
            throw common::Error(fmt::format(fmt::runtime(what), *request.id, common::error_line(failed)));
        }
    }
    started.reused = result.reused;
    started.persist = result.reused ? result.persist : persist;
    started.message = result.reused ? fmt::format("route {} already running; reusing existing task", *request.id)
                                    : fmt::format("route {} started", *request.id);
    co_return started;
}

json route_start_reply(const StartedRoute& started) {
    json reply = json::object();
    if (const auto& l = started.listing)
        reply = json{{"direction", l->direction},
                     {"detail", l->detail},
                     {"listen", l->listen},
                     {"peer", l->peer},
                     {"owner", "local"},
                     {"fallback_reason", common::or_null(l->fallback_reason)}};
    reply["ok"] = true;
    reply["id"] = started.id;
    reply["reused_existing"] = started.reused;
    reply["persist"] = started.persist;
    reply["message"] = started.message;
    reply["api_version"] = control_api_version;
    return reply;
}

asio::awaitable<StoppedRoute> stop_route(StatePtr state, std::string id) {
    auto& registry = route_registry(*state);
    // Out of the registry (so the save leaves it out) but running until the save is done.
    std::optional<RegisteredRoute> removed;
    std::optional<route::StoredRoute> unstored;  // a stored route that is not running
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it != registry.routes.end()) {
            removed = std::move(it->second);
            registry.routes.erase(it);
        } else if (auto k = std::find_if(registry.kept.begin(), registry.kept.end(),
                                         [&](const auto& kept) { return kept.id == id; });
                   k != registry.kept.end()) {
            unstored = std::move(*k);
            registry.kept.erase(k);
        }
    }
    if (!removed && !unstored) throw_not_running(id);
    const bool persistent = unstored || removed->persist;
    if (persistent) {
        const auto failed = (co_await common::catch_outcome(save_route_store(state))).error;
        // routes.json still lists the route: it stays as it was, running or stored, so that
        // a retry can remove it.
        if (failed) {
            bool restored = true;
            {
                auto guard = co_await registry.lock.lock();
                if (unstored) keep_stored(registry, std::move(*unstored));
                else restored = registry.routes.try_emplace(id, std::move(*removed)).second;
            }
            if (!restored) {  // another route took the id meanwhile: this one ends
                removed->plane.request_shutdown();
                co_await abort_and_wait(removed->task, stop_confirm_wait);
                std::rethrow_exception(failed);
            }
            const auto* what = unstored ? "route {} is still stored: {}" : "route {} is still running: {}";
            throw common::Error(fmt::format(fmt::runtime(what), id, common::error_line(failed)));
        }
    }
    StoppedRoute stopped{fmt::format("route {} stopped", id), persistent};
    if (removed) {
        removed->plane.request_shutdown();
        stopped.stop_confirmed = co_await abort_and_wait(removed->task, stop_confirm_wait);
    }
    co_return stopped;
}

json route_stop_reply(const StoppedRoute& stopped) {
    return json{{"ok", true},
                {"message", stopped.message},
                {"removed_persistent", stopped.removed_persistent},
                {"stop_confirmed", stopped.stop_confirmed},
                {"api_version", control_api_version}};
}

namespace {

asio::awaitable<std::string> handle_route_start(StatePtr state, NodeRequest request) {
    const auto started = co_await start_route(std::move(state), std::move(request));
    co_return with_api_version(route_start_reply(started));
}

asio::awaitable<std::string> handle_route_stop(StatePtr state, NodeRequest request) {
    if (!request.id) throw common::Error("route_stop requires id");
    const auto stopped = co_await stop_route(std::move(state), std::move(*request.id));
    co_return with_api_version(route_stop_reply(stopped));
}

asio::awaitable<std::string> handle_route_restart(StatePtr state, NodeRequest request) {
    const auto& id = *request.id;  // checked by the dispatch
    auto& registry = route_registry(*state);
    std::optional<RegisteredRoute> removed;
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it == registry.routes.end()) throw_not_running(id);
        removed = std::move(it->second);
        registry.routes.erase(it);
    }
    removed->plane.request_shutdown();
    co_await abort_and_wait(removed->task, std::nullopt);
    std::exception_ptr error;
    try {
        co_await register_route(state, id, removed->spec, removed->persist, removed->created_at_unix,
                                removed->fallback_reason);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A stored route whose re-registration failed stays in routes.json.
        if (removed->persist) {
            auto guard = co_await registry.lock.lock();
            keep_stored(registry, stored_of(*removed));
        }
        std::rethrow_exception(error);
    }
    if (removed->persist) co_await save_route_store(state);
    co_return with_api_version(
        json{{"ok", true}, {"message", fmt::format("route {} restarted", id)}, {"persist", removed->persist}});
}

asio::awaitable<std::string> handle_route_list(StatePtr state, NodeRequest) {
    auto status = co_await build_node_status(state);
    auto member = [&](const char* key) { return status.contains(key) ? status[key] : json(nullptr); };
    co_return with_api_version(json{{"ok", true},
                                    {"route_store", member("route_store")},
                                    {"route_autostart", member("route_autostart")},
                                    {"routes", member("routes")}});
}

asio::awaitable<std::string> handle_route_plan(StatePtr state, NodeRequest request) {
    config::ConfigFile config;
    {
        auto guard = co_await state->config_lock.lock_shared();
        config = state->config;
    }
    auto plan = co_await route::plan_route(*request.route, config);
    if (plan.is_object()) plan["peer_compatibility"] = route::route_peer_compatibility(request.route->target, config);
    co_return with_api_version(json{{"ok", true}, {"message", "route plan generated"}, {"plan", std::move(plan)}});
}

constexpr HandlerRow rows[] = {
    {"route_start", handle_route_start}, {"route_stop", handle_route_stop}, {"route_restart", handle_route_restart},
    {"route_list", handle_route_list},   {"route_plan", handle_route_plan},
};

}  // namespace

std::span<const HandlerRow> route_command_rows() { return rows; }

}  // namespace kestovarn::daemon
