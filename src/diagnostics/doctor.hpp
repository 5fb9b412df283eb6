// `doctor` and `vscode diagnose`: one `status` request to the daemon, then its answer as
// received, or with `report` the doctor output around it; with the daemon unreachable, a
// doctor-shaped daemon_unavailable report that still carries the local dependency probes.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::diagnostics {

struct DoctorOptions {
    std::optional<std::string> target;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;    // compact output
    bool report = false;  // the doctor report around the status
};

// Throws "failed to encode status request" or the endpoint parser's error; the probes
// and the report run on `blocking`.
boost::asio::awaitable<void> run_daemon_report_command(DoctorOptions options, config::ConfigFile config,
                                                       boost::asio::any_io_executor blocking);

// The doctor output for a status document (the daemon answered, `report` set).
nlohmann::json doctor_output(const nlohmann::json& status, nlohmann::json report,
                             const std::optional<std::string>& target);

// The unavailable doctor report, members `ok` to `requires_elevation`.
nlohmann::json unavailable_doctor_report(nlohmann::json dependencies, const std::optional<std::string>& target);

// A deep copy of the value, none without one.
std::optional<nlohmann::json> clone_json_field(const nlohmann::json* value);

}  // namespace kestovarn::diagnostics
