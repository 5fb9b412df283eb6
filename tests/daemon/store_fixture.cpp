#include "daemon/store_fixture.hpp"

#include <algorithm>
#include <fstream>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/error.hpp"
#include "support/labels.hpp"

namespace kestovarn::daemon::test {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "no error";
}

std::string as_unprivileged(const std::function<std::string()>& step) {
    if (!::kestovarn::test::case_has_label("root", "runs a step as another user")) return "error: the case lacks the label root";
    int fds[2];
    if (::pipe(fds) != 0) return "error: pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "error: fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                out = "error: cannot become nobody";
            }
        }
        if (out.empty()) {
            try {
                out = step();
            } catch (const std::exception& e) {
                out = "error: " + common::error_line(e);
            }
        }
        for (std::size_t done = 0; done < out.size();) {
            const auto n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace kestovarn::daemon::test
