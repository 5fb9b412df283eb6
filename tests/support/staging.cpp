/*
 * Builds a staging tree that other users can enter. The constructor checks the way in, then
 * program() and file() get their target from place(), which makes parents through directory().
 * Modes are set by chmod after creation, so the umask cannot narrow them.
 */
#include "support/staging.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace kestovarn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + path);
}

}  // namespace

Staging::Staging() {
    set_mode(path(), 0755);
    for (auto dir = fs::path(path()).parent_path(); !dir.empty(); dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            throw std::runtime_error("staging directory " + path() + " is out of other users' reach: " + dir.string() +
                                     " is closed to them (set TMPDIR to a directory every user may pass)");
        // The root is its own parent, so without this break the loop would never end.
        if (dir == dir.root_path()) break;
    }
}

std::string Staging::directory(const std::string& name, unsigned mode) const {
    auto dir = fs::path(path());
    for (const auto& part : fs::path(name)) {
        dir /= part;
        // False for a directory that already exists, which keeps its mode here.
        if (fs::create_directory(dir)) set_mode(dir, 0755);
    }
    // Applies to an existing directory too: file() into "a" after directory("a", 0700) puts "a"
    // back to 0755.
    set_mode(dir, mode);
    return dir.string();
}

std::string Staging::place(const std::string& name) const {
    if (const auto parent = fs::path(name).parent_path(); !parent.empty()) directory(parent.string());
    return *this / name;
}

std::string Staging::file(const std::string& source, const std::string& name, unsigned mode) const {
    const auto target = place(name);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    set_mode(target, mode);
    return target;
}

std::string Staging::program(const std::string& name) const {
    const auto target = place(name);
    // When strip fails, the unstripped binary is staged instead.
    if (run({"strip", "--strip-debug", "-o", target, KVN_BINARY}, 120s).exit_code != 0)
        fs::copy_file(KVN_BINARY, target, fs::copy_options::overwrite_existing);
    set_mode(target, 0755);
    return target;
}

}  // namespace kestovarn::test
