// PEM certificate and private-key files for the TLS and QUIC endpoints: every
// certificate of a file, or its first private key, as DER with the key's encoding.
// Messages name the path as the caller gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::transport {

// PEM files are read whole; larger ones (or anything but a regular file) are refused
// after reading at most one block past this.
inline constexpr std::size_t max_pem_file_bytes = 4 * 1024 * 1024;  // bytes

using DerBytes = std::vector<std::uint8_t>;

struct PrivateKeyDer {
    enum class Kind { Pkcs1, Sec1, Pkcs8 };  // "RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY"
    Kind kind;
    DerBytes der;
};

// Every "CERTIFICATE" section in file order (never empty); other sections skipped.
std::vector<DerBytes> load_certificates_pem(const std::filesystem::path& path);
// The first private-key section of the three kinds; the rest of the file is not read.
PrivateKeyDer load_private_key_pem(const std::filesystem::path& path);

// One PEM section: label and decoded body.
struct PemSection {
    std::string label;
    DerBytes der;
};

// Walks the sections of `text` in order, calling `visit` for each; stops when it
// returns false. A malformed section throws common::Error describing it.
template <class Visit>
void for_each_pem_section(std::string_view text, Visit visit);

namespace detail {
// Parses the section starting at `pos` (after skipping text); returns false at the end.
bool next_pem_section(std::string_view text, std::size_t& pos, PemSection& out);
}  // namespace detail

template <class Visit>
void for_each_pem_section(std::string_view text, Visit visit) {
    std::size_t pos = 0;
    PemSection section;
    while (detail::next_pem_section(text, pos, section)) {
        if (!visit(section)) return;
    }
}

}  // namespace kestovarn::transport
