// Frame payload codec: byte layouts, limits and the decoder's exact errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "protocol/frame.hpp"

namespace kestovarn::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Bytes concat(Bytes a, const std::string& text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

std::string decode_error(std::uint8_t kind, const Bytes& payload) {
    try {
        decode_frame_payload(kind, 7, payload);
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "no error";
}

TEST(FrameCodec, OpenTcpWithoutEgressProxyMatchesTheByteExample) {
    const Bytes wire = concat(bytes({0x00, 0x08}), "10.1.2.3");
    Bytes full = wire;
    full.insert(full.end(), {0x01, 0xbb, 0x00});
    std::vector<std::uint8_t> out;
    const OpenTcp frame{5, "10.1.2.3", 443, std::nullopt};
    const EncodedFrame enc = encode_frame_payload(frame, out);
    EXPECT_EQ(enc.kind, 1);
    EXPECT_EQ(enc.stream_id, 5u);
    EXPECT_EQ(out, full);
    EXPECT_EQ(out.size(), 13u);
    EXPECT_EQ(decode_frame_payload(1, 5, full), PeerFrame(frame));
    // Without the flag byte: an older sender.
    EXPECT_EQ(decode_frame_payload(1, 5, std::span(full).first(12)), PeerFrame(frame));
}

TEST(FrameCodec, OpenTcpEgressProxyFlagAnyNonZeroValue) {
    Bytes payload = concat(bytes({0x00, 0x01}), "h");
    payload.insert(payload.end(), {0x00, 0x50, 0x07, 0x00, 0x03});
    payload = concat(payload, "p:1");
    EXPECT_EQ(decode_frame_payload(1, 1, payload), PeerFrame(OpenTcp{1, "h", 80, "p:1"}));

    std::vector<std::uint8_t> out;
    encode_frame_payload(OpenTcp{1, "h", 80, "p:1"}, out);
    Bytes expected = payload;
    expected[5] = 0x01;
    EXPECT_EQ(out, expected);
}

TEST(FrameCodec, RoundTripsEveryKind) {
    const std::vector<PeerFrame> frames = {
        OpenTcp{1, "example.com", 8443, "http://proxy:3128"},
        OpenResult{2, false, "connection refused"},
        Data{3, SharedBytes::copy_of("payload bytes")},
        Data{4, {}},
        Close{5, "done"},
        UdpDatagram{6, "1.1.1.1", 53, {1, 2, 3, 0}},
        Log{"remote says hi"},
    };
    std::vector<std::uint8_t> out;
    for (const auto& frame : frames) {
        const EncodedFrame enc = encode_frame_payload(frame, out);
        EXPECT_EQ(enc.kind, static_cast<std::uint8_t>(frame_kind(frame)));
        EXPECT_EQ(decode_frame_payload(enc.kind, enc.stream_id, out), frame);
    }
}

TEST(FrameCodec, ReservesTheExactPayloadSize) {
    struct Case {
        PeerFrame frame;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {OpenTcp{1, "abc", 1, std::nullopt}, 3 + 5},
        {OpenTcp{1, "abc", 1, "xy"}, 3 + 5 + 2 + 2},
        {OpenResult{1, true, "ok"}, 2 + 3},
        {Close{1, "bye"}, 3 + 2},
        {UdpDatagram{1, "h", 2, {9, 9}}, 1 + 2 + 8},
        {Log{"four"}, 4 + 2},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        encode_frame_payload(c.frame, out);
        EXPECT_EQ(out.size(), c.size);
    }
}

TEST(FrameCodec, LogFramesCarryStreamIdZero) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(encode_frame_payload(Log{"x"}, out).stream_id, 0u);
    EXPECT_EQ(decode_frame_payload(6, 99, out), PeerFrame(Log{"x"}));
}

TEST(FrameCodec, StringLimitOnEncode) {
    std::vector<std::uint8_t> out;
    EXPECT_NO_THROW(encode_frame_payload(Close{1, std::string(65535, 'r')}, out));
    EXPECT_EQ(out.size(), 65537u);
    try {
        encode_frame_payload(Close{1, std::string(65536, 'r')}, out);
        FAIL() << "no error";
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "string too long");
    }
}

TEST(FrameCodec, DecoderErrors) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        Bytes payload;
        std::string error;
    };
    Bytes udp9 = concat(bytes({0x00, 0x01}), "h");
    udp9.insert(udp9.end(), {0x00, 0x35, 0x00, 0x00, 0x00, 0x0a});
    Bytes udp11 = udp9;
    udp9.insert(udp9.end(), 9, 0xaa);
    udp11.insert(udp11.end(), 11, 0xaa);
    Bytes open_flag0_extra = concat(bytes({0x00, 0x01}), "h");
    open_flag0_extra.insert(open_flag0_extra.end(), {0x00, 0x50, 0x00, 0x41});
    const std::vector<Case> cases = {
        {"open result without message", 2, bytes({0x01}), "payload truncated"},
        {"open result empty", 2, {}, "payload truncated"},
        {"close trailing byte", 4, bytes({0x00, 0x02, 0x41, 0x42, 0x43}), "frame payload has 1 trailing bytes"},
        {"close short string", 4, bytes({0x00, 0x03, 0x41, 0x42}), "payload truncated"},
        {"close invalid utf-8", 4, bytes({0x00, 0x01, 0xff}), "invalid utf-8 string in frame: invalid utf-8 sequence"},
        {"udp short data", 5, udp9, "payload truncated"},
        {"udp long data", 5, udp11, "frame payload has 1 trailing bytes"},
        {"udp no port", 5, concat(bytes({0x00, 0x01}), "h"), "payload truncated"},
        {"open flag 0 then a byte", 1, open_flag0_extra, "frame payload has 1 trailing bytes"},
        {"open no port", 1, concat(bytes({0x00, 0x01}), "h"), "payload truncated"},
        {"log truncated length", 6, bytes({0x00}), "payload truncated"},
        {"kind 0", 0, {}, "unknown frame type 0"},
        {"kind 7", 7, bytes({1, 2}), "unknown frame type 7"},
        {"kind 255", 255, {}, "unknown frame type 255"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.kind, c.payload), c.error) << c.name;
}

TEST(FrameCodec, AcceptedEdgePayloads) {
    EXPECT_EQ(decode_frame_payload(2, 1, bytes({0x01, 0x00, 0x00})), PeerFrame(OpenResult{1, true, ""}));
    EXPECT_EQ(decode_frame_payload(2, 1, bytes({0x02, 0x00, 0x00})), PeerFrame(OpenResult{1, true, ""}));
    EXPECT_EQ(decode_frame_payload(2, 1, bytes({0x00, 0x00, 0x00})), PeerFrame(OpenResult{1, false, ""}));
    EXPECT_EQ(decode_frame_payload(3, 1, {}), PeerFrame(Data{1, {}}));
    Bytes udp0 = concat(bytes({0x00, 0x01}), "h");
    udp0.insert(udp0.end(), {0x00, 0x35, 0, 0, 0, 0});
    EXPECT_EQ(decode_frame_payload(5, 1, udp0), PeerFrame(UdpDatagram{1, "h", 53, {}}));
}

TEST(FrameHeader, EncodesBigEndianAndChecksTheLimit) {
    const auto h = encode_frame_header({3, 0x01020304, 0x0a0b0c0d});
    EXPECT_EQ(Bytes(h.begin(), h.end()), bytes({3, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
    const FrameHeader back = decode_frame_header(h);
    EXPECT_EQ(back.kind, 3);
    EXPECT_EQ(back.stream_id, 0x01020304u);
    EXPECT_EQ(back.length, 0x0a0b0c0du);
    EXPECT_NO_THROW(check_frame_length(16777216));
    try {
        check_frame_length(16777217);
        FAIL();
    } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "frame too large: 16777217");
    }
}

TEST(ByteSlab, SplitViewsShareTheBlockAndTheBlockIsReusedWhenFree) {
    ByteSlab slab(64);
    auto room = slab.prepare(10);
    std::copy_n("abcdefghij", 10, room.begin());
    slab.commit(10);
    SharedBytes first = slab.split(4);
    EXPECT_EQ(first.text(), "abcd");
    EXPECT_EQ(slab.pending_size(), 6u);
    const std::uint8_t* block_start = first.data();
    slab.consume(6);

    // A view is alive: asking for more than the tail holds moves to another block.
    slab.prepare(60);
    EXPECT_EQ(first.text(), "abcd");
    auto second_room = slab.prepare(60);
    EXPECT_NE(second_room.data(), block_start);

    // Once its view is gone, the retired block serves the next move.
    slab.commit(60);
    SharedBytes second = slab.split(60);
    first = {};
    auto again = slab.prepare(64);
    EXPECT_EQ(again.data(), block_start);
    EXPECT_EQ(second.size(), 60u);
}

TEST(ByteSlab, PendingBytesSurviveAMove) {
    ByteSlab slab(64);
    auto room = slab.prepare(8);
    std::copy_n("12345678", 8, room.begin());
    slab.commit(8);
    SharedBytes hold = slab.split(2);
    slab.prepare(200);  // larger than a block: pending "345678" moves along
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slab.pending().data()), slab.pending_size()), "345678");
    EXPECT_EQ(hold.text(), "12");
}

}  // namespace
}  // namespace kestovarn::protocol
