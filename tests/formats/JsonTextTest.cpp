// The grammar check of JSON text that decides whether the net-format envelope splices a
// value.

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <random>
#include <string>
#include <vector>

#include "ipc/IpcFormats.h"
#include "ipc/JsonText.h"
#include "tests/formats/FormatsTestUtil.h"

using formats_test::Hex;

namespace {

TEST(IsOneJsonValue, Table) {
    struct Case {
        std::string text;
        bool one;
    };
    const Case cases[] = {
        {"{}", true},
        {"[]", true},
        {" \t\r\n{ } \n", true},
        {"{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}", true},
        {"[1,-0,0.5,-1.5e-3,2E+5,1e400]", true},
        {"[" + std::string(2000, '9') + "]", true},
        {"[\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD800\"]", true},
        {"[\"caf\xC3\xA9 \x7F \xFF\"]", true},
        {"\"text\"", true},
        {"7", true},
        {"", false},
        {" ", false},
        {"{", false},
        {"[1,2", false},
        {"{\"a\":1", false},
        {"{}x", false},
        {"{} {}", false},
        {"[1]]", false},
        {"{\"a\":1,}", false},
        {"[1,]", false},
        {"[,1]", false},
        {"{,}", false},
        {"{\"a\"}", false},
        {"{\"a\":}", false},
        {"{\"a\" 1}", false},
        {"{1:2}", false},
        {"{'a':1}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[-]", false},
        {"[1e]", false},
        {"[+1]", false},
        {"[tru]", false},
        {"[True]", false},
        {"[\"a\tb\"]", false},
        {std::string("[\"a\0b\"]", 7), false},
        {std::string("{}\0", 3), false},
        {"[\"\\x\"]", false},
        {"[\"\\u12G4\"]", false},
        {"[\"\\u12\"]", false},
        {"[\"abc]", false},
        {"[1] // c", false},
        {"[/* c */1]", false},
        {"{\"a\":1]", false},
        {"[1}", false},
    };
    for (const Case& c : cases) {
        // Cut to 64 bytes because one row is 2002 bytes long.
        SCOPED_TRACE("text " + Hex(c.text.substr(0, 64)));
        EXPECT_EQ(IsOneJsonValue(c.text), c.one);
    }
}

// A million nested arrays would exhaust the call stack of a checker that recurses once per level.
// Dropping one closing bracket leaves the outermost array open, which must still be noticed when
// the text ends.
TEST(IsOneJsonValue, DeepNestingNeedsNoStack) {
    std::string deep(1000000, '[');
    deep.append(1000000, ']');
    EXPECT_TRUE(IsOneJsonValue(deep));
    deep.pop_back();
    EXPECT_FALSE(IsOneJsonValue(deep));
}

// rapidjson's strict reader as the second opinion, over mutations of JSON texts. It differs
// by design only on numbers beyond a double's range and on \u escapes that are not valid
// UTF-16 (lone surrogates), which the mutations avoid.
TEST(IsOneJsonValue, AgreesWithRapidjsonOnMutatedTexts) {
    const std::vector<std::string> seeds = {
        "{\"type\":\"T\",\"d\":[1,2,{\"x\":null}]}",
        "[true,false,null,\"s\\n\",-0.5e+3]",
        "{\"a\":{\"b\":{\"c\":[[],[{}]]}}}",
        "  [ 1 , 2 ]  ",
    };
    // Holds no zero byte, since the rapidjson stream below reads a C string and would stop there;
    // \x01 covers raw control characters.
    const std::string alphabet = "{}[]\":,0123456789-+.eE tfnrulas\\\t\x01";
    // The fixed seed gives the same mutations in each run, so a failing text can be reproduced.
    std::mt19937 rng(7);
    int checked = 0;
    for (const std::string& seed : seeds) {
        for (int k = 0; k < 3000; ++k) {
            std::string s = seed;
            // One to three edits, so the text stays close to its seed.
            for (int ops = 1 + static_cast<int>(rng() % 3); ops > 0; --ops) {
                const char c = alphabet[rng() % alphabet.size()];
                const size_t at = s.empty() ? 0 : rng() % s.size();
                switch (rng() % 3) {
                    case 0:
                        s.insert(s.begin() + static_cast<long>(at), c);
                        break;
                    case 1:
                        if (!s.empty()) s.erase(at, 1);
                        break;
                    default:
                        if (!s.empty()) s[at] = c;
                        break;
                }
            }
            if (s.find("\\u") != std::string::npos) continue;
            rapidjson::StringStream stream(s.c_str());
            rapidjson::BaseReaderHandler<> nothing;
            rapidjson::Reader reader;
            const rapidjson::ParseResult result =
                reader.Parse<kClientJsonParseFlags>(stream, nothing);
            // The reader refuses a number too large for a double, while IsOneJsonValue accepts it,
            // as with 1e400 in the table. Digits inserted into an exponent can produce one.
            if (result.Code() == rapidjson::kParseErrorNumberTooBig) continue;
            SCOPED_TRACE("text " + Hex(s));
            EXPECT_EQ(IsOneJsonValue(s), !result.IsError());
            ++checked;
        }
    }
    // Of the 4 * 3000 = 12000 texts at most 1999 may be skipped. Without this limit, filters that
    // drop nearly everything would let the test pass while comparing almost nothing.
    EXPECT_GT(checked, 10000);
}

}  // namespace
