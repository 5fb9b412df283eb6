// The short labels and explanation texts that plans, route responses and the node status
// show beside a route's transport word, the lenient transport word parser route planning
// uses for configuration texts, and the error of an automatic connection in which every
// candidate failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/words.hpp"

namespace kestovarn::route {

using config::TransportMode;

nlohmann::json ssh_mode_label(TransportMode mode);
nlohmann::json ssh_mode_explanation(TransportMode mode);
nlohmann::json direct_transport_policy_label(TransportMode mode);
nlohmann::json direct_transport_policy_reason(TransportMode mode);
nlohmann::json tls_peer_auth_mode_label(TransportMode mode, bool client_cert, bool client_key);
nlohmann::json ssh_data_plane_reason_label(TransportMode mode, const std::optional<std::string>& source);

// The plan's word for a transport ("ssh-exec" for exec, "ssh-direct-tcpip" for tcp).
std::string_view selected_transport_word(TransportMode mode);

// Lower-cases ASCII letters, then matches the whole text against the accepted spellings.
// Throws "invalid remote transport value {}" with the lower-cased text quoted.
TransportMode parse_route_transport_mode(std::string_view text);

// `text` lower-cased (ASCII letters only) and written as a JSON string literal.
std::string quoted_lower(std::string_view text);

struct TransportCandidateFailure {
    std::string protocol;
    std::string error;
};

class AutoTransportError : public common::Error {
public:
    explicit AutoTransportError(std::vector<TransportCandidateFailure> failures);
    const std::vector<TransportCandidateFailure>& failures() const { return failures_; }
    // The record form: AutoTransportError { failures: [...] }.
    std::string debug_text() const;

private:
    std::vector<TransportCandidateFailure> failures_;
};

}  // namespace kestovarn::route
