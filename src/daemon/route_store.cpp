#include "daemon/routes.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "daemon/file_store.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;

const auto& store_log() { return common::logger_once<"kestovarn::node_daemon::routes::store">(); }

// Moves a damaged routes.json aside ("routes.json.corrupt-{unix secs}"); when that fails,
// saves refuse to replace it.
void set_aside(RouteRegistry& registry, const std::filesystem::path& path) {
    try {
        quarantine_corrupt_store(path);
        return;
    } catch (const std::exception& e) {
        registry.blocked_store = path.string();
        store_log()->error("route saves are refused until the persistent route store is repaired or removed "
                           "path={} error={}",
                           path.string(), common::error_line(e));
    }
}

}  // namespace

route::StoredRoute stored_of(const RegisteredRoute& r) {
    return {r.id, r.created_at_unix, r.fallback_reason, r.spec};
}

void keep_stored(RouteRegistry& registry, route::StoredRoute stored) {
    std::erase_if(registry.kept, [&](const auto& k) { return k.id == stored.id; });
    registry.kept.push_back(std::move(stored));
}

asio::awaitable<void> save_route_store(StatePtr state) {
    auto& registry = route_registry(*state);
    route::RouteStore store;
    {
        auto guard = co_await registry.lock.lock();
        if (registry.blocked_store)
            throw common::Error(fmt::format(
                "refusing to replace persistent route store {}: it is damaged and could not be moved aside; repair "
                "or remove it",
                *registry.blocked_store));
        for (const auto& [id, r] : registry.routes)
            if (r.persist) store.routes.push_back(stored_of(r));
        for (const auto& k : registry.kept) store.routes.push_back(k);
    }
    const auto text = route::route_store_text(store);
    const auto path = state->routes_path;
    try {
        co_await common::run_blocking(state->blocking->get_executor(),
                                      [&] { common::write_file_atomic(path, text); });
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to write persistent route store {}", path.string()));
    }
}

asio::awaitable<void> restore_persistent_routes(StatePtr state) {
    const auto path = state->routes_path;
    auto& registry = route_registry(*state);
    std::optional<std::string> text;
    std::exception_ptr read_error;
    try {
        co_await common::run_blocking(state->blocking->get_executor(), [&] { text = read_store_text(path); });
    } catch (...) {
        read_error = std::current_exception();
    }
    if (!read_error && !text) {
        store_log()->info("no persistent route store found path={}", path.string());
        co_return;
    }
    route::RouteStore store;
    std::optional<std::string> failure;
    try {
        if (read_error) std::rethrow_exception(read_error);
        store = route::deserialize_route_store(*text);
    } catch (const std::exception& e) {
        failure = common::error_line(e);
    }
    if (failure) {
        store_log()->warn("{} path={} error={}",
                          read_error ? "failed to read persistent route store" : "failed to parse persistent route store",
                          path.string(), *failure);
        // Set aside so that the next save cannot replace what the user asked to keep.
        auto guard = co_await registry.lock.lock();
        set_aside(registry, path);
        co_return;
    }
    if (!state->route_autostart) {
        auto guard = co_await registry.lock.lock();
        for (auto& r : store.routes) keep_stored(registry, std::move(r));
        co_return;
    }
    for (auto& r : store.routes) {
        std::optional<std::string> failed;
        try {
            co_await register_route(state, r.id, r.spec, true, r.created_at_unix, r.fallback_reason);
        } catch (const std::exception& e) {
            failed = common::error_line(e);
        }
        if (!failed) {
            store_log()->info("restored persistent route route={}", r.id);
            continue;
        }
        store_log()->warn("failed to restore persistent route route={} error={}", r.id, *failed);
        auto guard = co_await registry.lock.lock();
        keep_stored(registry, std::move(r));
    }
}

}  // namespace kestovarn::daemon
