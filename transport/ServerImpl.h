// The transport server's state and operations (CLinuxIpcServer::Impl), shared by the files
// that implement it: LinuxIpcServer.cpp (the public class, the lifecycle, the event loop,
// deadlines and closing; its top names the threads and the lock order), ServerRead.cpp
// (reading and delivery), ServerInbound.cpp (fair shares, names, the inbound budget),
// ServerWrite.cpp (the write path) and ServerWriteEach.cpp (one payload to many connections,
// each on its own). Internal to the transport; not installed.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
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
#include "transport/LinuxIpcServer.h"
#include "transport/Listener.h"
#include "transport/ServerLog.h"
#include "transport/SpinLock.h"

struct CLinuxIpcServer::Impl {
    using stConn = ipcserver::stConn;
    using enDeadline = ipcserver::enDeadline;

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
    ovx::CMutexUtil m_mutexVersion ACQUIRED_BEFORE(m_mutexDoomed);
    std::string m_strVersion GUARDED_BY(m_mutexVersion);

    // Lifecycle: Listen, StartWork and ShutDown, which the owner does not run concurrently
    // with each other; m_mutexLife makes IsListen exact.
    ovx::CMutexUtil m_mutexLife ACQUIRED_BEFORE(m_mutexDirty);
    bool m_bListening GUARDED_BY(m_mutexLife) = false;
    bool m_bWorking GUARDED_BY(m_mutexLife) = false;
    std::string m_strListenError GUARDED_BY(m_mutexLife);  // LastListenError
    std::thread m_thread GUARDED_BY(m_mutexLife);
    // Set up and torn down under m_mutexLife while the I/O thread does not run; the I/O
    // thread uses them from its start in StartWork to its join in ShutDown.
    ipcserver::CListener m_listener;
    int m_nEpollFd = -1;
    // Made by the first StartWork and kept until the object goes: a writer that races with
    // ShutDown may still write to it, and must never reach a descriptor reused elsewhere.
    int m_nWakeFd = -1;
    std::atomic<bool> m_bStop{false};

    // Output held by all connections (queued blocks, shared payloads once).
    ipcserver::COutputBudget m_budget;
    // stIpcServerCounters, for GetCounters: monotonic since construction; any thread.
    std::atomic<uint64_t> m_nConnRefusedByShare{0}, m_nNameRefused{0}, m_nOutputDiscarded{0},
        m_nOutputBudgetRefused{0};

    std::atomic<uint64_t> m_nNextId{1};  // handles are never reused by this object
    ipcserver::CConnectionTable m_table;

    // Connections with output for the I/O thread to send. m_bWakePending: the I/O thread
    // has been woken or is draining, so writers need not wake it; it clears the flag only
    // under m_mutexDirty with the list empty, just before it sleeps.
    ipcserver::CSpinMutex m_mutexDirty;
    std::vector<std::shared_ptr<stConn>> m_vecDirty GUARDED_BY(m_mutexDirty);
    bool m_bWakePending GUARDED_BY(m_mutexDirty) = false;
    std::atomic<bool> m_bDirtyAny{false};  // m_vecDirty is not empty (a hint)

    // Connections whose peer a writer found gone; the I/O thread closes them.
    ovx::CMutexUtil m_mutexDoomed;
    std::vector<uint64_t> m_vecDoomed GUARDED_BY(m_mutexDoomed);

    // I/O thread only.
    std::unordered_map<uint64_t, std::shared_ptr<stConn>> m_mapIoConns;
    std::set<std::pair<int64_t, uint64_t>> m_setDeadlines;  // (due ms, id)
    std::vector<std::shared_ptr<stConn>> m_vecBatch;        // dirty connections being sent
    static constexpr size_t kReadBufferSize = 256 * 1024;   // m_pReadBuf's size
    char* m_pReadBuf = nullptr;
    // Fair shares: open connections per peer pid and per uid (entries of 0 are removed).
    std::unordered_map<pid_t, size_t> m_mapConnsPerPid;
    std::unordered_map<uid_t, size_t> m_mapConnsPerUid;
    // Inbound budget: the bytes held by unfinished frames (the sum of conn.nInboundHeld)
    // and the connections not read until it frees (closed ones are skipped).
    size_t m_nInboundHeld = 0;
    std::vector<std::shared_ptr<stConn>> m_vecStalled;
    int64_t m_nLogFlushedAt = 0;  // the last Flush of the throttled logs (NowMs)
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

    // --- lifecycle (LinuxIpcServer.cpp) ---------------------------------------------------
    bool Listen(const std::string& path) EXCLUDES(m_mutexLife);
    bool StartWork() EXCLUDES(m_mutexLife);
    void ShutDown() EXCLUDES(m_mutexLife);
    void CloseFds() REQUIRES(m_mutexLife);
    // Wakes the I/O thread; any thread, no lock needed.
    void Wake();

    // --- the I/O thread (LinuxIpcServer.cpp) ----------------------------------------------
    void Run() EXCLUDES(m_mutexDirty, m_mutexDoomed);
    void AcceptAll();
    void OnAccepted(int fd);
    // The accept line with the peer's credentials; with the HELLO's name when the HELLO
    // came with the connection.
    void LogAccepted(stConn& conn, bool withHello);
    // Whether the peer of cred is over its share of connections (nMaxConnsPerPeer,
    // nMaxConnsPerUid): the line's text naming the cap, or null when it is within.
    const char* ShareExceeded(pid_t pid, uid_t uid) const;
    // Counts the connection in (delta 1) or out of (delta -1) its peer's shares.
    void CountShares(const stConn& conn, int delta);
    // Reads and delivers what conn sent (ServerRead.cpp).
    void OnReadable(const std::shared_ptr<stConn>& conn);
    // The bound on m_nInboundHeld: nInboundBudgetBytes, raised to what one frame at the
    // size limit needs; 0: none.
    size_t InboundBudget() const;
    // Brings conn.nInboundHeld and m_nInboundHeld up to date with its decoder.
    void AccountInbound(stConn& conn);
    // Stops reading conn until the inbound budget frees; ev: the epoll events that came
    // for a connection already stalled (its registration is renewed, or dropped when the
    // peer hung up).
    void Stall(const std::shared_ptr<stConn>& conn, uint32_t ev = 0);
    // A closed connection's part of the inbound budget is given back and it is no longer
    // stalled (its buffer goes with its last reference).
    void ReleaseInbound(const std::shared_ptr<stConn>& conn);
    // Reads the stalled connections again once the inbound budget is below its bound.
    void ResumeStalled();
    // The HELLO's name may be used by the peer (fnAdmitName); false: refused and closed.
    bool AdmitName(const std::shared_ptr<stConn>& conn, const char* name, int length);
    // The throttled logs' summaries of seconds that have ended, once a second.
    void FlushLogs(int64_t now);
    // Some throttled log holds suppressed lines not yet summed up.
    bool LogsPending();
    std::array<ipcserver::CRateLimitedLog*, 8> EventLogs();
    // Hands the ready frame to its callback (ServerRead.cpp). false: the connection was
    // closed.
    bool Deliver(const std::shared_ptr<stConn>& conn) EXCLUDES(m_mutexVersion, conn->mutex);
    void SetDeadline(stConn& conn, enDeadline kind, int64_t due);
    void UpdateFrameDeadline(stConn& conn, int64_t now);
    void ExpireDeadlines(int64_t now);
    int NextTimeoutMs(int64_t now);
    // Closes the socket, drops queued output, forgets the handle and delivers the
    // disconnect callback when the connect callback was delivered.
    void CloseConn(const std::shared_ptr<stConn>& conn, const char* reason) EXCLUDES(conn->mutex);
    void CloseAll(const char* reason);
    void CloseDoomed() EXCLUDES(m_mutexDoomed);

    // --- queries (ServerQuery.cpp) -------------------------------------------------------
    // Handler of SetQueryHandler; copied out under the mutex, called without it. The mutex
    // is never held with another lock.
    ovx::CMutexUtil m_mutexQuery;
    std::shared_ptr<const CLinuxIpcServer::QueryHandler> m_pQueryHandler GUARDED_BY(m_mutexQuery);
    // Answers the ready QUERY frame of conn (I/O thread, from Deliver). Always true: a
    // reply that cannot be queued is dropped, the connection stays.
    bool AnswerQuery(const std::shared_ptr<stConn>& conn) EXCLUDES(m_mutexQuery, conn->mutex);

    // --- the write path (ServerWrite.cpp) -------------------------------------------------
    // CLinuxIpcServer::WriteData, WriteShared and WriteSharedAll; any thread.
    int WriteData(void* handle, const char* data, int length) EXCLUDES(m_mutexDoomed, m_mutexDirty);
    int WriteShared(void* handle, std::shared_ptr<const std::string> payload)
        EXCLUDES(m_mutexDoomed, m_mutexDirty);
    int WriteSharedAll(const std::vector<void*>& handles, std::shared_ptr<const std::string> payload)
        EXCLUDES(m_mutexDoomed, m_mutexDirty);
    // CLinuxIpcServer::WriteSharedEach (ServerWriteEach.cpp); any thread.
    int WriteSharedEach(const std::vector<void*>& handles,
                        std::shared_ptr<const std::string> payload, std::vector<int>* errors)
        EXCLUDES(m_mutexDoomed, m_mutexDirty);
    // Payloads of at least this many bytes are referenced by a shared write; smaller ones are
    // copied, which costs less than the reference (an allocation, reference counts, and an
    // extra piece for sendmsg) and keeps blocks full.
    static constexpr size_t kShareMinBytes = 16 * 1024;
    // One frame of length payload bytes at data to one connection; payload, when not null,
    // holds those bytes and may be referenced instead of copied.
    int WriteFrame(void* handle, const char* data, size_t length,
                   const std::shared_ptr<const std::string>* payload)
        EXCLUDES(m_mutexDoomed, m_mutexDirty);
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
    // the I/O thread closes it.
    void DoomConn(stConn& conn) REQUIRES(conn.mutex) EXCLUDES(m_mutexDoomed);
    // Sends queued output (I/O thread). false: the peer is gone and the connection closed.
    // Sends are made without the connection's mutex, so for a moment a writer may find
    // bytes counted that the peer has already read; exact: sends are made under it.
    bool FlushConn(const std::shared_ptr<stConn>& conn, bool exact = false)
        EXCLUDES(conn->mutex, m_mutexDirty);
    // Registers or drops EPOLLOUT for the connection (I/O thread).
    void SetWantOut(stConn& conn, bool want);
    // Puts a connection on the dirty list; true when the caller must wake the I/O thread.
    bool PushDirty(std::shared_ptr<stConn> conn) EXCLUDES(m_mutexDirty);
    // The same for count connections at once (moved from conns), in one hold of the list's
    // lock; true when the caller must wake the I/O thread.
    bool PushDirty(std::shared_ptr<stConn>* conns, size_t count) EXCLUDES(m_mutexDirty);
    // Sends the dirty connections (I/O thread); true when there were any.
    bool DrainDirty() EXCLUDES(m_mutexDirty);
    // Waits up to kDrainLingerNs for new dirty connections; false: none came, and writers
    // will wake the I/O thread for the next one.
    bool LingerForDirty() EXCLUDES(m_mutexDirty);
};
