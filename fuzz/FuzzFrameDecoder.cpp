// The transport's incremental frame decoder (ipcframe::CIpcFrameDecoder) over a byte
// stream split at fuzzer-chosen offsets.
//
// Input: byte 0 gives the number of split points (its value modulo 8), each taken from the
// next two bytes (little-endian, modulo the stream's length plus one); the rest is the
// client-to-server stream. The stream is decoded three ways - in one piece, in the chosen
// pieces (fed in order), and byte by byte for short streams - and all three must give the
// same frames, the same error and the same number of bytes taken, and agree with a plain
// reading of the frame rules (docs/protocol.md). While a frame is incomplete the payload
// buffer must stay within what has arrived (or what an earlier small frame left), never the
// length the header announces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "transport/IpcFrameCodec.h"

namespace {

using ipcframe::enFrameError;

struct stFrame {
    uint8_t nKind;
    std::string strPayload;
    bool operator==(const stFrame& o) const {
        return nKind == o.nKind && strPayload == o.strPayload;
    }
};

struct stResult {
    std::vector<stFrame> vecFrames;
    enFrameError eError = enFrameError::eNone;
    size_t nTaken = 0;  // stream bytes the decoder took
    bool bInFrame = false;
};

// Buffers kept after a frame (the decoder keeps up to 64 KiB) or reserved at first (4 KiB).
constexpr size_t kSlack = 64 * 1024 + 64;

// Feeds one piece; frames are copied out as soon as they are ready.
void Feed(ipcframe::CIpcFrameDecoder& dec, const char* p, size_t n, stResult& r,
          size_t& frameStart) {
    while (!dec.Failed()) {
        const size_t took = dec.Consume(p, n);
        FUZZ_CHECK(took <= n, "took %zu of %zu bytes", took, n);
        p += took;
        n -= took;
        r.nTaken += took;
        if (dec.HasFrame()) {
            FUZZ_CHECK(dec.Payload() != nullptr, "null payload");
            r.vecFrames.push_back({dec.Kind(), std::string(dec.Payload(), dec.PayloadSize())});
            FUZZ_CHECK(dec.FrameCount() == r.vecFrames.size(), "frame count %llu, seen %zu",
                       static_cast<unsigned long long>(dec.FrameCount()), r.vecFrames.size());
            dec.NextFrame();
            FUZZ_CHECK(!dec.HasFrame() && !dec.InFrame(), "state after NextFrame");
            frameStart = r.nTaken;
            continue;
        }
        if (dec.Failed()) break;
        // Neither a frame nor an error: the decoder must have taken the whole piece.
        FUZZ_CHECK(n == 0, "stalled with %zu bytes left", n);
        const size_t arrived = r.nTaken - frameStart;
        const size_t payloadArrived =
            arrived > ipcframe::kHeaderSize ? arrived - ipcframe::kHeaderSize : 0;
        FUZZ_CHECK(dec.BufferCapacity() <= 2 * payloadArrived + kSlack,
                   "buffer %zu B after %zu payload bytes (declared %u)", dec.BufferCapacity(),
                   payloadArrived, dec.DeclaredSize());
        break;
    }
}

stResult Decode(const std::string& stream, const std::vector<size_t>& cuts) {
    ipcframe::CIpcFrameDecoder dec;
    stResult r;
    size_t frameStart = 0;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size() && !dec.Failed(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        // Each piece is an exact-size heap copy, so ASan sees a read past a piece's end.
        const std::string piece = stream.substr(from, to - from);
        Feed(dec, piece.data(), piece.size(), r, frameStart);
        from = to;
    }
    r.eError = dec.Error();
    r.bInFrame = dec.InFrame();
    return r;
}

uint32_t ReadU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// The frame rules read straight off the stream.
stResult Reference(const std::string& s) {
    stResult r;
    bool hello = false;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < ipcframe::kHeaderSize) {
            r.nTaken = s.size();
            r.bInFrame = true;
            return r;
        }
        const uint32_t len = ReadU32(s, pos);
        const uint8_t kind = static_cast<uint8_t>(s[pos + 4]);
        enFrameError e = enFrameError::eNone;
        if (s[pos + 5] != 0 || s[pos + 6] != 0 || s[pos + 7] != 0) {
            e = enFrameError::eReservedNotZero;
        } else if (kind == 0x01) {
            if (hello)
                e = enFrameError::eSecondHello;
            else if (len > 4096)
                e = enFrameError::eHelloTooLarge;
        } else if (kind == 0x02 || kind == 0x03 || kind == 0x04) {
            if (!hello)
                e = enFrameError::eHelloExpected;
            else if (len > 2097152)
                e = enFrameError::eFrameTooLarge;
        } else if (kind == 0x05) {
            if (!hello)
                e = enFrameError::eHelloExpected;
            else if (len > 4096)
                e = enFrameError::eQueryTooLarge;
        } else if (kind == 0x81 || kind == 0x82 || kind == 0x83 || kind == 0x84) {
            e = enFrameError::eServerKind;
        } else {
            e = enFrameError::eUnknownKind;
        }
        if (e != enFrameError::eNone) {
            r.eError = e;
            r.nTaken = pos + ipcframe::kHeaderSize;
            return r;
        }
        if (kind == 0x01) hello = true;
        if (s.size() - pos - ipcframe::kHeaderSize < len) {
            r.nTaken = s.size();
            r.bInFrame = true;
            return r;
        }
        r.vecFrames.push_back({kind, s.substr(pos + ipcframe::kHeaderSize, len)});
        pos += ipcframe::kHeaderSize + len;
    }
    r.nTaken = pos;
    return r;
}

void Expect(const stResult& got, const stResult& want, const char* how) {
    FUZZ_CHECK(got.vecFrames.size() == want.vecFrames.size(), "%s: %zu frames, expected %zu", how,
               got.vecFrames.size(), want.vecFrames.size());
    for (size_t i = 0; i < got.vecFrames.size(); ++i) {
        FUZZ_CHECK(got.vecFrames[i] == want.vecFrames[i], "%s: frame %zu differs", how, i);
    }
    FUZZ_CHECK(got.eError == want.eError, "%s: error \"%s\", expected \"%s\"", how,
               ipcframe::FrameErrorText(got.eError), ipcframe::FrameErrorText(want.eError));
    FUZZ_CHECK(got.nTaken == want.nTaken, "%s: took %zu bytes, expected %zu", how, got.nTaken,
               want.nTaken);
    FUZZ_CHECK(got.bInFrame == want.bInFrame, "%s: in-frame %d, expected %d", how, got.bInFrame,
               want.bInFrame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t count = data[0] % 8;
    if (size < 1 + 2 * count) return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 1 + 2 * count,
                             size - 1 - 2 * count);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < count; ++i) {
        const size_t v = data[1 + 2 * i] | (static_cast<size_t>(data[2 + 2 * i]) << 8);
        cuts.push_back(v % (stream.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    const stResult want = Reference(stream);
    Expect(Decode(stream, {}), want, "one piece");
    Expect(Decode(stream, cuts), want, "split");
    if (stream.size() <= 512) {
        std::vector<size_t> every;
        for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
        Expect(Decode(stream, every), want, "byte by byte");
    }
    return 0;
}
