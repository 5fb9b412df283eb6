// What a test hands to another user (a copy of the program, a script, a key, the directory
// of a socket) is staged in a fresh temporary directory of mode 0755 that every user can
// reach, so that the checkout may live where only its owner may enter (root's home, a
// 0700 mktemp directory). Removed with its contents, like a TempDir.
#pragma once

#include <string>

#include "support/process.hpp"

namespace kestovarn::test {

class Staging : public TempDir {
public:
    // Throws when a directory above the new one is closed to other users (a TMPDIR inside
    // such a directory): staging there would fail later, far from the cause.
    Staging();

    // A runnable copy of the built program without its debug sections (a few megabytes
    // instead of hundreds), mode 0755, at `name` (parent directories made as with directory()).
    std::string program(const std::string& name = "kestovarn") const;
    // A copy of the file `source` (a script, a key) at `name` with `mode`.
    std::string file(const std::string& source, const std::string& name, unsigned mode = 0644) const;
    // The directory `name` with `mode`; the ones above it inside this one are made 0755.
    std::string directory(const std::string& name, unsigned mode = 0755) const;

private:
    // The path of `name` inside this directory, with the directories above it made.
    std::string place(const std::string& name) const;
};

}  // namespace kestovarn::test
