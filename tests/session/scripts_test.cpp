// The remote shell texts run here in `sh` against a scratch home: artifact reads and
// writes with their backup, the server-env patch and the user's proxy lines, and the Git
// apply, read, restore and cleanup scripts read back with `git config`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>

#include "session/remote_setup_plan.hpp"
#include "session/scripts.hpp"
#include "support/labels.hpp"

namespace kestovarn::session {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class RemoteScripts : public ::testing::Test {
protected:
    fs::path home = fs::temp_directory_path() / ("kvn-scripts-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(home); }
    void TearDown() override { fs::remove_all(home); }

    // Runs `command` in sh with HOME set, `input` on stdin; returns stdout and stderr.
    std::string sh(const std::string& command, const std::string& input = "") {
        const auto in = home / ".stdin";
        write(in, input);
        const auto script = home / ".cmd";
        write(script, command);
        std::string cmd = "cd '" + home.native() + "' && HOME='" + home.native() + "' GIT_CONFIG_NOSYSTEM=1 sh '" +
                          script.native() + "' < '" + in.native() + "' 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    std::string git(const std::string& args) { return sh("git " + args); }

    // The names in `dir`, sorted: no temporary file may be left behind.
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RemoteScripts, ArtifactWriteBacksUpWhatItReplacesAndReadsBack) {
    const std::string dir = "vs code's";  // a space and a quote reach the shell as one word
    EXPECT_EQ(sh(read_artifact_command(dir, settings_relative_path)), "");  // missing file

    write(home / dir / settings_relative_path, "user original");
    sh(write_artifact_command(dir, settings_relative_path, true, "first"), "first");
    sh(write_artifact_command(dir, settings_relative_path, true, "second"), "second");
    const auto file = home / dir / settings_relative_path;
    EXPECT_EQ(read(file), "second");
    // Each write that asks for it replaces the backup with the file it replaces.
    EXPECT_EQ(read(file.native() + ".vscode-brackwell.bak"), "first");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(sh(read_artifact_command(dir, settings_relative_path)), "second");

    sh(write_artifact_command(dir, status_relative_path, false, "{}\n"), "{}\n");
    EXPECT_FALSE(fs::exists(home / dir / (std::string(status_relative_path) + ".vscode-brackwell.bak")));
}

TEST_F(RemoteScripts, ArtifactWriteReplacesTheFileOnlyWithAllOfItsBytes) {
    const auto file = home / ".vscode-server" / settings_relative_path;
    const std::string whole = "{\n  \"http.proxy\": \"http://127.0.0.1:3128\"\n}\n";
    struct Case {
        const char* name;
        std::string sent;
        bool replaced;
    } cases[] = {
        {"whole", whole, true},
        {"cut off", whole.substr(0, 10), false},
        {"nothing", "", false},
        {"same length, other bytes", std::string(whole.size(), ' '), false},
    };
    for (const auto& c : cases) {
        write(file, "user original");
        const auto out = sh(write_artifact_command(".vscode-server", settings_relative_path, false, whole), c.sent);
        EXPECT_EQ(read(file), c.replaced ? whole : "user original") << c.name << ": " << out;
        if (!c.replaced) {
            EXPECT_NE(out.find("settings.json"), std::string::npos) << c.name << ": " << out;
        }
        EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"}) << c.name;
    }
}

TEST_F(RemoteScripts, ArtifactWriteGoesThroughASymbolicLinkAndKeepsIt) {
    const auto machine = home / ".vscode-server/data/Machine";
    const auto dotfiles = home / "dotfiles/vscode";
    write(dotfiles / "settings.json", "dotfiles original");
    fs::create_directories(machine);
    fs::create_symlink("../../../dotfiles/vscode/settings.json", machine / "settings.json");

    const auto out = sh(write_artifact_command(".vscode-server", settings_relative_path, true, "new"), "new");
    EXPECT_EQ(out, "");
    ASSERT_TRUE(fs::is_symlink(machine / "settings.json"));
    EXPECT_EQ(fs::read_symlink(machine / "settings.json"), "../../../dotfiles/vscode/settings.json");
    EXPECT_EQ(read(dotfiles / "settings.json"), "new");
    // The backup stays beside the link, a file of its own holding the target's old bytes.
    EXPECT_FALSE(fs::is_symlink(machine / "settings.json.vscode-brackwell.bak"));
    EXPECT_EQ(read(machine / "settings.json.vscode-brackwell.bak"), "dotfiles original");
    EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"settings.json"});

    // A link to nothing fails naming the link and its target; nothing changes.
    fs::create_directories(home / ".vscode-server");
    fs::create_symlink(home / "dotfiles/missing-env", home / ".vscode-server/server-env-setup");
    const auto failed = sh(write_artifact_command(".vscode-server", server_env_relative_path, true, "x"), "x");
    EXPECT_THAT(failed, ::testing::HasSubstr((home / ".vscode-server/server-env-setup").native() +
                                             " is a symbolic link to " + (home / "dotfiles/missing-env").native() +
                                             ", which does not exist; left unchanged"));
    EXPECT_TRUE(fs::is_symlink(home / ".vscode-server/server-env-setup"));
    EXPECT_FALSE(fs::exists(home / "dotfiles/missing-env"));
    EXPECT_EQ(names_in(home / ".vscode-server"), (std::vector<std::string>{"data", "server-env-setup"}));
}

// A link that leads to no replaceable file fails the write naming why; nothing changes.
TEST_F(RemoteScripts, ALinkToNoReplaceableFileSaysWhy) {
    const auto env = home / ".vscode-server/server-env-setup";
    const auto dotfiles = home / "dotfiles";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"a directory", [&] { fs::create_directories(dotfiles / "dir"); fs::create_symlink(dotfiles / "dir", env); },
         env.native() + " is a symbolic link to " + (dotfiles / "dir").native() + ", which is not a regular file"},
        {"a chain into a missing directory",
         [&] {
             fs::create_symlink("gone/env", dotfiles / "chain");
             fs::create_symlink(dotfiles / "chain", env);
         },
         env.native() + " is a symbolic link to " + (dotfiles / "gone/env").native() + ", which does not exist"},
        {"a loop",
         [&] {
             fs::create_symlink("loop-b", dotfiles / "loop-a");
             fs::create_symlink("loop-a", dotfiles / "loop-b");
             fs::create_symlink(dotfiles / "loop-a", env);
         },
         env.native() + ": more than 40 symbolic links in a row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".vscode-server");
        fs::remove_all(dotfiles);
        fs::create_directories(env.parent_path());
        fs::create_directories(dotfiles);
        c.make();
        const auto out = sh(write_artifact_command(".vscode-server", server_env_relative_path, true, "x"), "x");
        EXPECT_EQ(out, c.message + "; left unchanged\n");
        EXPECT_TRUE(fs::is_symlink(env));
        EXPECT_EQ(names_in(env.parent_path()), std::vector<std::string>{"server-env-setup"});
    }
}

// Links planted in advance at "<file>.tmp.<pid>" for the coming process ids, and at the
// backup's name, lead nowhere: the writes and the cleanup leave the links' target alone and
// put their own files in place whole.
TEST_F(RemoteScripts, LinksPlantedAtPredictableNamesAreNotWrittenThrough) {
    const auto server = home / ".vscode-server";
    const auto victim = home / "victim";
    write(victim, "victim\n");
    write(server / settings_relative_path, "{}\n");
    write(server / "server-env-setup", "export MINE=1\n# >>> vscode-brackwell >>>\n# <<< vscode-brackwell <<<\n");
    const auto last = std::stoi(read("/proc/sys/kernel/ns_last_pid"));
    const auto pid_max = std::stoi(read("/proc/sys/kernel/pid_max"));
    const std::vector<fs::path> files = {server / settings_relative_path, server / "server-env-setup"};
    for (const auto& f : files) {
        fs::create_symlink(victim, f.native() + ".vscode-brackwell.bak");
        for (int i = 1; i < 3000; ++i) fs::create_symlink(victim, f.native() + ".tmp." + std::to_string((last + i) % pid_max));
    }
    sh(write_artifact_command(".vscode-server", settings_relative_path, true, "{ \"a\": 1 }\n"), "{ \"a\": 1 }\n");
    sh(write_artifact_command(".vscode-server", server_env_relative_path, true, "export MINE=2\n"), "export MINE=2\n");
    EXPECT_EQ(read(victim), "victim\n");
    EXPECT_EQ(read(files[0]), "{ \"a\": 1 }\n");
    EXPECT_EQ(read(files[0].native() + ".vscode-brackwell.bak"), "{}\n");
    EXPECT_FALSE(fs::is_symlink(files[0].native() + ".vscode-brackwell.bak"));

    write(files[1], "export MINE=1\n# >>> vscode-brackwell >>>\n# <<< vscode-brackwell <<<\n");
    sh(build_remote_cleanup_script(".vscode-server", git_part_by_admin, false));
    EXPECT_EQ(read(victim), "victim\n");
    EXPECT_EQ(read(files[1]), "export MINE=1\n");
    for (const auto& dir : {server, server / "data/Machine"})
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (fs::is_symlink(e.symlink_status())) EXPECT_NE(name.find(".tmp."), std::string::npos) << name;
            else EXPECT_THAT(name, ::testing::AnyOf("data", "Machine", "settings.json", "settings.json.vscode-brackwell.bak",
                                                    "server-env-setup", "server-env-setup.vscode-brackwell.bak"));
        }
}

// The server-env block taken away by the cleanup script: a file holding no block is not
// touched (inode, mode and bytes kept), one that does keeps its own final line feed state,
// and a link stays a link.
TEST_F(RemoteScripts, CleanupTakesOnlyTheBlockAndKeepsTheFilesOwnShape) {
    const auto server = home / ".vscode-server";
    const auto env = server / "server-env-setup";
    const std::string block = "# >>> vscode-brackwell >>>\nexport A='1'\n# <<< vscode-brackwell <<<";
    struct Case {
        const char* name;
        std::string user;
        bool patched;
    } cases[] = {
        {"no block", "export MINE=1\n", false},
        {"no block, no final line feed", "export MINE=1", false},
        {"block, final line feed", "export MINE=1\n", true},
        {"block, no final line feed", "a\nexport MINE=1", true},
        {"block, CRLF lines", "a\r\nb\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.patched ? patch_server_env(c.user, block) : c.user;
        write(env, text);
        fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
        struct stat before {};
        ::stat(env.c_str(), &before);
        EXPECT_THAT(sh(build_remote_cleanup_script(".vscode-server", git_part_by_admin, false)),
                    ::testing::EndsWith("brackwell: cleanup complete\n"));
        struct stat after {};
        ::stat(env.c_str(), &after);
        EXPECT_EQ(read(env), c.user);
        if (!c.patched) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        EXPECT_EQ(names_in(server), std::vector<std::string>{"server-env-setup"});
    }

    fs::remove(env);
    write(home / "dotfiles/env", patch_server_env("export MINE=1\n", block));
    fs::create_symlink(home / "dotfiles/env", env);
    sh(build_remote_cleanup_script(".vscode-server", git_part_by_admin, false));
    EXPECT_TRUE(fs::is_symlink(env));
    EXPECT_EQ(read(home / "dotfiles/env"), "export MINE=1\n");
    EXPECT_EQ(names_in(home / "dotfiles"), std::vector<std::string>{"env"});
}

// A disk with one free page: a backup that does not fit fails the write before the file is
// replaced, and an older backup stays as it was; nothing temporary is left.
KVN_CASE_LABELS(RemoteScripts, ABackupThatDoesNotFitFailsTheWriteAndKeepsTheFiles, "root");
TEST_F(RemoteScripts, ABackupThatDoesNotFitFailsTheWriteAndKeepsTheFiles) {
    KVN_NEEDS_ROOT("to mount a tmpfs");
    const auto machine = home / ".vscode-server/data/Machine";
    fs::create_directories(machine);
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=64k kvn-full '" + machine.native() + "'").c_str()), 0);
    struct Unmount {
        fs::path p;
        ~Unmount() { std::system(("umount '" + p.native() + "'").c_str()); }
    } unmount{machine};
    const std::string user(3000, 'u'), older(3000, 'o');
    struct Case {
        const char* name;
        bool older_backup;
    } cases[] = {{"no backup yet", false}, {"an older backup", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(machine)) fs::remove(e.path());
        write(machine / "settings.json", user);
        if (c.older_backup) write(machine / "settings.json.vscode-brackwell.bak", older);
        // Everything but one page taken.
        std::system(("dd if=/dev/zero of='" + (machine / "filler").native() + "' bs=4096 2>/dev/null; truncate -s -4096 '" +
                     (machine / "filler").native() + "'").c_str());
        const auto out = sh(write_artifact_command(".vscode-server", settings_relative_path, true, "new"), "new");
        EXPECT_THAT(out, ::testing::HasSubstr("settings.json: backup to "));
        EXPECT_THAT(out, ::testing::HasSubstr("No space left on device"));
        EXPECT_EQ(read(machine / "settings.json"), user);
        if (c.older_backup) EXPECT_EQ(read(machine / "settings.json.vscode-brackwell.bak"), older);
        else EXPECT_FALSE(fs::exists(machine / "settings.json.vscode-brackwell.bak"));
        auto names = names_in(machine);
        std::erase(names, "filler");
        std::erase(names, "settings.json.vscode-brackwell.bak");
        EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
    }
}

// What a failed script said, in each shape its output takes.
TEST(ScriptFailure, TheTextSaysWhatTheScriptPrinted) {
    struct Case {
        std::string err, out, detail;
    } cases[] = {
        {"", " \n", "no output"},
        {"  No space left on device\n", "", "No space left on device"},
        {"", "removed the status file\n", "removed the status file"},
        {"mv: cannot move\n", "removed the status file\n", "stderr: mv: cannot move; stdout: removed the status file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script_failure_message("cleanup remote proxy settings", 2, "fallback_provider", c.err, c.out),
                  "cleanup remote proxy settings failed with status 2 as fallback_provider: " + c.detail);
}

TEST(ServerEnv, BlockAndPatch) {
    const auto block = server_env_block(proxy_env_values("http://a'b:1", "localhost"));
    EXPECT_THAT(block, ::testing::StartsWith("# >>> vscode-brackwell >>>\nexport ALL_PROXY='http://a'\\''b:1'\n"));
    EXPECT_THAT(block, ::testing::EndsWith("export no_proxy='localhost'\n# <<< vscode-brackwell <<<"));
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"", "B\n"},
        {"user1\n", "user1\nB\n"},
        {"user1\n# >>> vscode-brackwell >>>\nold\n# <<< vscode-brackwell <<<\nuser2\n  # >>> vscode-brackwell >>>\nx\n"
         "# <<< vscode-brackwell <<<\n\n\n",
         "user1\nuser2\nB\n"},
        {"a\r\nb", "a\r\nb\nB"},  // the user's line breaks kept; no final line feed before, none after
        {"u\n# >>> vscode-brackwell >>>\nno end\n", "u\nB\n"},
        {"echo x # >>> vscode-brackwell >>>\n", "echo x # >>> vscode-brackwell >>>\nB\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(patch_server_env(c.before, "B"), c.after) << c.before;
}

TEST_F(RemoteScripts, GitApplyScriptSetsGlobalAndWorkspaceValues) {
    fs::create_directories(home / "repo");
    git("init -q repo");
    for (const char* replace : {"", "--replace-all"}) {
        const auto out = sh(build_git_apply_script("http://127.0.0.1:19080", replace, true, true,
                                                   {(home / "repo").native(), (home / "missing").native()}));
        EXPECT_THAT(out, ::testing::HasSubstr("patched Git proxy for global"));
        EXPECT_THAT(out, ::testing::HasSubstr("workspace path missing, skipped Git proxy"));
        EXPECT_EQ(git("config --global --get-all http.proxy"), "http://127.0.0.1:19080\n");
        EXPECT_EQ(git("-C repo config --local --get https.proxy"), "http://127.0.0.1:19080\n");
    }
    EXPECT_THAT(sh(build_git_apply_script("u", "", false, true, {})),
                ::testing::HasSubstr("no remote workspace folders available for workspace Git proxy config"));
    EXPECT_THAT(build_git_apply_script("u", "", true, true, {"a'b"}), ::testing::HasSubstr("apply_workspace_git 'a'\\''b'"));
}

TEST(ServerEnv, UsersProxyLinesAreFoundAndPutBack) {
    const std::string text = "export MY=1\nexport HTTP_PROXY='http://corp:3128'\r\nhttps_proxy=\"http://corp:3128\"\n"
                             "export NO_PROXY=local\nexport ALL_PROXY=http://127.0.0.1:19081\n"
                             "# >>> vscode-brackwell >>>\nexport HTTP_PROXY='http://127.0.0.1:19080'\n# <<< vscode-brackwell <<<\n";
    const auto lines = server_env_proxy_lines(text, {"http://127.0.0.1:19081"});
    EXPECT_EQ(lines, (std::vector<std::string>{"export HTTP_PROXY='http://corp:3128'", "https_proxy=\"http://corp:3128\"",
                                               "export NO_PROXY=local"}));
    EXPECT_EQ(with_server_env_lines(text, lines), text);
    EXPECT_EQ(with_server_env_lines("export MY=1", lines),
              "export MY=1\nexport HTTP_PROXY='http://corp:3128'\nhttps_proxy=\"http://corp:3128\"\nexport NO_PROXY=local\n");
}

TEST_F(RemoteScripts, GitValuesAreReadAndPutBackExactly) {
    fs::create_directories(home / "repo");
    git("init -q repo");
    git("config --global http.proxy http://intranet-proxy.example:3128");
    git("-C repo config --local --add http.proxy 'http://a b:1'");
    git("-C repo config --local --add http.proxy \"it's\"");
    git("-C repo config --local https.proxy ''");
    const std::vector<std::string> paths{(home / "repo").native(), (home / "missing").native()};
    const auto read_values = [&] { return parse_git_read_output(sh(build_git_read_script(paths)), paths); };
    const GitScopeValues before{
        {std::string(git_global_scope), {{"http.proxy", {"http://intranet-proxy.example:3128"}}, {"https.proxy", {}}}},
        {paths[0], {{"http.proxy", {"http://a b:1", "it's"}}, {"https.proxy", {""}}}},
    };
    EXPECT_EQ(read_values(), before);
    const auto config_before = read(home / ".gitconfig");

    sh(build_git_apply_script("http://127.0.0.1:19080", "--replace-all", true, true, paths));
    const GitScopeValues ours{
        {std::string(git_global_scope), {{"http.proxy", {"http://127.0.0.1:19080"}}, {"https.proxy", {"http://127.0.0.1:19080"}}}},
        {paths[0], {{"http.proxy", {"http://127.0.0.1:19080"}}, {"https.proxy", {"http://127.0.0.1:19080"}}}},
    };
    EXPECT_EQ(read_values(), ours);

    // Put back inside the cleanup script, which runs under `set -eu`.
    const auto server = home / ".vscode-server";
    write(server / "server-env-setup", "user line\n" + patch_server_env("", "# >>> vscode-brackwell >>>\nexport A='1'\n# <<< vscode-brackwell <<<"));
    write(server / "brackwell-status.json", "{}\n");
    write(server / own_values_relative_path, "{}\n");
    const auto out = sh(build_remote_cleanup_script(".vscode-server", build_git_restore_part(before), true));
    EXPECT_THAT(out, ::testing::EndsWith("brackwell: cleanup complete\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("brackwell: restored workspace Git proxy config: " + paths[0]));
    EXPECT_EQ(read_values(), before);
    EXPECT_EQ(read(home / ".gitconfig"), config_before);
    EXPECT_EQ(read(server / "server-env-setup"), "user line\n");
    EXPECT_FALSE(fs::exists(server / "brackwell-status.json"));
    EXPECT_FALSE(fs::exists(server / own_values_relative_path));

    // Without a record the values go; other sessions' files keep their record.
    sh(build_git_apply_script("u", "--replace-all", true, false, {}));
    write(server / own_values_relative_path, "{}\n");
    sh(build_remote_cleanup_script(".vscode-server", build_git_restore_part({{std::string(git_global_scope), {{"http.proxy", {}}, {"https.proxy", {}}}}}), false));
    EXPECT_EQ(git("config --global --get-all http.proxy"), "");
    EXPECT_TRUE(fs::exists(server / own_values_relative_path));
    EXPECT_THAT(build_remote_cleanup_script(".vscode-server", git_part_by_admin, false),
                ::testing::HasSubstr("echo \"brackwell: Git proxy cleanup handled by kestovarn remote admin\""));
    EXPECT_THROW(parse_git_read_output("0 http.proxy 6", paths), std::exception);
}

}  // namespace
}  // namespace kestovarn::session
