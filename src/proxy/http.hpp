// HTTP proxy codec for the local front end: the request head of a CONNECT or an
// absolute-form request (authority, rewrite without hop-by-hop headers), the fixed
// error responses, and the forwarder that checks and rewrites an origin's response
// head and follows its framing. Pure byte functions without I/O, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::proxy {

constexpr std::size_t http_request_read_size = 1024;     // bytes per read of a request head
constexpr std::size_t http_head_limit = 65536;           // bytes without CR LF CR LF
constexpr std::size_t http_response_head_initial = 8192;  // bytes
constexpr std::uint16_t http_connect_default_port = 443;
constexpr std::uint16_t http_absolute_default_port = 80;
constexpr std::string_view http_connect_established = "HTTP/1.1 200 Connection Established\r\n\r\n";

enum class ReplyStyle { None, Socks5, HttpConnect };

struct HttpAuthority {
    std::string host;
    std::uint16_t port = 0;
};

struct AbsoluteTarget {
    HttpAuthority authority;
    std::string path;
};

// A TCP destination a client asked its proxy listener for: a SOCKS5 CONNECT, an HTTP
// CONNECT or an absolute-form HTTP request (whose rewritten head goes to the
// destination first and whose response the relay checks).
struct ClientConnect {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> initial_bytes;
    ReplyStyle reply_style = ReplyStyle::HttpConnect;
    bool http_forward = false;
};

// Offset just past the first CR LF CR LF in `buffer`, if any.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> buffer);

// Parses the request whose head is `buffer[0, head_len)`; bytes after it are the start
// of a body (forwarded for absolute-form, dropped for CONNECT). Throws common::Error.
ClientConnect parse_http_proxy_request(std::span<const std::uint8_t> buffer, std::size_t head_len);

HttpAuthority parse_http_authority(std::string_view text, std::uint16_t default_port);
// "http://" targets only; user information before an "@" is removed from the authority.
std::optional<AbsoluteTarget> parse_absolute_form_target(std::string_view target);
std::vector<std::string> connection_header_tokens(const std::vector<std::string_view>& lines);
bool is_hop_by_hop_header(std::string_view line, const std::vector<std::string>& tokens);

// "HTTP/1.1 {S} {R}\r\ncontent-length: N\r\nconnection: close\r\n\r\n{S} {R}\n".
std::string http_proxy_response(std::uint16_t status, std::string_view reason);

// Forwards one response of an absolute-form request: checks and rewrites its head (and
// those of interim 1xx responses before it), then passes body bytes as its framing says.
class HttpResponseForwarder {
public:
    enum class Framing { Head, ContentLength, Chunked, UntilClose, Complete };

    // What to write for one chunk: first `owned`, then `tail` (a view into the chunk).
    struct Output {
        std::string owned;
        std::span<const std::uint8_t> tail;
    };

    // Throws common::Error for a bad or oversized head.
    void feed(std::span<const std::uint8_t> chunk, Output& out);
    Framing framing() const { return framing_; }
    bool complete() const { return framing_ == Framing::Complete; }

private:
    // Body bytes of `chunk` that belong to the response under the current framing.
    std::span<const std::uint8_t> take_body(std::span<const std::uint8_t> chunk);
    void accept_head(std::string_view head, std::string& out);

    Framing framing_ = Framing::Head;
    std::uint64_t remaining_ = 0;
    std::string head_;
};

}  // namespace kestovarn::proxy
