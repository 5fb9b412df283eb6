// Option resolution and the OpenSSH client configuration reader.
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/user_account.hpp"
#include "ssh/openssh_config.hpp"
#include "ssh/options.hpp"

#include "support/sshd.hpp"

namespace {

using namespace kestovarn::ssh;
namespace fs = std::filesystem;

// Expected parts of one input. std::nullopt means the part is absent, which differs from an empty
// string: "@host" yields a present but empty user. The rows below fill the members by position, so
// their order matters.
struct SplitCase {
    std::string text;
    std::string host;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
};

// The last @ ends the user, so "a@b@host" gives user "a@b". A port suffix that is empty, not a
// number or above 65535 is cut off and dropped without an error: "host:70000" gives "host" and no
// port. Text with several colons, such as "::1", is all host, so an IPv6 address needs brackets to
// carry a port.
TEST(SplitUserHost, Cases) {
    const SplitCase cases[] = {
        {"alice@host:2222", "host", "alice", 2222},
        {"a@b@host", "host", "a@b", std::nullopt},
        {"@host", "host", "", std::nullopt},
        {"host:", "host", std::nullopt, std::nullopt},
        {"host:abc", "host", std::nullopt, std::nullopt},
        {"host:70000", "host", std::nullopt, std::nullopt},
        {"host:+22", "host", std::nullopt, 22},
        {"[::1]:2200", "::1", std::nullopt, 2200},
        {"u@[fe80::1]", "fe80::1", "u", std::nullopt},
        {"::1", "::1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = split_ssh_user_host(c.text);
        EXPECT_EQ(got.host, c.host) << c.text;
        EXPECT_EQ(got.user, c.user) << c.text;
        EXPECT_EQ(got.port, c.port) << c.text;
    }
}

// Gives each case its own directory and its own HOME, so `~` and the absence of default keys do
// not depend on the account that runs the tests.
class ResolveTest : public ::testing::Test {
protected:
    kvn_test::TempDir tmp;
    // Built from tmp, so it must stay declared after it: members are initialised in declaration
    // order.
    kvn_test::ScopedEnv home{"HOME", (tmp / "home").string()};

    // Each call writes the same path, so a later configuration replaces an earlier one of the
    // case. The directory above .ssh, tmp/cfg, acts as the home of this file: `~` inside it and
    // the default keys are looked up there, not under HOME.
    fs::path config(const std::string& text) {
        auto path = tmp / "cfg" / ".ssh" / "config";
        kvn_test::write_file(path, text);
        return path;
    }
    SshOptions resolve(SshTargetArgs args) { return resolve_ssh_options(args); }
    // Returns the joined error text. A call that unexpectedly succeeds gives "no error", so the
    // comparison in the caller still fails.
    std::string failure(SshTargetArgs args) {
        try {
            resolve_ssh_options(args);
        } catch (const std::exception& e) {
            return kestovarn::common::error_line(e);
        }
        return "no error";
    }
};

TEST_F(ResolveTest, DefaultsAndTargetText) {
    auto o = resolve({.target = "alice@db:2222"});
    EXPECT_EQ(o.host_alias, "db");
    EXPECT_EQ(o.host_name, "db");
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.port, 2222);
    EXPECT_FALSE(o.known_hosts);
    EXPECT_TRUE(o.identity_files.empty());
    // With no user in the target, an option or a configuration, the login name of the running
    // account is used.
    EXPECT_EQ(resolve({.target = "db"}).user, kestovarn::common::login_name(default_user_fallback));
    EXPECT_EQ(resolve({.target = "db"}).port, 22);
}

TEST_F(ResolveTest, InsecureImpliesAcceptNewAndDisablesKnownHosts) {
    // The insecure flag overrides even a known_hosts path given explicitly: tmp/kh is replaced by
    // NUL.
    auto o = resolve({.target = "db", .known_hosts = tmp / "kh", .insecure_ignore_host_key = true});
    EXPECT_TRUE(o.accept_new);
    EXPECT_TRUE(o.insecure_ignore_host_key);
    EXPECT_EQ(o.known_hosts, fs::path("NUL"));
}

TEST_F(ResolveTest, SshArgs) {
    // Values may be separate or attached to their letter, and a leading plus sign is accepted as
    // it is in the target text.
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-p", "+22"}}).port, 22);
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-p2200"}}).port, 2200);
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-lbob"}}).user, "bob");
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-oUser=eve"}}).user, "eve");
    // An empty value is present and fails to parse as a number, while a list that ends at -p has
    // no value at all; the two give different errors.
    EXPECT_EQ(failure({.target = "db", .ssh_args = {"-p", ""}}), "cannot parse integer from empty string");
    EXPECT_EQ(failure({.target = "db", .ssh_args = {"-p"}}), "missing value after -p");
    EXPECT_EQ(failure({.target = "db", .ssh_args = {"-o", "User"}}), "unsupported -o format: User");
    EXPECT_EQ(failure({.target = "db", .ssh_args = {"-o", "Port=abc"}}), "invalid digit found in string");
    // Whole option sets are compared, so a change in any compared field would show. -J and
    // ProxyCommand given here have no effect, and neither does "User = bob": the spaces around the
    // equals sign, which the configuration file allows, keep it from setting the user.
    auto plain = resolve({.target = "db"});
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-J", "j0"}}), plain);
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-o", "ProxyCommand=x", "-o", "User = bob"}}), plain);
    auto i = resolve({.target = "db", .ssh_args = {"-i", "~/k"}});
    // No configuration file is given, so `~` is the HOME of the fixture.
    EXPECT_EQ(i.identity_files, std::vector<fs::path>{tmp / "home" / "k"});
}

// What the target text says beats the explicit field, and that beats ssh_args: dave wins over
// carol, and carol over bob.
TEST_F(ResolveTest, ExplicitValuesWinInOrder) {
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-l", "bob"}, .user = "carol"}).user, "carol");
    EXPECT_EQ(resolve({.target = "dave@db", .ssh_args = {"-l", "bob"}, .user = "carol"}).user, "dave");
    // The empty user before the @ counts as given, so carol does not replace it.
    EXPECT_EQ(resolve({.target = "@db", .user = "carol"}).user, "");
    EXPECT_EQ(resolve({.target = "db:2300", .port = 2400}).port, 2300);
    // Explicit identities replace the ones from -i instead of being added to them, so /a is gone.
    auto o = resolve({.target = "db", .ssh_args = {"-i", "/a"}, .identity = {"/b"}});
    EXPECT_EQ(o.identity_files, std::vector<fs::path>{"/b"});
}

TEST_F(ResolveTest, Failures) {
    // Only the start of the message is compared, so its remaining text may change freely.
    EXPECT_EQ(failure({.target = "db", .ssh_command = "ssh -x"}).rfind("an external SSH command cannot be executed", 0), 0u);
    EXPECT_EQ(failure({.target = ""}), "empty SSH host");
    EXPECT_EQ(failure({.target = "user@"}), "empty SSH host");
    // The host text is empty, but the configuration supplies a HostName. The check for an empty
    // host therefore has to follow the reading of the configuration.
    EXPECT_EQ(resolve({.target = "user@", .config = config("HostName real\n")}).host_name, "real");
}

TEST_F(ResolveTest, JumpLists) {
    auto names = [](const SshOptions& o) {
        std::vector<std::string> out;
        for (const auto& hop : o.jump_chain) out.push_back(hop.host_alias);
        return out;
    };
    EXPECT_TRUE(resolve({.target = "db", .jump = {"none"}}).jump_chain.empty());
    // Entries are trimmed and blank ones dropped, so a list of only separators means no jump at
    // all.
    EXPECT_TRUE(resolve({.target = "db", .jump = {" , "}}).jump_chain.empty());
    // Each element may itself be a comma list; the hops are joined in the order written.
    EXPECT_EQ(names(resolve({.target = "db", .jump = {"a, b", "c"}})), (std::vector<std::string>{"a", "b", "c"}));
    // j1 has a jump of its own, which must not be followed: the chain stays j1, j2 without j9, and
    // the hop's proxy_jump ends up empty. The User and Port of its section do apply to the hop.
    auto cfg = config("Host j1\n  User cfguser\n  Port 2100\n  ProxyJump j9\nHost db\n  ProxyJump j1,j2\n");
    auto from_config = resolve({.target = "db", .config = cfg});
    EXPECT_EQ(names(from_config), (std::vector<std::string>{"j1", "j2"}));
    EXPECT_EQ(from_config.jump_chain[0].user, "cfguser");
    EXPECT_EQ(from_config.jump_chain[0].port, 2100);
    EXPECT_TRUE(from_config.jump_chain[0].proxy_jump.empty());
    // User and port written on the hop beat its section, so eve and 2200 replace cfguser and 2100.
    // carol and 2500 belong to the target alone.
    auto written = resolve({.target = "db", .jump = {"eve@j1:2200"}, .user = "carol", .config = cfg, .port = 2500});
    EXPECT_EQ(written.jump_chain[0].user, "eve");
    EXPECT_EQ(written.jump_chain[0].port, 2200);
    // A bare hop inherits neither -l nor the explicit user of the target; it falls back to the
    // login name and port 22.
    auto plain_hop = resolve({.target = "db", .ssh_args = {"-l", "x"}, .jump = {"j2"}, .user = "carol"});
    EXPECT_EQ(plain_hop.jump_chain[0].user, kestovarn::common::login_name(default_user_fallback));
    EXPECT_EQ(plain_hop.jump_chain[0].port, 22);
}

// An empty configuration names no IdentityFile, so the keys lying beside it are used, for the
// target and for each hop. They are written here in the opposite order to the expected one, which
// shows that the order is fixed by the resolver and not by creation.
TEST_F(ResolveTest, DefaultKeysOfTheConfigurationHome) {
    auto cfg = config("");
    kvn_test::write_file(tmp / "cfg" / ".ssh" / "id_ed25519", "k");
    kvn_test::write_file(tmp / "cfg" / ".ssh" / "id_rsa", "k");
    auto o = resolve({.target = "db", .jump = {"j1"}, .config = cfg});
    std::vector<fs::path> want{tmp / "cfg" / ".ssh" / "id_rsa", tmp / "cfg" / ".ssh" / "id_ed25519"};
    EXPECT_EQ(o.identity_files, want);
    EXPECT_EQ(o.jump_chain[0].identity_files, want);
}

// Reading the file the OpenSSH way: the first obtained value of a key wins.
struct ConfigCase {
    std::string name;
    std::string file;
    // Set as both alias and host name before the file is read.
    std::string alias;
    std::string user;  // expected
};

// In the last row HostName expands first, with %h as the alias, giving web-vm. In User, %h is then
// that resolved name, %n the alias and %p the port, 22 by default, hence u-web-vm-web-22.
TEST_F(ResolveTest, ConfigSections) {
    const ConfigCase cases[] = {
        {"global lines apply to every host", "User a\nHost web\nUser b\n", "db", "a"},
        {"first value wins over a later section", "Host web\nUser b\nHost *\nUser c\n", "web", "b"},
        {"a later section fills what is unset", "Host web\nPort 1\nHost *\nUser c\n", "web", "c"},
        {"wildcards are case-sensitive", "Host *-ci\nUser ci\n", "build-ci", "ci"},
        {"wildcard misses other case", "Host *-ci\nUser ci\n", "build-CI", "root"},
        {"plain names ignore case", "Host BUILD-ci\nUser ci\n", "build-ci", "ci"},
        {"a matching negation excludes the line", "Host !web *\nUser x\n", "web", "root"},
        {"a negation alone matches nothing", "Host !web\nUser x\n", "db", "root"},
        {"Match ends the Host block", "Host web\nMatch all\nUser x\n", "web", "root"},
        {"Host without patterns matches nothing", "Host\nUser x\n", "web", "root"},
        {"key=value form", "User=eq\n", "web", "eq"},
        {"key = value form", "User = spaced\n", "web", "spaced"},
        {"comments and CRLF", "# c\r\nUser  crlf # trailing\r\n", "web", "crlf"},
        {"user tokens", "Host web\nHostName %h-vm\nUser u-%h-%n-%p\n", "web", "u-web-vm-web-22"},
    };
    for (const auto& c : cases) {
        SshOptions o;
        o.host_alias = o.host_name = c.alias;
        // A preset that a matching User line overrides. A case expecting "root" therefore shows
        // that no User line applied.
        o.user = "root";
        apply_openssh_config(o, config(c.file));
        EXPECT_EQ(o.user, c.user) << c.name;
    }
}

TEST_F(ResolveTest, ConfigValues) {
    SshOptions o;
    o.host_alias = o.host_name = "db";
    o.user = "root";
    // An invalid value does not count as the first one: 70000 and abc are skipped, 2200 is taken
    // and 2300 comes too late.
    apply_openssh_config(o, config("Port 70000\nPort abc\nPort=2200\nPort 2300\nHostName %h-vm\n"
                                   "IdentityFile \"~/my key\"\nIdentityFile ~/.ssh/%r@%h\n"
                                   "ProxyJump none\nProxyJump a,b\nStrictHostKeyChecking yes\nStrictHostKeyChecking no\n"
                                   "UserKnownHostsFile ~/kh\n"));
    EXPECT_EQ(o.port, 2200);
    EXPECT_EQ(o.host_name, "db-vm");
    auto home = tmp / "cfg";
    // IdentityFile lines add up instead of the first one winning. Quotes keep the space in a path,
    // %r is the user, and %h is the resolved host name db-vm, not the alias.
    EXPECT_EQ(o.identity_files, (std::vector<fs::path>{home / "my key", home / ".ssh" / "root@db-vm"}));
    EXPECT_TRUE(o.proxy_jump.empty());  // "none" came first
    EXPECT_FALSE(o.accept_new);         // "yes" came first
    EXPECT_EQ(o.known_hosts, home / "kh");

    // In the file, StrictHostKeyChecking no sets both flags but leaves the known hosts path as
    // written.
    SshOptions off;
    off.host_alias = off.host_name = "db";
    apply_openssh_config(off, config("StrictHostKeyChecking no\nUserKnownHostsFile /x/kh\n"));
    EXPECT_TRUE(off.accept_new && off.insecure_ignore_host_key);
    EXPECT_EQ(off.known_hosts, fs::path("/x/kh"));
}

// The settings the built-in client refuses carry their class, from which the remote peer
// job and the session write "ssh_config_unsupported"; a value that is only wrong has none.
TEST_F(ResolveTest, RefusedSettingsCarryTheirClass) {
    using kestovarn::common::FailureClass;
    // Gives std::nullopt both for an error without a class and for no error at all. The SshArgs
    // case checks that a lone -p does fail.
    const auto class_of = [](auto&& fn) -> std::optional<FailureClass> {
        try {
            fn();
        } catch (const std::exception& e) {
            return kestovarn::common::failure_of(e);
        }
        return std::nullopt;
    };
    SshOptions o;
    o.host_alias = o.host_name = "db";
    // Even the value none is refused once its section matches.
    const auto path = config("Host db\nProxyCommand none\n");
    EXPECT_EQ(class_of([&] { apply_openssh_config(o, path); }), FailureClass::ssh_option_unsupported);
    const SshTargetArgs bad_o{.target = "db", .ssh_args = {"-o", "User"}};
    EXPECT_EQ(class_of([&] { resolve_ssh_options(bad_o); }), FailureClass::ssh_option_unsupported);
    const SshTargetArgs no_value{.target = "db", .ssh_args = {"-p"}};
    EXPECT_EQ(class_of([&] { resolve_ssh_options(no_value); }), std::nullopt);
}

TEST_F(ResolveTest, ConfigProxyCommandAndUnreadableFiles) {
    SshOptions o;
    o.host_alias = o.host_name = "db";
    EXPECT_THROW(apply_openssh_config(o, config("Host db\nProxyCommand none\n")), kestovarn::common::Error);
    // The same line in a section for another host is passed over, so a refusal depends on the host
    // being resolved.
    EXPECT_NO_THROW(apply_openssh_config(o, config("Host web\nProxyCommand none\n")));
    // Copied after the calls above, so the comparison covers only the two unreadable paths: a
    // missing file and a directory both leave the options as they were, without an error.
    auto before = o;
    apply_openssh_config(o, tmp / "missing");
    apply_openssh_config(o, tmp.path());
    EXPECT_EQ(o, before);
}

// Repeated -o options work the other way round from the file: the last one wins, so "second"
// replaces "first". Their keys ignore case, and they beat the values of the configuration.
TEST_F(ResolveTest, CommandLineOptionsKeepLastWins) {
    auto cfg = config("Host db\nUser fromfile\nPort 2000\n");
    auto o = resolve({.target = "db", .ssh_args = {"-o", "User=first", "-o", "user=second", "-o", "Port=2100"}, .config = cfg});
    EXPECT_EQ(o.user, "second");
    EXPECT_EQ(o.port, 2100);
    auto f = tmp / "other";
    kvn_test::write_file(f, "User fromdashf\n");
    // -F takes the place of the configuration path given in the arguments, so fromfile is never
    // seen.
    EXPECT_EQ(resolve({.target = "db", .ssh_args = {"-F", f.string()}, .config = cfg}).user, "fromdashf");
    SshOptions opt;
    apply_ssh_option_args(opt, "ProxyJump=none");
    // The value ask is accepted without an error.
    apply_ssh_option_args(opt, "StrictHostKeyChecking=ask");
    EXPECT_TRUE(opt.proxy_jump.empty());
    apply_ssh_option_args(opt, "StrictHostKeyChecking=accept-new");
    EXPECT_TRUE(opt.accept_new);
}

}  // namespace
