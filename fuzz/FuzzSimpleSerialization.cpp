// CSimpleSerialization's reader over arbitrary bytes, and writer/reader round trips.
//
// Reader: the input is one key/value block. Whatever it holds, a getter either answers true
// and fills its target, or answers false and leaves the target as it was; a key holds one
// kind of value, so at most one of GetString and the four integer widths answers true; and
// nothing at all is readable after a refused Deserialization.
//
// Round trip: the same bytes, read as a recipe (FuzzedDataProvider), give entries for the
// writer; reading its block back must return the first entry of every key, with the value
// as written (integers sign-extended on reading at their width; the writer refuses a
// value that does not fit its width).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "host/SimpleSerialization.h"

namespace {

const char* const kKeys[] = {"type", "ipc_msg", "prio", "obj_id", "a", "", "typ"};
const int kWidths[] = {1, 2, 4, 8};
constexpr unsigned char kFill = 0xA5;

// Answers how many getters succeeded for key, checking the untouched-on-false rule.
int ProbeKey(const CSimpleSerialization& reader, const std::string& key) {
    int hits = 0;
    std::string str = "\x01sentinel";
    if (reader.GetString(key, str)) {
        ++hits;
    } else {
        FUZZ_CHECK(str == "\x01sentinel", "GetString(\"%s\") false but wrote", key.c_str());
    }
    for (int width : kWidths) {
        unsigned char buf[16];
        std::memset(buf, kFill, sizeof buf);
        const bool ok = reader.GetMemberForInteger(key, width, buf + 4);
        for (int i = 0; i < 4; ++i) FUZZ_CHECK(buf[i] == kFill, "width %d wrote before", width);
        for (int i = 4 + width; i < 16; ++i)
            FUZZ_CHECK(buf[i] == kFill, "width %d wrote past its width", width);
        if (ok) {
            ++hits;
        } else {
            for (int i = 4; i < 4 + width; ++i)
                FUZZ_CHECK(buf[i] == kFill, "width %d false but wrote", width);
        }
    }
    // The broker's own instantiations.
    bool flag = true;
    int value = 12345;
    const bool flagOk = reader.GetInt<bool>(key, flag);
    const bool intOk = reader.GetInt<int>(key, value);
    if (!flagOk) FUZZ_CHECK(flag, "GetInt<bool> false but wrote");
    if (!intOk) FUZZ_CHECK(value == 12345, "GetInt<int> false but wrote");
    FUZZ_CHECK(hits <= 1, "key \"%s\" readable as %d kinds/widths", key.c_str(), hits);
    return hits;
}

void CheckReader(const uint8_t* data, size_t size) {
    CSimpleSerialization reader;
    const bool loaded = reader.Deserialization(reinterpret_cast<const char*>(data), size);
    int hits = 0;
    for (const char* key : kKeys) hits += ProbeKey(reader, key);
    hits += ProbeKey(reader, std::string("type\0x", 6));
    if (!loaded) FUZZ_CHECK(hits == 0, "refused block still answers %d getters", hits);

    // Loading again replaces what was loaded: an empty block leaves nothing readable.
    reader.Deserialization("", 0);
    for (const char* key : kKeys) FUZZ_CHECK(ProbeKey(reader, key) == 0, "stale key %s", key);
}

struct stWritten {
    bool bString;
    std::string strValue;
    int64_t nValue;
    int nWidth;
};

int64_t Truncate(int64_t v, int width) {
    switch (width) {
        case 1:
            return static_cast<int8_t>(v);
        case 2:
            return static_cast<int16_t>(v);
        case 4:
            return static_cast<int32_t>(v);
        default:
            return v;
    }
}

void CheckRoundTrip(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    CSimpleSerialization writer;
    std::map<std::string, stWritten> first;
    std::vector<std::string> keys;
    const int count = fdp.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < count; ++i) {
        std::string key = fdp.ConsumeRandomLengthString(12);
        if (key.empty()) key = "k";
        stWritten w{};
        w.bString = fdp.ConsumeBool();
        if (w.bString) {
            w.strValue = fdp.ConsumeRandomLengthString(64);
            FUZZ_CHECK(writer.AddString(key, w.strValue), "AddString refused");
        } else {
            w.nWidth = kWidths[fdp.ConsumeIntegralInRange<int>(0, 3)];
            // Mostly values of the width, now and then any 64-bit value.
            const bool anyValue = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
            w.nValue = fdp.ConsumeIntegral<int64_t>();
            if (!anyValue) w.nValue = Truncate(w.nValue, w.nWidth);
            // The writer refuses a value that does not fit its width.
            const bool fits = Truncate(w.nValue, w.nWidth) == w.nValue;
            const bool added = writer.AddInteger(key, w.nValue, w.nWidth);
            FUZZ_CHECK(added == fits, "AddInteger(width %d) answered %d", w.nWidth, added);
            if (!added) continue;
        }
        first.emplace(key, w);
        keys.push_back(key);
    }
    const std::string block = writer.Serialization();
    CSimpleSerialization reader;
    FUZZ_CHECK(reader.Deserialization(block.data(), block.size()), "own block refused (%zu B)",
               block.size());
    for (const std::string& key : keys) {
        const stWritten& w = first.at(key);
        if (w.bString) {
            std::string out;
            FUZZ_CHECK(reader.GetString(key, out), "string key lost");
            FUZZ_CHECK(out == w.strValue, "string changed (%zu -> %zu B)", w.strValue.size(),
                       out.size());
        } else {
            int64_t out = 0;
            FUZZ_CHECK(reader.GetMemberForInteger(key, w.nWidth, &out), "integer key lost");
            int64_t got = 0;
            switch (w.nWidth) {
                case 1: {
                    int8_t v;
                    std::memcpy(&v, &out, 1);
                    got = v;
                    break;
                }
                case 2: {
                    int16_t v;
                    std::memcpy(&v, &out, 2);
                    got = v;
                    break;
                }
                case 4: {
                    int32_t v;
                    std::memcpy(&v, &out, 4);
                    got = v;
                    break;
                }
                default:
                    got = out;
            }
            FUZZ_CHECK(got == Truncate(w.nValue, w.nWidth), "integer of width %d changed",
                       w.nWidth);
        }
        ProbeKey(reader, key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckReader(data, size);
    CheckRoundTrip(data, size);
    return 0;
}
