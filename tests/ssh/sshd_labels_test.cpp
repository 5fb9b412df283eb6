// Under CTest a case that starts an sshd or uses root without carrying the label fails,
// naming itself and the label, and starts nothing: `ctest -LE sshd` never starts an sshd.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/sshd.hpp"
#include "support/labels.hpp"

namespace {

void start_an_sshd_labelled_slow() {
    kvn_test::ScopedEnv labels("KVN_CASE_LABELS", "slow,e2e");
    kvn_test::TempDir tmp;
    EXPECT_THROW(kvn_test::Sshd(tmp / "sshd", {}), std::runtime_error);
}

void use_root_labelled_sshd() {
    kvn_test::ScopedEnv labels("KVN_CASE_LABELS", "sshd");
    EXPECT_FALSE(kestovarn::test::case_may_use_root("to add a user"));
}

TEST(CaseLabels, AnSshdInACaseWithoutItsLabelFailsTheCaseAndIsNotStarted) {
    EXPECT_NONFATAL_FAILURE(start_an_sshd_labelled_slow(),
                            "CaseLabels.AnSshdInACaseWithoutItsLabelFailsTheCaseAndIsNotStarted starts an sshd "
                            "but has not got the CTest label \"sshd\"");
}

TEST(CaseLabels, RootInACaseWithoutItsLabelFailsTheCase) {
    EXPECT_NONFATAL_FAILURE(use_root_labelled_sshd(),
                            "CaseLabels.RootInACaseWithoutItsLabelFailsTheCase needs root to add a user but has not "
                            "got the CTest label \"root\"");
}

}  // namespace
