/*
 * Checks which mistake the QUIC config builders report when several are present, and how transport
 * options are clamped. Each error test passes a builder call to chain_of() and compares the
 * messages, outermost first; pairing a bad certificate or key with bad options shows which check
 * runs first.
 */
#include "transport/quic/config.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "test_pki.hpp"

namespace kestovarn::transport::quic {
namespace {

using test::TestPki;

PrivateKeyDer pkcs8(Der der) { return {PrivateKeyDer::Kind::Pkcs8, std::move(der)}; }

// Takes a callable so that the throw happens inside the try. Success gives one entry rather than
// an empty vector, which keeps front() valid in the tests.
std::vector<std::string> chain_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_chain(e);
    }
    return {"no error"};
}

TEST(QuicClientConfig, RootsAndOptionsAreCheckedInOrder) {
    const auto& pki = TestPki::get();
    common::QuicTransportOptions bad;
    bad.idle_timeout_secs = 0;
    const std::vector<Der> garbage{pki.ca_der, Der{1, 2, 3}};
    // The options are bad too, so this message shows that roots are checked first.
    EXPECT_EQ(chain_of([&] { build_quic_client_config(garbage, bad); }).front(), "failed to add QUIC root certificate");
    EXPECT_EQ(chain_of([&] { build_quic_client_config({}, {}); }),
              (std::vector<std::string>{"failed to build QUIC client config", "no root certificates"}));
    const std::vector<Der> good{pki.ca_der};
    EXPECT_EQ(chain_of([&] { build_quic_client_config(good, bad); }),
              std::vector<std::string>{"quic_idle_timeout_secs must be greater than zero"});
    EXPECT_NO_THROW(build_quic_client_config(good, {}));
}

TEST(QuicServerConfig, KeyMismatchIsRefusedBeforeOptions) {
    const auto& pki = TestPki::get();
    const std::vector<Der> chain{pki.server_cert_der};
    common::QuicTransportOptions bad;
    bad.max_bidi_streams = 0;
    // Key and options are both wrong here, and the key error wins.
    EXPECT_EQ(chain_of([&] { build_quic_server_config(chain, pkcs8(pki.other_key_der), bad); }).front(),
              "failed to build QUIC server config");
    EXPECT_EQ(chain_of([&] {
                  build_quic_server_config(chain, pkcs8(Der{0x30, 0x00}), {});
              }).front(),
              "failed to build QUIC server config");
    EXPECT_EQ(chain_of([&] { build_quic_server_config(chain, pkcs8(pki.server_key_der), bad); }),
              std::vector<std::string>{"quic_max_bidi_streams must be greater than zero"});
    EXPECT_NO_THROW(build_quic_server_config(chain, pkcs8(pki.server_key_der), {}));
}

TEST(QuicTransportSettings, ClampedValuesAreMapped) {
    common::QuicTransportOptions options;
    options.idle_timeout_secs = 86400;
    options.keep_alive_interval_secs = 301;
    // 86400 s comes down to 3600 s, stored as 3600000 ms, and 301 s to 300; the stream limit, left
    // alone, shows its default of 256.
    auto settings = apply_quic_transport_options(options);
    EXPECT_EQ(settings->max_idle_timeout_ms, 3600000u);
    EXPECT_EQ(settings->keep_alive_interval_secs, 300u);
    EXPECT_EQ(settings->max_bidi_streams, 256u);
}

}  // namespace
}  // namespace kestovarn::transport::quic
