// Frame encoding and the incremental decoder of the client-to-server byte stream.
//
// A frame is an 8-byte header (payload length as unsigned 32-bit little-endian, one kind
// byte, three reserved bytes that must be zero) followed by the payload (docs/protocol.md).
//
// CIpcFrameDecoder is pure: it does no I/O, takes no lock and keeps no global state, so it
// can be fed a byte stream split at any offsets. It also enforces the session rules of the
// client-to-server direction: HELLO first and once, then DATA, DATA_EX, REG or QUERY only. An
// oversized length is refused from the header alone, before any payload byte is taken or
// any memory is reserved for it; the payload buffer grows with the bytes that actually
// arrive and never beyond the declared length. One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/WireFormat.h"

namespace ipcframe {

using wire::eKindData;
using wire::eKindDataEx;
using wire::eKindHello;
using wire::eKindPacket;
using wire::eKindQuery;
using wire::eKindRefused;
using wire::eKindReg;
using wire::eKindReply;
using wire::eKindWelcome;
using wire::enFrameKind;
using wire::EncodeFrameHeader;
using wire::kHeaderSize;
using wire::kMaxHelloPayload;
using wire::kMaxPacketPayload;
using wire::kMaxQueryPayload;

enum class enFrameError : uint8_t {
    eNone,
    eReservedNotZero,  // a reserved header byte is not zero
    eUnknownKind,      // a kind that neither side sends
    eServerKind,       // WELCOME, PACKET, REPLY or REFUSED sent by a client
    eHelloExpected,    // the first frame is not HELLO
    eSecondHello,      // HELLO after HELLO
    eHelloTooLarge,    // HELLO longer than kMaxHelloPayload
    eFrameTooLarge,    // DATA, DATA_EX or REG longer than kMaxPacketPayload
    eQueryTooLarge,    // QUERY longer than kMaxQueryPayload
};

// A short English reason for log lines ("frame too large" ...); never null.
const char* FrameErrorText(enFrameError error);

// Appends a whole frame (header and payload) to out.
void AppendFrame(std::string& out, uint8_t kind, const char* payload, uint32_t length);

class CIpcFrameDecoder {
  public:
    // Takes bytes from data until one frame is complete, an error is found or the bytes run
    // out, and answers how many it took (the caller offers the rest again after
    // NextFrame()). Takes nothing while a frame is ready or after an error.
    size_t Consume(const char* data, size_t length);

    // A complete frame is ready: Kind(), Payload() and PayloadSize() describe it until
    // NextFrame() or the next Consume(). Payload() is never null (also for an empty
    // payload); it points into the bytes last given to Consume() when the whole payload was
    // found there, else into the decoder's own buffer.
    bool HasFrame() const { return m_bReady; }
    uint8_t Kind() const { return m_nKind; }
    const char* Payload() const;
    uint32_t PayloadSize() const { return m_nDeclared; }
    // Releases the ready frame; a large payload buffer is given back to the allocator.
    void NextFrame();

    // The stream broke a rule; the decoder takes no more bytes until Reset().
    bool Failed() const { return m_eError != enFrameError::eNone; }
    enFrameError Error() const { return m_eError; }
    // Header fields of the frame that failed or is in progress (for log lines).
    uint32_t DeclaredSize() const { return m_nDeclared; }
    uint8_t HeaderKind() const { return static_cast<uint8_t>(m_header[4]); }

    // Bytes of an unfinished frame are held (a header begun, or a payload incomplete).
    bool InFrame() const { return !m_bReady && !Failed() && (m_nHeaderHave > 0); }
    // Frames completed so far (the ready one included).
    uint64_t FrameCount() const { return m_nFrames; }
    bool HelloSeen() const { return m_bHelloSeen; }
    // Bytes reserved for payloads at the moment (for tests of the allocation bound).
    size_t BufferCapacity() const { return m_vecPayload.capacity(); }

    void Reset();

  private:
    enFrameError CheckHeader();

    // Small members first, so that a decoder (one per connection) has no padding holes.
    char m_header[kHeaderSize] = {};
    uint32_t m_nDeclared = 0;  // payload length of the current frame
    uint8_t m_nKind = 0;
    bool m_bReady = false;
    bool m_bHelloSeen = false;
    enFrameError m_eError = enFrameError::eNone;
    size_t m_nHeaderHave = 0;  // header bytes held; kHeaderSize once the header is whole
    // Payload bytes of the current frame taken so far. A vector: its reserve() takes exactly
    // what is asked (a string's may double it).
    std::vector<char> m_vecPayload;
    const char* m_pExternal = nullptr;  // the ready payload when it lay whole in the input
    uint64_t m_nFrames = 0;
};

}  // namespace ipcframe
