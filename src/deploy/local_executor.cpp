#include "deploy/local_executor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/program_runner.hpp"
#include "common/unique_fd.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path local_artifact_temp_path(const fs::path& path) {
    auto ext = path.extension().string();  // a leading dot of the name starts none
    auto tmp = path;
    tmp.replace_extension(fmt::format("{}.tmp", ext.empty() ? "file" : ext.substr(1)));
    return tmp;
}

asio::awaitable<LifecycleCommandOutput> LocalExecutor::run_command(std::string command,
                                                                   std::optional<std::string> stdin_text) {
    if (stdin_text) throw common::Error("LocalExecutor does not support stdin for shell commands yet");
    common::PlatformCommand pc;
    pc.program = "sh";
    pc.args = {"-c", command};
    common::PlatformCommandOutput out;
    try {
        out = common::run_command_output(std::move(pc));
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to run local command {}", command));
    }
    co_return LifecycleCommandOutput{std::move(out.stdout_text), std::move(out.stderr_text), out.code.value_or(1)};
}

namespace {

void write_all(int fd, std::string_view data, const fs::path& tmp) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) common::throw_errno(errno, fmt::format("failed to write {}", tmp.string()));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

asio::awaitable<void> LocalExecutor::write_artifact(std::string target, std::string contents) {
    const fs::path path(target);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) common::throw_errno(ec.value(), fmt::format("failed to create {}", path.parent_path().string()));
    }
    const auto tmp = local_artifact_temp_path(path);
    // A link planted at the temporary name must not redirect the write.
    common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) common::throw_errno(errno, fmt::format("failed to write {}", tmp.string()));
    write_all(fd.get(), contents, tmp);
    if (::close(fd.release()) != 0) common::throw_errno(errno, fmt::format("failed to write {}", tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        common::throw_errno(errno, fmt::format("failed to atomically replace {} with {}", path.string(), tmp.string()));
    co_return;
}

}  // namespace kestovarn::deploy
