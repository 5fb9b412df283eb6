// SHA-256 digests as lower-case hex, of bytes in one piece or fed in parts. A digest that
// OpenSSL cannot compute comes back as none: each caller says what that means to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kestovarn::common {

class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest of everything fed so far; none when any step failed.
    std::optional<std::string> hex();

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
    bool ok_;
};

std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace kestovarn::common
