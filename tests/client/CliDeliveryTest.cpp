// How zelvo-ipc listen reads a delivery and writes its JSON line: the UTF-8 check at the
// edges of each encoding length, base64 at each padding, and the classification of the
// shapes the hub delivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/CliDelivery.h"

namespace zelvocli {
namespace {

std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (const unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

TEST(CliDelivery, Utf8AtTheEdgesOfEachLength) {
    struct stCase {
        std::string bytes;
        bool bValid;
    };
    const std::vector<stCase> cases = {
        {"", true},
        {"plain ascii \x7F", true},
        {"\xC2\x80", true},           // U+0080, the first two-byte value
        {"\xC1\xBF", false},          // overlong U+007F
        {"\xDF\xBF", true},           // U+07FF
        {"\xE0\xA0\x80", true},       // U+0800
        {"\xE0\x9F\xBF", false},      // overlong U+07FF
        {"\xED\x9F\xBF", true},       // U+D7FF
        {"\xED\xA0\x80", false},      // U+D800, a surrogate
        {"\xEF\xBF\xBF", true},       // U+FFFF
        {"\xF0\x90\x80\x80", true},   // U+10000
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},   // a continuation byte first
        {"a\xC3", false},  // cut short at the end
        {"\xE2\x82", false},
        {"\xC3(", false},  // no continuation byte
        {std::string("\0zero", 5), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes), c.bValid) << Hex(c.bytes);
    }
}

TEST(CliDelivery, Base64AtEachPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"\xFF\xFE\xFD", "//79"},
        {std::string("\0", 1), "AA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64(c.first), c.second) << Hex(c.first);
}

TEST(CliDelivery, ShapesOfDeliveries) {
    struct stCase {
        std::string bytes;
        std::string json;
    };
    const std::vector<stCase> cases = {
        {R"({"type":"T","data":"x\u0000y"})",
         R"({"kind":"packet","type":"T","data":"x\u0000y","bytes":3})"},
        // More members than the envelope's: the whole text is the data.
        {R"({"type":"T","data":"x","n":1})",
         R"({"kind":"packet","type":"T","data":"{\"type\":\"T\",\"data\":\"x\",\"n\":1}","bytes":29})"},
        // The net-format envelope: its data is an object, so the whole text.
        {R"({"type":"T","data":{"data":1}})",
         R"({"kind":"packet","type":"T","data":"{\"type\":\"T\",\"data\":{\"data\":1}}","bytes":30})"},
        {"{\"type\":\"T\xFF\",\"data\":\"ok\"}",
         R"({"kind":"packet","type_base64":"VP8=","data":"ok","bytes":2})"},
        {R"({"type":7})", R"({"kind":"notice","name":"{\"type\":7}","bytes":10})"},
        {"[1]", R"({"kind":"notice","name":"[1]","bytes":3})"},
        {"client\t1", R"({"kind":"notice","name":"client\t1","bytes":8})"},
        {"", R"({"kind":"notice","name":"","bytes":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeliveryJsonLine(ClassifyDelivery(c.bytes)), c.json) << c.bytes;
    }
}

}  // namespace
}  // namespace zelvocli
