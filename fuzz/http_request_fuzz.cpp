// libFuzzer target: the HTTP proxy request reader of the front end (head end, request
// line, CONNECT authority, absolute-form rewrite) and the forwarder of an origin's
// response heads. A rewritten request keeps its body bytes, carries no hop-by-hop header
// (no proxy credentials go to the origin) and its head ends where the rewrite ends it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "proxy/http.hpp"

namespace p = kestovarn::proxy;
using Bytes = std::span<const std::uint8_t>;

namespace {

std::vector<std::string_view> header_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string_view::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

void request(Bytes bytes) {
    const auto end = p::find_head_end(bytes);
    if (!end) return;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (*end != text.find("\r\n\r\n") + 4) __builtin_trap();
    p::HttpProxyRequest request;
    try {
        request = p::parse_http_proxy_request(bytes, *end);
    } catch (const kestovarn::common::Error&) {
        return;
    }
    if (!request.http_forward) {
        if (!request.initial_bytes.empty()) __builtin_trap();
        return;
    }
    const std::string_view sent(reinterpret_cast<const char*>(request.initial_bytes.data()), request.initial_bytes.size());
    const auto body = text.substr(*end);
    if (!sent.ends_with(body)) __builtin_trap();
    const auto head = sent.substr(0, sent.size() - body.size());
    if (!head.ends_with("\r\nconnection: close\r\n\r\n") || head.find("\r\n\r\n") + 4 != head.size()) __builtin_trap();
    const auto lines = header_lines(head);
    const auto tokens = p::connection_header_tokens(header_lines(text.substr(0, *end)));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (p::is_hop_by_hop_header(lines[i], tokens)) __builtin_trap();
}

// The bytes as an origin's response, cut into chunks by the first byte.
void response(Bytes bytes) {
    if (bytes.empty()) return;
    const std::size_t piece = 1 + bytes[0] % 97;
    bytes = bytes.subspan(1);
    p::HttpResponseForwarder forwarder;
    p::HttpResponseForwarder::Output out;
    try {
        for (std::size_t at = 0; at < bytes.size() && !forwarder.complete(); at += piece) {
            const auto chunk = bytes.subspan(at, std::min(piece, bytes.size() - at));
            forwarder.feed(chunk, out);
            if (!out.tail.empty() && (out.tail.data() < chunk.data() || out.tail.data() + out.tail.size() >
                                                                            chunk.data() + chunk.size()))
                __builtin_trap();
        }
    } catch (const kestovarn::common::Error&) {
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    request(bytes);
    response(bytes);
    return 0;
}
