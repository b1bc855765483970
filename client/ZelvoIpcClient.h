// Client side of the hub's local IPC: one connection of a client process to the hub.
//
// Wire format: docs/protocol.md. A connection is a Unix-domain stream socket; every frame is
// an 8-byte header (u32 little-endian payload length, u8 kind, 3 zero bytes) and the payload.
// The client sends HELLO (its name) first, waits for WELCOME, and may then send plain JSON
// packets (DATA), extended packets (DATA_EX) and registration packets (REG). The hub sends
// PACKET frames: every message that the connection's subscriptions select, and a REPLY to
// each QUERY (Query).
//
// After the hub has accepted a connection, it subscribes the client to the white-list types
// "T_MSG_IPC_NETWORK_NOTIFY" and "T_MSG_IPC_CGROUP_CONFIG_NOTIFY" and the white-list sender
// "protocol_ipc_client" (kDefaultWhiteTypes, kDefaultWhiteSenders). A client that
// unregisters all three has empty white sets and is offered every published message that
// its black sets don't refuse. When another client process disconnects, its name's bytes
// arrive as a packet at every client that white-lists that name or has empty white sets.
//
// Results: no function throws (except std::bad_alloc); every failure is a Result whose
// `error` is one readable line, e.g. "cannot connect to /x/Zelvo-...: No such file or
// directory". Writes use MSG_NOSIGNAL: a closed hub never raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/WireFormat.h"

#define ZELVO_IPC_CLIENT_API __attribute__((visibility("default")))

namespace zelvo {

// Frame kinds (wire/WireFormat.h).
enum class FrameKind : uint8_t {
    kHello = wire::eKindHello,
    kData = wire::eKindData,
    kDataEx = wire::eKindDataEx,
    kReg = wire::eKindReg,
    kQuery = wire::eKindQuery,
    kWelcome = wire::eKindWelcome,
    kPacket = wire::eKindPacket,
    kReply = wire::eKindReply,
    kRefused = wire::eKindRefused,
};

constexpr size_t kFrameHeaderSize = wire::kHeaderSize;
// Largest HELLO payload (the client's name) the hub accepts.
constexpr size_t kMaxNameBytes = wire::kMaxHelloPayload;
// Largest DATA, DATA_EX or REG payload the hub accepts.
constexpr size_t kMaxPacketBytes = wire::kMaxPacketPayload;
// Largest QUERY payload the hub accepts.
constexpr size_t kMaxQueryBytes = wire::kMaxQueryPayload;
// Largest frame payload this client accepts from the hub; a larger announced length is a
// protocol error that closes the connection (it bounds the receive buffer).
constexpr size_t kMaxInboundBytes = 64u << 20;
// Size of the fixed header of an extended packet.
constexpr size_t kDataExHeaderSize = wire::kDataExHeaderSize;

// File name of the hub's socket inside the installation directory.
using wire::kEndpointName;
// Environment variable that overrides the socket path.
ZELVO_IPC_CLIENT_API extern const char kSocketEnv[];
// Subscriptions that the hub gives every new connection (white lists).
using wire::kDefaultWhiteSenders;
using wire::kDefaultWhiteTypes;

// installDir + "/" + kEndpointName (no slash is doubled when installDir ends with one).
ZELVO_IPC_CLIENT_API std::string SocketPathInDir(const std::string& installDir);
// $ZELVO_IPC_SOCKET when it is set and not empty, else SocketPathInDir(installDir); with an
// empty installDir, the socket in the runtime directory where zelvo-hub serves by default:
// $ZELVO_RUNTIME_DIR, else /run/zelvo for root, else $XDG_RUNTIME_DIR/zelvo (or
// /run/user/<uid>/zelvo).
ZELVO_IPC_CLIENT_API std::string DefaultSocketPath(const std::string& installDir);

enum class ErrorCode {
    kNone = 0,
    kInvalidArgument,  // the call's arguments were refused; nothing was sent
    kNotConnected,     // no connection (never connected, closed, or lost before)
    kTimeout,          // the deadline passed; the connection is still usable
    kClosed,           // the hub closed the connection (or it broke); Reconnect() to go on
    kProtocol,         // the hub sent something that is not a valid frame; connection closed
    kSystem,           // a system call failed (the reason names it)
    kWrongMode,        // Receive() while a callback receives the packets, or a call from
                       // the callback thread that would have to wait for that thread
    kUntrustedHub,     // the socket's server runs as a user this client does not trust;
                       // nothing was sent (see CIpcClient::Connect)
};

struct ZELVO_IPC_CLIENT_API Result {
    bool ok = true;
    ErrorCode code = ErrorCode::kNone;
    std::string error;  // one line, empty when ok

    static Result Ok() { return Result{}; }
    static Result Fail(ErrorCode code, std::string error) {
        return Result{false, code, std::move(error)};
    }
    explicit operator bool() const { return ok; }
};

// One registration packet: one action (register or unregister) on one pair of sets (white
// or black), for message types and sender names at once.
struct ZELVO_IPC_CLIENT_API RegRequest {
    std::vector<std::string> types;    // "type_list"
    std::vector<std::string> senders;  // "client_list"
    bool isReg = true;                 // "is_reg": 1 register, 0 unregister
    bool isBlack = false;              // "is_black": 1 black lists, 0 white lists
    std::optional<int> qps;            // "qps": new rate limit (0 = none); absent = unchanged
};

// Optional keys of an extended packet's key/value block; absent ones are not written and
// the hub then uses its defaults (not an in-host-only message, priority 2, no object id).
struct ZELVO_IPC_CLIENT_API ExOptions {
    std::optional<bool> ipcMsg;        // "ipc_msg", integer of width 1
    std::optional<int> prio;           // "prio", integer of width 4
    std::optional<std::string> objId;  // "obj_id", string
};

// Encoders, usable without a connection (tests, tools).
//
// One frame: header + payload. The caller keeps payload within the limits.
ZELVO_IPC_CLIENT_API std::string EncodeFrame(FrameKind kind, const std::string& payload);
// The REG payload: {"type_list":[...],"client_list":[...],"is_reg":0|1,"is_black":0|1}
// plus "qps":N when given. Entries keep their order; strings are JSON-escaped.
ZELVO_IPC_CLIENT_API std::string EncodeRegJson(const RegRequest& request);
// The DATA_EX payload: 16-byte header (int32 LE: version 1, block length, data length,
// reserved 0), then the key/value block ("type", then "ipc_msg", "prio", "obj_id" when
// given; wire/SimpleSerialization.h encoding), then the payload bytes unchanged.
// The data length field carries the payload's length, or 1 when the payload is empty: the
// hub only checks that it is greater than 0 and less than the packet's size, which both
// choices satisfy because the block is never empty.
ZELVO_IPC_CLIENT_API std::string EncodeDataEx(const std::string& type, const std::string& payload,
                                              const ExOptions& options);

// Environment variable naming one more uid the hub may run as (CIpcClient::Connect).
ZELVO_IPC_CLIENT_API extern const char kServerUidEnv[];

class CClientCore;

// One connection to the hub.
//
// Thread safety: every member may be called from any thread at the same time. Sends take
// the connection's send mutex around a whole frame, so frames of concurrent senders never
// interleave. Connect, Reconnect, Close and SetCallback are serialised among themselves.
// Receive calls are serialised among themselves (one reader at a time).
//
// Received data: a frame begun but not complete when Receive times out stays buffered, so
// no byte is lost between calls.
class ZELVO_IPC_CLIENT_API CIpcClient {
  public:
    // Called on the receive thread with each packet, in order. It must not call
    // SetCallback or Reconnect (kWrongMode); Close from inside only marks the connection
    // closed (the thread is joined by the next Connect, Reconnect, SetCallback or the
    // destructor). Sends are fine.
    using PacketCallback = std::function<void(const std::string& packet)>;
    // Called once on the receive thread when the connection ends without Close(): the hub
    // closed it or a protocol or system error broke it. The thread ends after it returns.
    using ClosedCallback = std::function<void(const Result& reason)>;

    CIpcClient();
    ~CIpcClient();  // Close()
    CIpcClient(const CIpcClient&) = delete;
    CIpcClient& operator=(const CIpcClient&) = delete;

    // Connects to the socket at path, sends HELLO with name and waits up to timeoutMs
    // (0 or negative: 5000) for WELCOME. The name must be 1 to kMaxNameBytes bytes (a hub
    // does not register a connection without a name). An existing connection is closed
    // first. On success *version (if given) receives the hub's version text. A callback set
    // with SetCallback starts receiving on the new connection.
    // Before anything is sent, the server's credentials (SO_PEERCRED) are checked: the hub
    // must run as root, as this process's effective uid, or as the uid given to
    // SetExpectedServerUid (else the uid in $ZELVO_IPC_SERVER_UID). Otherwise the
    // connection is closed without a byte written, not even HELLO, and the result is
    // kUntrustedHub, "hub at <path> runs as uid N, expected uid 0 or 1000". A
    // $ZELVO_IPC_SERVER_UID that is not a uid fails with kInvalidArgument before connecting.
    Result Connect(const std::string& path, const std::string& name, int timeoutMs = 5000,
                   std::string* version = nullptr);
    // Connect with the path and name of the last Connect. The hub treats the new connection
    // as a new client: subscriptions registered before must be registered again.
    Result Reconnect(int timeoutMs = 5000, std::string* version = nullptr);
    // Closes the connection (and stops the receive thread). Idempotent.
    void Close();
    // True between a successful Connect and Close or a detected loss of the connection.
    bool IsConnected() const;
    // The last Connect's path and name, and the version text of the current connection.
    std::string Path() const;
    std::string Name() const;
    std::string Version() const;

    // One REG packet. qps, when given, must be 0 or more.
    Result Register(const RegRequest& request);
    // REG shorthands.
    Result RegisterTypes(const std::vector<std::string>& types, bool isReg = true,
                         bool isBlack = false);
    Result RegisterSenders(const std::vector<std::string>& senders, bool isReg = true,
                           bool isBlack = false);
    // One DATA packet: the text as given (the hub reads its "type" member), 1 to
    // kMaxPacketBytes bytes.
    Result SendJson(const std::string& text);
    // One DATA_EX packet (EncodeDataEx). type must not be empty; the whole packet must fit
    // kMaxPacketBytes.
    Result SendEx(const std::string& type, const std::string& payload,
                  const ExOptions& options = {});
    // Sends of a frame wait at most this long for the socket to take it (default 10000 ms).
    // A frame that could not be written completely breaks the connection (kClosed), since
    // the stream can no longer be framed.
    void SetSendTimeout(int timeoutMs);
    // One more uid the hub may run as, for later Connect and Reconnect calls (it replaces
    // $ZELVO_IPC_SERVER_UID); root and this process's effective uid are always accepted.
    void SetExpectedServerUid(uid_t uid);

    // Waits up to timeoutMs (0: only what is already there; negative: forever) for the next
    // PACKET. kTimeout leaves the connection usable; kClosed and kProtocol close it.
    // kWrongMode while a callback is set.
    Result Receive(std::string& packet, int timeoutMs);

    // Sends one QUERY (a JSON request of 1 to kMaxQueryBytes bytes, e.g.
    // {"query":"clients"}; docs/protocol.md "Queries") and waits up to timeoutMs (0: only
    // what is already there; negative: forever) for the hub's REPLY, whose JSON document
    // goes to reply ({"error":"..."} included: that is an answer, and ok). PACKETs that
    // arrive first are kept, up to kMaxInboundBytes of them (more are dropped), and handed
    // out by the next Receive calls in order. kTimeout leaves the connection usable, but a
    // REPLY that comes later is then taken for a protocol error by Receive: a connection
    // whose query timed out is best closed. kWrongMode while a callback is set.
    Result Query(const std::string& request, std::string& reply, int timeoutMs);

    // A non-empty onPacket starts a receive thread on the current connection (and on each
    // later one made by Connect or Reconnect); an empty one stops the thread and returns to
    // Receive(). Replaces a previous callback.
    Result SetCallback(PacketCallback onPacket, ClosedCallback onClosed = {});

  private:
    // The connection's state and locks (client/ClientCore.h); owned, never null.
    std::unique_ptr<CClientCore> m_pCore;
};

}  // namespace zelvo
