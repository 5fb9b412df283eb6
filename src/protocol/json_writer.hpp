// Compact JSON object writer for records written field by field in declared order
// (the handshake records, control requests, quic-native control frames): no spaces,
// standard escapes, non-ASCII written as is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::protocol {

// Appends `text` as a JSON string (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view text);

class JsonObjectWriter {
public:
    // Appends "{" to `out`; finish() appends "}".
    explicit JsonObjectWriter(std::string& out);
    void finish();

    void u16_field(std::string_view key, std::uint16_t value);
    void string_field(std::string_view key, std::string_view value);
    void string_list_field(std::string_view key, const std::vector<std::string>& values);
    void optional_string_field(std::string_view key, const std::optional<std::string>& value);
    // A value already in JSON text form (the caller guarantees it is valid JSON).
    void raw_field(std::string_view key, std::string_view json_text);
    // The "feature_bits" object: members in ascending byte order of their keys.
    void feature_bits_field(const std::map<std::string, nlohmann::json>& bits);

private:
    void key(std::string_view key);
    std::string& out_;
    bool first_ = true;
};

}  // namespace kestovarn::protocol
