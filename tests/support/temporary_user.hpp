// A local user of the host that lives as long as the case that added it: a case that needs
// another user (root ignores file modes; a socket must refuse someone) makes one of these
// and gets it removed when the object goes, pass or fail (a fixture member or a local
// after KVN_NEEDS_ROOT). The name is unique to this object ("kvn" + tag + pid + a random
// suffix), so a user a killed run left behind is never taken for one's own; such a
// leftover, whose owning test process has ended, is removed when the next test process
// adds its first user.
//
// On removal the user's processes are killed, the files it owns in the shared temporary
// directories (/tmp, /var/tmp, /dev/shm and TMPDIR) are deleted, and `userdel -r` takes
// the account, its group, its subordinate ids and its home. A user that cannot be removed
// fails the case, naming it. Only a case with the CTest label "root" may add one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kestovarn::test {

struct TemporaryUserOptions {
    std::string shell = "/usr/sbin/nologin";
    bool make_home = false;  // a home at /home/NAME, made by useradd and removed with the user
    std::string home = {};   // the home the account names (not made, removed with the user); empty: /home/NAME
    bool unlocked = false;   // password "*": sshd without PAM refuses a locked ("!") account
};

class TemporaryUser {
public:
    // `tag` (up to 8 of [a-z0-9]) says which case made it. Throws with useradd's message
    // when the user cannot be added, and in a case without the label "root".
    explicit TemporaryUser(std::string_view tag, TemporaryUserOptions options = {});
    ~TemporaryUser();
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& home() const { return home_; }

private:
    std::string name_;
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace kestovarn::test
