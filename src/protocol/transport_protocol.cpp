#include "protocol/transport_protocol.hpp"

#include "common/error.hpp"

namespace kestovarn::protocol {

std::optional<TransportProtocol> find_transport_protocol(std::string_view name) {
    for (std::size_t i = 0; i < transport_protocol_names.size(); ++i) {
        if (transport_protocol_names[i] == name) return static_cast<TransportProtocol>(i);
    }
    return std::nullopt;
}

TransportProtocol parse_transport_protocol(std::string_view name) {
    if (auto found = find_transport_protocol(name)) return *found;
    std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < transport_protocol_names.size(); ++i) {
        if (i > 0) message += ", ";
        message += "`" + std::string(transport_protocol_names[i]) + "`";
    }
    throw common::Error(message);
}

std::vector<std::string> local_data_plane_features() {
    return {local_feature_names.begin(), local_feature_names.end()};
}

}  // namespace kestovarn::protocol
