/*
 * Carries out the peer handshake on both ends of a stream: an optional token preamble, then the
 * client's hello and the server's welcome. Each record travels as a four-byte magic, a length and
 * an encoded body, and each record read or write has its own deadline. The preamble read has a
 * separate one. The server side reports failures and acceptance through the callbacks in
 * HandshakeServer, and on success the stream moves into the PeerLink that is handed on.
 */
#include "transport/handshake_io.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::transport {
namespace {

namespace p = protocol;

constexpr std::string_view msg_timed_out = "{} timed out after {}s";
constexpr std::string_view msg_encode = "failed to encode peer handshake";
constexpr std::string_view msg_read_magic = "failed to read peer handshake magic";
constexpr std::string_view msg_read_length = "failed to read peer handshake length";
constexpr std::string_view msg_read_payload = "failed to read peer handshake payload";
constexpr std::string_view msg_decode = "failed to decode peer handshake";
constexpr std::string_view msg_invalid_token = "invalid token";
constexpr std::string_view msg_handshake_rejected = "peer handshake rejected: {}";
constexpr std::string_view msg_no_welcome_after_token =
    "no welcome after the token: the node holds another token, or it is of an earlier version, which takes no "
    "token over TLS or QUIC and closes (update it: kestovarn node control peer-update)";
constexpr std::size_t token_compare_chunk = 256;  // bytes
constexpr std::string_view label_write_hello = "write peer hello";
constexpr std::string_view label_read_welcome = "read peer welcome";
constexpr std::string_view label_read_hello = "read peer hello";
constexpr std::string_view label_write_welcome = "write peer welcome";

// Label "read peer hello" with 10 seconds gives "read peer hello timed out after 10s".
std::string timeout_message(std::string_view label, std::uint64_t secs) {
    return fmt::format(fmt::runtime(msg_timed_out), label, secs);
}

// Reads exactly `buffer.size()` bytes; a failure becomes `context` over "early eof" or
// the I/O error.
asio::awaitable<void> read_step(PeerStream& stream, asio::mutable_buffer buffer, std::string_view context) {
    try {
        co_await read_exact(stream, buffer);
    } catch (...) {
        rethrow_io_with_context(std::string(context));
    }
}

// Takes the body by value so the coroutine owns it: `write_record` creates this awaitable first
// and runs it later under the deadline. The stream is only referenced and must outlive the
// operation.
asio::awaitable<void> write_message(PeerStream& stream, std::string body) {
    const auto head = p::encode_handshake_head(body.size());
    co_await write_all(stream, asio::buffer(head.data(), 4));
    co_await write_all(stream, asio::buffer(head.data() + 4, 4));
    co_await write_all(stream, asio::buffer(body));
    // One flush after all three writes; it counts against the caller's deadline too.
    co_await stream.flush();
}

// What follows the magic: the length and the body.
asio::awaitable<std::string> read_message_rest(PeerStream& stream) {
    std::array<std::uint8_t, 4> length{};
    co_await read_step(stream, asio::buffer(length), msg_read_length);
    // The body gets its full size before the read, because `read_step` fills exactly the buffer it
    // is given.
    std::string body(p::decode_handshake_length(length), '\0');
    co_await read_step(stream, asio::buffer(body), msg_read_payload);
    co_return body;
}

asio::awaitable<std::string> read_message(PeerStream& stream) {
    std::array<std::uint8_t, 4> magic{};
    co_await read_step(stream, asio::buffer(magic), msg_read_magic);
    // Checked before the length is read, so a stream that does not speak this protocol is refused
    // after four bytes instead of having its next bytes taken as a size.
    p::check_handshake_magic(magic);
    co_return co_await read_message_rest(stream);
}

template <class Record>
asio::awaitable<void> write_record(PeerStream& stream, std::string_view label, const Record& record,
                                   std::string (*encode)(const Record&)) {
    // Encoding comes before any write, so a record that cannot be encoded leaves the stream
    // untouched, and its error carries the encode context rather than an I/O one.
    std::string body;
    try {
        body = encode(record);
    } catch (...) {
        common::rethrow_with_context(std::string(msg_encode));
    }
    // Named, not temporaries in the co_await: g++ 12 mishandles those.
    auto write = write_message(stream, std::move(body));
    std::string timeout = timeout_message(label, p::handshake_timeout_secs);
    co_await common::with_deadline(std::move(write), p::handshake_timeout_secs, std::move(timeout));
}

template <class Record>
asio::awaitable<Record> read_record(PeerStream& stream, std::string_view label,
                                    Record (*decode)(std::string_view)) {
    auto read = read_message(stream);
    std::string timeout = timeout_message(label, p::handshake_timeout_secs);
    const std::string body =
        co_await common::with_deadline(std::move(read), p::handshake_timeout_secs, std::move(timeout));
    // Decoding runs once the whole body is in, outside the deadline. `body` is a named local
    // because the decoder gets only a view of it.
    co_return common::with_context(msg_decode, [&] { return decode(body); });
}

// The preamble's length and bytes; "invalid token" when they differ from `expected`.
// A length other than the token's is refused before anything more is read, and the
// bytes pass through a fixed buffer, so a peer decides neither how much we hold nor
// how long we wait.
asio::awaitable<void> check_token_bytes(PeerStream& stream, std::size_t size, const std::string& expected) {
    if (size != expected.size()) throw common::Error(std::string(msg_invalid_token));
    std::array<std::uint8_t, token_compare_chunk> chunk{};
    bool equal = true;
    for (std::size_t at = 0; at < size;) {
        // The last chunk may be short: a 600-byte token is read as 256, 256 and 88 bytes. `at`
        // indexes the expected token in step with the stream.
        const std::size_t n = std::min(chunk.size(), size - at);
        co_await read_exact(stream, asio::buffer(chunk.data(), n));
        // Every chunk is compared, so the time taken does not tell where they differ.
        equal &= p::tokens_equal(std::span(chunk.data(), n), std::string_view(expected).substr(at, n));
        at += n;
    }
    if (!equal) throw common::Error(std::string(msg_invalid_token));
}

// `expected` is held by value in this coroutine, which keeps it alive for `check_token_bytes`,
// where it is taken by reference.
asio::awaitable<void> check_token_preamble(PeerStream& stream, std::string expected) {
    std::array<std::uint8_t, 2> length{};
    co_await read_exact(stream, asio::buffer(length));
    // The length is big-endian: bytes 01 2C mean 300.
    co_await check_token_bytes(stream, std::size_t{length[0]} << 8 | length[1], expected);
}

// The in-channel preamble, or a hello in its place: a length that is not the token's and
// reads "KV" may be the magic's start, and only then are two more bytes read to tell.
asio::awaitable<bool> check_channel_preamble(PeerStream& stream, std::string expected) {
    // The first two bytes are either a token length or the start of the magic, so they are kept in
    // a buffer large enough to complete the magic in place.
    std::array<std::uint8_t, 4> head{};
    co_await read_exact(stream, asio::buffer(head.data(), 2));
    const std::size_t size = std::size_t{head[0]} << 8 | head[1];
    // "KV" read as a length is 0x4B56, or 19286. If the expected token has exactly that size, the
    // bytes count as its length and the magic is not considered.
    if (size != expected.size() && head[0] == p::handshake_magic[0] && head[1] == p::handshake_magic[1]) {
        co_await read_exact(stream, asio::buffer(head.data() + 2, 2));
        if (!p::is_handshake_magic(head)) throw common::Error(std::string(msg_invalid_token));
        // Read whole, so that closing after the refusal leaves nothing unread (which would
        // reset the connection and could drop the refusal).
        co_await read_message_rest(stream);
        // False means one thing only: a hello came where the token was due. Its body is dropped
        // undecoded. A wrong token throws instead, so callers can answer the two cases
        // differently.
        co_return false;
    }
    co_await check_token_bytes(stream, size, expected);
    co_return true;
}

// `check` under the preamble's deadline; an end of stream reads "early eof".
template <class Result>
asio::awaitable<Result> bounded_preamble(asio::awaitable<Result> check, std::string_view label) {
    try {
        std::string timeout = timeout_message(label, token_preamble_timeout_secs);
        // The await has to happen inside the `try`; returning the awaitable unawaited would let
        // its end-of-stream error get past the translation below.
        co_return co_await common::with_deadline(std::move(check), token_preamble_timeout_secs, std::move(timeout));
    } catch (const boost::system::system_error& e) {
        // Other I/O errors go on unchanged.
        if (!is_eof(e)) throw;
        throw common::Error("early eof");
    }
}

// The plain form has no fallback to a hello: the first two bytes are always taken as the token
// length, so a hello sent here normally fails as an invalid token.
asio::awaitable<void> read_token_preamble(PeerStream& stream, std::string expected, std::string_view label) {
    // Named, not a temporary in the co_await: g++ 12 mishandles those.
    auto check = check_token_preamble(stream, std::move(expected));
    co_await bounded_preamble(std::move(check), label);
}

// False only for Tcp and SshDirect. `client_peer_handshake` uses it to decide whether a failure
// after sending a token may be reported as a missing welcome.
bool sends_in_channel(p::TransportProtocol offered) {
    return offered != p::TransportProtocol::Tcp && offered != p::TransportProtocol::SshDirect;
}

}  // namespace

asio::awaitable<void> write_peer_hello(PeerStream& stream, std::string_view label, const p::PeerHello& hello) {
    co_await write_record(stream, label, hello, &p::encode_peer_hello);
}

asio::awaitable<void> write_peer_welcome(PeerStream& stream, std::string_view label,
                                         const p::PeerWelcome& welcome) {
    co_await write_record(stream, label, welcome, &p::encode_peer_welcome);
}

asio::awaitable<p::PeerHello> read_peer_hello(PeerStream& stream, std::string_view label) {
    co_return co_await read_record(stream, label, &p::decode_peer_hello);
}

asio::awaitable<p::PeerWelcome> read_peer_welcome(PeerStream& stream, std::string_view label) {
    co_return co_await read_record(stream, label, &p::decode_peer_welcome);
}

// Does not flush; in `client_peer_handshake` the hello that follows does. The token is a view, so
// its storage must stay valid until this completes.
asio::awaitable<void> write_token_preamble(PeerStream& stream, std::string_view token) {
    const auto length = p::encode_token_length(token);
    co_await write_all(stream, asio::buffer(length));
    co_await write_all(stream, asio::buffer(token.data(), token.size()));
}

asio::awaitable<p::PeerWelcome> client_peer_handshake(PeerStream& stream, std::string node,
                                                      p::TransportProtocol offered,
                                                      std::optional<std::string> token) {
    const p::PeerHello hello = p::make_local_hello(std::move(node), offered);
    p::PeerWelcome welcome;
    try {
        // A node that refuses the token closes at once, so the refusal may reach us as a
        // failed write of the rest as well as a missing welcome.
        if (token) co_await write_token_preamble(stream, *token);
        co_await write_peer_hello(stream, label_write_hello, hello);
        welcome = co_await read_peer_welcome(stream, label_read_welcome);
    } catch (...) {
        // Without a token, or over Tcp or SshDirect, the original error passes through. Otherwise
        // any failure in the block, a timeout included, is rethrown under the
        // `peer_update_required` class.
        if (!token || !sends_in_channel(offered)) throw;
        common::rethrow_with_class(common::FailureClass::peer_update_required, std::string(msg_no_welcome_after_token));
    }
    // Outside the `try` on purpose: a welcome that did arrive but fails this check must not be
    // reported as no welcome.
    p::check_peer_welcome(welcome, offered);
    co_return welcome;
}

// On false the refusal welcome has already been written, so the caller must not send another. An
// invalid token throws before any welcome is sent.
asio::awaitable<bool> accept_channel_token(PeerStream& stream, std::string expected, std::string_view label) {
    auto check = check_channel_preamble(stream, std::move(expected));
    const bool proven = co_await bounded_preamble(std::move(check), label);
    if (proven) co_return true;
    co_await write_peer_welcome(stream, label_write_welcome, p::token_refusal_welcome());
    co_return false;
}

// Owns the stream until it moves into the returned PeerLink. `server` and the storage behind
// `accepting_set` are borrowed and must outlive the handshake.
asio::awaitable<PeerLink> accept_peer_handshake(PeerStream stream, asio::ip::tcp::endpoint peer,
                                                const HandshakeServer& server,
                                                std::span<const p::TransportProtocol> accepting_set,
                                                Preamble preamble) {
    // Tells `on_failure` which stage was running when the exception came.
    HandshakeStep step = HandshakeStep::Token;
    std::optional<p::PeerHello> hello;
    std::optional<p::TransportProtocol> accepted;
    try {
        if (preamble != Preamble::None && server.token) {
            // Copied now: the owner may rotate its token while we run.
            if (std::optional<std::string> expected = co_await server.token()) {
                if (preamble == Preamble::Plain) {
                    co_await read_token_preamble(stream, std::move(*expected), server.token_label);
                } else {
                    const bool proven = co_await accept_channel_token(stream, std::move(*expected), server.token_label);
                    if (!proven)
                        throw common::Error(
                            fmt::format(fmt::runtime(msg_handshake_rejected), p::token_required_message));
                }
            }
        }
        // Moved on only after the token stage is over, so failures in reading the hello, choosing
        // a protocol or sending the welcome are all reported as Records.
        step = HandshakeStep::Records;
        hello.emplace(co_await read_peer_hello(stream, label_read_hello));
        p::HandshakeAnswer answer = p::choose_peer_protocol(*hello, accepting_set);
        const p::PeerWelcome welcome = p::make_local_welcome(server.node, answer.accepted, answer.message);
        // Sent even when no protocol was accepted, so that the client receives the reason before
        // the throw below ends the handshake.
        co_await write_peer_welcome(stream, label_write_welcome, welcome);
        if (!answer.accepted) {
            throw common::Error(fmt::format(fmt::runtime(msg_handshake_rejected), answer.message));
        }
        accepted = answer.accepted;
    } catch (const std::exception& e) {
        if (server.on_failure) server.on_failure(step, peer, e);
        throw;
    }
    // Runs after the `try`, so an exception from this callback does not also trigger `on_failure`.
    // Both optionals are set by now, since a refusal has already thrown.
    if (server.on_accepted) server.on_accepted(peer, *hello);
    co_return PeerLink{std::move(stream), *accepted, {}, {}};
}

// The shared pointer is held by value so that the HandshakeServer outlives both the handshake,
// which takes it by reference, and the whole of `serve`.
asio::awaitable<void> serve_peer_handshake(PeerStream stream, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<const HandshakeServer> server,
                                           std::span<const p::TransportProtocol> accepting_set,
                                           Preamble preamble) {
    PeerLink link = co_await accept_peer_handshake(std::move(stream), peer, *server, accepting_set, preamble);
    // Reached only after an accepted handshake; errors from `serve` go to the awaiting caller, not
    // to `on_failure`.
    co_await server->serve(std::move(link), peer);
}

}  // namespace kestovarn::transport
