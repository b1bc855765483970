#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "host/SimpleSerialization.h"
#include "ipc/IpcFormats.h"
#include "tests/formats/FormatsTestUtil.h"

using formats_test::Hex;
using formats_test::PutI32Le;

namespace {

const std::string kType = "T_MSG_IPC_NETWORK_NOTIFY";

// Block with the single string entry "type". With the default value it is 35 bytes: 1 for the
// kind, 2 for the key length, 4 for the key, 4 for the value length and 24 for the value.
std::string TypeBlock(const std::string& type = kType) {
    CSimpleSerialization w;
    EXPECT_TRUE(w.AddString("type", type));
    return w.Serialization();
}

// Writes the fixed 16-byte header as four little-endian 32-bit fields. The lengths go in
// unchecked, so a test can announce sizes that the packet does not have.
std::string Header(int32_t version, int32_t blockLength, int32_t dataLength) {
    std::string h;
    PutI32Le(h, version);
    PutI32Le(h, blockLength);
    PutI32Le(h, dataLength);
    PutI32Le(h, 0x7EADBEEF);  // reserved: never read
    return h;
}

// Announces the block's true size but takes the data length separately. The default of 1 serves
// payloads of other sizes too, because the parser takes the payload from the end of the block to
// the end of the packet and only range-checks that field.
std::string Packet(int32_t version, const std::string& block, const std::string& payload,
                   int32_t dataLength = 1) {
    return Header(version, static_cast<int32_t>(block.size()), dataLength) + block + payload;
}

// A fresh record as the receive path hands it over: sender already set.
stIpcClientMsg FreshMsg() {
    stIpcClientMsg msg;
    msg.msgInfo.strSender = "sender";
    return msg;
}

// Compares with a newly built record, not with literals, so the expectation follows the struct's
// defaults. A refused packet must leave the record as it came, so the parser may write fields only
// once its checks have passed.
void ExpectUntouched(const stIpcClientMsg& msg) {
    const stIpcClientMsg fresh = FreshMsg();
    EXPECT_EQ(msg.msgInfo.strSender, fresh.msgInfo.strSender);
    EXPECT_EQ(msg.msgInfo.strType, fresh.msgInfo.strType);
    EXPECT_EQ(msg.msgInfo.strData, fresh.msgInfo.strData);
    EXPECT_EQ(msg.msgInfo.strObjId, fresh.msgInfo.strObjId);
    EXPECT_EQ(msg.msgInfo.nPrio, fresh.msgInfo.nPrio);
    EXPECT_EQ(msg.msgInfo.bDataEx, fresh.msgInfo.bDataEx);
    EXPECT_EQ(msg.bIpcMsg, fresh.bIpcMsg);
    EXPECT_EQ(msg.strRawData, fresh.strRawData);
    EXPECT_EQ(msg.strTarget, fresh.strTarget);
    EXPECT_EQ(msg.nDataType, fresh.nDataType);
    EXPECT_EQ(msg.bSkipQpsLimit, fresh.bSkipQpsLimit);
}

// Parses from a buffer of exactly the packet's size, so that ASan catches reads past it.
int Parse(const std::string& packet, stIpcClientMsg& msg) {
    std::unique_ptr<char[]> exact(new char[packet.size()]);
    std::memcpy(exact.get(), packet.data(), packet.size());
    return ParseIpcDataEx(std::string(exact.get(), packet.size()), msg);
}

// Shows the values used when the block has no entry for a field: nPrio 2, bIpcMsg false, an empty
// object id. The sender set beforehand must survive a successful parse.
TEST(ParseIpcDataEx, TypeOnlyPacket) {
    stIpcClientMsg msg = FreshMsg();
    ASSERT_EQ(Parse(Packet(0, TypeBlock(), "abc"), msg), 0);
    EXPECT_EQ(msg.msgInfo.strType, kType);
    EXPECT_EQ(msg.msgInfo.strData, "abc");
    EXPECT_TRUE(msg.msgInfo.bDataEx);
    EXPECT_EQ(msg.msgInfo.nPrio, 2);
    EXPECT_FALSE(msg.bIpcMsg);
    EXPECT_EQ(msg.msgInfo.strObjId, "");
    EXPECT_EQ(msg.msgInfo.strSender, "sender");
    EXPECT_EQ(msg.nDataType, 2u);
}

TEST(ParseIpcDataEx, HeaderCases) {
    const std::string block = TypeBlock();
    const auto n = static_cast<int32_t>(block.size());
    const std::string payload = "abc";
    const int32_t total = 16 + n + 3;
    struct Case {
        const char* name;
        std::string packet;
        int code;
    };
    // The version is judged before the lengths, so version 2 with block length -1 gives 1. It is
    // compared as a signed number, so -1 and INT_MIN pass. The packet is 16 + 35 + 3 = 54 bytes. A
    // block length of 39 exceeds the 38 bytes after the header and gives 2; 38 fits but swallows
    // the payload, so the block does not load and gives 3. The data length must be at least 1 and
    // below the packet size: 53 passes, 54 gives 2.
    const Case cases[] = {
        {"version 0", Packet(0, block, payload), 0},
        {"version 1", Packet(1, block, payload), 0},
        {"version -1", Packet(-1, block, payload), 0},
        {"version INT_MIN", Packet(INT_MIN, block, payload), 0},
        {"version 2", Packet(2, block, payload), 1},
        {"version 2 with absurd lengths", Header(2, -1, 0), 1},
        {"version INT_MAX", Packet(INT_MAX, block, payload), 1},
        {"block length 0", Header(0, 0, 1) + block + payload, 2},
        {"block length -1", Header(0, -1, 1) + block + payload, 2},
        {"block length INT_MIN", Header(0, INT_MIN, 1) + block + payload, 2},
        {"block length INT_MAX", Header(0, INT_MAX, 1) + block + payload, 2},
        {"block one byte longer than the rest", Header(0, n + 4, 1) + block + payload, 2},
        {"block exactly to the end", Header(0, n + 3, 1) + block + payload, 3},
        {"data length 0", Packet(0, block, payload, 0), 2},
        {"data length -1", Packet(0, block, payload, -1), 2},
        {"data length INT_MAX", Packet(0, block, payload, INT_MAX), 2},
        {"data length = size", Packet(0, block, payload, total), 2},
        {"data length = size - 1", Packet(0, block, payload, total - 1), 0},
        {"15 bytes", Header(0, 1, 1).substr(0, 15), 2},
        {"1 byte", std::string(1, '\x01'), 2},
        {"16 bytes, header only", Header(0, 1, 1), 2},
        {"16 bytes, version 2", Header(2, 1, 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.packet.substr(0, 16)));
        stIpcClientMsg msg = FreshMsg();
        EXPECT_EQ(Parse(c.packet, msg), c.code);
        // Code 3 is left to KeyCases, which checks the record after such a refusal.
        if (c.code == 1 || c.code == 2) ExpectUntouched(msg);
    }
}

// The 35-byte block fills the 51-byte packet to its end. A data length of 1 is accepted although
// no payload byte exists, so that field cannot serve as the payload's length.
TEST(ParseIpcDataEx, BlockEndingAtThePacketEndGivesEmptyPayload) {
    stIpcClientMsg msg = FreshMsg();
    ASSERT_EQ(Parse(Packet(0, TypeBlock(), "", 1), msg), 0);
    EXPECT_EQ(msg.msgInfo.strType, kType);
    EXPECT_EQ(msg.msgInfo.strData, "");
    EXPECT_TRUE(msg.msgInfo.bDataEx);
}

TEST(ParseIpcDataEx, PayloadIsCopiedByteForByte) {
    // The explicit length 10 keeps the zero bytes at both ends, which a C string would lose. 0xFF
    // is never valid UTF-8, so the payload must not be handled as text.
    const std::string payload("\0\xFF{\"x\":1}\0", 10);
    stIpcClientMsg msg = FreshMsg();
    ASSERT_EQ(Parse(Packet(1, TypeBlock(), payload), msg), 0);
    EXPECT_EQ(Hex(msg.msgInfo.strData), Hex(payload));
}

TEST(ParseIpcDataEx, KeyCases) {
    struct Case {
        const char* name;
        std::function<void(CSimpleSerialization&)> build;
        int code;
        // These defaults are what the record must hold when an entry is absent or ignored, so a
        // row names only what differs.
        bool ipcMsg = false;
        int prio = 2;
        std::string objId = "";
    };
    // Only a missing or unusable type refuses the packet. The optional entries count when kind and
    // width match: ipc_msg as a 1-byte integer, prio as a 4-byte integer, obj_id as a string;
    // otherwise the default stays. A nonzero ipc_msg is true, hence -3. Keys are case-sensitive,
    // and the first entry of a repeated key decides, so a later string does not rescue an integer
    // type.
    const Case cases[] = {
        {"no type", [](CSimpleSerialization& w) { w.AddInteger("prio", 5, 4); }, 3},
        {"empty type", [](CSimpleSerialization& w) { w.AddString("type", ""); }, 3},
        {"type as integer",
         [](CSimpleSerialization& w) {
             w.AddInteger("type", 1, 4);
             w.AddString("type", "late");  // the first entry counts
         },
         3},
        {"Type in other case", [](CSimpleSerialization& w) { w.AddString("Type", "T"); }, 3},
        {"prio and ipc_msg",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddInteger("prio", 5, 4);
             w.AddInteger("ipc_msg", 1, 1);
         },
         0, true, 5},
        {"obj_id",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddString("obj_id", "object-7");
         },
         0, false, 2, "object-7"},
        {"ipc_msg other than 1 is true",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddInteger("ipc_msg", -3, 1);
         },
         0, true},
        {"ipc_msg 0",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddInteger("ipc_msg", 0, 1);
         },
         0, false},
        {"wrong widths and kinds ignored",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddInteger("prio", 5, 8);
             w.AddInteger("ipc_msg", 1, 4);
             w.AddInteger("obj_id", 9, 4);
         },
         0},
        {"prio as string ignored",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddString("prio", "5");
         },
         0},
        {"negative prio",
         [](CSimpleSerialization& w) {
             w.AddString("type", "T");
             w.AddInteger("prio", INT32_MIN, 4);
         },
         0, false, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimpleSerialization w;
        c.build(w);
        stIpcClientMsg msg = FreshMsg();
        ASSERT_EQ(Parse(Packet(0, w.Serialization(), "abc"), msg), c.code);
        if (c.code != 0) {
            ExpectUntouched(msg);
            continue;
        }
        EXPECT_EQ(msg.msgInfo.strType, "T");
        EXPECT_EQ(msg.bIpcMsg, c.ipcMsg);
        EXPECT_EQ(msg.msgInfo.nPrio, c.prio);
        EXPECT_EQ(msg.msgInfo.strObjId, c.objId);
        EXPECT_EQ(msg.msgInfo.strData, "abc");
    }
}

// Cuts the 27-byte block at lengths 1 to 26. Zero is left out because a block length of 0 is
// already refused with code 2.
TEST(ParseIpcDataEx, DamagedBlockIsRefusedAsMissingType) {
    CSimpleSerialization w;
    w.AddString("type", "T");
    w.AddInteger("prio", 5, 4);
    const std::string block = w.Serialization();
    // A cut inside an entry: the block does not load, so there is no type.
    for (size_t cut = 1; cut < block.size(); ++cut) {
        SCOPED_TRACE(cut);
        stIpcClientMsg msg = FreshMsg();
        const std::string shortBlock = block.substr(0, cut);
        const int code = Parse(Packet(0, shortBlock, ""), msg);
        // At 12 bytes the prio entry is gone entirely and a valid block remains. From 13 on the
        // type entry is still whole, yet the broken prio entry makes the entire block fail to
        // load.
        const bool atBoundary = cut == 1 + 2 + 4 + 4 + 1u;  // the "type" entry is whole
        EXPECT_EQ(code, atBoundary ? 0 : 3);
        if (code == 3) ExpectUntouched(msg);
    }
}

// The complete example packet of docs/protocol.md, "Extended data packets".
TEST(ParseIpcDataEx, DocumentedExample) {
    CSimpleSerialization w;
    ASSERT_TRUE(w.AddString("type", kType));
    ASSERT_TRUE(w.AddInteger("ipc_msg", 1, 1));
    ASSERT_TRUE(w.AddInteger("prio", 5, 4));
    ASSERT_TRUE(w.AddString("obj_id", "o1"));
    const std::string packet = Packet(1, w.Serialization(), "abc", 3);
    // The second header field, 0x50, is 80 bytes: 35 for type and 15 each for ipc_msg, prio and
    // obj_id. The third is the real payload size here, 3.
    const char* kDocumented =
        "01 00 00 00 50 00 00 00 03 00 00 00 00 00 00 00 "
        "01 04 00 74 79 70 65 18 00 00 00 54 5f 4d 53 47 5f 49 50 43 5f 4e 45 54 57 4f 52 4b "
        "5f 4e 4f 54 49 46 59 "
        "02 07 00 69 70 63 5f 6d 73 67 01 00 00 00 01 "
        "02 04 00 70 72 69 6f 04 00 00 00 05 00 00 00 "
        "01 06 00 6f 62 6a 5f 69 64 02 00 00 00 6f 31 "
        "61 62 63";
    // Header fills bytes 12 to 15 with a nonzero value, so they must be overwritten before the
    // comparison.
    std::string reserved = packet;
    reserved.replace(12, 4, std::string(4, '\0'));  // the document shows reserved as zero
    EXPECT_EQ(Hex(reserved), kDocumented);

    stIpcClientMsg msg = FreshMsg();
    ASSERT_EQ(Parse(reserved, msg), 0);
    EXPECT_EQ(msg.msgInfo.strType, kType);
    EXPECT_TRUE(msg.bIpcMsg);
    EXPECT_EQ(msg.msgInfo.nPrio, 5);
    EXPECT_EQ(msg.msgInfo.strObjId, "o1");
    EXPECT_EQ(msg.msgInfo.strData, "abc");
}

TEST(GetStringByKey, TableOverBothForms) {
    struct Case {
        std::string text;
        std::string answer;
    };
    const Case cases[] = {
        {"{\"type\":\"A\"}", "A"},
        {" \t\r\n{\"type\":\"A\"} \t\r\n", "A"},
        {"{\"type\":1}", ""},
        {"{\"type\":null}", ""},
        {"{\"type\":[\"A\"]}", ""},
        {"{\"Type\":\"A\"}", ""},
        {"{\"type\":\"A\",\"type\":\"B\"}", "A"},
        {"{\"other\":\"x\",\"type\":\"B\"}", "B"},
        {"{\"type\":\"A\"} x", ""},
        {"{\"type\":\"A\"}{}", ""},
        {"{\"type\":\"A\",}", ""},
        {"{\"type\":\"A\"} // c", ""},
        {"{/* c */\"type\":\"A\"}", ""},
        {"{'type':'A'}", ""},
        {"null", ""},
        {"[1]", ""},
        {"\"A\"", ""},
        {"not json", ""},
        {"", ""},
        {"{\"type\":\"A\"", ""},
        {"{\"type\":\"a\\u0000b\"}", "a"},
        {"{\"type\":\"\\u00e9\\n\"}", "\xC3\xA9\n"},
        {"{\"type\":\"\xC3\xA9\"}", "\xC3\xA9"},
        {"{\"type\":\"a\tb\"}", ""},                   // raw control byte
        {std::string("{\"type\":\"a\0b\"}", 14), ""},  // raw zero byte in a string
        {std::string("{\"type\":\"A\"}\0", 13), ""},   // raw zero byte after the root
        {std::string("{\"type\":\"A\"}\0 garbage", 21), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + Hex(c.text) + " (" + c.text + ")");
        EXPECT_EQ(CJsonHelper::GetStringByKey(c.text, "type"), c.answer);
        rapidjson::Document doc;
        doc.Parse(c.text.data(), c.text.size());
        // The document form sees what the parser made of the text; the one difference is a
        // zero byte after the root, which the parser takes for the end of the text.
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(CJsonHelper::GetStringByKey(doc, "type"), c.answer);
        }
        // Client text is parsed iteratively; the document is the default parser's.
        rapidjson::Document iterative;
        iterative.Parse<kClientJsonParseFlags>(c.text.data(), c.text.size());
        // The client flags must not change what is accepted, so both parsers have to agree, also
        // on the rows with zero bytes skipped above.
        EXPECT_EQ(iterative.HasParseError(), doc.HasParseError());
        EXPECT_EQ(CJsonHelper::GetStringByKey(iterative, "type"),
                  CJsonHelper::GetStringByKey(doc, "type"));
    }
}

TEST(GetStringByKey, DocumentForm) {
    rapidjson::Document unparsed;  // null
    EXPECT_EQ(CJsonHelper::GetStringByKey(unparsed, "type"), "");

    rapidjson::Document built(rapidjson::kObjectType);
    auto& a = built.GetAllocator();
    built.AddMember("type", rapidjson::Value("first", a), a);
    built.AddMember("type", rapidjson::Value("second", a), a);
    // This Value constructor copies the three bytes into the allocator, so the temporary string
    // may end with the statement.
    built.AddMember(rapidjson::Value(std::string("k\0x", 3).c_str(), 3, a),
                    rapidjson::Value("zero-key", a), a);
    EXPECT_EQ(CJsonHelper::GetStringByKey(built, "type"), "first");
    EXPECT_EQ(CJsonHelper::GetStringByKey(built, std::string("k\0x", 3)), "zero-key");
    EXPECT_EQ(CJsonHelper::GetStringByKey(built, "k"), "");  // names compare over their length
    EXPECT_EQ(CJsonHelper::GetStringByKey(built, ""), "");

    rapidjson::Document broken;
    // The closing brace is missing: the member is read before the error occurs, yet it must not be
    // returned.
    broken.Parse("{\"type\":\"A\"");
    ASSERT_TRUE(broken.HasParseError());
    EXPECT_EQ(CJsonHelper::GetStringByKey(broken, "type"), "");
}

}  // namespace
