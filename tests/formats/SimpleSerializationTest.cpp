#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "host/SimpleSerialization.h"
#include "tests/formats/FormatsTestUtil.h"

using formats_test::Hex;

namespace {

// Loads a copy of the block in a buffer of exactly its size, so that ASan sees any read
// past its end.
bool Load(CSimpleSerialization& reader, const std::string& block) {
    // An empty block still gets one byte, so the reader receives a real pointer together with size
    // 0.
    std::unique_ptr<char[]> exact(new char[block.size() ? block.size() : 1]);
    std::memcpy(exact.get(), block.data(), block.size());
    return reader.Deserialization(exact.get(), block.size());
}

// Seven entries, 121 bytes together, with both kinds, four integer widths, a value containing a
// zero byte and an empty value. The truncation test depends on their number: adding or removing
// one changes the 7 it expects.
std::string SampleBlock() {
    CSimpleSerialization w;
    EXPECT_TRUE(w.AddString("type", "T_MSG_IPC_NETWORK_NOTIFY"));
    EXPECT_TRUE(w.AddInteger("ipc_msg", 1, 1));
    EXPECT_TRUE(w.AddInteger("prio", -5, 4));
    EXPECT_TRUE(w.AddInteger("w2", -2, 2));
    EXPECT_TRUE(w.AddInteger("w8", INT64_MIN, 8));
    EXPECT_TRUE(w.AddString("obj_id", std::string("a\0b", 3)));
    EXPECT_TRUE(w.AddString("empty", ""));
    return w.Serialization();
}

TEST(SimpleSerialization, EncodesLittleEndianEntriesInOrder) {
    CSimpleSerialization w;
    ASSERT_TRUE(w.AddString("ab", "xyz"));
    ASSERT_TRUE(w.AddInteger("p", 0x01020304, 4));
    // The literal is split after \x00 because the hex escape would otherwise swallow the letters
    // of ab. The length is explicit because of the zeros inside: two entries of 12 bytes make 24.
    const std::string expected(
        "\x01\x02\x00"
        "ab"
        "\x03\x00\x00\x00"
        "xyz"
        "\x02\x01\x00"
        "p"
        "\x04\x00\x00\x00"
        "\x04\x03\x02\x01",
        24);
    EXPECT_EQ(Hex(w.Serialization()), Hex(expected));
    w.Clear();
    EXPECT_EQ(w.Serialization(), "");
}

TEST(SimpleSerialization, RoundTripsStringsAndIntegersOfEveryWidth) {
    CSimpleSerialization r;
    ASSERT_TRUE(Load(r, SampleBlock()));

    std::string s;
    EXPECT_TRUE(r.GetString("type", s));
    EXPECT_EQ(s, "T_MSG_IPC_NETWORK_NOTIFY");
    EXPECT_TRUE(r.GetString("obj_id", s));
    EXPECT_EQ(s, std::string("a\0b", 3));
    // The target still holds the previous value, so an empty value must overwrite it and report
    // success, unlike a missing key.
    EXPECT_TRUE(r.GetString("empty", s));
    EXPECT_EQ(s, "");

    int8_t i8 = 0;
    EXPECT_TRUE(r.GetMemberForInteger("ipc_msg", 1, &i8));
    EXPECT_EQ(i8, 1);
    int32_t i32 = 0;
    EXPECT_TRUE(r.GetMemberForInteger("prio", 4, &i32));
    EXPECT_EQ(i32, -5);
    int16_t i16 = 0;
    EXPECT_TRUE(r.GetMemberForInteger("w2", 2, &i16));
    EXPECT_EQ(i16, -2);
    int64_t i64 = 0;
    EXPECT_TRUE(r.GetMemberForInteger("w8", 8, &i64));
    EXPECT_EQ(i64, INT64_MIN);
}

TEST(SimpleSerialization, IntegerTargetMayBeUnaligned) {
    CSimpleSerialization r;
    ASSERT_TRUE(Load(r, SampleBlock()));
    // With the array aligned to 8, buffer + 1 is certain to be misaligned for an int64_t, so the
    // reader must copy bytes and not store through a cast pointer.
    alignas(8) unsigned char buffer[16] = {};
    ASSERT_TRUE(r.GetMemberForInteger("w8", 8, buffer + 1));
    int64_t v = 0;
    std::memcpy(&v, buffer + 1, sizeof v);
    EXPECT_EQ(v, INT64_MIN);
}

TEST(SimpleSerialization, GettersRefuseOtherKindsWidthsAndMissingKeysLeavingTargets) {
    CSimpleSerialization r;
    ASSERT_TRUE(Load(r, SampleBlock()));
    std::string s = "keep";
    EXPECT_FALSE(r.GetString("prio", s));  // an integer
    EXPECT_FALSE(r.GetString("missing", s));
    EXPECT_FALSE(r.GetString("TYPE", s));  // names are case-sensitive
    EXPECT_EQ(s, "keep");

    // The entry is stored with width 4 and the reader neither widens nor narrows, so even 8 is
    // refused.
    for (int width : {1, 2, 8, 3, 0, -1}) {
        SCOPED_TRACE(width);
        int64_t v = 77;
        EXPECT_FALSE(r.GetMemberForInteger("prio", width, &v));
        EXPECT_EQ(v, 77);
    }
    int64_t v = 77;
    EXPECT_FALSE(r.GetMemberForInteger("type", 4, &v));  // a string
    EXPECT_FALSE(r.GetMemberForInteger("missing", 4, &v));
    EXPECT_FALSE(r.GetMemberForInteger("prio", 4, nullptr));
    EXPECT_EQ(v, 77);
}

TEST(SimpleSerialization, FirstEntryOfARepeatedKeyCounts) {
    CSimpleSerialization w;
    ASSERT_TRUE(w.AddString("type", "first"));
    ASSERT_TRUE(w.AddString("type", "second"));
    ASSERT_TRUE(w.AddInteger("mixed", 3, 4));
    ASSERT_TRUE(w.AddString("mixed", "text"));
    CSimpleSerialization r;
    ASSERT_TRUE(Load(r, w.Serialization()));
    std::string s;
    EXPECT_TRUE(r.GetString("type", s));
    EXPECT_EQ(s, "first");
    EXPECT_FALSE(r.GetString("mixed", s));  // the first entry is an integer
    int32_t v = 0;
    EXPECT_TRUE(r.GetMemberForInteger("mixed", 4, &v));
    EXPECT_EQ(v, 3);
}

TEST(SimpleSerialization, EveryTruncationLoadsNothingAndNeverReadsPast) {
    const std::string block = SampleBlock();
    // Offsets that end exactly between two entries leave a shorter but valid block.
    size_t boundaries = 0;
    // Cuts at 0, 35, 50, 65, 76, 93 and 109 load. A cut at 40 fails although the type entry is
    // whole, and then even type must not be found.
    for (size_t cut = 0; cut < block.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        CSimpleSerialization r;
        // An earlier load must be replaced, not kept, when the new block is damaged.
        ASSERT_TRUE(Load(r, block));
        const bool ok = Load(r, block.substr(0, cut));
        std::string s;
        if (ok) {
            ++boundaries;
            continue;
        }
        EXPECT_FALSE(r.GetString("type", s));
        int32_t v = 0;
        EXPECT_FALSE(r.GetMemberForInteger("prio", 4, &v));
    }
    EXPECT_EQ(boundaries, 7u);  // the empty block and the ends of the first six entries
}

TEST(SimpleSerialization, InconsistentBlocksLoadNothing) {
    struct Case {
        const char* name;
        std::string block;
    };
    const std::string valid("\x01\x01\x00k\x01\x00\x00\x00v", 9);
    // The width 3 row does carry three value bytes, so only its width is wrong. The length
    // 0xFFFFFFFF catches a bounds check that adds it to an offset in 32 bits, where the sum would
    // wrap to a small number. In the last two rows a good first entry does not save the block.
    const Case cases[] = {
        {"unknown kind", std::string("\x03\x01\x00k\x01\x00\x00\x00v", 9)},
        {"kind zero", std::string("\x00\x01\x00k\x01\x00\x00\x00v", 9)},
        {"empty key", std::string("\x01\x00\x00\x01\x00\x00\x00v", 8)},
        {"integer width 3", std::string("\x02\x01\x00k\x03\x00\x00\x00xyz", 11)},
        {"integer width 0", std::string("\x02\x01\x00k\x00\x00\x00\x00", 8)},
        {"value longer than block", std::string("\x01\x01\x00k\x02\x00\x00\x00v", 9)},
        {"value length near 4G", std::string("\x01\x01\x00k\xFF\xFF\xFF\xFFv", 9)},
        {"key longer than block", std::string("\x01\xFF\xFFk", 4)},
        {"valid then garbage byte", valid + std::string("\x01", 1)},
        {"valid then damaged entry", valid + std::string("\x09\x01\x00k\x01\x00\x00\x00v", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.block));
        CSimpleSerialization r;
        EXPECT_FALSE(Load(r, c.block));
        std::string s;
        EXPECT_FALSE(r.GetString("k", s));
    }
    CSimpleSerialization r;
    EXPECT_TRUE(Load(r, valid));
    std::string s;
    EXPECT_TRUE(r.GetString("k", s));
    EXPECT_EQ(s, "v");
    // A null pointer with a nonzero size fails and also drops the block loaded before.
    EXPECT_FALSE(r.Deserialization(nullptr, 4));
    EXPECT_FALSE(r.GetString("k", s));
}

TEST(SimpleSerialization, WriterRefusesWhatItCannotEncode) {
    CSimpleSerialization w;
    EXPECT_FALSE(w.AddString("", "v"));
    // The key length is a 16-bit field, so 65535 is the longest key.
    EXPECT_FALSE(w.AddString(std::string(65536, 'k'), "v"));
    EXPECT_TRUE(w.AddString(std::string(65535, 'k'), "v"));
    const size_t sizeWithLongKey = w.Serialization().size();
    EXPECT_EQ(sizeWithLongKey, 1 + 2 + 65535 + 4 + 1u);

    struct Case {
        int64_t value;
        int width;
        bool accepted;
    };
    // A value must fit the signed range of its width, and the width must be 1, 2, 4 or 8. The rows
    // with value 0 are refused for the width alone.
    const Case cases[] = {
        {127, 1, true},
        {-128, 1, true},
        {128, 1, false},
        {-129, 1, false},
        {32767, 2, true},
        {-32768, 2, true},
        {32768, 2, false},
        {INT32_MAX, 4, true},
        {INT32_MIN, 4, true},
        {int64_t{INT32_MAX} + 1, 4, false},
        {int64_t{INT32_MIN} - 1, 4, false},
        {INT64_MAX, 8, true},
        {INT64_MIN, 8, true},
        {0, 3, false},
        {0, 0, false},
        {0, -4, false},
        {0, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width));
        // An unchanged size shows that a refusal leaves no partial entry behind.
        const size_t before = w.Serialization().size();
        EXPECT_EQ(w.AddInteger("i", c.value, c.width), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(w.Serialization().size(), before);
        }
    }
    EXPECT_FALSE(w.AddInteger("", 1, 1));
    CSimpleSerialization r;
    EXPECT_TRUE(Load(r, w.Serialization()));  // refusals left a consistent block
}

}  // namespace
