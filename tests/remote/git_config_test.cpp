// The lossless Git configuration editor: each edit against Git's own reading of the result
// (`git config -f`), and the bytes it must not touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/git_config.hpp"

namespace kestovarn::remote {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    fs::path path = fs::temp_directory_path() / ("kvn-gitcfg-" + std::to_string(::getpid()) + ".cfg");
    ~TempFile() { fs::remove(path); }
};

// What `git config -f` prints for `args` on `text` (stdout, trailing newline kept); `ok`
// tells whether it exited 0.
std::string git_reads(const std::string& text, const std::string& args, bool* ok = nullptr) {
    TempFile f;
    std::ofstream(f.path, std::ios::binary) << text;
    std::string cmd = "git config -f '" + f.path.native() + "' " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int status = ::pclose(p);
        if (ok) *ok = status == 0;
    }
    return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Every entry Git reads from `text`, in order (`--list -z`); none when Git refuses it.
std::optional<Entries> git_entries(const std::string& text) {
    bool ok = false;
    const auto out = git_reads(text, "--list -z", &ok);
    if (!ok) return std::nullopt;
    Entries entries;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto end = out.find('\0', at);
        const std::string item = out.substr(at, end - at);
        const auto nl = item.find('\n');
        entries.emplace_back(item.substr(0, nl), nl == std::string::npos ? std::string() : item.substr(nl + 1));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return entries;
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
        // A value continued past the last line would take in what is written after it.
        {"new section after a value continued past the end", "[user]\n\tname = a \\\n", "v",
         "[user]\n\tname = a \\\n\n[http]\n\tproxy = v\n"},
        {"a value continued onto a blank line is replaced with its line break", "[http]\n\tproxy = a\\\n\n", "v",
         "[http]\n\tproxy = v\n"},
        {"new entry after a value continued past the end", "[http]\n\tx = a\\\r\n", "v",
         "[http]\n\tx = a\\\r\n\n\tproxy = v\n"},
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
        // Found by fuzz/git_config_fuzz.cpp: the continuation was left behind the header.
        {"header entry continued onto a blank line", "[http] proxy = a\\\n\n[core]\n", 1, "[http] \n[core]\n"},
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

// The inputs of fuzz/git_config_fuzz.cpp (its seeds and the cases it found), judged by Git:
// what Git reads from an edit is what it read before, apart from the edited key.
TEST(GitConfigEditor, FuzzCorpusEditsKeepWhatGitReads) {
    constexpr std::string_view sections[] = {"http", "https", "HTTP", "core"};
    constexpr std::string_view keys[] = {"proxy", "Proxy", "sslVerify", "a-b"};
    constexpr std::string_view values[] = {"http://127.0.0.1:18080", " lead and trail ", "a#b;c", "q\"uo\\te",
                                           "tab\there", "", "line\nbreak", "x"};
    const fs::path corpus = fs::path(KVN_SOURCE_DIR) / "fuzz/corpus/git_config_fuzz";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpus)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.empty()) continue;
        const std::string text = data.substr(1);
        const auto pick = static_cast<unsigned char>(data[0]);
        const std::string section(sections[pick & 3]), key(keys[(pick >> 2) & 3]), value(values[(pick >> 4) & 7]);
        const auto before = git_entries(text);
        try {
            check_git_config(text);
        } catch (const std::exception&) {
            continue;  // refused before any edit; the file stays as it is
        }
        if (!before) continue;  // Git cannot read it either: nothing of the user's to keep
        std::string name;
        for (char c : section + "." + key) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto others = [&](const Entries& entries) {
            Entries out;
            std::copy_if(entries.begin(), entries.end(), std::back_inserter(out), [&](const auto& e) { return e.first != name; });
            return out;
        };
        const auto count = [&](const Entries& entries) { return entries.size() - others(entries).size(); };

        const auto set = git_config_set(text, section, key, value);
        const auto after_set = git_entries(set);
        ASSERT_TRUE(after_set) << file << "\n" << set;
        EXPECT_EQ(others(*after_set), others(*before)) << file;
        ASSERT_GT(count(*after_set), 0u) << file;
        const auto last = std::find_if(after_set->rbegin(), after_set->rend(), [&](const auto& e) { return e.first == name; });
        EXPECT_EQ(last->second, value) << file;

        unsigned removed = 0;
        const auto unset = git_config_unset_all(set, section, key, removed);
        const auto after_unset = git_entries(unset);
        ASSERT_TRUE(after_unset) << file << "\n" << unset;
        EXPECT_EQ(others(*after_unset), others(*before)) << file;
        EXPECT_EQ(count(*after_unset), count(*after_set) - removed) << file;
    }
}

}  // namespace
}  // namespace kestovarn::remote
