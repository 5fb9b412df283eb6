// Half-open QUIC handshakes from one UDP socket: each a valid QUIC version 1 client Initial
// (padded to 1,200 bytes, a TLS 1.3 ClientHello) of an ngtcp2 client connection of its own
// with fresh random connection IDs, never driven past that packet. The server's answers
// are read and counted. With OnRetry::Follow each Retry is answered with the Initial that
// carries its token, as a client at a real address would, so the server keeps state for
// it; the connections then live on until the server closes them or the flood ends, which
// closes them. `token`: a token each first Initial carries (one the server never issued).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestovarn::test {

class QuicInitialFlood {
public:
    enum class OnRetry { Ignore, Follow };

    QuicInitialFlood(int port, OnRetry on_retry, std::vector<std::uint8_t> token = {});
    ~QuicInitialFlood();
    QuicInitialFlood(const QuicInitialFlood&) = delete;
    QuicInitialFlood& operator=(const QuicInitialFlood&) = delete;

    // Sends `count` Initials, each of a new connection, reading the answers between them.
    void send(std::size_t count);
    // Reads answers until none has come for `quiet` (bounded: at most 100 such waits).
    void drain(std::chrono::milliseconds quiet);

    std::size_t initials() const { return initials_; }  // first Initials sent
    std::size_t retries() const { return retries_; }    // Retry packets received
    std::size_t answers() const { return answers_; }    // other datagrams received
    std::size_t closed() const { return closed_; }      // followed connections the server closed

private:
    struct Client;
    void read_answers();
    void answer(const std::uint8_t* data, std::size_t size);

    void send_packet(const std::uint8_t* data, std::size_t size);

    const OnRetry on_retry_;
    const std::vector<std::uint8_t> token_;
    int fd_ = -1;
    ngtcp2_sockaddr_in local_{}, remote_{};
    std::unordered_map<std::string, std::unique_ptr<Client>> clients_;  // by their own connection ID
    std::atomic<std::size_t> initials_{0}, retries_{0}, answers_{0}, closed_{0};
};

}  // namespace kestovarn::test
