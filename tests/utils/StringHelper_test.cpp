/*
 * Exercises StringHelper. format is printf-style on boost::format and returns the format text plus
 * a bracketed reason instead of failing, while formatString lets boost's exceptions through. The
 * other tests cover padding that never cuts, shortening around an ellipsis, per-level colour
 * escapes and case-insensitive equality. They also cover loggable, which escapes controls,
 * backslashes, Unicode line breaks and invalid UTF-8 so the result holds no line break.
 */
#include "utils/StringHelper.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringHelperFormat, FormatsDirectives) {
    const void* pointer = reinterpret_cast<const void*>(0x1234);
    EXPECT_EQ(StringHelper::format("%d-%s", 42, "x"), "42-x");
    // 18446744073709551615 is 2^64 - 1, so %lu must pass the full value through without narrowing.
    EXPECT_EQ(StringHelper::format("%lu", 18446744073709551615ul), "18446744073709551615");
    EXPECT_EQ(StringHelper::format("%.2f", 3.14159), "3.14");
    EXPECT_EQ(StringHelper::format("%s", std::string("text")), "text");
    EXPECT_EQ(StringHelper::format("%p", pointer), "0x1234");
    EXPECT_EQ(StringHelper::format("%5.1f%%", 12.34), " 12.3%");
    EXPECT_EQ(StringHelper::format("100%% done"), "100% done");
    EXPECT_EQ(StringHelper::format("plain"), "plain");
    // A null format yields an empty string even when values are given.
    EXPECT_EQ(StringHelper::format(nullptr, 1), "");
}

TEST(StringHelperFormat, BadFormatKeepsTextAndAddsReason) {
    struct Case {
        std::string result;
        std::string format;
    };
    const Case cases[] = {
        {StringHelper::format("a %d %d", 1), "a %d %d"},  // too few values
        {StringHelper::format("a %d", 1, 2), "a %d"},     // too many values
        {StringHelper::format("bad %"), "bad %"},         // malformed
        {StringHelper::format("lone %d"), "lone %d"},     // directive without values
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Each bad case returns the unchanged format, then [BoostError: , a reason and a closing
        // ]. Requiring a size above the prefix plus one means the reason is never empty.
        const std::string prefix = c.format + "[BoostError: ";
        ASSERT_GT(c.result.size(), prefix.size() + 1);
        EXPECT_EQ(c.result.compare(0, prefix.size(), prefix), 0) << c.result;
        EXPECT_EQ(c.result.back(), ']');
    }
}

TEST(StringHelperFormat, FormatStringPassesErrorsOn) {
    boost::format f("%d %d");
    // boost::format throws when given too few values, and formatString does not catch this, unlike
    // format.
    EXPECT_THROW(StringHelper::formatString(f, 1), std::exception);
    boost::format ok("%s=%d");
    EXPECT_EQ(StringHelper::formatString(ok, "k", 7), "k=7");
}

TEST(StringHelperAlign, PadsButNeverCuts) {
    EXPECT_EQ(StringHelper::alignRight("abc", 5), "  abc");
    EXPECT_EQ(StringHelper::alignLeft("abc", 5), "abc  ");
    EXPECT_EQ(StringHelper::alignLeft("abcdefg", 5), "abcdefg");
    EXPECT_EQ(StringHelper::alignRight("abcdefg", 5), "abcdefg");
    EXPECT_EQ(StringHelper::alignLeft(std::string("ab"), 3), "ab ");
    EXPECT_EQ(StringHelper::alignRight(std::string("ab"), 3), " ab");
    // A null C string gives an empty result, not padding.
    EXPECT_EQ(StringHelper::alignLeft(static_cast<const char*>(nullptr), 4), "");
    EXPECT_EQ(StringHelper::alignRight(static_cast<const char*>(nullptr), 4), "");
}

TEST(StringHelperShorten, Table) {
    const std::string twenty = "abcdefghijklmnopqrst";
    struct Case {
        unsigned long width;
        std::string expected;
    };
    // For widths from 8 up to the text length, (w - 3) / 2 characters are kept at each end around
    // the three dots. Width 11 keeps 4 + 3 + 4 = 11 characters, and width 10 keeps 3 + 3 + 3 = 9.
    const Case cases[] = {
        {20, twenty},                            // fits
        {25, twenty},        {10, "abc...rst"},  // even width gives width - 1 characters
        {11, "abcd...qrst"}, {18, "abcdefg...nopqrst"},
        {8, "ab...st"},      {7, "abcdefg"},  // 7 or less: plain cut
        {5, "abcde"},        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(StringHelper::shortenText(twenty, c.width), c.expected);
    }
}

TEST(StringHelperColor, EscapesPerLevel) {
    // Only levels 0x08, 0x40 and 0x80 get an opening escape and the reset escape. The other levels
    // listed get empty strings both ways.
    EXPECT_EQ(StringHelper::colorBegin(0x40), "\x1b[1;31;40m");
    EXPECT_EQ(StringHelper::colorBegin(0x80), "\x1b[1;31;40m");
    EXPECT_EQ(StringHelper::colorBegin(0x08), "\x1b[1;36;40m");
    for (int level : {0x01, 0x02, 0x04, 0x10, 0x20}) {
        EXPECT_EQ(StringHelper::colorBegin(level), "") << level;
        EXPECT_EQ(StringHelper::colorEnd(level), "") << level;
    }
    for (int level : {0x08, 0x40, 0x80}) {
        EXPECT_EQ(StringHelper::colorEnd(level), "\x1b[0m") << level;
    }
}

TEST(StringHelperCompare, EqualIgnoreCase) {
    EXPECT_TRUE(StringHelper::equalIgnoreCase("TrUe", "true"));
    EXPECT_TRUE(StringHelper::equalIgnoreCase("", ""));
    EXPECT_FALSE(StringHelper::equalIgnoreCase("yes", "yes "));
    EXPECT_FALSE(StringHelper::equalIgnoreCase("no", "on"));
}

// A literal backslash is doubled, so an escape written by loggable cannot be confused with
// backslash text already in the input.
TEST(StringHelperLoggable, Table) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"", ""},
        {"plain name-1.graph", "plain name-1.graph"},
        {"a\nb", "a\\nb"},
        {"a\r\n[12:00:00.0000][1]I[x.cpp:1] forged", "a\\r\\n[12:00:00.0000][1]I[x.cpp:1] forged"},
        {"tab\there", "tab\\there"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x7f\x1f", "\\x7f\\x1f"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Unicode line breaks and C1 controls, in UTF-8.
        {"a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
        {"line\xe2\x80\xa8next\xe2\x80\xa9para", "line\\u2028next\\u2029para"},
        {"\xe2\x80\xa6 \xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x80\xa6 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8 character: a lone NEL byte, a cut
        // sequence, an overlong form, a surrogate, a lead byte at the end.
        {"a\x85"
         "b",
         "a\\x85b"},
        {"\xe2\x80"
         "x",
         "\\xe2\\x80x"},
        {"\xc1\x85", "\\xc1\\x85"},
        {"\xe0\x82\x85", "\\xe0\\x82\\x85"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"end\xc2", "end\\xc2"},
        {"\\u2028", "\\\\u2028"},
    };
    // Each expected string is checked exactly. The output is then searched for every raw line
    // break, so text such as the CR LF case stays on one log line.
    for (const Case& c : cases) {
        EXPECT_EQ(c.logged, StringHelper::loggable(c.text)) << c.logged;
        const std::string logged = StringHelper::loggable(c.text);
        for (const char* lineBreak : {"\n", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
            EXPECT_EQ(std::string::npos, logged.find(lineBreak)) << c.logged;
        }
    }
}

}  // namespace
