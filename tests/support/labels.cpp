/*
 * Keeps the label registrations that static CaseLabels objects make, and uses them to list the
 * labels of each GoogleTest case in a file for CTest. The listing walks GoogleTest's own registry,
 * so it has to follow InitGoogleTest, which is where parameterised cases come into being. The
 * check inside a running case doesn't look at the registrations: it compares against
 * KVN_CASE_LABELS from the environment.
 */
#include "support/labels.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace kestovarn::test {

namespace {

struct Entry {
    std::string suite;
    std::string name;
    std::vector<std::string> labels;
};

// A function-local static, because CaseLabels objects in different source files register during
// static initialisation, whose order is unspecified; the first caller builds the vector.
std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

// "Prefix/Suite" (value-parameterised), "Suite/0" (typed), "Suite": whether `suite` is one part.
bool names_suite(std::string_view full, std::string_view suite) {
    // "Inst/Suite/0" is tried as "Inst", "Suite" and "0". For the last part `end` is npos, and
    // substr clips the oversized length to what is left.
    for (std::size_t start = 0;;) {
        const auto end = full.find('/', start);
        if (full.substr(start, end - start) == suite) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// "Case/Exec" (value-parameterised) or "Case".
std::string_view plain_case(std::string_view full) { return full.substr(0, full.find('/')); }

// The set merges labels given by both a suite and a case registration, and sorts them.
std::set<std::string> registered_labels(const ::testing::TestInfo& info) {
    std::set<std::string> out;
    for (const auto& e : registry()) {
        if (!names_suite(info.test_suite_name(), e.suite)) continue;
        if (!e.name.empty() && plain_case(info.name()) != e.name) continue;
        out.insert(e.labels.begin(), e.labels.end());
    }
    return out;
}

}  // namespace

CaseLabels::CaseLabels(std::string suite, std::string name, std::vector<std::string> labels) {
    registry().push_back({std::move(suite), std::move(name), std::move(labels)});
}

bool write_case_labels(const std::string& path) {
    std::ostringstream out;
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int c = 0; c < suite.total_test_count(); ++c) {
            const auto& info = *suite.GetTestInfo(c);
            const auto labels = registered_labels(info);
            if (labels.empty()) continue;
            out << info.test_suite_name() << '.' << info.name() << '\t';
            const char* sep = "";
            for (const auto& l : labels) out << std::exchange(sep, ",") << l;
            out << '\n';
        }
    }
    // Whole or not at all: CTest reads the file whenever it starts.
    const auto partial = path + ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << out.str();
        if (!file.flush()) return false;
    }
    // The inner scope has closed the stream by now. The partial file lies beside the target, so
    // the rename stays on one file system and replaces it in one step.
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    return !ec;
}

bool case_has_label(std::string_view label, std::string_view what) {
    const char* given = std::getenv("KVN_CASE_LABELS");
    if (!given) return true;  // not run by CTest: nothing to check against
    std::string_view labels = given;
    for (std::size_t start = 0;;) {
        const auto end = labels.find(',', start);
        if (labels.substr(start, end - start) == label) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("a case");
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets its
    // false.
    ADD_FAILURE() << name << " " << what << " but has not got the CTest label \"" << label
                  << "\": give its fixture the label (tests/support/labels.hpp)";
    return false;
}

// The label is checked first, so a case lacking it fails under CTest even when the user isn't
// root.
bool case_may_use_root(std::string_view why) {
    return case_has_label("root", "needs root " + std::string(why)) && ::geteuid() == 0;
}

}  // namespace kestovarn::test
