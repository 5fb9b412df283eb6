// The user database: a user's entry, the current user's home and login name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kestovarn::common {

// The password-database entry of a user, fields as stored; nullopt when there is none.
struct UserAccount {
    std::string name;
    std::string home;
};
std::optional<UserAccount> user_account(uid_t uid);
// The current user's home: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();
// The login name of the effective user (not empty, valid UTF-8), `fallback` when there is none.
std::string login_name(std::string_view fallback);

}  // namespace kestovarn::common
