/*
 * Reads a PEM file into memory, cuts it into BEGIN/END sections and decodes each body from base64
 * to DER. Both loaders take the same path: read_file checks and reads the file, then
 * for_each_pem_section calls next_pem_section, which moves a shared position through the text and
 * hands one section at a time to the loader's visitor. The visitor picks sections by label, and
 * its return value decides whether the walk goes on. Errors found while parsing get the path added
 * by the loader, while read_file puts it into its own messages.
 */
#include "transport/pem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::transport {
namespace {

constexpr std::size_t read_buffer_size = 8192;  // bytes per read

constexpr std::string_view msg_cert_open = "failed to open certificate PEM {}";
constexpr std::string_view msg_cert_read = "failed to read certificate PEM {}";
constexpr std::string_view msg_cert_none = "certificate PEM {} contained no certificates";
constexpr std::string_view msg_key_open = "failed to open private key PEM {}";
constexpr std::string_view msg_key_read = "failed to read private key PEM {}";
constexpr std::string_view msg_key_none = "private key PEM {} contained no key";
constexpr std::string_view msg_not_regular = "not a regular file";
constexpr std::string_view msg_too_large = "larger than {} bytes";

struct KeyLabel {
    std::string_view label;
    PrivateKeyDer::Kind kind;
};
// Labels are compared whole, so "ENCRYPTED PRIVATE KEY" matches none of these and its section is
// passed over.
constexpr KeyLabel key_labels[] = {
    {"RSA PRIVATE KEY", PrivateKeyDer::Kind::Pkcs1},
    {"PRIVATE KEY", PrivateKeyDer::Kind::Pkcs8},
    {"EC PRIVATE KEY", PrivateKeyDer::Kind::Sec1},
};

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the sequence length; a stray continuation byte or anything from 0xF8
        // up gives 0. For 0xC3 0xA9, 0xC3 >> 5 is 6, so len is 2, the second byte passes the 0xC0
        // mask test, and both are copied.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        // 0xC0 and 0xC1 look like two-byte leads but could only encode ASCII in a longer form.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            // Only one byte is given up before trying again, so a valid character right after a
            // bad byte is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string read_file(const std::filesystem::path& path, std::string_view open_msg, std::string_view read_msg) {
    const std::string shown = display(path);
    // Non-blocking open: a FIFO given as the path is refused below instead of waiting
    // for a writer.
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) common::throw_errno(errno, fmt::format(fmt::runtime(open_msg), shown));
    const int fd = file.get();
    const auto refuse = [&](std::string_view why) {
        common::throw_with_cause(fmt::format(fmt::runtime(read_msg), shown), why);
    };
    struct stat st{};
    // Asks the open descriptor, not the path, so the file checked is the one read below even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) common::throw_errno(errno, fmt::format(fmt::runtime(read_msg), shown));
    if (!S_ISREG(st.st_mode)) refuse(std::string(msg_not_regular));
    std::string text;
    char buffer[read_buffer_size];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before it delivered data; nothing is lost by repeating
            // it.
            if (errno == EINTR) continue;
            common::throw_errno(errno, fmt::format(fmt::runtime(read_msg), shown));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Counts the bytes actually read instead of relying on st_size, so a file that grows
        // during the loop is still stopped. A file of exactly max_pem_file_bytes passes.
        if (text.size() > max_pem_file_bytes) refuse(fmt::format(fmt::runtime(msg_too_large), max_pem_file_bytes));
    }
    return text;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects 6 bits per character in `acc` and emits a byte whenever 8 or more are waiting. For
// "TWFu", T (19) leaves 6 bits; W (22) makes acc 1238 with 12 bits, so 1238 >> 4 = 77 (0x4D) goes
// out and 4 bits remain; F and u complete 0x61 and 0x6E. Bits already emitted stay in `acc`, but
// the cast to uint8_t cuts them off.
DerBytes decode_base64(std::string_view text, std::string_view label) {
    DerBytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = base64_value(c);
        // Once a '=' has been seen, only more '=' may follow.
        if (v < 0 || padding > 0) throw common::Error(fmt::format("invalid base64 in {} section", label));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // One character left over from the groups of four carries just 6 bits, too few for a byte.
    // Padding is not required: "TQ" decodes to 0x4D just as "TQ==" does.
    if (padding > 2 || (text.size() - padding) % 4 == 1) {
        throw common::Error(fmt::format("invalid base64 length in {} section", label));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The label of a "-----BEGIN X-----" / "-----END X-----" line, or nothing.
std::optional<std::string_view> boundary(std::string_view line, std::string_view word) {
    constexpr std::string_view dashes = "-----";
    // The size test keeps the subtraction below from wrapping: a line of seven dashes both starts
    // and ends with five.
    if (!line.starts_with(dashes) || !line.ends_with(dashes) || line.size() < 2 * dashes.size()) return std::nullopt;
    std::string_view inner = line.substr(dashes.size(), line.size() - 2 * dashes.size());
    // Testing the size first makes the index valid. "BEGIN RSA PRIVATE KEY" yields "RSA PRIVATE
    // KEY"; "BEGINX" yields nothing.
    if (!inner.starts_with(word) || inner.size() <= word.size() || inner[word.size()] != ' ') return std::nullopt;
    return inner.substr(word.size() + 1);
}

}  // namespace

namespace detail {

// Leaves `pos` just after the END line, ready for the next call. Every section is decoded before
// the caller sees its label, so bad base64 in a section the caller would skip still throws.
bool next_pem_section(std::string_view text, std::size_t& pos, PemSection& out) {
    auto next_line = [&](std::string_view& line) {
        if (pos >= text.size()) return false;
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        // Lines are split at '\n' only; trimming removes the '\r' of CRLF files, which would
        // otherwise hide the boundary lines and spoil the base64.
        line = trim(text.substr(pos, end - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        return true;
    };
    std::string_view line;
    std::optional<std::string_view> label;
    while (!label) {
        if (!next_line(line)) return false;  // text outside sections is skipped
        label = boundary(line, "BEGIN");
    }
    std::string body;
    while (true) {
        if (!next_line(line)) throw common::Error(fmt::format("missing END line for {} section", *label));
        if (auto end = boundary(line, "END")) {
            if (*end != *label) throw common::Error(fmt::format("END {} does not match BEGIN {}", *end, *label));
            break;
        }
        // Whatever is not an END line counts as body. A header such as "Proc-Type:" or a second
        // BEGIN line therefore ends up in the base64 and makes decode_base64 throw.
        body += line;
    }
    out.label = std::string(*label);
    out.der = decode_base64(body, *label);
    return true;
}

}  // namespace detail

std::vector<DerBytes> load_certificates_pem(const std::filesystem::path& path) {
    const std::string shown = display(path);
    const std::string text = read_file(path, msg_cert_open, msg_cert_read);
    std::vector<DerBytes> certificates;
    try {
        // Returning true even after a match keeps the walk going, so a chain of several
        // certificates is collected whole.
        for_each_pem_section(text, [&](const PemSection& s) {
            if (s.label == "CERTIFICATE") certificates.push_back(s.der);
            return true;
        });
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg_cert_read), shown));
    }
    if (certificates.empty()) throw common::Error(fmt::format(fmt::runtime(msg_cert_none), shown));
    return certificates;
}

PrivateKeyDer load_private_key_pem(const std::filesystem::path& path) {
    const std::string shown = display(path);
    const std::string text = read_file(path, msg_key_open, msg_key_read);
    std::optional<PrivateKeyDer> key;
    try {
        for_each_pem_section(text, [&](const PemSection& s) {
            for (const auto& k : key_labels) {
                if (s.label == k.label) {
                    key = PrivateKeyDer{k.kind, s.der};
                    // Ends the walk at the first key: a malformed section after it goes unnoticed,
                    // while one before it fails the load.
                    return false;
                }
            }
            return true;
        });
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg_key_read), shown));
    }
    if (!key) throw common::Error(fmt::format(fmt::runtime(msg_key_none), shown));
    // `*key` is an lvalue, so without the move the key bytes would be copied.
    return std::move(*key);
}

}  // namespace kestovarn::transport
