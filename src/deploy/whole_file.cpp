#include "deploy/whole_file.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "deploy/quoting.hpp"

namespace kestovarn::deploy {

namespace {

constexpr std::string_view posix_check =
    "n=$(wc -c <\"$tmp\" | tr -d ' '); if [ \"$n\" != {len} ]; then echo \"{target}: received $n of {len} bytes; "
    "left unchanged\" >&2; exit 1; fi; if command -v sha256sum >/dev/null 2>&1; then h=$(sha256sum < \"$tmp\" | "
    "awk '{print $1}'); elif command -v shasum >/dev/null 2>&1; then h=$(shasum -a 256 < \"$tmp\" | awk '{print $1}'); "
    "else h={sha256}; fi; if [ \"$h\" != {sha256} ]; then echo \"{target}: SHA-256 of the received bytes does not "
    "match; left unchanged\" >&2; exit 1; fi; ";

constexpr std::string_view powershell_check =
    "$n=(Get-Item -LiteralPath $tmp).Length; if ($n -ne {len}) { throw ({target}+': received '+$n+' of {len} "
    "bytes; left unchanged') }; if ((Get-FileHash -Algorithm SHA256 -LiteralPath $tmp).Hash.ToLowerInvariant() -ne "
    "'{sha256}') { throw ({target}+': SHA-256 of the received bytes does not match; left unchanged') }; ";

std::string fill(std::string_view script, const WholeFile& file, std::string_view target) {
    auto text = fill_placeholder(script, "len", std::to_string(file.len));
    text = fill_placeholder(text, "sha256", file.sha256);
    return fill_placeholder(text, "target", target);
}

}  // namespace

WholeFile whole_file_of(std::string_view bytes) {
    auto hex = common::sha256_hex(bytes);
    if (!hex) throw common::Error("failed to compute SHA-256 digest");
    WholeFile out;
    out.len = bytes.size();
    out.sha256 = std::move(*hex);
    return out;
}

std::string posix_whole_file_check(const WholeFile& file, std::string_view target) {
    return fill(posix_check, file, target);
}

std::string powershell_whole_file_check(const WholeFile& file, std::string_view target) {
    return fill(powershell_check, file, target);
}

}  // namespace kestovarn::deploy
