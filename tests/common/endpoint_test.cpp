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
        EXPECT_EQ(common::endpoint_text(ip::tcp::endpoint(address, 80)), c.text) << c.address;
        EXPECT_EQ(common::endpoint_text(ip::udp::endpoint(address, 80)), c.text) << c.address;
    }
}

TEST(DnsName, LabelsAsCertificateNamesAreMatched) {
    const std::string label63(63, 'a');
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"example.com", true},
        {"example.com.", true},
        {"_srv.my-host.example", true},
        {label63 + ".example", true},
        {label63 + "a.example", false},
        {"", false},
        {".", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"bad name", false},
        {"1.2.3.4", false},
        {"1.2.3.999", false},
        {"host.123", false},
        {"123.host", true},
        {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_dns_name(c.name), c.valid) << c.name;
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefg.";
    long_name.resize(254);
    EXPECT_FALSE(is_dns_name(long_name));
}

}  // namespace
}  // namespace kestovarn::common
