#include "common/endpoint.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

namespace kestovarn::common {
namespace {

namespace ip = boost::asio::ip;

TEST(EndpointText, Ipv6InBracketsForTcpAndUdp) {
    struct Case {
        const char* address;
        std::string text;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1:80"},
        {"::1", "[::1]:80"},
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:80"},
    };
    for (const auto& c : cases) {
        const auto address = ip::make_address(c.address);
        EXPECT_EQ(endpoint_text(ip::tcp::endpoint(address, 80)), c.text) << c.address;
        EXPECT_EQ(endpoint_text(ip::udp::endpoint(address, 80)), c.text) << c.address;
    }
}

}  // namespace
}  // namespace kestovarn::common
