// CJsonHelper::GetStringByKey(text, "type") over arbitrary text, as the receive path reads
// the type of a plain JSON packet.
//
// The answer must equal a direct strict rapidjson reading: empty unless the text is one
// JSON object (and holds no raw zero byte) whose first "type" member is a string, and then
// that string up to its first zero character. The document form must give the same answer
// for the document rapidjson parsed.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "ipc/IpcFormats.h"

namespace {

std::string Expected(const rapidjson::Document& doc) {
    if (doc.HasParseError() || !doc.IsObject()) return std::string();
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        const rapidjson::Value& name = it->name;
        if (name.GetStringLength() != 4 || std::memcmp(name.GetString(), "type", 4) != 0) continue;
        if (!it->value.IsString()) return std::string();
        const char* s = it->value.GetString();
        return std::string(s, strnlen(s, it->value.GetStringLength()));
    }
    return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copy without a terminating zero in the fuzzer's buffer: the parse must
    // stay within the given length.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string got = CJsonHelper::GetStringByKey(text, "type");

    // The reading is iterative like the broker's own (nesting of any depth costs no stack);
    // that it answers as the default recursive parser does is the unit tests' table.
    // Nesting of a million levels, which the recursive parser cannot survive on a thread's
    // stack, is a unit test (ReceiveTest.DeeplyNested...): a seed that size would raise the
    // fuzzer's max_len for every run.
    rapidjson::Document doc;
    doc.Parse<kClientJsonParseFlags>(text.data(), text.size());
    // rapidjson stops at a zero byte as at the end of the text; strict JSON holds no raw
    // zero byte, so text with one is no JSON at all.
    const bool rawZero = text.find('\0') != std::string::npos;
    const std::string want = rawZero ? std::string() : Expected(doc);
    FUZZ_CHECK(got == want, "text form answered \"%s\", expected \"%s\"", got.c_str(),
               want.c_str());
    FUZZ_CHECK(got.find('\0') == std::string::npos, "answer holds a zero byte");
    const std::string fromDoc = CJsonHelper::GetStringByKey(doc, "type");
    FUZZ_CHECK(fromDoc == Expected(doc), "document form answered \"%s\"", fromDoc.c_str());
    return 0;
}
