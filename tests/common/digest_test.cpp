// SHA-256 hex: the known digests, the same answer fed in parts, and no answer at all when
// OpenSSL cannot compute one.
#include <gtest/gtest.h>

#include <string>

#include "common/digest.hpp"
#include "support/refused_digests.hpp"

namespace {

using namespace kestovarn::common;

TEST(Digest, HexOfKnownTextsInOnePieceOrInParts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 parts;
    for (const char* piece : {"a", "", "bc"}) parts.update(piece);
    EXPECT_EQ(parts.hex(), sha256_hex("abc"));
}

TEST(Digest, AFailedDigestGivesNoHexRatherThanAnEmptyOne) {
    {
        kestovarn::test::RefusedDigests refused;
        EXPECT_EQ(sha256_hex("abc"), std::nullopt);
        Sha256 parts;
        parts.update("abc");
        EXPECT_EQ(parts.hex(), std::nullopt);
    }
    EXPECT_TRUE(sha256_hex("abc").has_value());
}

}  // namespace
