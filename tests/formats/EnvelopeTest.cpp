/*
 * Checks the two envelope serializers byte for byte, then the ovx::SimpleJson builder.
 * SerializeIpcMsg puts the payload into "data" as a JSON string, while SerializeIpcMsgAsNetFormat
 * nests a second "data" inside it and splices a payload that is complete JSON. Expected bytes come
 * from hand-written tables, from rapidjson's stock writer, or from a model of the unescaped net
 * format; hostile texts are instead parsed back and checked for structure. The builder tests read
 * its text and capacity members directly, so they depend on its internal layout and growth steps
 * as well as on its result.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/OvxString.h"
#include "ipc/IpcFormats.h"
#include "tests/formats/FormatsTestUtil.h"

using formats_test::Hex;

namespace {

const std::string kType = "T_MSG_IPC_NETWORK_NOTIFY";

// One row of the table: name only labels a failure, json is the exact text due from
// SerializeIpcMsg and net the exact text due from SerializeIpcMsgAsNetFormat for the same type and
// payload.
struct EnvelopeCase {
    std::string name;
    std::string type;
    std::string payload;
    std::string json;
    std::string net;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void;
// after a failure the caller still gets whatever out holds and goes on comparing.
std::string JsonOf(const std::string& type, const std::string& payload) {
    std::string out;
    EXPECT_EQ(SerializeIpcMsg(type, payload, out), 1);
    return out;
}

// The envelope as rapidjson's stock DOM and string buffer write it: the bytes the envelope
// writer must reproduce exactly.
std::string StockJsonOf(const std::string& type, const std::string& payload) {
    rapidjson::Document doc;
    auto& allocator = doc.GetAllocator();
    rapidjson::Value root(rapidjson::kObjectType);
    // The DOM keeps members in the order they were added, so type must go in before data for the
    // bytes to be comparable. Both values are built with an explicit size, which keeps zero bytes
    // inside them.
    root.AddMember(
        "type",
        rapidjson::Value(type.data(), static_cast<rapidjson::SizeType>(type.size()), allocator),
        allocator);
    root.AddMember("data",
                   rapidjson::Value(payload.data(),
                                    static_cast<rapidjson::SizeType>(payload.size()), allocator),
                   allocator);
    rapidjson::StringBuffer buffer;
    // The default writer does not validate UTF-8, so bytes such as 0x80 and 0xFF pass through
    // unchanged and can serve as expected output too.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    EXPECT_TRUE(root.Accept(writer));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string NetOf(const std::string& type, const std::string& payload) {
    std::string out;
    EXPECT_EQ(SerializeIpcMsgAsNetFormat(type, payload, out), 1);
    return out;
}

TEST(Envelopes, BothEnvelopesOverTheTable) {
    const std::string pre = "{\"type\":\"" + kType + "\",\"data\":";
    const std::string netPre = "{\"type\":\"" + kType + "\",\"data\":{\"data\":";
    // A valid two-byte UTF-8 character, then 0x80 and 0xFF, which are not valid UTF-8 there, then
    // 0x7F. Both envelopes must carry them raw.
    const std::string high = "caf\xC3\xA9 \x80\xFF\x7F";
    // The payload {"a":1} shows the difference between the formats: in the plain envelope it
    // becomes a string with escaped quotes, in the net format it stays an object. A brace at the
    // start is not enough for splicing: the type {t is incomplete JSON and is quoted in both.
    const EnvelopeCase cases[] = {
        {"plain", kType, "hello", pre + "\"hello\"}", netPre + "\"hello\"}}"},
        {"object payload", kType, "{\"a\":1}", pre + "\"{\\\"a\\\":1}\"}", netPre + "{\"a\":1}}}"},
        {"array payload", kType, "[1,2]", pre + "\"[1,2]\"}", netPre + "[1,2]}}"},
        {"quote backslash tab", kType, "q\"b\\t\t", pre + "\"q\\\"b\\\\t\\t\"}",
         netPre + "\"q\\\"b\\\\t\\t\"}}"},
        {"other controls", kType, "\b\n\f\r", pre + "\"\\b\\n\\f\\r\"}",
         netPre + "\"\\b\\n\\f\\r\"}}"},
        {"0x01 and 0x1F", kType, "a\x01z\x1F", pre + "\"a\\u0001z\\u001F\"}",
         netPre + "\"a\\u0001z\\u001F\"}}"},
        {"0x0B and 0x7F", kType, "\x0B\x7F", pre + "\"\\u000B\x7F\"}",
         netPre + "\"\\u000B\x7F\"}}"},
        {"zero byte inside", kType, std::string("a\0b", 3), pre + "\"a\\u0000b\"}",
         netPre + "\"a\\u0000b\"}}"},
        {"slash and high bytes", kType, "a/b" + high, pre + "\"a/b" + high + "\"}",
         netPre + "\"a/b" + high + "\"}}"},
        {"type beginning with a brace", "{t", "x", "{\"type\":\"{t\",\"data\":\"x\"}",
         "{\"type\":\"{t\",\"data\":{\"data\":\"x\"}}"},
        {"type with a quote", "a\"b", "x", "{\"type\":\"a\\\"b\",\"data\":\"x\"}",
         "{\"type\":\"a\\\"b\",\"data\":{\"data\":\"x\"}}"},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name + ": payload " + Hex(c.payload));
        const std::string json = JsonOf(c.type, c.payload);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(json.find('\0'), std::string::npos);
        EXPECT_EQ(NetOf(c.type, c.payload), c.net);
    }
}

// The net-format envelope as the builder wrote it before values were escaped and checked:
// a value beginning with '{' or '[' spliced as it is, any other put between quotes as it is.
// The oracle for inputs that envelope carried faithfully.
std::string UncheckedNetFormat(const std::string& type, const std::string& data) {
    // Looks at the first byte only and escapes nothing, so the result is a usable oracle only for
    // texts that need no escaping when quoted and are complete JSON when they begin with a bracket
    // or brace.
    const auto value = [](const std::string& v) {
        return (v[0] == '{' || v[0] == '[') ? v : "\"" + v + "\"";
    };
    return ovx::CStringUtil::s2s_utf8("{\"type\":" + value(type) + ",\"data\":{\"data\":" +
                                      value(ovx::CStringUtil::s2s_utf8(data)) + "}}");
}

// The envelope read back: valid JSON of the fixed shape, or a reason why not.
struct stNetRead {
    // Empty means the envelope has the right shape. Otherwise both pointers stay null and must not
    // be followed.
    std::string error;
    const rapidjson::Value* pType = nullptr;
    const rapidjson::Value* pData = nullptr;
};
// The document belongs to the caller because the returned pointers refer to values inside it; it
// has to outlive the result and must not be parsed into again while they are used.
stNetRead ReadNet(rapidjson::Document& doc, const std::string& text) {
    stNetRead r;
    doc.Parse<kClientJsonParseFlags>(text.data(), text.size());
    if (doc.HasParseError()) return {"not JSON"};
    // Duplicate names count as separate members, so a type that broke out of its quotes shows up
    // here: T","type":"admin copied raw would give type, type and data, three members instead of
    // two.
    if (!doc.IsObject() || doc.MemberCount() != 2) return {"root is not a 2-member object"};
    auto it = doc.MemberBegin();
    if (std::string(it->name.GetString()) != "type") return {"first member is not type"};
    r.pType = &it->value;
    ++it;
    // The count of one catches a payload that breaks out of its string: x","admin":true,"y":"
    // copied raw would leave data, admin and y in the inner object.
    if (std::string(it->name.GetString()) != "data" || !it->value.IsObject() ||
        it->value.MemberCount() != 1) {
        return {"second member is not the data object"};
    }
    const auto inner = it->value.MemberBegin();
    if (std::string(inner->name.GetString()) != "data") return {"inner member is not data"};
    r.pData = &inner->value;
    return r;
}
// Compares by stored length, not as a C string, so text after an embedded zero byte counts as
// well.
bool IsStringOf(const rapidjson::Value& v, const std::string& text) {
    return v.IsString() && std::string(v.GetString(), v.GetStringLength()) == text;
}

TEST(Envelopes, NetFormatKeepsItsStructureWhateverTheText) {
    // 10000 nested arrays, correctly closed, must still be recognised as complete JSON and
    // spliced. Without its first byte the text has 9999 openings for 10000 closings and must
    // become a string.
    std::string deep(10000, '[');
    deep.append(10000, ']');
    const std::string deepBroken = deep.substr(1);
    struct Case {
        std::string type;
        std::string data;
    };
    // Texts that the envelope carried faithfully before: the same bytes now.
    const Case wellFormed[] = {
        {kType, "hello"},
        {kType, "{\"a\":1}"},
        {kType, "[1,2]"},
        {kType, "{}"},
        {kType, "[]"},
        {kType, "{\"a\":[1,{\"b\":null}],\"c\":\"q\\\"\\\\\"} \n"},
        {kType, " {not spliced: a leading blank}"},
        {kType, "caf\xC3\xA9 a/b \x7F"},
        {kType, deep},
        {"{\"t\":1}", "x"},
        {"[\"t\"]", "{\"d\":[true,false,null,-1.5e3]}"},
    };
    for (const Case& c : wellFormed) {
        SCOPED_TRACE("type " + Hex(c.type) + " data " + Hex(c.data.substr(0, 64)));
        const std::string net = NetOf(c.type, c.data);
        EXPECT_EQ(net, UncheckedNetFormat(c.type, c.data));
        rapidjson::Document doc;
        EXPECT_EQ(ReadNet(doc, net).error, "");
    }
    // Texts that could forge or break the envelope: now each is one string value, exactly
    // the text.
    struct Injected {
        std::string type;
        std::string data;
        bool bDataIsText;  // false: the data is complete JSON and is spliced
    };
    // Type and data are judged separately. In the last row the unclosed array in the type becomes
    // text while the complete object in data is still spliced.
    const Injected injected[] = {
        {kType, "x\",\"admin\":true,\"y\":\"", true},
        {kType, "a\"b", true},
        {kType, "a\\", true},
        {kType, "a\\u0041", true},
        {kType, "{\"a\":1", true},
        {kType, "[1,2", true},
        {kType, "{}x", true},
        {kType, "{} {}", true},
        {kType, "[1]]", true},
        {kType, "{\"a\":1,}", true},
        {kType, "{'a':1}", true},
        {kType, std::string("{\"a\":1}\0junk", 12), true},
        {kType, "\x01\x1F\t\n", true},
        {kType, deepBroken, true},
        {"T\",\"type\":\"admin", "x", true},
        {"{t", "x", true},
        {"[\"t\"", "{\"a\":1}", false},
    };
    for (const Injected& c : injected) {
        SCOPED_TRACE("type " + Hex(c.type) + " data " + Hex(c.data.substr(0, 64)));
        const std::string net = NetOf(c.type, c.data);
        EXPECT_EQ(net.find('\0'), std::string::npos);
        rapidjson::Document doc;
        const stNetRead r = ReadNet(doc, net);
        // Has to be fatal: after an error pType and pData are null and the next checks would
        // dereference them.
        ASSERT_EQ(r.error, "") << net.substr(0, 200);
        EXPECT_TRUE(IsStringOf(*r.pType, c.type)) << net.substr(0, 200);
        if (c.bDataIsText) {
            EXPECT_TRUE(IsStringOf(*r.pData, c.data)) << net.substr(0, 200);
        } else {
            EXPECT_TRUE(r.pData->IsObject()) << net.substr(0, 200);
        }
    }
}

TEST(Envelopes, EveryByteEscapedAsDocumented) {
    std::string all;
    for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The zero byte is put in front separately, which makes all 256 byte values, each exactly
    // once.
    all = std::string(1, '\0') + all;
    std::string expected;
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : all) {
        switch (c) {
            case '"':
                expected += "\\\"";
                break;
            case '\\':
                expected += "\\\\";
                break;
            case '\b':
                expected += "\\b";
                break;
            case '\t':
                expected += "\\t";
                break;
            case '\n':
                expected += "\\n";
                break;
            case '\f':
                expected += "\\f";
                break;
            case '\r':
                expected += "\\r";
                break;
            default:
                if (c < 0x20) {
                    expected += "\\u00";
                    expected += kHex[c >> 4];
                    expected += kHex[c & 0xF];
                } else {
                    expected += static_cast<char>(c);
                }
        }
    }
    EXPECT_EQ(JsonOf("t", all), "{\"type\":\"t\",\"data\":\"" + expected + "\"}");
}

// Runs of plain bytes are copied in blocks; an escaped byte at any offset of a block, at a
// block's edge or in the tail after the last whole block must come out as the writer's own
// escape, in type and payload alike.
TEST(Envelopes, EscapedBytesAtEveryOffsetMatchTheStockWriter) {
    const char escaped[] = {'\0', '\x01', '\t', '\n', '\x1F', '"', '\\'};
    // Includes close neighbours of the escaped bytes, where a wrong comparison would show: 0x20
    // follows the last control byte, and 0x5B and 0x5D lie on either side of the backslash, 0x5C.
    const char plain[] = {' ', '/', 'a', '\x7F', '\x80', '\xFF', '\x20', '\x5B', '\x5D'};
    // Lengths 1 to 49 give 1225 pairs of length and offset; with 7 escaped bytes and 2 fillers
    // that is 17150 payloads, each tried as payload and as type.
    for (size_t length = 1; length <= 49; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (char e : escaped) {
                // The first filler rotates with length and offset so that each plain byte gets its
                // turn without another loop: length 16 and offset 5 give 21 % 9 = 3, which is
                // 0x7F.
                for (char filler : {plain[(length + at) % sizeof plain], 'x'}) {
                    std::string payload(length, filler);
                    payload[at] = e;
                    SCOPED_TRACE("payload " + Hex(payload));
                    ASSERT_EQ(JsonOf(kType, payload), StockJsonOf(kType, payload));
                    ASSERT_EQ(JsonOf(payload, "p"), StockJsonOf(payload, "p"));
                }
            }
        }
    }
}

TEST(Envelopes, MixedPayloadsMatchTheStockWriter) {
    // Deterministic bytes, from mostly plain text to mostly control bytes.
    uint32_t state = 12345;
    // A linear congruential generator; unsigned overflow wraps, so each run sees the same bytes.
    // The result is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // after short periods.
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return static_cast<unsigned char>(state >> 16);
    };
    // The share is out of 256 byte values: 0 escapes nothing, 8 about 3 percent, and 255
    // everything except a drawn 0xFF.
    for (int escapedShare : {0, 1, 8, 64, 255}) {
        for (size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1024u, 4099u}) {
            std::string payload;
            for (size_t i = 0; i < length; ++i) {
                unsigned char c = next();
                if (c < escapedShare) {
                    const char escaped[] = {'\0', '\b', '\x1E', '"', '\\'};
                    // The drawn byte also picks the replacement: 7 % 5 = 2 selects 0x1E.
                    c = static_cast<unsigned char>(escaped[c % sizeof escaped]);
                } else if (c < 0x20 || c == '"' || c == '\\') {
                    // Bytes that would need escaping are replaced here, so the share alone decides
                    // how many escapes a payload has, and share 0 is purely plain.
                    c = 'q';
                }
                payload.push_back(static_cast<char>(c));
            }
            SCOPED_TRACE("share " + std::to_string(escapedShare) + " payload " + Hex(payload));
            const std::string json = JsonOf(kType, payload);
            ASSERT_EQ(json, StockJsonOf(kType, payload));
            ASSERT_EQ(json.find('\0'), std::string::npos);
        }
    }
}

TEST(Envelopes, EmptyTypeOrPayloadLeavesOutUntouched) {
    // Either part being empty is enough for a refusal, which is reported by 0. The same out goes
    // through both serializers, so neither may clear it before checking its input.
    const std::pair<std::string, std::string> inputs[] = {{"", "x"}, {kType, ""}, {"", ""}};
    for (const auto& [type, payload] : inputs) {
        SCOPED_TRACE("type '" + type + "' payload '" + payload + "'");
        std::string out = "previous";
        EXPECT_EQ(SerializeIpcMsg(type, payload, out), 0);
        EXPECT_EQ(out, "previous");
        EXPECT_EQ(SerializeIpcMsgAsNetFormat(type, payload, out), 0);
        EXPECT_EQ(out, "previous");
    }
}

// The envelope replaces what out held; an empty out with room left over (a reused buffer)
// holds exactly the envelope afterwards.
TEST(Envelopes, EnvelopeReplacesWhatOutHeld) {
    const std::string expected = "{\"type\":\"" + kType + "\",\"data\":\"x\\\"y\"}";
    std::string out = "previous contents";
    EXPECT_EQ(SerializeIpcMsg(kType, "x\"y", out), 1);
    EXPECT_EQ(out, expected);
    // Clearing sets the length to 0 while the buffer normally stays allocated; none of the old r
    // bytes may turn up in or after the envelope.
    std::string reused(5000, 'r');
    reused.clear();
    EXPECT_EQ(SerializeIpcMsg(kType, "x\"y", reused), 1);
    EXPECT_EQ(reused, expected);
}

TEST(Envelopes, PayloadsPastTheReservedRoomStayExact) {
    for (size_t n : {1989u, 1990u, 1991u, 2000u, 5000u, 100000u}) {
        SCOPED_TRACE(n);
        const std::string payload(n, 'p');
        EXPECT_EQ(JsonOf(kType, payload),
                  "{\"type\":\"" + kType + "\",\"data\":\"" + payload + "\"}");
        EXPECT_EQ(NetOf(kType, payload),
                  "{\"type\":\"" + kType + "\",\"data\":{\"data\":\"" + payload + "\"}}");
        // An array holding a single number of n digits, far beyond the range of a double. It is
        // still complete JSON by syntax, so it must be spliced digit for digit and neither quoted
        // nor rewritten.
        const std::string spliced = "[" + std::string(n, '1') + "]";
        EXPECT_EQ(NetOf(kType, spliced),
                  "{\"type\":\"" + kType + "\",\"data\":{\"data\":" + spliced + "}}");
    }
    const std::string longType(3000, 't');
    EXPECT_EQ(NetOf(longType, "x"), "{\"type\":\"" + longType + "\",\"data\":{\"data\":\"x\"}}");
}

TEST(SimpleJsonBuilder, AlignIsTheNextMultipleOfThousandAbove) {
    ovx::SimpleJson b(0, ovx::SimpleJson::kObject);
    // An exact multiple moves up to the next one, so the result is strictly greater than the
    // input: 999 gives 1000, but 1000 gives 2000.
    const std::pair<unsigned long, unsigned long> cases[] = {
        {0, 1000}, {1, 1000}, {999, 1000}, {1000, 2000}, {1001, 2000}, {1999, 2000}, {2000, 3000}};
    for (const auto& [n, aligned] : cases) EXPECT_EQ(b.__align(n), aligned) << n;
}

TEST(SimpleJsonBuilder, ConstructionReservesTheAlignedCapacity) {
    const std::pair<unsigned long, uint64_t> cases[] = {{0, 1000}, {999, 1000}, {1000, 2000}};
    for (const auto& [capacity, reserved] : cases) {
        SCOPED_TRACE(capacity);
        ovx::SimpleJson b(capacity, ovx::SimpleJson::kObject);
        EXPECT_EQ(b.m_nCapacity, reserved);
        // The standard lets a string reserve more than was asked for, so only the lower bound can
        // be checked.
        EXPECT_GE(b.m_strText.capacity(), reserved);
        EXPECT_EQ(b.m_strText, "{");
    }
    ovx::SimpleJson arr(0, ovx::SimpleJson::kArray);
    EXPECT_EQ(arr.m_strText, "[");
    // A Type made from 7 opens with a square bracket, just as kArray does.
    ovx::SimpleJson other(0, static_cast<ovx::SimpleJson::Type>(7));
    EXPECT_EQ(other.m_strText, "[");
}

TEST(SimpleJsonBuilder, GrowsOnlyWhenTheHeadroomRunsOut) {
    ovx::SimpleJson b(0, ovx::SimpleJson::kObject);  // 1000 reserved
    // The two quotes and the comma come out of the headroom: the text ends up 5 + 1 + 985 + 1 + 1
    // = 993 bytes long.
    b["k"] = std::string(985, 'v');  // text 5 + value 985 + headroom 10 = 1000: fits
    EXPECT_EQ(b.m_nCapacity, 1000u);
    // The argument counts as a total length and is not added to the text: 993 bytes are already in
    // place, yet 990 does not make the builder grow.
    b.__mem_resize(990);  // 990 + 10 = 1000: still enough
    EXPECT_EQ(b.m_nCapacity, 1000u);
    // 991 + 10 = 1001 exceeds the capacity by one, and the next multiple of 1000 above it is 2000.
    b.__mem_resize(991);
    EXPECT_EQ(b.m_nCapacity, 2000u);
}

TEST(SimpleJsonBuilder, KeysValuesAndClosing) {
    ovx::SimpleJson obj(1000, ovx::SimpleJson::kObject);
    EXPECT_EQ(obj.m_strText, "{");
    // The subscript writes the key and the assignment writes the value with a trailing comma,
    // ready for another member. GetString puts the closing bracket in place of that last comma.
    obj["k"] = std::string();
    EXPECT_EQ(obj.m_strText, "{\"k\":\"\",");
    EXPECT_EQ(obj.GetString(), "{\"k\":\"\"}");
    EXPECT_EQ(obj.GetString(), "{\"k\":\"\"}");  // a second call changes nothing

    ovx::SimpleJson arr(0, ovx::SimpleJson::kArray);
    EXPECT_EQ(arr.m_nCapacity, 1000u);
    // Assigning to the builder itself, without a key, appends an element to an array.
    arr = std::string("x");
    EXPECT_EQ(arr.GetString(), "[\"x\"]");

    ovx::SimpleJson outer(1000, ovx::SimpleJson::kObject);
    ovx::SimpleJson inner(1000, ovx::SimpleJson::kObject);
    inner["data"] = std::string("hello");
    outer["type"] = kType;
    EXPECT_EQ(outer.m_strText, "{\"type\":\"" + kType + "\",");
    // Assigning a builder as a value closes the inner one first, which changes it, and then copies
    // its text in without quotes. Members for inner therefore have to be added before this step.
    outer["data"] = inner;
    EXPECT_EQ(inner.m_strText, "{\"data\":\"hello\"}");  // closed in place
    EXPECT_EQ(outer.m_strText, "{\"type\":\"" + kType + "\",\"data\":{\"data\":\"hello\"},");
    EXPECT_EQ(outer.GetString(), "{\"type\":\"" + kType + "\",\"data\":{\"data\":\"hello\"}}");
}

TEST(SimpleJsonBuilder, BuilderWithoutPiecesClosesToEmptyBrackets) {
    ovx::SimpleJson obj(0, ovx::SimpleJson::kObject);
    // With no pieces there is no trailing comma to replace: the last byte is the opening bracket,
    // which must be kept and followed by the closing one. The repeated call must not add another.
    EXPECT_EQ(obj.GetString(), "{}");
    EXPECT_EQ(obj.GetString(), "{}");
    ovx::SimpleJson arr(0, ovx::SimpleJson::kArray);
    EXPECT_EQ(arr.GetString(), "[]");
    ovx::SimpleJson outer(0, ovx::SimpleJson::kObject);
    ovx::SimpleJson empty(0, ovx::SimpleJson::kObject);
    // The nested case takes the same path: an empty inner builder has to arrive as {} and leave
    // the outer object well formed.
    outer["e"] = empty;
    EXPECT_EQ(outer.GetString(), "{\"e\":{}}");
}

}  // namespace
