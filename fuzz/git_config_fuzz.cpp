// libFuzzer target: the lossless Git configuration editor behind the remote Git proxy
// values. The first byte picks the section, key and value; the rest is the user's file.
// A file the editor reads gives edits the editor reads again; setting twice is setting
// once; a set value is found and removed by the unset; an unset only erases bytes. What
// Git itself reads from the results is judged by tests/remote/git_config_test.cpp, which
// runs `git config -f FILE --list` over this target's corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "remote/git_config.hpp"

namespace r = kestovarn::remote;

namespace {

constexpr std::string_view sections[] = {"http", "https", "HTTP", "core"};
constexpr std::string_view keys[] = {"proxy", "Proxy", "sslVerify", "a-b"};
constexpr std::string_view values[] = {"http://127.0.0.1:18080", " lead and trail ", "a#b;c", "q\"uo\\te",
                                       "tab\there", "", "line\nbreak", "x"};

bool reads(std::string_view text) {
    try {
        r::check_git_config(text);
        return true;
    } catch (const kestovarn::common::Error&) {
        return false;
    }
}

// Whether `part` is `whole` with some bytes erased.
bool erased_from(std::string_view part, std::string_view whole) {
    std::size_t at = 0;
    for (char c : whole)
        if (at < part.size() && part[at] == c) ++at;
    return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!reads(text)) return 0;
    const auto section = sections[data[0] & 3];
    const auto key = keys[(data[0] >> 2) & 3];
    const auto value = values[(data[0] >> 4) & 7];

    const std::string set = r::git_config_set(text, section, key, value);
    if (!reads(set)) __builtin_trap();
    if (r::git_config_set(set, section, key, value) != set) __builtin_trap();
    if (set.find(r::git_config_encode_value(value)) == std::string::npos) __builtin_trap();

    unsigned removed = 0;
    const std::string unset = r::git_config_unset_all(set, section, key, removed);
    if (removed == 0 || !reads(unset) || !erased_from(unset, set)) __builtin_trap();
    unsigned again = 0;
    if (r::git_config_unset_all(unset, section, key, again) != unset || again != 0) __builtin_trap();

    removed = 0;
    const std::string cleaned = r::git_config_unset_all(text, section, key, removed);
    if (!reads(cleaned) || !erased_from(cleaned, text)) __builtin_trap();
    return 0;
}
