// The check every remote write makes before it moves its temporary file into place: the
// bytes that arrived are as many as were sent and have the SHA-256 that was sent. An SSH
// channel that closes early looks like the end of the input to the remote command, so
// without the check a cut-off file would replace the real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovarn::deploy {

// What a remote write announces about its content.
struct WholeFile {
    std::uint64_t len = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
};
WholeFile whole_file_of(std::string_view bytes);

// POSIX shell statements (ending with one space) that exit with status 1 and a message
// naming `target` (a shell expression such as "$p") unless "$tmp" holds `file`: its byte
// count must match, and its SHA-256 too where sha256sum or shasum exists.
std::string posix_whole_file_check(const WholeFile& file, std::string_view target);
// The traps of a POSIX write: "$tmp" goes when the script ends before its move, by an
// error, a failed check or a HUP, INT, PIPE or TERM. Ends with one space.
inline constexpr std::string_view posix_temp_file_traps =
    "trap 'rm -f \"$tmp\"' EXIT; trap 'rm -f \"$tmp\"; exit 1' HUP INT PIPE TERM; ";
// PowerShell statements (ending with one space) that throw, naming `target` (an expression
// such as $p), unless $tmp holds `file`.
std::string powershell_whole_file_check(const WholeFile& file, std::string_view target);

}  // namespace kestovarn::deploy
