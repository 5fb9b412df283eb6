// CTest labels by what a case does: "sshd" (starts an OpenSSH sshd), "root" (adds a user,
// a mount or a network namespace, or runs a step as another user). The fixture that does it
// carries the label: a static member `labels`, inherited by the fixtures derived from it,
// and every suite on such a fixture registers with KVN_SUITE_LABELS; a single case of a
// suite whose fixture carries none registers with KVN_CASE_LABELS. Each test program lists
// the registered labels of its cases after every build (--kvn_list_labels=FILE), and CTest
// gives them to the cases (cmake/test_labels.cmake).
//
// The parts that start an sshd or need root also check, under CTest (which hands each case
// its labels in KVN_CASE_LABELS), that their case carries the label: a case without it
// fails and starts nothing, so `ctest -LE sshd` can never start an sshd.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::test {

// Registers `labels` for every case of `suite` (`name` empty) or for its case `name`.
// Parameterised cases match by the suite and case names without instantiation prefix and suffix.
struct CaseLabels {
    CaseLabels(std::string suite, std::string name, std::vector<std::string> labels);
};

// Writes "name<TAB>label,label" for every case of this program with registered labels.
bool write_case_labels(const std::string& path);

// True when the running case may do what `label` stands for; under CTest without the label
// the case fails with a message naming itself, the label and `what` it did, and gets false.
bool case_has_label(std::string_view label, std::string_view what);

// For KVN_NEEDS_ROOT: the case carries "root" and the process runs as root.
bool case_may_use_root(std::string_view why);

}  // namespace kestovarn::test

#define KVN_LABELS_CONCAT_(a, b) a##b
#define KVN_LABELS_NAME_(a, b) KVN_LABELS_CONCAT_(a, b)

// The cases of suite `fixture` get its (possibly inherited) static member `labels`.
#define KVN_SUITE_LABELS(fixture)                                                                  \
    static const ::kestovarn::test::CaseLabels KVN_LABELS_NAME_(kvn_suite_labels_, fixture){       \
        #fixture, "", {std::begin(fixture::labels), std::end(fixture::labels)}}

// One case gets the labels named after it.
#define KVN_CASE_LABELS(suite, name, ...)                                                          \
    static const ::kestovarn::test::CaseLabels KVN_LABELS_NAME_(kvn_case_labels_, __LINE__){#suite, #name, {__VA_ARGS__}}

// Skips the case without root (`why`: "to add a user"); fails it when it lacks the label "root".
#define KVN_NEEDS_ROOT(why)                                  \
    if (!::kestovarn::test::case_may_use_root(why)) GTEST_SKIP() << "needs root " << (why)
