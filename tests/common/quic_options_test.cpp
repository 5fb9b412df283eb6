#include "common/quic_options.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kestovarn::common {
namespace {

std::string validation_error(const QuicTransportOptions& options) {
    try {
        validate_quic_transport_options(options);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(QuicOptionsValidate, FirstZeroFieldInDeclaredOrderIsReported) {
    struct Case {
        QuicTransportOptions options;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, "quic_max_bidi_streams must be greater than zero"},
        {{1, 0, 0, 0, 0}, "quic_stream_receive_window must be greater than zero"},
        {{1, 1, 0, 0, 0}, "quic_receive_window must be greater than zero"},
        {{1, 1, 1, 0, 0}, "quic_keep_alive_interval_secs must be greater than zero"},
        {{1, 1, 1, 1, 0}, "quic_idle_timeout_secs must be greater than zero"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_error(c.options), c.message);
}

TEST(QuicOptionsValidate, ValuesAboveTheirCapAreClampedSilently) {
    struct Case {
        QuicTransportOptions in;
        QuicTransportOptions out;
    };
    const Case cases[] = {
        {{5000, 1, 1, 1, 1}, {4096, 1, 1, 1, 1}},
        {{4096, 1, 1, 1, 1}, {4096, 1, 1, 1, 1}},
        {{4095, 1, 1, 1, 1}, {4095, 1, 1, 1, 1}},
        {{1, 67108865, 4294967295u, 301, 86400}, {1, 67108864, 268435456, 300, 3600}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_quic_transport_options(c.in), c.out);
}

TEST(QuicOptionsJson, MembersPrintSortedAndUnvalidated) {
    QuicTransportOptions options;
    options.max_bidi_streams = 0;
    EXPECT_EQ(options.to_json().dump(), R"({"idle_timeout_secs":60,"keep_alive_interval_secs":10,"max_bidi_streams":0,)"
                                        R"("receive_window":16777216,"stream_receive_window":2097152})");
}

TEST(QuicOptionsDebug, ListsFieldsInDeclaredOrder) {
    EXPECT_EQ(QuicTransportOptions{}.debug_text(),
              "QuicTransportOptions { max_bidi_streams: 256, stream_receive_window: 2097152, "
              "receive_window: 16777216, keep_alive_interval_secs: 10, idle_timeout_secs: 60 }");
}

TEST(QuicPlatformProfileJson, UnknownGsoIsNullAndOptionsNest) {
    QuicPlatformProfile profile{"linux", "x86_64", "asio", std::nullopt, "kernel", "single", {}};
    auto json = profile.to_json();
    EXPECT_TRUE(json["udp_gso"].is_null());
    EXPECT_EQ(json["transport_options"], QuicTransportOptions{}.to_json());
    profile.udp_gso = false;
    EXPECT_EQ(profile.to_json()["udp_gso"], false);
    EXPECT_EQ(json.begin().key(), "packetization");
}

}  // namespace
}  // namespace kestovarn::common
