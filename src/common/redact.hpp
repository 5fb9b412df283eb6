// The support-report redaction: a copy of a JSON value in which members whose key names a
// credential are blanked and members whose key names an identity or known-hosts file keep
// only the file name. It judges keys alone, never the texts they hold.
#pragma once

#include <nlohmann/json.hpp>

namespace kestovarn::common {

inline constexpr std::string_view redacted_text = "<redacted>";

// Every depth: a key containing (ASCII case-blind) token, password, passphrase, secret or
// credential gets "<redacted>"; else one containing identity or known_hosts gets the path
// redaction; else the value is copied through this function.
nlohmann::json redact_json_value(const nlohmann::json& value);

// A string becomes "<redacted>/{last component}" ("<path>" without one), an array is
// redacted element by element, anything else as by redact_json_value.
nlohmann::json redact_path_value(const nlohmann::json& value);

}  // namespace kestovarn::common
