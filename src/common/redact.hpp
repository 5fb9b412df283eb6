// The support-report redaction: a copy of a JSON value in which members whose key names a
// credential are blanked and members whose key names an identity or known-hosts file keep
// only the file name. It judges keys alone, never the texts they hold, with one exception:
// a proxy URL member keeps its URL but not the user name and password written in it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::common {

inline constexpr std::string_view redacted_text = "<redacted>";

// Every depth: a key containing (ASCII case-blind) token, password, passphrase, secret or
// credential gets "<redacted>"; else one containing identity or known_hosts gets the path
// redaction; else a local_proxy or egress_proxy text gets redact_url_userinfo; else the
// value is copied through this function.
nlohmann::json redact_json_value(const nlohmann::json& value);

// The copy with only the local_proxy and egress_proxy texts changed, as above: for the
// documents the daemon answers with, whose other members are meant to be read whole.
nlohmann::json redact_proxy_urls(const nlohmann::json& value);

// `url` with the user information of its authority shown as "<redacted>"
// ("http://<redacted>@host:3128"); a URL without any is returned as it is.
std::string redact_url_userinfo(std::string_view url);

// A string becomes "<redacted>/{last component}" ("<path>" without one), an array is
// redacted element by element, anything else as by redact_json_value.
nlohmann::json redact_path_value(const nlohmann::json& value);

}  // namespace kestovarn::common
