// The shared decimal integer reader: limits at the limit and one past, signs, junk,
// overflow, and the option message the tools and the bridge print.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host/ParseInteger.h"

namespace {

TEST(ParseInteger, SignedTable) {
    struct Case {
        const char* text;
        long long min, max;
        std::optional<long long> want;
    } cases[] = {
        {"0", 0, 2, 0},
        {"2", 0, 2, 2},              // at the upper limit
        {"3", 0, 2, std::nullopt},   // one past it
        {"-1", 0, 2, std::nullopt},  // one below the lower limit
        {"-0", 0, 2, 0},
        {"5", 5, 65535, 5},
        {"4", 5, 65535, std::nullopt},
        {"65535", 1, 65535, 65535},
        {"65536", 1, 65535, std::nullopt},
        {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
        {"-2147483649", INT32_MIN, INT32_MAX, std::nullopt},
        {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {"9223372036854775807", 1, INT64_MAX, INT64_MAX},
        {"9223372036854775808", 1, INT64_MAX, std::nullopt},  // overflows long long
        {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, std::nullopt},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, std::nullopt},
        {"007", 0, 10, 7},
        {"", 0, 10, std::nullopt},
        {"-", -10, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},
        {"1 ", 0, 10, std::nullopt},
        {"1x", 0, 10, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"1e3", 0, 10000, std::nullopt},
        {"1.0", 0, 10, std::nullopt},
        {"--1", -10, 10, std::nullopt},
        {"abc", 0, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovx::ParseInteger<long long>(c.text, c.min, c.max), c.want)
            << '"' << c.text << "\" in [" << c.min << ", " << c.max << "]";
    }
}

TEST(ParseInteger, UnsignedTakesNoSignAndItsWholeRange) {
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"4096K", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovx::ParseInteger<uint64_t>(c.text), c.want) << '"' << c.text << '"';
    }
    EXPECT_EQ(ovx::ParseInteger<uint64_t>("1024", 0, 1024), 1024u);
    EXPECT_EQ(ovx::ParseInteger<uint64_t>("1025", 0, 1024), std::nullopt);
}

TEST(ParseInteger, StopsAtTheViewsEnd) {
    const std::string text = "12K";
    EXPECT_EQ(ovx::ParseInteger<unsigned>(std::string_view(text.data(), 2)), 12u);
}

TEST(StripBinarySuffix, OneLastLetterOfThree) {
    struct Case {
        const char* text;
        const char* digits;
        unsigned shift;
    } cases[] = {
        {"4096", "4096", 0}, {"4k", "4", 10}, {"4K", "4", 10}, {"2m", "2", 20},
        {"2M", "2", 20},     {"1g", "1", 30}, {"1G", "1", 30}, {"1KB", "1KB", 0},
        {"1T", "1T", 0},     {"K", "", 10},   {"", "", 0},     {"KK", "K", 10},
    };
    for (const Case& c : cases) {
        unsigned shift = 99;
        EXPECT_EQ(ovx::StripBinarySuffix(c.text, shift), c.digits) << '"' << c.text << '"';
        EXPECT_EQ(shift, c.shift) << '"' << c.text << '"';
    }
}

struct stTestError {
    std::string strText;
};

TEST(ParseIntegerOption, ValueOrTheToolsMessage) {
    EXPECT_EQ(ovx::ParseIntegerOption<stTestError>("--qos", "2", 0, 2), 2);
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"3", "--qos needs an integer from 0 to 2, not \"3\""},
        {"", "--qos needs an integer from 0 to 2, not \"\""},
        {"x", "--qos needs an integer from 0 to 2, not \"x\""},
        {"99999999999999999999",
         "--qos needs an integer from 0 to 2, not \"99999999999999999999\""},
    };
    for (const Case& c : cases) {
        try {
            ovx::ParseIntegerOption<stTestError>("--qos", c.text, 0, 2);
            ADD_FAILURE() << '"' << c.text << "\" was taken";
        } catch (const stTestError& e) {
            EXPECT_EQ(e.strText, c.message) << '"' << c.text << '"';
        }
    }
}

}  // namespace
