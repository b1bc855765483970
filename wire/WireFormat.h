// What the hub and its client processes agree on: frame kinds and header layout, the
// limits of each direction, the socket's file name and the subscriptions every new
// connection starts with. docs/protocol.md describes the same bytes for other languages.
//
// Header-only and free of state: the broker, the transport server and the client library
// all include it, so a value changed here changes for every side at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

// A frame: an 8-byte header (payload length as unsigned 32-bit little-endian, one kind
// byte, three reserved bytes that must be zero), then the payload.
constexpr size_t kHeaderSize = 8;

enum enFrameKind : uint8_t {
    eKindHello = 0x01,    // client: its name, first and once
    eKindData = 0x02,     // client: a plain JSON packet
    eKindDataEx = 0x03,   // client: an extended packet
    eKindReg = 0x04,      // client: a registration packet
    eKindQuery = 0x05,    // client: a question to the hub (JSON), answered by one REPLY
    eKindWelcome = 0x81,  // hub: the HELLO was accepted; payload the hub's version text
    eKindPacket = 0x82,   // hub: one delivered packet
    eKindReply = 0x83,    // hub: the answer to a QUERY (one JSON document), to its asker only
    eKindRefused = 0x84,  // hub: why it refuses the connection (JSON), the last frame, never
                          // after a WELCOME
};

// Largest REFUSED payload the hub sends.
constexpr uint32_t kMaxRefusedPayload = 256;

// Largest HELLO payload (a client's name) the hub accepts.
constexpr uint32_t kMaxHelloPayload = 4096;
// Largest DATA, DATA_EX or REG payload the hub accepts.
constexpr uint32_t kMaxPacketPayload = 2097152;
// Largest QUERY payload (a small JSON request) the hub accepts.
constexpr uint32_t kMaxQueryPayload = 4096;
// Size of the fixed header that opens an extended packet (four little-endian int32:
// version, key/value block length, data length, reserved).
constexpr size_t kDataExHeaderSize = 16;

// Largest PACKET payload the hub can have to deliver for a valid packet: an extended
// packet of kMaxPacketPayload bytes, all but its 16-byte header and the 11 bytes around
// its "type" entry's value (kind, key length, "type", value length) being the type and the
// data, every one of them a control byte that the envelope escapes as \u00XX (6 bytes),
// inside the net-format envelope's 30 bytes of its own
// ({"type":"...","data":{"data":"..."}}; the JSON envelope has 21). 12582780 bytes.
constexpr size_t kEnvelopeEscapeFactor = 6;
constexpr size_t kMaxDeliverablePayload =
    kEnvelopeEscapeFactor * (kMaxPacketPayload - kDataExHeaderSize - 11) + 30;
static_assert(kMaxDeliverablePayload == 12582780, "the worst case stated above");

// File name of the hub's socket; relative, so it is placed in the installation directory.
// The macro is for string literals that splice it in.
#define ZELVO_IPC_ENDPOINT "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>"
inline constexpr char kEndpointName[] = ZELVO_IPC_ENDPOINT;

// The white lists every client process starts with when its connection is accepted.
inline constexpr const char* kDefaultWhiteTypes[2] = {"T_MSG_IPC_NETWORK_NOTIFY",
                                                      "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"};
inline constexpr const char* kDefaultWhiteSenders[1] = {"protocol_ipc_client"};

inline void PutU32LE(uint32_t value, char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

inline uint32_t GetU32LE(const char* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
    return value;
}

// Writes the kHeaderSize bytes of a frame header to out.
inline void EncodeFrameHeader(uint8_t kind, uint32_t length, char* out) {
    PutU32LE(length, out);
    out[4] = static_cast<char>(kind);
    out[5] = out[6] = out[7] = 0;
}

}  // namespace wire
