/*
 * Pins down CStringUtil's number formatting in bases 2 to 36 and its conversions between the
 * character set of the current locale and UTF-8. The formatters signal an unsupported base with
 * empty text and an optional error flag, and the converters answer text they cannot convert with
 * an empty string. The converters depend on LC_CTYPE, which belongs to the whole process, so those
 * tests use a fixture that restores it. Locales missing from the machine are passed over.
 */
#include <gtest/gtest.h>
#include <langinfo.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

#include "host/OvxString.h"

namespace {

using ovx::CStringUtil;

TEST(StringUtilTest, SignedValuesInEveryBase) {
    struct Case {
        int64_t value;
        int base;
        std::string text;
    };
    // Negative values are written as a sign and a magnitude, not in two's complement: -255 in base
    // 16 is "-ff". The minimum is the hard case, because its magnitude 2^63 does not fit int64_t
    // and cannot be had by simply negating it. In base 36 the last digit is "z" for 35, and 36
    // becomes "10".
    const Case cases[] = {
        {0, 10, "0"},
        {1, 10, "1"},
        {-1, 10, "-1"},
        {1234567890, 10, "1234567890"},
        {-42, 10, "-42"},
        {std::numeric_limits<int64_t>::max(), 10, "9223372036854775807"},
        {std::numeric_limits<int64_t>::min(), 10, "-9223372036854775808"},
        {255, 16, "ff"},
        {-255, 16, "-ff"},
        {std::numeric_limits<int64_t>::min(), 16, "-8000000000000000"},
        {5, 2, "101"},
        {std::numeric_limits<int64_t>::min(), 2, "-1" + std::string(63, '0')},
        {35, 36, "z"},
        {36, 36, "10"},
        {0, 2, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " base " << c.base);
        // Starts as true so that the check below proves a successful call clears it.
        bool error = true;
        EXPECT_EQ(CStringUtil::IntToString(c.value, &error, c.base), c.text);
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(CStringUtil::IntToString(1, nullptr, 10), "1");
    // The flag and the base may be left out, and the base is then 10.
    EXPECT_EQ(CStringUtil::IntToString(-7), "-7");
}

TEST(StringUtilTest, UnsignedValuesInEveryBase) {
    struct Case {
        uint64_t value;
        int base;
        std::string text;
    };
    // The maximum in base 2 gives the longest text, 64 digits. 2^63 is one more than int64_t
    // holds, so a detour through the signed type would show up as a minus sign. 4096 is 8^4, hence
    // "10000".
    const Case cases[] = {
        {0, 10, "0"},
        {std::numeric_limits<uint64_t>::max(), 10, "18446744073709551615"},
        {std::numeric_limits<uint64_t>::max(), 16, "ffffffffffffffff"},
        {std::numeric_limits<uint64_t>::max(), 2, std::string(64, '1')},
        {std::numeric_limits<uint64_t>::max(), 36, "3w5e11264sgsf"},
        {uint64_t{1} << 63, 10, "9223372036854775808"},
        {4096, 8, "10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " base " << c.base);
        bool error = true;
        EXPECT_EQ(CStringUtil::UIntToString(c.value, &error, c.base), c.text);
        EXPECT_FALSE(error);
    }
}

TEST(StringUtilTest, UnsupportedBaseGivesEmptyTextAndTheFlag) {
    // Values on both sides of the valid range, including its nearest neighbours 1 and 37. The next
    // loop checks that the limits 2 and 36 themselves are accepted.
    for (int base : {-10, 0, 1, 37, 100}) {
        SCOPED_TRACE(base);
        bool error = false;
        EXPECT_EQ(CStringUtil::IntToString(12, &error, base), "");
        EXPECT_TRUE(error);
        // Lowered again so that the second call has to raise the flag itself.
        error = false;
        EXPECT_EQ(CStringUtil::UIntToString(12, &error, base), "");
        EXPECT_TRUE(error);
        EXPECT_EQ(CStringUtil::UIntToString(12, nullptr, base), "");
    }
    for (int base : {2, 36}) {
        bool error = true;
        EXPECT_FALSE(CStringUtil::UIntToString(12, &error, base).empty());
        EXPECT_FALSE(error) << base;
    }
}

// Switches LC_CTYPE for one test and restores it.
class LocaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* current = setlocale(LC_CTYPE, nullptr);
        // The text setlocale returns may be overwritten by a later call, so it is copied before a
        // test switches the locale.
        m_strSaved = current != nullptr ? current : "C";
    }
    void TearDown() override { setlocale(LC_CTYPE, m_strSaved.c_str()); }
    // A locale that cannot be loaded gives false and leaves the current one in force.
    bool Use(const char* name) { return setlocale(LC_CTYPE, name) != nullptr; }

    std::string m_strSaved;
};

std::string EveryByte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    // The length of 8 is given because the literal begins with a zero byte, where a plain C string
    // would end. The result is 256 + 8 = 264 bytes, with zeros in the middle and many sequences
    // that are not valid UTF-8.
    return bytes + std::string("\0\xff\x80 tail", 8);
}

TEST_F(LocaleTest, IdentityWhereTheLocalSetIsAsciiOrUtf8) {
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        if (!Use(name)) continue;
        SCOPED_TRACE(::testing::Message() << name << " " << nl_langinfo(CODESET));
        const std::string bytes = EveryByte();
        // The bytes are not valid UTF-8 as a whole, so equality shows that in these locales text
        // passes through without being checked or cut at a zero byte.
        EXPECT_EQ(CStringUtil::s2s_utf8(bytes), bytes);
        EXPECT_EQ(CStringUtil::utf8_s2s(bytes), bytes);
        EXPECT_EQ(CStringUtil::s2s_utf8(""), "");
    }
}

TEST_F(LocaleTest, ConvertsUnderALatin1Locale) {
#ifdef ZELVO_TEST_LOCPATH
    // The build tree's own compiled locale; setlocale reads LOCPATH on every call.
    setenv("LOCPATH", ZELVO_TEST_LOCPATH, 1);
#endif
    bool found = false;
    // Systems spell the same locale differently, so the first name that loads is used.
    for (const char* name : {"en_US.ISO-8859-1", "en_US.iso88591", "de_DE.ISO-8859-1",
                             "de_DE.iso88591", "fr_FR.ISO-8859-1", "en_GB.ISO-8859-1"}) {
        if (Use(name)) {
            found = true;
            break;
        }
    }
#ifdef ZELVO_TEST_LOCPATH
    // Later locale lookups go back to the usual places, while the locale already loaded stays in
    // force.
    unsetenv("LOCPATH");
#endif
    if (!found) GTEST_SKIP() << "no ISO-8859-1 locale on this machine";
    ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");

    const std::string latin1 = "caf\xe9 \xfc\xdf";            // "café üß"
    const std::string utf8 = "caf\xc3\xa9 \xc3\xbc\xc3\x9f";  // the same in UTF-8
    EXPECT_EQ(CStringUtil::s2s_utf8(latin1), utf8);
    EXPECT_EQ(CStringUtil::utf8_s2s(utf8), latin1);
    // Each of the 256 byte values is a character in Latin-1, so the round trip has to lose
    // nothing, zero bytes included.
    EXPECT_EQ(CStringUtil::utf8_s2s(CStringUtil::s2s_utf8(EveryByte())), EveryByte());

    // Text that cannot be converted gives nothing rather than part of it.
    EXPECT_EQ(CStringUtil::utf8_s2s("ok \xe2\x82\xac"), "") << "the euro sign is not Latin-1";
    // 0xc3 opens a two-byte character whose second byte is not there.
    EXPECT_EQ(CStringUtil::utf8_s2s("bad \xc3"), "") << "a cut sequence";
    EXPECT_EQ(CStringUtil::utf8_s2s("bad \xff"), "") << "not UTF-8";
    // Long text crosses the converter's buffer.
    std::string longLatin1(100000, '\xe9');
    // 0xe9 takes two bytes in UTF-8, so 100000 characters become 200000 bytes.
    EXPECT_EQ(CStringUtil::s2s_utf8(longLatin1).size(), 200000u);
}

}  // namespace
