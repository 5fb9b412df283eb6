// The two quic-native wire formats as tables of bytes: QNC1 control frames and QNT1 flow
// headers, encoded and decoded, and read from a stream that ends or lies at every point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/error.hpp"
#include "native/quic_wire.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::native {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// A stream over fixed bytes: reads hand out at most `chunk` bytes, then eof; writes are kept.
class MemoryStream final : public transport::PeerStreamImpl {
public:
    MemoryStream(asio::any_io_executor ex, Bytes data, std::size_t chunk = 3)
        : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk) {}
    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer b) override {
        if (pos_ == data_.size()) transport::throw_io_error(asio::error::eof);
        const auto n = std::min({b.size(), chunk_, data_.size() - pos_});
        std::memcpy(b.data(), data_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> bufs) override {
        for (const auto& b : bufs) {
            if (b.size() == 0) continue;
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            written.insert(written.end(), p, p + b.size());
            co_return b.size();
        }
        co_return 0;
    }
    bool native_vectored_writes() const override { return false; }
    asio::awaitable<void> shutdown_write() override { co_return; }
    void close() noexcept override {}

    std::size_t consumed() const { return pos_; }
    Bytes written;

private:
    asio::any_io_executor ex_;
    Bytes data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> op) {
    auto f = asio::co_spawn(ioc, std::move(op), asio::use_future);
    ioc.restart();
    ioc.run();
    return f.get();
}

std::vector<std::string> chain_of(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return common::error_chain(std::current_exception());
    }
    return {};
}

Bytes control_bytes(std::string_view body, std::uint16_t version = 1, std::optional<std::uint32_t> length = {}) {
    Bytes out{'Q', 'N', 'C', '1', static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::string> read_control_chain(const Bytes& bytes, RouteControlFrame* out = nullptr,
                                            std::size_t* consumed = nullptr) {
    asio::io_context ioc;
    MemoryStream s(ioc.get_executor(), bytes);
    auto chain = chain_of([&] {
        auto frame = run(ioc, read_route_control_frame(s));
        if (out) *out = frame;
    });
    if (consumed) *consumed = s.consumed();
    return chain;
}

TEST(QuicControlFrame, WritesCompactBodiesBehindTheHead) {
    const Bytes ping = encode_route_control_frame(RouteControlPing{7});
    EXPECT_EQ(ping, control_bytes(R"({"kind":"ping","seq":7})"));
    EXPECT_EQ(ping.size(), 10u + 23u);
    const auto welcome = serialize_route_control_frame(RouteControlWelcome{1, "r", true, std::nullopt, "m"});
    EXPECT_EQ(welcome, R"({"kind":"welcome","version":1,"route_id":"r","accepted":true,"selected_protocol":null,"message":"m"})");
    const auto hello = serialize_route_control_frame(RouteControlHello{1, "q\"1", "u@h", {"a"}, {"quic-native"}});
    EXPECT_EQ(hello,
              R"({"kind":"hello","version":1,"route_id":"q\"1","node":"u@h","features":["a"],"preferred_protocols":["quic-native"]})");
}

TEST(QuicControlFrame, RoundTripsEveryKind) {
    const std::vector<RouteControlFrame> frames{
        RouteControlHello{1, "quic-native:127.0.0.1:1080:node1", "me@host", {"x", "y"}, {"quic-native"}},
        RouteControlWelcome{1, "r", false, "quic-native", "busy"}, RouteControlPing{UINT64_MAX},
        RouteControlPong{0}};
    for (const auto& f : frames) {
        RouteControlFrame back;
        EXPECT_TRUE(read_control_chain(encode_route_control_frame(f), &back).empty());
        EXPECT_EQ(back, f);
    }
}

TEST(QuicControlFrame, BodyLimitIsInclusive) {
    // A hello whose body is exactly the limit, then one byte more.
    RouteControlHello h{1, "", "", {}, {}};
    const auto base = serialize_route_control_frame(h).size();
    h.node.assign(max_control_body - base, 'n');
    const auto at_limit = encode_route_control_frame(h);
    EXPECT_EQ(at_limit.size(), control_head_size + max_control_body);
    RouteControlFrame back;
    EXPECT_TRUE(read_control_chain(at_limit, &back).empty());
    EXPECT_EQ(back, RouteControlFrame(h));
    h.node.push_back('n');
    EXPECT_EQ(chain_of([&] { encode_route_control_frame(h); }),
              std::vector<std::string>{"QUIC-native control frame too large: 65537"});
    std::size_t consumed = 0;
    EXPECT_EQ(read_control_chain(control_bytes("", 1, 65537), nullptr, &consumed),
              std::vector<std::string>{"QUIC-native control frame too large: 65537"});
    EXPECT_EQ(consumed, control_head_size);
}

TEST(QuicControlFrame, ReaderFailuresInCheckOrder) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases{
        {"two bytes", {'Q', 'N'}, {"failed to read QUIC-native control frame magic", "early eof"}},
        {"data magic", Bytes{'Q', 'N', 'T', '1', 0, 1, 0, 0, 0, 0}, {"invalid QUIC-native control frame magic"}},
        {"short version", Bytes{'Q', 'N', 'C', '1', 0}, {"failed to read QUIC-native control frame version", "early eof"}},
        {"version 2", control_bytes("{}", 2), {"unsupported QUIC-native control frame version 2; expected 1"}},
        {"short length", Bytes{'Q', 'N', 'C', '1', 0, 1, 0, 0}, {"failed to read QUIC-native control frame length", "early eof"}},
        {"short payload", control_bytes("{}", 1, 5), {"failed to read QUIC-native control frame payload", "early eof"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_control_chain(c.bytes), c.chain) << c.name;
    const auto empty = read_control_chain(control_bytes(""));
    ASSERT_FALSE(empty.empty());
    EXPECT_EQ(empty.front(), "failed to decode QUIC-native control frame");
}

TEST(QuicControlFrame, BodyDecoding) {
    struct Case {
        const char* body;
        std::optional<RouteControlFrame> frame;  // none: a decoding error
        const char* cause_part = "";
    };
    const std::vector<Case> cases{
        {R"({"seq":5,"kind":"pong"})", RouteControlPong{5}},
        {R"({"kind":"ping","seq":3,"extra":[1,{"a":2}]})", RouteControlPing{3}},
        {R"({"kind":"ping","seq":3})"
         "\n",
         RouteControlPing{3}},
        {R"({"kind":"Ping","seq":3})", std::nullopt, "Ping"},
        {R"({"kind":"ping"})", std::nullopt, "seq"},
        {R"({"kind":"ping","seq":-1})", std::nullopt, ""},
        {R"({"kind":"ping","seq":1,"seq":2})", std::nullopt, "seq"},
        {R"({"kind":"ping","kind":"pong","seq":1})", std::nullopt, "kind"},
        {R"({"seq":1})", std::nullopt, "kind"},
        {R"({"kind":"ping","seq":1} {"kind":"ping","seq":1})", std::nullopt, ""},
        {R"({"kind":"hello","version":1,"route_id":"r","node":"n"})", RouteControlHello{1, "r", "n", {}, {}}},
        {R"({"kind":"hello","version":65536,"route_id":"r","node":"n"})", std::nullopt, "65536"},
        {R"({"kind":"welcome","version":1,"route_id":"r","accepted":true,"message":"m"})",
         RouteControlWelcome{1, "r", true, std::nullopt, "m"}},
        {R"({"kind":"welcome","version":1,"route_id":"r","accepted":true,"selected_protocol":null,"message":"m"})",
         RouteControlWelcome{1, "r", true, std::nullopt, "m"}},
        {R"({"kind":"welcome","version":1,"route_id":"r","accepted":true})", std::nullopt, "message"},
        {R"([1,2])", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        RouteControlFrame back;
        const auto chain = read_control_chain(control_bytes(c.body), &back);
        if (c.frame) {
            EXPECT_TRUE(chain.empty()) << c.body << ": " << (chain.empty() ? "" : chain.back());
            EXPECT_EQ(back, *c.frame) << c.body;
        } else {
            ASSERT_GE(chain.size(), 2u) << c.body;
            EXPECT_EQ(chain.front(), "failed to decode QUIC-native control frame") << c.body;
            EXPECT_NE(chain.back().find(c.cause_part), std::string::npos) << c.body << ": " << chain.back();
        }
    }
}

// ---- QNT1 ------------------------------------------------------------------------------

Bytes header_bytes(std::uint16_t payload_len, const Bytes& payload, std::array<std::uint8_t, 4> magic = flow_magic,
                   std::uint16_t version = 1) {
    Bytes out(magic.begin(), magic.end());
    out.push_back(static_cast<std::uint8_t>(version >> 8));
    out.push_back(static_cast<std::uint8_t>(version));
    out.push_back(static_cast<std::uint8_t>(payload_len >> 8));
    out.push_back(static_cast<std::uint8_t>(payload_len));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// reserved 0, stream id 9, kind, route "r", host "h", port 80, marker, then `tail`.
Bytes payload_of(std::uint8_t kind, std::uint8_t marker, const Bytes& tail = {}) {
    Bytes p{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, kind, 0, 1, 'r', 0, 1, 'h', 0, 80, marker};
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

Bytes framed(const Bytes& payload) { return header_bytes(static_cast<std::uint16_t>(payload.size()), payload); }

std::vector<std::string> decode_chain(const Bytes& bytes) {
    return chain_of([&] { decode_flow_header(bytes); });
}

TEST(QuicFlowHeader, EncodesTheDocumentedLayout) {
    const QuicNativeFlowHeader empty{"", "", 0, QuicNativeTargetKind::Requested, std::nullopt, 1, 0};
    const auto bytes = encode_flow_header(empty);
    EXPECT_EQ(bytes, (Bytes{'Q', 'N', 'T', '1', 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(decode_flow_header(bytes), empty);
    const QuicNativeFlowHeader full{"quic-native:127.0.0.1:1080:node1", "example.org", 443, QuicNativeTargetKind::Fixed,
                                    "socks5h://127.0.0.1:9050", 0x0102030405060708, 0};
    const auto encoded = encode_flow_header(full);
    EXPECT_EQ(encoded.size(), 28u + full.route_id.size() + full.host.size() + 2 + full.egress_proxy->size());
    EXPECT_EQ(decode_flow_header(encoded), full);
    EXPECT_EQ(Bytes(encoded.begin() + 12, encoded.begin() + 20), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(QuicFlowHeader, StringAndPayloadLimits) {
    QuicNativeFlowHeader h{"", std::string(65535, 'h'), 1, QuicNativeTargetKind::Requested, std::nullopt, 1, 0};
    EXPECT_EQ(chain_of([&] { encode_flow_header(h); }), std::vector<std::string>{"QUIC-native stream header too large: 65555"});
    h.host.assign(65536, 'h');
    EXPECT_EQ(chain_of([&] { encode_flow_header(h); }), std::vector<std::string>{"QUIC-native header string too long"});
    // 20 bytes of fixed payload: a host of 65,515 bytes fills it exactly, one more overflows.
    h.host.assign(65515, 'h');
    const auto max = encode_flow_header(h);
    EXPECT_EQ(max[6], 0xFF);
    EXPECT_EQ(max[7], 0xFF);
    EXPECT_EQ(decode_flow_header(max), h);
    h.host.push_back('h');
    EXPECT_EQ(chain_of([&] { encode_flow_header(h); }), std::vector<std::string>{"QUIC-native stream header too large: 65536"});
}

TEST(QuicFlowHeader, DecoderChecksInOrder) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    const std::vector<Case> cases{
        {"short prefix", Bytes{'Q', 'N', 'T'}, "QUIC-native stream header is truncated"},
        {"magic", header_bytes(22, payload_of(1, 0), control_magic), "invalid QUIC-native stream header magic"},
        {"version", header_bytes(22, payload_of(1, 0), flow_magic, 2),
         "unsupported QUIC-native stream header version 2; expected 1"},
        {"announced beyond buffer", header_bytes(30, payload_of(1, 0)), "QUIC-native stream header payload is truncated"},
        {"payload 12", header_bytes(12, Bytes(12, 0)), "QUIC-native stream header payload truncated"},
        {"payload 0", header_bytes(0, {}), "QUIC-native stream header payload truncated"},
        {"kind 0", framed(payload_of(0, 0)), "unknown QUIC-native target kind 0"},
        {"kind 3", framed(payload_of(3, 0)), "unknown QUIC-native target kind 3"},
        {"marker 2", framed(payload_of(1, 2)), "invalid QUIC-native egress proxy marker 2"},
        {"trailing byte", framed(payload_of(1, 0, {7})), "QUIC-native stream header has 1 trailing bytes"},
        {"buffer longer than header", [] { auto b = framed(payload_of(1, 0)); b.push_back(0); return b; }(),
         "QUIC-native flow header decoder consumed 30 bytes from 31 bytes"},
        {"ends after host", framed(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 1, 'r', 0, 1, 'h'}),
         "QUIC-native stream header payload truncated"},
        {"string beyond payload", framed(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 9, 'r'}),
         "QUIC-native stream header payload truncated"},
        {"proxy string missing", framed(payload_of(1, 1)), "QUIC-native stream header payload truncated"},
    };
    for (const auto& c : cases) {
        const auto chain = decode_chain(c.bytes);
        ASSERT_FALSE(chain.empty()) << c.name;
        EXPECT_EQ(chain.front(), c.message) << c.name;
    }
    const auto utf8 = decode_chain(framed(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 2, 0xC3, 0x28, 0, 80, 0}));
    ASSERT_EQ(utf8.size(), 2u);
    EXPECT_EQ(utf8.front(), "invalid utf-8 in QUIC-native header");
    const auto proxy = decode_flow_header(framed(payload_of(1, 1, {0, 3, 'a', 'b', 'c'})));
    EXPECT_EQ(proxy.egress_proxy, std::optional<std::string>("abc"));
}

TEST(QuicFlowHeader, StreamReaderReadsTheAnnouncedPayloadFirst) {
    asio::io_context ioc;
    {
        // A wrong magic with 1,000 announced bytes: all of them are read before the check.
        MemoryStream s(ioc.get_executor(), header_bytes(1000, Bytes(1000 + 50, 0), control_magic), 64);
        const auto chain = chain_of([&] { run(ioc, read_flow_header(s)); });
        EXPECT_EQ(chain, std::vector<std::string>{"invalid QUIC-native stream header magic"});
        EXPECT_EQ(s.consumed(), 1008u);
    }
    {
        MemoryStream s(ioc.get_executor(), Bytes{'Q', 'N', 'T', '1', 0});
        EXPECT_EQ(chain_of([&] { run(ioc, read_flow_header(s)); }),
                  (std::vector<std::string>{"failed to read QUIC-native flow header prefix", "early eof"}));
    }
    {
        MemoryStream s(ioc.get_executor(), header_bytes(22, Bytes(5, 0)));
        EXPECT_EQ(chain_of([&] { run(ioc, read_flow_header(s)); }),
                  (std::vector<std::string>{"failed to read QUIC-native flow header body", "early eof"}));
    }
    {
        // Only the header is read: the flow's own bytes stay in the stream.
        auto bytes = encode_flow_header({"r", "h", 80, QuicNativeTargetKind::Requested, std::nullopt, 5, 0});
        const auto header_size = bytes.size();
        bytes.insert(bytes.end(), {'G', 'E', 'T'});
        MemoryStream s(ioc.get_executor(), bytes, 4096);
        const auto h = run(ioc, read_flow_header(s));
        EXPECT_EQ(h.stream_id, 5u);
        EXPECT_EQ(s.consumed(), header_size);
    }
}

}  // namespace
}  // namespace kestovarn::native
