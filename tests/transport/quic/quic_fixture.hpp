// Shared parts of the QUIC engine tests: an io_context on a few threads (drained), a server
// endpoint on 127.0.0.1 with the test PKI, coroutine helpers, datagrams from a plain socket.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/runtime.hpp"
#include "test_pki.hpp"
#include "transport/quic/client.hpp"
#include "transport/quic/engine.hpp"

namespace kestovarn::transport::quic::test {

namespace asio = boost::asio;

inline constexpr auto test_limit = std::chrono::seconds(120);  // s, any one test coroutine

class QuicTest : public ::testing::Test {
protected:
    // Runs `op` to its end on the io_context; fails the test when it takes too long.
    template <class T>
    T run(asio::awaitable<T> op) {
        return runtime_.run(std::move(op), test_limit);
    }

    // `retry_from`: half-open connections from which clients get a Retry (0: every client).
    QuicServerEndpoint bind_server(common::QuicTransportOptions options = {},
                                   std::size_t retry_from = retry_from_half_open) {
        const auto& pki = TestPki::get();
        const std::vector<Der> chain{pki.server_cert_der};
        auto config =
            build_quic_server_config(chain, PrivateKeyDer{PrivateKeyDer::Kind::Pkcs8, pki.server_key_der}, options);
        config.retry_from = retry_from;
        return QuicServerEndpoint::bind(ioc.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                        std::move(config));
    }

private:
    // Everything the test made winds down by itself; a leftover is a fault.
    kestovarn::test::DrainedRuntime runtime_{3, std::chrono::seconds(10)};

protected:
    asio::io_context& ioc = runtime_.ioc();
};

inline sockaddr_in loopback(unsigned short port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Sends `parts` from a plain socket as one datagram, or as one segmented run of `segment`
// bytes each when `segment` is nonzero; returns the bytes the kernel took.
inline ssize_t send_plain(unsigned short port, const std::vector<std::vector<std::uint8_t>>& parts,
                          std::uint16_t segment) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto to = loopback(port);
    std::vector<iovec> iovs;
    for (const auto& p : parts) iovs.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    union {
        char buf[CMSG_SPACE(sizeof(std::uint16_t))];
        cmsghdr align;
    } control{};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iovs.data();
    msg.msg_iovlen = iovs.size();
    if (segment != 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        auto* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    const auto sent = ::sendmsg(fd, &msg, 0);
    ::close(fd);
    return sent;
}

inline std::vector<std::string> chain_of(std::exception_ptr e) { return common::error_chain(e); }

}  // namespace kestovarn::transport::quic::test
