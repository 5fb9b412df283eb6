// The built program end to end: exit statuses, which stream carries what, the log filter,
// colour, the configuration fallback and commands this build does not run.
#include <fstream>

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/support.hpp"
#include "common/error.hpp"

namespace kestovarn::cli::test {
namespace {

constexpr std::string_view broken_toml = "schema_version = [\n";

class Program : public ::testing::Test {
protected:
    // Every run gets its own data directory, so no test reads the user's files.
    ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("KESTOVARN_HOME", home_.path());
        env.emplace("HOME", home_.path());
        env.emplace("NO_COLOR", "1");
        return run_program(args, env);
    }
    void write_config(std::string_view text) { std::ofstream(home_.path() + "/config.toml") << text; }
    std::string read_config() {
        std::ifstream in(home_.path() + "/config.toml");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    TempDir home_;
};

TEST_F(Program, VersionAndHelpGoToStdoutWithStatusZero) {
    auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "kestovarn 0.1.2\n");
    EXPECT_EQ(version.err, "");
    // Parsing precedes the log filter: a bad filter does not stop help.
    auto help = run({"--log", "kestovarn=bogus", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: kestovarn"), std::string::npos);
    EXPECT_EQ(help.err, "");
    auto sub = run({"help", "vscode"});
    EXPECT_EQ(sub.exit_code, 0);
    EXPECT_NE(sub.out.find("apply-settings"), std::string::npos);
}

TEST_F(Program, UsageErrorsGoToStderrWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string err_part;
    };
    const Case cases[] = {
        {{}, "Usage: kestovarn [OPTIONS] <COMMAND>"},
        {{"vscode"}, "Usage: kestovarn vscode [OPTIONS] <COMMAND>"},
        {{"up"}, "error: the following required arguments were not provided:\n  --target <TARGET>"},
        {{"up", "--version"}, "error: unexpected argument '--version' found"},
        {{"host", "box"}, "error: 'kestovarn host' requires a subcommand but one was not provided"},
        {{"proxy", "h", "--remote-os", "linux"}, "[possible values: auto, unix, windows]"},
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/config.toml"));
}

TEST_F(Program, LocalFailureIsOneErrorLine) {
    auto r = run({"down"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: down requires --route-id, --workspace, or --target\n");
}

TEST_F(Program, BrokenConfigIsAWarningAndTheCommandStillRuns) {
    write_config(broken_toml);
    auto r = run({"events", "--job", "j1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(" WARN kestovarn: failed to load local config; using CLI values only error="), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"daemon_unavailable\""), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << "NO_COLOR=1 removes every escape";
    EXPECT_EQ(read_config(), broken_toml);

    // The filter comes from --log alone; LOG in the environment plays no part.
    auto quiet = run({"events", "--log", "error"}, {{"LOG", "debug"}});
    EXPECT_EQ(quiet.err.find("failed to load local config"), std::string::npos) << quiet.err;
    auto env_only = run({"events"}, {{"LOG", "error"}});
    EXPECT_NE(env_only.err.find("failed to load local config"), std::string::npos) << env_only.err;
    // A filter that does not parse falls back to "info" silently.
    auto bad = run({"events", "--log", "kestovarn=loud"});
    EXPECT_NE(bad.err.find("failed to load local config"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("loud"), std::string::npos) << bad.err;
}

TEST_F(Program, ColourStaysOnWhenNoColorIsEmpty) {
    write_config(broken_toml);
    for (const char* value : {"", "\xff"}) {
        auto r = run({"events"}, {{"NO_COLOR", value}});
        EXPECT_NE(r.err.find("\x1b["), std::string::npos) << r.err;
    }
}

TEST_F(Program, EndpointDefaultsComeFromTheDataDirectory) {
    auto r = run({"status", "--help"});
    EXPECT_NE(r.out.find("[default: unix://" + home_.path() + "/control.sock]"), std::string::npos) << r.out;
}

TEST_F(Program, ConfigCommandsRunThroughTheDispatch) {
    auto path = run({"config", "path"});
    EXPECT_EQ(path.exit_code, 0);
    EXPECT_EQ(path.out, home_.path() + "/config.toml\n");
    auto set = run({"config", "profile-set", "work", "--port", "2222"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_NE(read_config().find("[profiles.work]"), std::string::npos);
    auto refused = run({"config", "profile-set", "work", "--accept-new", "--no-accept-new"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: --accept-new and --no-accept-new are mutually exclusive\n");
}

// Every command that writes config.toml reads it afresh and stops at its parse error, so
// the fallback document of a failed load never replaces the user's file.
TEST_F(Program, ABrokenConfigIsNeverReplaced) {
    const std::vector<std::vector<std::string>> saving = {
        {"config", "profile-set", "work", "--port", "2222"},
        {"config", "profile-remove", "work"},
        {"config", "token"},
        {"config", "token", "--rotate"},
        {"config", "cert-import", "work", "--daemon"},
        {"config", "import-descriptor", "box", "-"},
    };
    for (const auto& args : saving) {
        write_config(broken_toml);
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_NE(r.err.find("Error: failed to parse " + home_.path() + "/config.toml"), std::string::npos)
            << args[1] << ": " << r.err;
        EXPECT_EQ(read_config(), broken_toml) << args[1];
    }
}

// After the load fallback no command may replace the user's file with the fallback document.
TEST(ConfigFallback, SavingFailsWithTheLoadErrorAsCause) {
    TempDir home;
    ::setenv("KESTOVARN_HOME", home.path().c_str(), 1);
    std::ofstream(home.path() + "/config.toml") << broken_toml;
    auto context = load_command_context();
    EXPECT_TRUE(context.loaded_from_fallback());
    try {
        context.update_config([](config::ConfigFile&) {});
        FAIL() << "save succeeded";
    } catch (const std::exception& e) {
        auto chain = common::error_chain(e);
        ASSERT_GE(chain.size(), 2u);
        EXPECT_EQ(chain[0], config_save_refused);
        EXPECT_NE(chain[1].find("config.toml"), std::string::npos) << chain[1];
    }
    std::ifstream in(home.path() + "/config.toml");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken_toml);

    std::filesystem::remove(home.path() + "/config.toml");
    auto fresh = load_command_context();
    EXPECT_FALSE(fresh.loaded_from_fallback());
    fresh.update_config([](config::ConfigFile&) {});
    EXPECT_TRUE(std::filesystem::exists(home.path() + "/config.toml"));
    ::unsetenv("KESTOVARN_HOME");
}

}  // namespace
}  // namespace kestovarn::cli::test
