#include "common/user_account.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/text.hpp"

namespace kestovarn::common {

std::optional<UserAccount> user_account(uid_t uid) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return UserAccount{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    if (const auto account = user_account(::getuid()); account && !account->home.empty())
        return std::filesystem::path(account->home);
    return std::nullopt;
}

std::string login_name(std::string_view fallback) {
    const auto account = user_account(::geteuid());
    if (account && !account->name.empty() && is_valid_utf8(account->name)) return account->name;
    return std::string(fallback);
}

}  // namespace kestovarn::common
