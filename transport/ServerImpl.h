// The transport server's state and operations (CLinuxIpcServer::Impl), shared by the files
// that implement it, one concept each: LinuxIpcServer.cpp (the public class and the
// lifecycle), ServerLoop.cpp (an I/O thread's loop, deadlines and closing), ServerAccept.cpp
// (admission and the hand-over of new connections to the I/O threads), ServerRead.cpp
// (reading and delivery), ServerInbound.cpp (fair shares, names, the inbound budget),
// ServerQuery.cpp (QUERY frames), ServerDrain.cpp (a stop that loses nothing accepted),
// ServerWrite.cpp (one frame to one connection), ServerWriteAll.cpp (one shared payload to many
// connections, all or none), ServerWriteEach.cpp (the same, each on its own), ServerPost.cpp (the
// same, written by the connections' own loops) and ServerFlush.cpp (the I/O threads' sending). The
// I/O threads' own state is in transport/IoLoop.h, a connection's in transport/ConnectionTable.h.
// Internal to the transport; not installed.
//
// Threads (which runs what):
//  - The owner's lifecycle thread: Init, Listen, StartWork, ShutDown (never concurrently
//    with each other; ShutDown joins every I/O thread). It sets up the listener, the epoll
//    sets and the wake eventfds before the I/O threads start and tears them down after
//    their join.
//  - Each I/O thread (Run) has its own loop: its epoll set, the frame decoders and
//    deadlines of its connections, their EPOLLOUT registrations, the sending of their
//    queued output (its dirty list and EPOLLOUT), their names and inbound budget, and their
//    closing. Loop 0 also accepts and admits connections (peer credentials, the connection
//    limit, the fair shares) and hands each to the least loaded loop, itself included; the
//    connection stays there for life. So all four callbacks of one connection run on one
//    thread, in order: connect, packets, disconnect; callbacks of connections of different
//    loops may run at the same time. A loop finds the connection of an epoll event in the
//    handle table, so an event for a connection closed earlier in the same batch finds
//    nothing.
//  - Any number of host threads in WriteData, WriteShared, WriteSharedAll, WriteSharedEach
//    and PostSharedEach (which only pushes the post on the connections' loops: each loop
//    writes it to its own connections and calls the WriteReport), also from inside the
//    callbacks. A handle is looked up in the sharded table or the thread's write cache;
//    connections are reference-counted, so a writer that found one keeps it valid while its
//    I/O thread closes it. A writer sends a sporadic packet itself, queues the rest on the
//    connection's own loop (PushDirty, Wake), and hands a connection whose peer is gone to
//    that loop (its doomed list).
//  - The query thread (m_queryWorker, transport/QueryWorker.h), from StartWork to
//    ShutDown: calls the query handler for the QUERY frames the loops hand it and queues
//    each reply on its connection as a writer would (QueueReply).
//  - ResumeReading (any thread) only pushes the connection's id on its loop's resume list
//    and wakes the loop, which asks the read gate again and reads it; the held-back
//    connections, their bytes read past the packet that held them, and the drain's read
//    limits belong to each loop's thread. BeginDrain sets a flag and wakes every loop;
//    DrainPending sums the loops' counts and looks at each connection's output under its
//    mutex.
//  - IsListen, LastListenError, GetConnectionCount and GetCounters: any thread.
//
// Locks. The order is declared beside each lock (ACQUIRED_BEFORE/ACQUIRED_AFTER), and the
// clang build (scripts/thread-safety) checks every function that takes two of them:
//     m_mutexVersion  before  stConn::mutex  before  stIoLoop::mutexDoomed
//     m_mutexLife     before  stIoLoop::mutexDirty
// What clang cannot check: conn.mutex is never held with a loop's mutexDirty or another
// connection's mutex (writers to many connections take them one after the other); a loop's
// mutexAdopt, its mutexResume (ResumeReading pushes, the loop swaps), m_mutexShares,
// m_mutexQuery, the query thread's queue lock, a shard lock of the handle table and
// g_mutexDefaults are never held with any other lock; the block pool's lock
// (transport/OutputChain.h) is innermost, taken wherever blocks come and go, also when the
// last reference to a connection is dropped. A thread that holds conn.mutex may wait for the
// copies under way into that chain (stConn::WaitFilled): the writers copying hold no lock
// and take none until done. The output budget, the inbound budget's count and the counters
// are atomics. No lock is held while one of the four callbacks, the WriteReport or the
// read gate runs (a callback may write and ask IsListen; the broker answers the gate under
// its raw queue's mutex and asks ResumeReading holding no lock of its own); the log
// callback may run under m_mutexLife (the lifecycle's log lines) and is called from
// every loop.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "transport/ConnectionTable.h"
#include "transport/IoLoop.h"
#include "transport/IpcFrameCodec.h"
#include "transport/LinuxIpcServer.h"
#include "transport/Listener.h"
#include "transport/QueryWorker.h"
#include "transport/ServerLog.h"
#include "transport/SpinLock.h"

namespace ipcserver {

// sendmsg without blocking or SIGPIPE, again when a signal interrupted it.
inline ssize_t SendRetrying(int fd, const msghdr* msg) {
    ssize_t n;
    do {
        n = sendmsg(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}
// The same for one contiguous piece.
inline ssize_t SendRetrying(int fd, const void* data, size_t length) {
    ssize_t n;
    do {
        n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace ipcserver

struct CLinuxIpcServer::Impl {
    using stConn = ipcserver::stConn;
    using enDeadline = ipcserver::enDeadline;
    using stIoLoop = ipcserver::stIoLoop;

    explicit Impl(const stIpcServerSettings& settings);
    ~Impl();

    // Set in construction; read by every thread.
    const stIpcServerSettings m_settings;
    const uint64_t m_nSerial;  // tells server objects apart; never reused (an address may be)

    // Init copies the callbacks and the version here; the I/O thread reads them per event.
    std::atomic<void (*)(void*, bool, const char*, int)> m_pfnConnect{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnData{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnReg{nullptr};
    std::atomic<void (*)(void*, const char*, int)> m_pfnDataEx{nullptr};
    std::atomic<bool> m_bLowQps{false};
    ovx::CMutexUtil m_mutexVersion ACQUIRED_BEFORE(ipcserver::stConn::mutex);
    std::string m_strVersion GUARDED_BY(m_mutexVersion);

    // Lifecycle: Listen, StartWork and ShutDown, which the owner does not run concurrently
    // with each other; m_mutexLife makes IsListen exact.
    ovx::CMutexUtil m_mutexLife ACQUIRED_BEFORE(ipcserver::stIoLoop::mutexDirty);
    bool m_bListening GUARDED_BY(m_mutexLife) = false;
    bool m_bWorking GUARDED_BY(m_mutexLife) = false;
    std::string m_strListenError GUARDED_BY(m_mutexLife);           // LastListenError
    std::vector<std::thread> m_vecThreads GUARDED_BY(m_mutexLife);  // one per loop
    // Set up and torn down under m_mutexLife while the I/O threads do not run; the
    // accepting loop (m_vecLoops[0]) uses it from its start in StartWork to its join.
    ipcserver::CListener m_listener;
    // The I/O loops (IoThreadCount(nIoThreads) of them), made in construction and freed with
    // the object; the vector never changes in between.
    const std::vector<std::unique_ptr<stIoLoop>> m_vecLoops;
    std::atomic<bool> m_bStop{false};

    // Output held by all connections (queued blocks, shared payloads once).
    ipcserver::COutputBudget m_budget;
    // stIpcServerCounters, for GetCounters: monotonic since construction; any thread.
    std::atomic<uint64_t> m_nConnRefusedByShare{0}, m_nNameRefused{0}, m_nOutputDiscarded{0},
        m_nOutputBudgetRefused{0};

    std::atomic<uint64_t> m_nNextId{1};  // handles are never reused by this object
    ipcserver::CConnectionTable m_table;

    static constexpr size_t kReadBufferSize = 256 * 1024;  // each loop's pReadBuf
    // The accepting loop only: where the search for the least loaded loop starts.
    size_t m_nNextLoop = 0;
    // Admission, on the accepting loop, and closing, on every loop: the open connections
    // (accepted and not yet closed), per peer pid and per uid (entries of 0 are removed).
    // Never held with another lock.
    ovx::CMutexUtil m_mutexShares;
    size_t m_nOpenConns GUARDED_BY(m_mutexShares) = 0;
    std::unordered_map<pid_t, size_t> m_mapConnsPerPid GUARDED_BY(m_mutexShares);
    std::unordered_map<uid_t, size_t> m_mapConnsPerUid GUARDED_BY(m_mutexShares);
    // Inbound budget: the bytes held by unfinished frames of all loops' connections (the
    // sum of conn.nInboundHeld); each loop keeps its connections not read until it frees.
    std::atomic<size_t> m_nInboundHeld{0};
    ipcserver::CRateLimitedLog m_logRefusedLimit{ipcserver::eLogWarn,
                                                 "connections refused at the connection limit"};
    ipcserver::CRateLimitedLog m_logRefusedUid{ipcserver::eLogWarn,
                                               "connections refused for their uid"};
    ipcserver::CRateLimitedLog m_logRefusedShare{ipcserver::eLogWarn,
                                                 "connections refused over their share"};
    ipcserver::CRateLimitedLog m_logRefusedName{ipcserver::eLogWarn,
                                                "connections refused for their name"};
    ipcserver::CRateLimitedLog m_logViolation{ipcserver::eLogWarn,
                                              "connections closed for a protocol violation"};
    ipcserver::CRateLimitedLog m_logAccepted{ipcserver::eLogDebug, "connections accepted"};
    ipcserver::CRateLimitedLog m_logClosed{ipcserver::eLogDebug, "connections closed"};
    ipcserver::CRateLimitedLog m_logStalled{ipcserver::eLogWarn,
                                            "reads paused by the inbound budget"};

    // epoll tags besides connection ids (which count from 1 and never reach these).
    static constexpr uint64_t kTagListener = UINT64_MAX;
    static constexpr uint64_t kTagWake = UINT64_MAX - 1;

    // --- lifecycle (LinuxIpcServer.cpp) ---------------------------------------------------
    bool Listen(const std::string& path) EXCLUDES(m_mutexLife);
    bool StartWork() EXCLUDES(m_mutexLife);
    void ShutDown() EXCLUDES(m_mutexLife);
    // Closes the loops' epoll sets and detaches the listener.
    void CloseFds() REQUIRES(m_mutexLife);
    // Wakes the I/O thread of conn; any thread, no lock needed.
    void Wake(const stConn& conn);

    // --- an I/O thread: its loop, deadlines, closing (ServerLoop.cpp) --------------------
    void Run(stIoLoop& loop);
    // Reads what the wake descriptor holds, closes the doomed connections and adopts the
    // ones handed over.
    void OnWake(stIoLoop& loop) EXCLUDES(loop.mutexDoomed, loop.mutexAdopt);
    void SetDeadline(stConn& conn, enDeadline kind, int64_t due);
    void UpdateFrameDeadline(stConn& conn, int64_t now);
    void ExpireDeadlines(stIoLoop& loop, int64_t now);
    int NextTimeoutMs(const stIoLoop& loop, int64_t now);
    // Closes the socket, drops queued output, forgets the handle and delivers the
    // disconnect callback when the connect callback was delivered (conn's I/O thread).
    void CloseConn(const std::shared_ptr<stConn>& conn, const char* reason)
        EXCLUDES(conn->mutex, m_mutexShares);
    void CloseAll(stIoLoop& loop, const char* reason);
    void CloseDoomed(stIoLoop& loop) EXCLUDES(loop.mutexDoomed);

    // --- accepting and the hand-over (ServerAccept.cpp) ------------------------------------
    // The accepting loop: up to kAcceptsPerEvent connections, in batches of those waiting:
    // each admitted and given a loop, the other loops' handed over together, then its own
    // adopted.
    void AcceptAll(stIoLoop& loop) EXCLUDES(m_mutexShares);
    // The connection of an accepted descriptor, on the loop it was given; null when it was
    // refused (the descriptor is closed then).
    std::shared_ptr<ipcserver::stConn> Admit(int fd) EXCLUDES(m_mutexShares);
    // Puts conns[0, count) (of other loops than the caller's) on their loops' adoption lists,
    // one hold of each list, and wakes each loop whose list was empty.
    void HandOver(std::shared_ptr<ipcserver::stConn>* conns, size_t count);
    // The loop with the fewest connections, the accepting loop's weighted up since it also
    // admits every connection (ties: the next in turn).
    stIoLoop& PickLoop();
    // Registers conn with its own loop (conn's I/O thread): the epoll set, the loop's table,
    // the handle table and the HELLO deadline; then reads what came with the connect.
    void Adopt(const std::shared_ptr<stConn>& conn) EXCLUDES(m_mutexShares);
    void AdoptHanded(stIoLoop& loop) EXCLUDES(loop.mutexAdopt, m_mutexShares);
    // Closes a connection no loop has registered yet (no callback was delivered).
    void DropUnadopted(const std::shared_ptr<stConn>& conn) EXCLUDES(conn->mutex, m_mutexShares);
    // After every loop has ended: drops the connections still waiting on adoption lists.
    void DropHandedOver() REQUIRES(m_mutexLife) EXCLUDES(m_mutexShares);
    // The accept line with the peer's credentials; with the HELLO's name when the HELLO
    // came with the connection.
    void LogAccepted(stConn& conn, bool withHello);

    // --- the inbound side (ServerInbound.cpp, ServerRead.cpp) ------------------------------
    // Whether the peer of cred is over its share of connections (nMaxConnsPerPeer,
    // nMaxConnsPerUid): the line's text naming the cap, or null when it is within.
    const char* ShareExceeded(pid_t pid, uid_t uid) const REQUIRES(m_mutexShares);
    // Counts a connection of pid and uid in (delta 1) or out of (delta -1) the open ones
    // and its peer's shares.
    void CountShares(pid_t pid, uid_t uid, int delta) REQUIRES(m_mutexShares);
    // Reads and delivers what conn sent (ServerRead.cpp; conn's I/O thread).
    void OnReadable(const std::shared_ptr<stConn>& conn);
    // The bound on m_nInboundHeld: nInboundBudgetBytes, raised to what one frame at the
    // size limit needs; 0: none.
    size_t InboundBudget() const;
    // Brings conn.nInboundHeld and m_nInboundHeld up to date with its decoder.
    void AccountInbound(stConn& conn);
    struct stReadReservation;  // ServerRead.cpp
    // Moves m_nInboundHeld from before to after (a connection's part changed); a loop that
    // brings it below the budget wakes the loops with stalled connections.
    void ChangeInbound(size_t before, size_t after);
    // Stops reading conn until the inbound budget frees; ev: the epoll events that came
    // for a connection already stalled (its registration is renewed, or dropped when the
    // peer hung up).
    void Stall(const std::shared_ptr<stConn>& conn, uint32_t ev = 0);
    // A closed connection's part of the inbound budget is given back and it is no longer
    // stalled (its buffer goes with its last reference).
    void ReleaseInbound(const std::shared_ptr<stConn>& conn);
    // Reads the loop's stalled connections again once the inbound budget is below its bound.
    void ResumeStalled(stIoLoop& loop);
    // The HELLO's name may be used by the peer (fnAdmitName); false: refused and closed.
    bool AdmitName(const std::shared_ptr<stConn>& conn, const char* name, int length);
    // The throttled logs' summaries of seconds that have ended, once a second per loop.
    void FlushLogs(stIoLoop& loop, int64_t now);
    // Some throttled log holds suppressed lines not yet summed up.
    bool LogsPending(const stIoLoop& loop);
    std::array<ipcserver::CRateLimitedLog*, 9> EventLogs();
    // The read gate (SetReadGate) and the held-back connections (ServerRead.cpp).
    std::atomic<CLinuxIpcServer::ReadGate> m_pfnReadGate{nullptr};
    void ResumeReading(void* handle);
    // Reads again the loop's connections whose resumption was asked, once the gate lets
    // each go (the loop's thread).
    void ResumeHeld(stIoLoop& loop);
    // What FeedFrames made of the bytes it was given.
    enum class enFeed { eAll, eHeld, eClosed };
    // Decodes and delivers the frames in [data, data + size) (conn's I/O thread); eHeld: the
    // gate held conn back after *used bytes, eClosed: the connection was closed.
    enFeed FeedFrames(const std::shared_ptr<stConn>& conn, const char* data, size_t size,
                      size_t* used);
    // After FeedFrames held conn back: keeps the rest of the bytes and drops its EPOLLIN.
    void HoldBack(const std::shared_ptr<stConn>& conn, const char* rest, size_t size);
    // Drops conn's EPOLLIN (it is stalled or held back); ev: the epoll events that came for
    // it (a hang-up takes it out of the set until it is read again).
    void DropReadInterest(const std::shared_ptr<stConn>& conn, uint32_t ev);
    // Registers conn for reading again unless it is still stalled or held back.
    void RestoreReadInterest(const std::shared_ptr<stConn>& conn);
    // Hands the ready frame to its callback (ServerRead.cpp). false: the connection was
    // closed.
    bool Deliver(const std::shared_ptr<stConn>& conn) EXCLUDES(m_mutexVersion, conn->mutex);

    // --- the drain (ServerDrain.cpp) ---------------------------------------------------------
    std::atomic<bool> m_bDraining{false};
    std::atomic<uint64_t> m_nInboundDiscarded{0};  // stIpcServerCounters::nInboundDiscarded
    void BeginDrain();
    CLinuxIpcServer::stDrainPending DrainPending();
    // The loop's turn while draining: the first one stops accepting (loop 0) and sets every
    // connection's limit; each one counts what is still to be read (nDrainReading).
    void DrainStep(stIoLoop& loop);
    // Sets conn's read limit to what its socket holds now (conn's I/O thread).
    void SetDrainLimit(const std::shared_ptr<stConn>& conn);
    // Bytes conn may still be read: SIZE_MAX when not draining (its I/O thread).
    size_t DrainReadLeft(const std::shared_ptr<stConn>& conn);
    // Draining and conn's limit is read: it is not read again.
    bool DrainReadDone(const stIoLoop& loop, uint64_t id) const;
    // At the loop's end after a drain: the data packets its connections still held back or
    // that their sockets hold are read and counted (nInboundDiscarded), not delivered.
    void CountUndrained(stIoLoop& loop);
    // The loop's epoll timeout: while draining, at most one turn's length.
    int DrainTimeoutMs(int timeout) const;

    // --- queries (ServerQuery.cpp) -------------------------------------------------------
    // Handler of SetQueryHandler; copied out under the mutex, called without it. The mutex
    // is never held with another lock.
    ovx::CMutexUtil m_mutexQuery;
    std::shared_ptr<const CLinuxIpcServer::QueryHandler> m_pQueryHandler GUARDED_BY(m_mutexQuery);
    // Takes the ready QUERY frame of conn (I/O thread, from Deliver): refusals are queued
    // at once, the handler is called on the query thread. Always true: a reply that cannot
    // be queued is dropped, the connection stays.
    bool AnswerQuery(const std::shared_ptr<stConn>& conn) EXCLUDES(m_mutexQuery, conn->mutex);
    // Queues reply as a REPLY frame on conn (any thread), or an error when it cannot fit;
    // logDrop: a line when not even that fits.
    void QueueReply(const std::shared_ptr<stConn>& conn, std::string reply, bool logDrop = true)
        EXCLUDES(conn->mutex);
    // Queries a connection may have outstanding (taken, reply not yet queued).
    static constexpr uint32_t kMaxQueriesPerConn = 4;
    // The query thread: started by StartWork, stopped by ShutDown before the I/O threads
    // are joined; its jobs hold a reference to their connection.
    ipcserver::CQueryWorker m_queryWorker{kMaxQueriesPerConn};
    ipcserver::CRateLimitedLog m_logReplyDropped{ipcserver::eLogInfo, "query replies dropped"};

    // --- the write path (ServerWrite.cpp) -------------------------------------------------
    // CLinuxIpcServer::WriteData, WriteShared and WriteSharedAll; any thread, holding no
    // server lock (they take connections' mutexes and their loops' list locks).
    int WriteData(void* handle, const char* data, int length);
    int WriteShared(void* handle, std::shared_ptr<const std::string> payload);
    int WriteSharedAll(const std::vector<void*>& handles,
                       std::shared_ptr<const std::string> payload, std::vector<void*>* skipped);
    // WriteSharedAll's two steps. ReserveAll reserves the frame's room on every known open
    // connection of handles, one after the other: 0 and *targets, or the refusal's errno
    // (ENOBUFS for a bound or the output budget, ENOTCONN when none is open) with every
    // reservation given back; skipped (may be null) gets the unknown and closed handles.
    // QueueReserved then queues the frame on each (block: the shared block to reference,
    // null to copy), adds those closed meanwhile to skipped, and wakes their loops.
    struct stReserved;  // ServerWrite.cpp
    int ReserveAll(const std::vector<void*>& handles, size_t frame, bool share,
                   std::vector<stReserved>* targets, std::vector<void*>* skipped);
    void QueueReserved(const std::vector<stReserved>& targets, const std::string& payload,
                       const std::shared_ptr<ipcserver::stSharedBytes>& block,
                       std::vector<void*>* skipped);
    // A payload that is not null or empty and no null handle; else false with errno EINVAL.
    static bool ArgumentsValid(const std::vector<void*>& handles,
                               const std::shared_ptr<const std::string>& payload);
    // CLinuxIpcServer::WriteSharedEach (ServerWriteEach.cpp); any thread, as above.
    int WriteSharedEach(const std::vector<void*>& handles,
                        std::shared_ptr<const std::string> payload, std::vector<int>* errors);
    // One payload made ready for many connections (PrepareEach): its frame header, and the
    // shared block (a referenced payload) or framed copy (a small one, for the connections
    // with nothing queued) they may reference; the references go with the object.
    struct stEachFrame {
        std::shared_ptr<const std::string> payload;
        size_t length = 0;  // the payload's bytes
        size_t frame = 0;   // with the header
        bool share = false, small = false;
        std::shared_ptr<ipcserver::stSharedBytes> block, framed;
        char header[ipcframe::kHeaderSize];
    };
    // Calls to at least this many connections frame a small payload once for the idle ones.
    static constexpr size_t kFramedMinConns = 16;
    // Makes payload (not null or empty) ready for count connections; false with EMSGSIZE
    // when its frame is larger than any connection may be given.
    bool PrepareEach(std::shared_ptr<const std::string> payload, size_t count, stEachFrame* out);
    // Appends the frame to conn under its mutex: 0, or the refusal's errno (ENOTCONN, ENOBUFS
    // for its bound or the output budget); *push: conn turned dirty, and the caller must
    // hand it to its loop.
    int AppendEach(stConn& conn, const stEachFrame& frame, bool* push) EXCLUDES(conn.mutex);
    // The connections of ids[0, count) (null for unknown ones), looked up shard by shard,
    // each one's guarded lines prefetched as it is found.
    void FindConns(const uint64_t* ids, size_t count, std::shared_ptr<stConn>* conns);
    // Payloads of at least this many bytes are referenced by a shared write; smaller ones are
    // copied, which costs less than the reference (an allocation, reference counts, and an
    // extra piece for sendmsg) and keeps blocks full.
    static constexpr size_t kShareMinBytes = 16 * 1024;
    // One frame of length payload bytes at data to one connection; payload, when not null,
    // holds those bytes and may be referenced instead of copied.
    int WriteFrame(void* handle, const char* data, size_t length,
                   const std::shared_ptr<const std::string>* payload);
    struct stFrameWrite;  // ServerWrite.cpp
    // A sporadic write to a connection with nothing queued: sends what the socket takes of
    // the frame now, from the caller's bytes, a small frame from one contiguous copy of
    // them (*sent: how much, maybe 0). false: the peer is gone, the connection doomed,
    // errno ENOTCONN.
    bool SendNow(stConn& conn, const stFrameWrite& w, size_t* sent) REQUIRES(conn.mutex);
    // Queues the frame from byte sent on, with plan bytes taken from m_budget for its
    // blocks: a shared block, or the rest copied into the chain, or (nothing sent) room
    // reserved that the caller fills once it has released the mutex (w.fill).
    void QueueRest(stConn& conn, stFrameWrite& w, size_t sent, size_t plan) REQUIRES(conn.mutex);
    // The largest frame a connection may be given, and whether one of frame bytes fits
    // conn's output now: within nMaxOutputBytes with what is queued and reserved, or alone
    // in an empty buffer when it is no larger than a maximal deliverable packet.
    size_t MaxFrameBytes() const;
    bool FitsOutput(const stConn& conn, size_t frame) const REQUIRES(conn.mutex);
    // The shared block of payload that this thread's last write of it made, while an output
    // still holds it (else null); and a new one, whose bytes the caller took from m_budget.
    std::shared_ptr<ipcserver::stSharedBytes> HeldSharedBlock(
        const std::shared_ptr<const std::string>& payload);
    std::shared_ptr<ipcserver::stSharedBytes> MakeSharedBlock(
        const std::shared_ptr<const std::string>& payload);
    // Counts the packets a connection's dropped output held (nOutputDiscarded).
    void CountDiscarded(size_t packets);
    // A writer found the peer gone: the connection is marked closed, its output dropped, and
    // its I/O thread closes it.
    void DoomConn(stConn& conn) REQUIRES(conn.mutex) EXCLUDES(conn.pLoop->mutexDoomed);
    // Puts a connection whose eOut its caller turned from eIdle to eDirty on its own loop's
    // dirty list (any thread, holding no lock); true when the caller must then wake that
    // loop: Wake(*conn), after more pushes if it likes. The one way to hand a loop output.
    bool PushDirty(std::shared_ptr<stConn> conn) EXCLUDES(conn->pLoop->mutexDirty);
    // The same for count connections at once (moved from conns): each run of connections of
    // one loop in one hold of its list's lock, and every loop that needs it woken.
    void PushDirtyAndWake(std::shared_ptr<stConn>* conns, size_t count);

    // --- posts (ServerPost.cpp) -----------------------------------------------------------
    // CLinuxIpcServer::PostSharedEach; any thread, holding no server lock (it takes the
    // loops' mutexDirty, one at a time).
    int PostSharedEach(const std::vector<void*>& handles,
                       std::shared_ptr<const std::string> payload);
    // Writes the posts taken into loop.vecPostBatch to the loop's connections, puts those it
    // made dirty on loop.vecBatch and reports each post (the loop's thread, holding no lock).
    void WritePosts(stIoLoop& loop);
    // Drops the posts left on the loop's list at its end (counted in nOutputDiscarded).
    void DropPosts(stIoLoop& loop) EXCLUDES(loop.mutexDirty);
    // The index of the loop that serves the connection of id: ids are given out in blocks of
    // one per loop (Admit), so id - 1 modulo the loops is it.
    size_t LoopIndexOfId(uint64_t id) const { return (id - 1) % m_vecLoops.size(); }
    std::atomic<CLinuxIpcServer::WriteReport> m_pfnWriteReport{nullptr};

    // --- the I/O threads' sending (ServerFlush.cpp) ---------------------------------------
    // Sends queued output (conn's I/O thread). false: the peer is gone and the connection
    // closed. Sends are made without the connection's mutex, so for a moment a writer may
    // find bytes counted that the peer has already read; exact: sends are made under it.
    bool FlushConn(const std::shared_ptr<stConn>& conn, bool exact = false)
        EXCLUDES(conn->mutex, conn->pLoop->mutexDirty);
    // Registers or drops EPOLLOUT for the connection (its I/O thread).
    void SetWantOut(stConn& conn, bool want);
    // Sends the loop's dirty connections (its I/O thread); true when there were any.
    bool DrainDirty(stIoLoop& loop) EXCLUDES(loop.mutexDirty);
    // Waits up to kDrainLingerNs for new dirty connections; false: none came, and writers
    // will wake the loop for the next one.
    bool LingerForDirty(stIoLoop& loop) EXCLUDES(loop.mutexDirty);
};
