#include "config/paths.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/user_account.hpp"
#include "config/messages.hpp"

namespace kestovarn::config {

namespace {

constexpr std::string_view data_dir_name = ".kestovarn";
constexpr std::string_view config_file_name = "config.toml";
constexpr std::string_view routes_file_name = "routes.json";

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::filesystem::path resolve_data_dir() {
    if (const char* dir = std::getenv("KESTOVARN_HOME"); dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
    const auto home = common::home_dir();
    if (!home) throw common::Error(std::string(msg::no_home));
    return *home / data_dir_name;
}

std::filesystem::path config_file_path() { return resolve_data_dir() / config_file_name; }

std::filesystem::path routes_file_path() { return resolve_data_dir() / routes_file_name; }

std::filesystem::path expand_home_path(const std::string& text) {
    if (text.size() >= 2 && text.starts_with("~/")) {
        if (const auto home = common::home_dir()) return *home / text.substr(2);
    }
    return std::filesystem::path(text);
}

std::string generate_secure_token() {
    std::array<unsigned char, secure_token_bytes> buf{};
    std::size_t filled = 0;
    while (filled < buf.size()) {
        // getrandom without flags blocks only until the pool is first initialised.
        const auto n = ::getrandom(buf.data() + filled, buf.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::throw_errno(errno, std::string(msg::token_failed));
        }
        filled += static_cast<std::size_t>(n);
    }
    return to_hex(buf.data(), buf.size());
}

std::optional<std::string> sha256_file_fingerprint(const std::filesystem::path& path) {
    const auto read = common::try_read_file(path);
    if (read.error != 0) return std::nullopt;
    const auto hex = common::sha256_hex(read.text);
    if (!hex) return std::nullopt;
    return "sha256:" + *hex;
}

}  // namespace kestovarn::config
