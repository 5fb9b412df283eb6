// The job commands: every job, one job, and the recorded progress events.
#include "daemon/commands.hpp"

#include "common/or_null.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<std::string> jobs_command(StatePtr state, NodeRequest) {
    const auto records = co_await state->jobs->list();
    json jobs = json::array();
    for (const auto& record : records) jobs.push_back(record.serialize());
    co_return with_api_version({{"ok", true},
                                {"kind", "jobs"},
                                {"daemon_api", daemon_api_version},
                                {"jobs", jobs},
                                {"message", "proxy session jobs are the stable v0.3 progress surface"}});
}

asio::awaitable<std::string> job_status_command(StatePtr state, NodeRequest request) {
    const auto record = co_await state->jobs->get(*request.id);
    co_return with_api_version({{"ok", record.has_value()},
                                {"kind", "job_status"},
                                {"daemon_api", daemon_api_version},
                                {"job", record ? record->serialize() : json(nullptr)},
                                {"code", record ? json(nullptr) : json("not_found")}});
}

asio::awaitable<std::string> job_events_command(StatePtr state, NodeRequest request) {
    const auto events = co_await state->jobs->events(request.id);
    json list = json::array();
    for (const auto& e : events)
        list.push_back({{"job_id", e.job_id},
                        {"state", to_json_value(e.state)},
                        {"phase", to_json_value(e.phase)},
                        {"message", e.message},
                        {"created_at_unix", e.created_at_unix}});
    co_return with_api_version({{"ok", true},
                                {"kind", "job_events"},
                                {"daemon_api", daemon_api_version},
                                {"job_id", common::or_null(request.id)},
                                {"events", list}});
}

constexpr HandlerRow rows[] = {
    {"jobs", jobs_command},
    {"job_status", job_status_command},
    {"job_events", job_events_command},
};

}  // namespace

std::span<const HandlerRow> job_command_rows() { return rows; }

}  // namespace kestovarn::daemon
