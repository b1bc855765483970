// The incremental frame decoder on its own: streams split at every offset, header checks at
// the limits, and the allocation bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/IpcFrameCodec.h"

namespace {

using ipcframe::CIpcFrameDecoder;
using ipcframe::enFrameError;

// Builds one complete frame as it stands on the wire, 8 header bytes and then the payload, so a
// payload of "n" gives 9 bytes. The tests below compute their cut offsets from that size.
std::string Frame(uint8_t kind, const std::string& payload) {
    std::string out;
    ipcframe::AppendFrame(out, kind, payload.data(), static_cast<uint32_t>(payload.size()));
    return out;
}

// Gives a header with no payload behind it, so the declared length is only a claim and can be as
// large as 0xffffffff without that much memory.
std::string Header(uint32_t length, uint8_t kind, uint8_t r0 = 0, uint8_t r1 = 0, uint8_t r2 = 0) {
    std::string h(8, '\0');
    ipcframe::EncodeFrameHeader(kind, length, &h[0]);
    // Bytes 5 to 7 are set after the encode call so that it cannot overwrite them; nonzero values
    // here make the headers that the decoder must refuse.
    h[5] = static_cast<char>(r0);
    h[6] = static_cast<char>(r1);
    h[7] = static_cast<char>(r2);
    return h;
}

struct stFrame {
    uint8_t nKind;
    std::string strPayload;
    bool operator==(const stFrame& o) const {
        return nKind == o.nKind && strPayload == o.strPayload;
    }
};

// Feeds the pieces in order and collects every frame; stops at an error.
std::vector<stFrame> Decode(CIpcFrameDecoder& dec, const std::vector<std::string>& pieces) {
    // The caller owns the decoder and its state outlives this call, so a frame cut between two
    // pieces, or between two calls, is still put together. The frames returned are only those
    // completed during this call.
    std::vector<stFrame> frames;
    for (const std::string& piece : pieces) {
        const char* p = piece.data();
        size_t left = piece.size();
        // A failed decoder ends this loop, and the later pieces then never enter it. Empty pieces,
        // which a cut at offset 0 or at the end gives, are skipped the same way.
        while (left > 0 && !dec.Failed()) {
            size_t used = dec.Consume(p, left);
            p += used;
            left -= used;
            if (dec.HasFrame()) {
                EXPECT_NE(dec.Payload(), nullptr);
                // The payload is copied into the result before NextFrame lets the decoder go on to
                // the next frame.
                frames.push_back({dec.Kind(), std::string(dec.Payload(), dec.PayloadSize())});
                dec.NextFrame();
            } else if (used == 0) {
                // No frame is ready and no byte was taken, so another round with the same input
                // could spin forever.
                break;
            }
        }
    }
    return frames;
}

// HELLO comes first because the decoder refuses other client kinds before it. Empty payloads sit
// both in the middle and at the end of the stream, and one payload contains zero bytes, so lengths
// cannot be taken from a terminator.
std::vector<stFrame> SampleFrames() {
    std::string big(70000, '\0');
    // The pattern runs through all 256 byte values before it repeats, so a lost, doubled or
    // shifted byte shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    return {
        {ipcframe::eKindHello, "client-a"},
        {ipcframe::eKindData, ""},
        {ipcframe::eKindData, "{\"type\":\"T\"}"},
        {ipcframe::eKindDataEx, std::string("\x01\x00\x00\x00\x00", 5)},
        {ipcframe::eKindReg, "{\"is_reg\":1}"},
        {ipcframe::eKindData, big},
        {ipcframe::eKindReg, ""},
    };
}

std::string Serialize(const std::vector<stFrame>& frames) {
    std::string out;
    for (const stFrame& f : frames) out += Frame(f.nKind, f.strPayload);
    return out;
}

TEST(FrameDecoder, StreamSplitAtEveryOffsetGivesTheSameFrames) {
    std::vector<stFrame> want = SampleFrames();
    std::string stream = Serialize(want);
    // Every offset of the small frames, and a stride through the large one.
    for (size_t cut = 0; cut <= stream.size();
         cut += (cut < 200 || cut > stream.size() - 200) ? 1 : 97) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        CIpcFrameDecoder dec;
        std::vector<stFrame> got = Decode(dec, {stream.substr(0, cut), stream.substr(cut)});
        ASSERT_FALSE(dec.Failed()) << ipcframe::FrameErrorText(dec.Error());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
        EXPECT_FALSE(dec.InFrame());
    }
}

TEST(FrameDecoder, ByteByByteAndInThreePieces) {
    std::vector<stFrame> want = SampleFrames();
    // Index 5 is the 70000-byte payload in SampleFrames; a change of order there must be followed
    // here. The stream left is 85 bytes, which keeps the nested loops below at 1247 splits.
    want.erase(want.begin() + 5);  // keep it quick: no large frame
    std::string stream = Serialize(want);
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    CIpcFrameDecoder one;
    EXPECT_TRUE(Decode(one, bytes) == want);
    for (size_t a = 0; a < stream.size(); ++a) {
        // Starting b at a makes the middle piece empty once for each a, so a piece without bytes
        // between two others is covered too.
        for (size_t b = a; b < stream.size(); b += 3) {
            SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
            CIpcFrameDecoder dec;
            std::vector<stFrame> got =
                Decode(dec, {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)});
            ASSERT_TRUE(got == want);
        }
    }
}

// The first frame is 9 bytes and the second 12. The cuts give the whole HELLO, 3 header bytes, the
// other 5 header bytes with 2 of payload, and the last 2 payload bytes.
TEST(FrameDecoder, InFrameWhileAFrameIsUnfinished) {
    std::string stream = Frame(ipcframe::eKindHello, "n") + Frame(ipcframe::eKindData, "abcd");
    CIpcFrameDecoder dec;
    EXPECT_EQ(Decode(dec, {stream.substr(0, 9)}).size(), 1u);
    EXPECT_FALSE(dec.InFrame());
    Decode(dec, {stream.substr(9, 3)});
    EXPECT_TRUE(dec.InFrame()) << "header begun";
    Decode(dec, {stream.substr(12, 7)});
    EXPECT_TRUE(dec.InFrame()) << "payload begun";
    EXPECT_EQ(Decode(dec, {stream.substr(19)}).size(), 1u);
    EXPECT_FALSE(dec.InFrame());
    EXPECT_EQ(dec.FrameCount(), 2u);
}

struct stHeaderCase {
    const char* szName;
    bool bHelloFirst;  // a valid HELLO precedes the header
    std::string strHeader;
    enFrameError eWant;
};

// Most refused headers declare a length of 1, so the size limits cannot be what refuses them. The
// kinds are plain numbers, which also pins the values used on the wire.
TEST(FrameDecoder, HeaderRulesAtTheLimits) {
    const uint32_t kHello = ipcframe::kMaxHelloPayload;
    const uint32_t kPacket = ipcframe::kMaxPacketPayload;
    const uint32_t kQuery = ipcframe::kMaxQueryPayload;
    const std::vector<stHeaderCase> cases = {
        {"hello at its limit", false, Header(kHello, 0x01), enFrameError::eNone},
        {"hello one past", false, Header(kHello + 1, 0x01), enFrameError::eHelloTooLarge},
        {"data at its limit", true, Header(kPacket, 0x02), enFrameError::eNone},
        {"data one past", true, Header(kPacket + 1, 0x02), enFrameError::eFrameTooLarge},
        {"data_ex one past", true, Header(kPacket + 1, 0x03), enFrameError::eFrameTooLarge},
        {"reg one past", true, Header(kPacket + 1, 0x04), enFrameError::eFrameTooLarge},
        {"length 0xffffffff", true, Header(0xffffffffu, 0x02), enFrameError::eFrameTooLarge},
        {"reserved byte 5", true, Header(1, 0x02, 1, 0, 0), enFrameError::eReservedNotZero},
        {"reserved byte 7", true, Header(1, 0x02, 0, 0, 0x80), enFrameError::eReservedNotZero},
        {"kind 0", true, Header(1, 0x00), enFrameError::eUnknownKind},
        {"kind 6", true, Header(1, 0x06), enFrameError::eUnknownKind},
        {"query at its limit", true, Header(kQuery, 0x05), enFrameError::eNone},
        {"query one past", true, Header(kQuery + 1, 0x05), enFrameError::eQueryTooLarge},
        {"query before hello", false, Header(1, 0x05), enFrameError::eHelloExpected},
        {"reply from a client", true, Header(1, 0x83), enFrameError::eServerKind},
        {"kind 0xff", true, Header(1, 0xff), enFrameError::eUnknownKind},
        {"welcome from a client", true, Header(1, 0x81), enFrameError::eServerKind},
        {"packet from a client", true, Header(1, 0x82), enFrameError::eServerKind},
        {"data before hello", false, Header(1, 0x02), enFrameError::eHelloExpected},
        {"reg before hello", false, Header(1, 0x04), enFrameError::eHelloExpected},
        {"second hello", true, Header(1, 0x01), enFrameError::eSecondHello},
    };
    for (const stHeaderCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CIpcFrameDecoder dec;
        if (c.bHelloFirst) {
            ASSERT_EQ(Decode(dec, {Frame(0x01, "me")}).size(), 1u);
        }
        // The header alone decides; the bytes after it are not taken on an error.
        std::string bytes = c.strHeader + "xyz";
        size_t used = dec.Consume(bytes.data(), bytes.size());
        EXPECT_EQ(dec.Error(), c.eWant) << ipcframe::FrameErrorText(dec.Error());
        if (c.eWant != enFrameError::eNone) {
            EXPECT_EQ(used, 8u);
            EXPECT_TRUE(dec.Failed());
            EXPECT_FALSE(dec.InFrame());
            // The bound is 15 and not 0 because small inline storage, such as std::string has in
            // common libraries, counts as capacity without an allocation.
            EXPECT_LE(dec.BufferCapacity(), 15u) << "nothing reserved for a refused frame";
            EXPECT_EQ(dec.Consume(bytes.data(), bytes.size()), 0u) << "failed stays failed";
        } else {
            // 8 header bytes and the 3 bytes of "xyz" are taken; the declared length is larger, so
            // the frame stays open.
            EXPECT_EQ(used, 11u);
            EXPECT_TRUE(dec.InFrame());
        }
    }
}

TEST(FrameDecoder, MemoryFollowsTheBytesThatArriveNotTheDeclaredLength) {
    CIpcFrameDecoder dec;
    ASSERT_EQ(Decode(dec, {Frame(0x01, "me")}).size(), 1u);
    std::string header = Header(ipcframe::kMaxPacketPayload, 0x02);
    ASSERT_EQ(dec.Consume(header.data(), header.size()), 8u);
    EXPECT_LE(dec.BufferCapacity(), 15u) << "no reservation from the header alone";
    std::string chunk(1000, 'a');
    size_t fed = 0;
    // The loop relies on the declared length being at least 300000: the frame must not complete
    // while chunks are still being fed.
    while (fed < 300000) {
        fed += dec.Consume(chunk.data(), chunk.size());
        // Room for doubling plus a fixed 4096 is allowed: after the first 1000 bytes the buffer
        // may hold up to 6096, far below the declared length.
        ASSERT_LE(dec.BufferCapacity(), 2 * fed + 4096) << "after " << fed << " bytes";
    }
    // A small declared length caps the buffer at that length.
    CIpcFrameDecoder small;
    ASSERT_EQ(Decode(small, {Frame(0x01, "me")}).size(), 1u);
    std::string h2 = Header(100, 0x02) + std::string(50, 'b');
    // Only 50 of the 100 declared bytes arrive. The growth bound above would allow 4196 here, so
    // this check is the stricter one.
    small.Consume(h2.data(), h2.size());
    EXPECT_LE(small.BufferCapacity(), 100u);
}

TEST(FrameDecoder, EmptyPayloadsHaveANonNullPointer) {
    CIpcFrameDecoder dec;
    std::string stream = Frame(0x01, "") + Frame(0x02, "") + Frame(0x03, "") + Frame(0x04, "");
    size_t off = 0;
    int seen = 0;
    while (off < stream.size()) {
        // The whole rest of the stream is offered each time, yet Consume must stop after one
        // 8-byte frame, or the kinds would not come out as 1, 2, 3, 4.
        off += dec.Consume(stream.data() + off, stream.size() - off);
        ASSERT_TRUE(dec.HasFrame());
        EXPECT_NE(dec.Payload(), nullptr);
        EXPECT_EQ(dec.PayloadSize(), 0u);
        EXPECT_EQ(dec.Kind(), ++seen);
        dec.NextFrame();
    }
    EXPECT_EQ(seen, 4);
}

TEST(FrameDecoder, ResetStartsANewSession) {
    CIpcFrameDecoder dec;
    // Data with no HELLO before it puts the decoder in the failed state, which only Reset is shown
    // to leave.
    std::string bad = Header(1, 0x02);
    dec.Consume(bad.data(), bad.size());
    ASSERT_TRUE(dec.Failed());
    dec.Reset();
    EXPECT_FALSE(dec.Failed());
    EXPECT_FALSE(dec.HelloSeen());
    EXPECT_EQ(Decode(dec, {Frame(0x01, "x")}).size(), 1u);
}

}  // namespace
