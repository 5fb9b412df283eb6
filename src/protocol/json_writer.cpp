#include "protocol/json_writer.hpp"

namespace kestovarn::protocol {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

void JsonObjectWriter::finish() { out_.push_back('}'); }

void JsonObjectWriter::key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, key);
    out_.push_back(':');
}

void JsonObjectWriter::u16_field(std::string_view k, std::uint16_t value) {
    key(k);
    out_ += std::to_string(value);
}

void JsonObjectWriter::string_field(std::string_view k, std::string_view value) {
    key(k);
    append_json_string(out_, value);
}

void JsonObjectWriter::string_list_field(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out_.push_back(',');
        append_json_string(out_, values[i]);
    }
    out_.push_back(']');
}

void JsonObjectWriter::optional_string_field(std::string_view k, const std::optional<std::string>& value) {
    key(k);
    if (value) {
        append_json_string(out_, *value);
    } else {
        out_ += "null";
    }
}

void JsonObjectWriter::raw_field(std::string_view k, std::string_view json_text) {
    key(k);
    out_ += json_text;
}

void JsonObjectWriter::feature_bits_field(const std::map<std::string, nlohmann::json>& bits) {
    key("feature_bits");
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, value] : bits) {
        if (!first) out_.push_back(',');
        first = false;
        append_json_string(out_, name);
        out_.push_back(':');
        // Peers' values pass through as received; replace, not throw, on bad UTF-8.
        out_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out_.push_back('}');
}

}  // namespace kestovarn::protocol
