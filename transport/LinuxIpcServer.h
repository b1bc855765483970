// The transport server component: a local stream-socket server for client processes.
//
// Wire format, limits and behaviour towards peers: docs/protocol.md.
//
// Contract with the broker:
//  - Init() copies what it needs of the init record (the four callbacks, the low-rate flag
//    and the version text); the record may go away when Init returns. 0 = ready.
//  - Listen(path) binds and listens on a Unix-domain socket at path; StartWork() starts
//    the server's threads, which then accept connections and deliver packets.
//  - The callbacks run on the server's I/O threads (nIoThreads of them). A connection's
//    events come in order on one thread, the same for its whole life: the connect event
//    first (after its hello), then its packets, then the disconnect event. Events of
//    different connections may come at the same time on different threads, so the
//    callbacks must be thread-safe. The data passed is valid only during the call.
//  - A handle is opaque, never null, unique per connection and never reused for the
//    lifetime of the server object.
//  - WriteData() may be called from any number of threads at once, also while callbacks
//    run and with a handle whose connection has closed. It never blocks on a slow peer:
//    the packet is sent at once if the socket takes it and nothing is queued before it
//    (a sporadic write), else copied to the connection's bounded output buffer and written
//    by the connection's I/O thread; a burst of writes makes no system call. 0 = accepted; -1 with errno set otherwise: ENOTCONN for an unknown or closed
//    handle, ENOBUFS when the connection's output buffer cannot take the packet or the
//    output of all connections would pass nOutputBudgetBytes (counted in
//    nOutputBudgetRefused), EMSGSIZE for a packet that could never fit, EINVAL for bad
//    arguments. Both bounds are checked before anything is copied. The bytes of one
//    packet are never interleaved with another's.
//  - Every valid packet can be delivered: an EMPTY output buffer takes one packet of up to
//    wire::kMaxDeliverablePayload bytes (what the largest valid input becomes in its
//    envelope) even past nMaxOutputBytes; a buffer holding anything takes packets only
//    within nMaxOutputBytes. EMSGSIZE: larger than both.
//  - WriteShared and WriteSharedAll take a payload held by a std::shared_ptr: the
//    connection's output references its bytes instead of copying them when it has at least
//    kShareMinBytes (16 KiB; smaller ones are copied, which costs less than a reference), so
//    one message written to many connections is held once. The payload must not change
//    while the server holds it (it holds a reference until the bytes are sent or dropped).
//    The payload is the PACKET's payload, as WriteData's data; the server adds the header.
//    WriteSharedAll reserves room on every connection (one at a time, never two
//    connections' locks at once) before it writes to any, so a caller that retries a
//    refused write sends nobody a duplicate; a connection that closes between the
//    reservation and the write is skipped as a closed one. Each call visits the connections
//    from a place of its own, so that writers on several threads seldom meet at one
//    connection's lock; every connection still takes frames in the order of the calls that
//    appended them.
//    WriteSharedEach writes to the connections one after the other in one pass, each
//    accepting or refusing on its own, and costs less per connection than WriteShared
//    calls: it never sends itself (the I/O thread sends every connection; a list of one
//    handle is a WriteShared), and the connections it made dirty are handed to the I/O
//    thread together, with at most one wakeup. A handle named twice gets the payload twice.
//  - Accounting: the per-connection bound counts every byte that connection still has to
//    send, a shared payload's bytes included (per connection that references it); the
//    global budget counts the memory really held: each connection's blocks (whole
//    allocations; but the small first block of an empty buffer, at most 4 KiB per
//    connection, so that sporadic writes stay off the budget's counter) and a shared
//    payload ONCE while any connection references it. A run of
//    WriteShared calls with the same payload from one thread shares one block; the same
//    payload written from several threads at once may be counted once per thread.
//  - Output dropped because its connection closed (peer gone, shutdown, protocol error,
//    timeout) is counted in nOutputDiscarded, in PACKET frames that had not been sent
//    completely: whole ones and the one cut short.
//  - A QUERY frame (docs/protocol.md) is answered with one REPLY frame to the asking
//    connection only, queued behind the output already queued for it: by the handler of
//    SetQueryHandler, called on the server's query thread (never on an I/O thread), when
//    the peer runs as root or as the server's own user; {"error":"permission denied"} to
//    other peers (the handler is not called), {"error":"not supported"} without a handler,
//    and {"error":"too many queries"} to a connection that already has 4 queries
//    outstanding (transport/ServerQuery.cpp).
//  - ShutDown() closes every connection (their disconnect callbacks are delivered before
//    it returns), removes the socket file it created and joins its threads. The object
//    may then be given Init, Listen and StartWork again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/PeerInfo.h"
#include "transport/TransportExport.h"

struct _stServerInitData;

// Settings of every server object created afterwards (the broker creates its server with
// the default constructor). Values of 0 for a timeout disable it.
struct stIpcServerSettings {
    size_t nMaxOutputBytes = 4u << 20;   // per-connection output buffer bound
    size_t nMaxConnections = 4096;       // connections served at once; more are refused
    int nHelloTimeoutMs = 5000;          // a connection must send its hello within this
    int nFrameTimeoutMs = 10000;         // a frame begun must be complete within this
    mode_t nSocketMode = 0600;           // permission bits of the socket file
    // When set, the socket file's group (and 0660), and peers in it are admitted: by their
    // primary gid or their supplementary groups at connect time (SO_PEERGROUPS).
    gid_t nSocketGroup = (gid_t)-1;
    // Admitted besides root, the server's own user id and members of nSocketGroup. Any
    // other peer is sent one REFUSED frame {"refused":"uid","uid":N} and closed.
    std::vector<uid_t> vecAllowedUids;
    // Memory budgets across all connections, in bytes. Output: a write that would take the
    // queued output of all connections past it is refused (ENOBUFS). Inbound: while the
    // partial frames held reach it, connections holding one are not read (their frame
    // timeout still runs).
    size_t nOutputBudgetBytes = 256u << 20;
    size_t nInboundBudgetBytes = 64u << 20;
    // Fair shares: connections one peer process, and one uid other than root and the
    // server's own, may hold at once; more are refused. 0 = no cap.
    size_t nMaxConnsPerPeer = 64;
    size_t nMaxConnsPerUid = 256;
    // I/O threads, each serving its share of the connections; 0 = the default: three when the
    // process may run on eight cores or more, two on four to seven, else one
    // (transport/IoLoop.cpp).
    unsigned nIoThreads = 0;
    // Called on a server thread with each HELLO's name and the peer's credentials; false
    // refuses the connection. Empty = every name is admitted.
    std::function<bool(const std::string& name, uid_t uid, pid_t pid)> fnAdmitName;
};

// What the server refused or discarded since it was constructed (monotonic counts).
struct stIpcServerCounters {
    uint64_t nConnRefusedByShare = 0;   // connections over the per-process or per-uid cap
    uint64_t nNameRefused = 0;          // HELLOs whose name fnAdmitName refused
    uint64_t nOutputDiscarded = 0;      // packets accepted for output, dropped (whole or the
                                        // unsent rest) because their connection closed
    uint64_t nOutputBudgetRefused = 0;  // writes refused by nOutputBudgetBytes
    uint64_t nInboundDiscarded = 0;     // data packets held back or in the sockets when
                                        // ShutDown ended a drain (read, counted, dropped)
};

class ZELVO_TRANSPORT_API CLinuxIpcServer {
public:
    CLinuxIpcServer();
    ~CLinuxIpcServer();  // ShutDown() and release
    CLinuxIpcServer(const CLinuxIpcServer&) = delete;
    CLinuxIpcServer& operator=(const CLinuxIpcServer&) = delete;

    int Init(_stServerInitData* data);
    bool IsListen();
    bool Listen(const std::string& path);
    // Why the last Listen failed, one line (e.g. "directory /x is writable by others",
    // "another hub is listening on /x/sock"); empty after a Listen that succeeded.
    std::string LastListenError();
    bool StartWork();
    void ShutDown();
    int WriteData(void* handle, const char* data, int length);
    // Like WriteData, but the connection's output may reference payload's bytes instead of copying them; the same codes.
    int WriteShared(void* handle, std::shared_ptr<const std::string> payload);
    // All or none for the open connections: 0 when every open connection among handles
    // accepted the payload; -1 with errno ENOBUFS (or EMSGSIZE) when any could not take it,
    // and then none was written. Unknown or closed handles, and connections that close
    // before the payload is queued, are skipped: with a result of 0 they are listed in
    // *skipped (when not null; cleared first, emptied again on -1), so that the caller can
    // count them as failed writes. ENOTCONN when every handle was skipped.
    int WriteSharedAll(const std::vector<void*>& handles, std::shared_ptr<const std::string> payload,
                       std::vector<void*>* skipped = nullptr);
    // Each handle on its own, as WriteShared to each in turn would: *errors is made
    // handles.size() long and entry i holds handle i's result, 0 when its connection took the
    // payload, else the errno WriteShared gives (ENOTCONN, ENOBUFS for the connection's bound
    // or the output budget, EMSGSIZE, EINVAL for a null handle); a refusal leaves the other
    // handles' writes alone. Answers how many took it; -1 with errno EINVAL, nothing
    // written and *errors untouched, for a null errors or a null or empty payload.
    int WriteSharedEach(const std::vector<void*>& handles,
                        std::shared_ptr<const std::string> payload, std::vector<int>* errors);

    // What the connections of one I/O thread made of one PostSharedEach, called on that
    // thread once the post is written to them: accepted, how many took the payload; and
    // refusedCount handles that refused it, each with the errno WriteShared would have
    // given (ENOTCONN, ENOBUFS). The arrays are valid only during the call. It runs with no
    // server lock held, must not block, and must not be a callback that ShutDown waits for.
    using WriteReport = void (*)(size_t accepted, void* const* refused, const int* errors,
                                 size_t refusedCount);
    // Sets the report of the posts written from now on (null: none is reported); any thread.
    void SetWriteReport(WriteReport report);
    // Hands payload to the I/O thread of each handle's connection, which writes it as
    // WriteSharedEach would and gives the WriteReport what its connections made of it.
    // 0 = handed over (an empty list included); -1 with errno, nothing written or
    // reported: EINVAL for a null handle or a null or empty payload, EMSGSIZE for a payload
    // larger than any connection is given, ENOBUFS when the output budget cannot hold the
    // post (the payload and the handles, until every thread has written it). A connection
    // takes the posts in the order they were made; a write by other means to the same
    // connection may come before a post made earlier.
    int PostSharedEach(const std::vector<void*>& handles,
                       std::shared_ptr<const std::string> payload);

    // Back-pressure on a connection's reading. The gate is asked on the connection's I/O
    // thread, with no server lock held, after each data packet (PACKET or PACKET_EX) it
    // delivered; true holds the connection back: it is not read (the bytes already read
    // past that packet wait, in order, and nothing read is dropped) until
    // ResumeReading(handle), which asks the gate again. Meanwhile its output is sent, its
    // deadlines run and it is closed as any other; the peer's writes block once its socket
    // buffer is full. Null (the default): never held. Any thread; the packets delivered from
    // then on are asked.
    using ReadGate = bool (*)(void* handle);
    void SetReadGate(ReadGate gate);
    // Lets a held-back connection be read again (on its I/O thread, soon); nothing for an
    // unknown, closed or not held-back handle. Any thread, holding no lock the gate takes.
    void ResumeReading(void* handle);

    // A stop that loses nothing accepted (transport/ServerDrain.cpp). BeginDrain stops
    // accepting connections and reading what peers send from then on: each connection is
    // read up to what its socket held when the drain began (a connection adopted later: at
    // its first read), held-back connections included once let go. Output is still sent.
    // Any thread; ShutDown ends the drain, and a later StartWork serves normally.
    void BeginDrain();
    // While draining, how much is still to be done: connections with bytes left to read
    // (or held back) and connections with output to send. {0, 0} when there is none (and
    // when not draining). Any thread; the read side lags the loops by one turn of theirs.
    struct stDrainPending {
        size_t nReading = 0;
        size_t nSending = 0;
    };
    stDrainPending DrainPending();

    // Process-wide settings for server objects constructed afterwards.
    static void SetDefaultSettings(const stIpcServerSettings& settings);
    static stIpcServerSettings GetDefaultSettings();

    // Figures for tests and the statistics line.
    size_t GetConnectionCount();
    // Output memory held now as nOutputBudgetBytes counts it (all connections); any thread.
    size_t GetOutputBytesHeld();
    // What the server refused or discarded since it was constructed; any thread.
    stIpcServerCounters GetCounters();

    // The answer to a QUERY: called on the server's query thread, one query at a time,
    // with the asking connection's handle and the request's bytes; returns one JSON
    // document, the REPLY's payload. It runs with no server lock held and may call
    // GetPeerInfo and the writes; ShutDown waits for the call under way. Empty = no handler.
    // May be set at any time from any thread; a query being answered keeps the old one.
    using QueryHandler = std::function<std::string(void* handle, const std::string& request)>;
    void SetQueryHandler(QueryHandler handler);
    // The peer's credentials, accept time and queued output bytes of an open connection;
    // false (out untouched) for an unknown or closed handle or a null out. Any thread.
    bool GetPeerInfo(void* handle, stIpcPeerInfo* out);

private:
    // Hidden, although nested in an exported class: the state is no part of the interface.
    struct __attribute__((visibility("hidden"))) Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// The component's log lines go to the last leveled callback set, or, while none is set
// (null), to the last text callback set; with neither they are dropped. The leveled one is
// given the host log's level of each line: 2 error, 3 warning (refusals, protocol
// violations), 4 info (listening, stopping), 5 debug (a connection's accept and close).
ZELVO_TRANSPORT_API void SetServerLogCallback(void (*callback)(const char* text));
ZELVO_TRANSPORT_API void SetServerLogCallbackLeveled(void (*callback)(int level, const char* text));
