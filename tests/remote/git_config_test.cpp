// The lossless Git configuration editor: each edit against Git's own reading of the result
// (`git config -f`), and the bytes it must not touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "remote/git_config.hpp"

namespace kestovarn::remote {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    fs::path path = fs::temp_directory_path() / ("kvn-gitcfg-" + std::to_string(::getpid()) + ".cfg");
    ~TempFile() { fs::remove(path); }
};

// What `git config -f` prints for `args` on `text` (stdout, trailing newline kept).
std::string git_reads(const std::string& text, const std::string& args) {
    TempFile f;
    std::ofstream(f.path, std::ios::binary) << text;
    std::string cmd = "git config -f '" + f.path.native() + "' " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct SetCase {
    const char* name;
    std::string before;
    std::string value;
    std::string after;  // exact bytes expected
};

TEST(GitConfigEditor, SetKeepsEveryOtherByte) {
    const SetCase cases[] = {
        {"empty file", "", "http://127.0.0.1:19080", "[http]\n\tproxy = http://127.0.0.1:19080\n"},
        {"no final newline", "[user]\n\tname = A", "v", "[user]\n\tname = A\n[http]\n\tproxy = v\n"},
        {"replaces the last of two entries",
         "[http]\n\tproxy = a\n\tproxy = b # mine\n", "c", "[http]\n\tproxy = a\n\tproxy = c # mine\n"},
        {"entry on the header line", "[http] proxy = old ; note\n[core]\n", "new",
         "[http] proxy = new ; note\n[core]\n"},
        {"appends to the section, not to the subsection",
         "[http]\n\tsslVerify = true\n[http \"https://x\"]\n\tproxy = keep\n", "v",
         "[http]\n\tsslVerify = true\n\tproxy = v\n[http \"https://x\"]\n\tproxy = keep\n"},
        {"last plain section of two", "[HTTP]\n\tA = 1\n# between\n[http]\n\tb = 2\n", "v",
         "[HTTP]\n\tA = 1\n# between\n[http]\n\tb = 2\n\tproxy = v\n"},
        {"legacy subsection is not the section", "[http.x]\n\tproxy = keep\n", "v",
         "[http.x]\n\tproxy = keep\n[http]\n\tproxy = v\n"},
        {"continued value is replaced whole", "[http]\n\tproxy = a\\\n  b\n\tz = 1\n", "v",
         "[http]\n\tproxy = v\n\tz = 1\n"},
        {"case-insensitive name", "[Http]\n\tPROXY = x\n", "v", "[Http]\n\tproxy = v\n"},
        {"quoted value with comment chars", "[http]\n", "a;b", "[http]\n\tproxy = \"a;b\"\n"},
        {"empty value", "[http]\n", "", "[http]\n\tproxy = \n"},
    };
    for (const auto& c : cases) {
        const auto after = git_config_set(c.before, "http", "proxy", c.value);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(git_reads(after, "--get http.proxy"), c.value + "\n") << c.name;
    }
}

TEST(GitConfigEditor, ValuesGitReadsBackUnchanged) {
    for (std::string value : {"plain", " lead", "trail ", "a\"b", "back\\slash", "hash#x", "tab\tin"}) {
        const auto text = git_config_set("", "http", "proxy", value);
        EXPECT_EQ(git_reads(text, "--get http.proxy"), value + "\n") << value;
    }
}

struct UnsetCase {
    const char* name;
    std::string before;
    unsigned removed;
    std::string after;
};

TEST(GitConfigEditor, UnsetAllRemovesOnlyTheSectionsOwnEntries) {
    const UnsetCase cases[] = {
        {"two entries and a subsection", "[http]\n\tproxy = a\n\tx = 1\n\tProxy = b\n[http \"u\"]\n\tproxy = c\n", 2,
         "[http]\n\tx = 1\n[http \"u\"]\n\tproxy = c\n"},
        {"entry on the header line", "[http] proxy = a # c\n\tproxy = b\n", 2, "[http]  # c\n"},
        {"only the last plain section", "[http]\n\tproxy = a\n[http]\n\tproxy = b\n", 1, "[http]\n\tproxy = a\n[http]\n"},
        {"nothing to remove", "# only a comment\n", 0, "# only a comment\n"},
        {"continuation lines go too", "[http]\n\tproxy = a\\\nb\n; after\n", 1, "[http]\n; after\n"},
    };
    for (const auto& c : cases) {
        unsigned removed = 0;
        const auto after = git_config_unset_all(c.before, "http", "proxy", removed);
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_EQ(removed, c.removed) << c.name;
    }
}

TEST(GitConfigEditor, SyntaxGitRefusesIsRefused) {
    for (std::string bad : {"[http\n", "[http \"x]\n", "[http]\n\tproxy = \"open\n",
                            "[http]\n\t9x = 1\n", "[http]\n\tproxy = a\\q\n", "[]\n"}) {
        EXPECT_THROW(check_git_config(bad), std::exception) << bad;
        EXPECT_THAT(git_reads(bad, "--list"), ::testing::HasSubstr("bad config")) << bad;
    }
    EXPECT_NO_THROW(check_git_config("k = before any section\n; c\n# c\n\n[a \"b\\\"c\"]\n\tflag\n\tk = \"x # y\" ; z\n[a.b]\nk=v"));
}

}  // namespace
}  // namespace kestovarn::remote
