// The remote shell texts run here in `sh` against a scratch home: artifact reads and
// writes with their backup, the server-env patch and the user's proxy lines, and the Git
// apply, read, restore and cleanup scripts read back with `git config`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "session/remote_setup_plan.hpp"
#include "session/scripts.hpp"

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
};

TEST_F(RemoteScripts, ArtifactWriteBacksUpWhatItReplacesAndReadsBack) {
    const std::string dir = "vs code's";  // a space and a quote reach the shell as one word
    EXPECT_EQ(shell_quote_or_empty("a'b"), "'a'\"'\"'b'");
    EXPECT_EQ(shell_quote_or_empty(""), "''");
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
        std::size_t temps = 0;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            temps += e.path().filename().string().find(".tmp.") != std::string::npos;
        EXPECT_EQ(temps, 0u) << c.name;
    }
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
        {"a\r\nb", "a\nb\nB\n"},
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
