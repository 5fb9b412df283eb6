// The shared text helpers: well-formed UTF-8 and its lossy decoding, Unicode and ASCII white
// space, ASCII case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

using namespace kestovarn::common;

TEST(Text, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
        std::size_t first_invalid;
    };
    const std::vector<Case> cases = {
        {"plain", true, std::string::npos},
        {"caf\xC3\xA9", true, std::string::npos},
        {"\xE2\x82\xAC", true, std::string::npos},                  // euro sign
        {"\xF0\x9F\x98\x80", true, std::string::npos},              // U+1F600
        {"ab\xC0\xAF", false, 2},                                   // overlong slash
        {"\xE0\x80\xAF", false, 0},                                 // overlong, three bytes
        {"\xED\xA0\x80", false, 0},                                 // surrogate
        {"\xF4\x90\x80\x80", false, 0},                             // above U+10FFFF
        {"x\xE2\x82", false, 1},                                    // cut short
        {"\x80", false, 0},                                         // lone continuation byte
        {"\xFF", false, 0},
        {std::string("a\0b", 3), true, std::string::npos},          // NUL is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(invalid_utf8_offset(c.text), c.first_invalid) << c.text;
    }
}

TEST(Text, UnicodeSpaceIsTrimmedAndSplitOn) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", thin = "\xE2\x80\x89";
    EXPECT_EQ(trim_unicode_space(" \t" + nbsp + "word x" + ideographic + "\r\n"), "word x");
    EXPECT_EQ(trim_unicode_space(thin + ideographic), "");
    EXPECT_EQ(trim_unicode_space(""), "");
    // U+2089 (subscript nine) ends in the same byte as U+2009: it is not white space.
    EXPECT_EQ(trim_unicode_space("a\xE2\x82\x89"), "a\xE2\x82\x89");
    // Bytes that are not UTF-8 are kept as they are.
    EXPECT_EQ(trim_unicode_space(" \xFF\x89 "), "\xFF\x89");
    EXPECT_EQ(split_unicode_space(nbsp + "GET  /x" + thin + "HTTP/1.1 "),
              (std::vector<std::string_view>{"GET", "/x", "HTTP/1.1"}));
    EXPECT_TRUE(split_unicode_space(" \t ").empty());
    EXPECT_EQ(trim_unicode_space("\r\n status \u2028"), "status");
    EXPECT_EQ(split_unicode_space("connect\u00a0work  extra"),
              (std::vector<std::string_view>{"connect", "work", "extra"}));
}

TEST(Text, AsciiSpaceAndCase) {
    EXPECT_EQ(trim_ascii_space("\v\f\t line \r\n"), "line");
    EXPECT_EQ(trim_ascii_space(" \xC2\xA0 "), "\xC2\xA0");  // only ASCII blanks
    EXPECT_EQ(trim_ascii_space("   "), "");
    EXPECT_EQ(ascii_lower("Content-Type \xC3\x89"), "content-type \xC3\x89");
    EXPECT_TRUE(ascii_iequals("CONNECT", "connect"));
    EXPECT_FALSE(ascii_iequals("connect", "connec"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // no case folding beyond ASCII
}

// C0 controls, DEL and the C1 controls U+0080 to U+009F (as code points: the pairs C2 80 to
// C2 9F) are controls; the bytes 0x80 to 0x9F inside other characters are not.
TEST(Text, ControlCharactersAreFoundAndWrittenOut) {
    struct Case {
        std::string text;
        bool control;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"plain.example", false, "plain.example"},
        {"a\nb", true, "a\\x0ab"},
        {"del\x7f", true, "del\\x7f"},
        {std::string("nul\0", 4), true, "nul\\x00"},
        {"next\xC2\x85line", true, "next\\u0085line"},           // NEL
        {"\xC2\x9B" "31m", true, "\\u009b31m"},                   // CSI
        {"\xC2\x80\xC2\x9F", true, "\\u0080\\u009f"},
        {"nbsp\xC2\xA0", false, "nbsp\xC2\xA0"},                  // U+00A0, just past C1
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        {"\xE2\x80\x85", false, "\xE2\x80\x85"},                // U+2005: 0x85 as a tail byte
        {"\xE2\x82\x9B", false, "\xE2\x82\x9B"},                // U+209B: 0x9B as a tail byte
        {"\xF0\x9F\x98\x80", false, "\xF0\x9F\x98\x80"},
        {"cut\xC2", false, "cut\xC2"},                              // a lead byte at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(escape_controls(c.text));
        EXPECT_EQ(has_control_character(c.text), c.control);
        EXPECT_EQ(escape_controls(c.text), c.escaped);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalBadSequence) {
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

}  // namespace
