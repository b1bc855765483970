// The broker's worker: it composes the client registry (IpcClientRegistry.h), the send
// queue (IpcSendQueue.h) and the raw inbound queue (IpcRawQueue.h), each with its own lock,
// and holds the dispatcher, the rate limit, the worker loop and the statistics. One object
// per process, reached through CSingleton<CIpcPrivate>.
//
// Threads that enter it: host threads (the facade), the transport server's threads (the
// four static callbacks), the worker thread (run()), and the host's monitoring thread
// (GetExceptionInfo).
//
// Lock order, the only one allowed:
//     the client-list lock (m_registry.Lock())  before  the send queue's mutex
//     the client-list lock                      before  m_mutexQps
//     the client-list lock                      before  m_mutexDrops (a leaf)
//     the client-list lock                      before  the routing digest's own mutex (a leaf)
// The raw queue's mutex is never held together with another broker lock, m_mutexQps and
// the send queue's mutex are never held together, and no broker lock is held while the
// transport writes or is asked to read a held-back connection again (the transport's read
// gate, HoldIpcReading, runs on its thread holding no transport lock and takes only the
// raw queue's mutex). The one place that takes two locks is an in-process client's handler,
// which runs under the client-list lock held shared and may publish (InsertMsg takes the
// send queue's mutex). The order is stated for the compiler by ACQUIRED_BEFORE and
// ACQUIRED_AFTER beside the locks. Two kinds of leaf lock may be taken under any of these
// and take nothing themselves: the mutexes inside m_logLimit (every limited log line) and
// m_mutexServerCounters (the report).
//
// Data members are private; the broker's tests reach them through CIpcPrivateTestAccess
// alone. REQUIRES names the lock that a method expects its caller to hold, EXCLUDES a lock
// that the method takes itself; the clang build with -Wthread-safety checks them
// (scripts/thread-safety).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "host/MtIntf.h"
#include "host/OvxLock.h"
#include "host/OvxThread.h"
#include "host/Singleton.h"
#include "ipc/IpcAtomic.h"
#include "ipc/IpcClientDrops.h"
#include "ipc/IpcClientRegistry.h"
#include "ipc/IpcExport.h"
#include "ipc/IpcHelpers.h"
#include "ipc/IpcLogLimit.h"
#include "ipc/IpcRawQueue.h"
#include "ipc/IpcRecords.h"
#include "ipc/IpcSendQueue.h"
#include "transport/LinuxIpcServer.h"
#include "wire/WireFormat.h"

// Largest data packet accepted from a client process, in bytes.
constexpr int kMaxIpcPacketSize = static_cast<int>(wire::kMaxPacketPayload);

class ZELVO_IPC_API CIpcPrivate : public CSingleton<CIpcPrivate>,
                                  public ovx::CThreadUtil,
                                  public IMtInfo {
  public:
    // Registers the transport log bridge and the statistics callback; does not start.
    CIpcPrivate();
    // Frees the transport server and deletes the client objects of client processes. The
    // host stops the server first; a worker still running is stopped here as a safeguard.
    ~CIpcPrivate() override;

    // The client-list lock (CIpcClientRegistry::Lock), for the annotations of the
    // dispatcher's helpers.
    ovx::CReadWriteLockUtil& ClientLock() RETURN_CAPABILITY(m_registry.Lock()) {
        return m_registry.Lock();
    }

    // --- service core ------------------------------------------------------------------
    // Sets up the transport, listens on the endpoint and starts the worker. True once the
    // worker runs. Called only on a stopped broker.
    bool StartIPCServer() EXCLUDES(ClientLock());
    // Stops the worker (after its current iteration), shuts the transport down, empties
    // the send queue and the client list. Always true. The raw inbound queue (less its
    // departures, whose notices go the way of the send queue), the loop counter and the
    // counters carry over to the next start.
    bool StopIPCServer() EXCLUDES(ClientLock());
    // CIpc::DrainIPCServer (IpcDrain.cpp): drains for at most timeoutMs, then stops as
    // StopIPCServer does; at the timeout what is left once the worker and the transport
    // have stopped is counted (ipc_drain_discard). Called by the host thread that would stop.
    bool DrainIPCServer(int timeoutMs) EXCLUDES(ClientLock());
    bool IsClientEmpty() EXCLUDES(ClientLock());
    void run() override EXCLUDES(ClientLock());

    // --- send queue --------------------------------------------------------------------
    // Publish raw bytes / a typed message; exempt from rate limits. Never refused here;
    // InsertMsg may drop them when the queue is full.
    void SendIpcMsg(const std::string& sender, const std::string& rawData);
    void SendIpcMsg(const std::string& sender, const std::string& type, const std::string& data);
    // Queued write to the clients named target. False (nothing queued) when any argument is
    // empty; true once handed to InsertMsg, also when it dropped the message.
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& type, const std::string& data);
    // Appends a copy to the send queue unless it is full (CIpcSendQueue::Insert): a refusal
    // is counted (ipc_msg_list_drop) and logged for the 1st, 1001st, 2001st...
    void InsertMsg(const stIpcClientMsg& msg);

    // --- dispatcher --------------------------------------------------------------------
    // Takes one message off the send queue and delivers it; false when the queue was empty.
    bool HandleSendMsg() EXCLUDES(ClientLock());
    // Delivers msg to one offered client: calls an in-process client, or prepares a packet
    // for a client process in packets. The dispatcher and the direct write build each
    // packet form once per message and share it between its client processes; this single
    // delivery builds its own.
    bool TrySendIpcMsgPri(CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                          std::list<SerializeIpcMsgInfo>& packets) REQUIRES_SHARED(ClientLock());
    // True when the client's rate limit refuses this delivery; updates its window under
    // m_mutexQps.
    bool IsLimitMsgToRealClient(CIpcClientPriIntf* client, const stIpcClientMsg& msg)
        REQUIRES_SHARED(ClientLock()) EXCLUDES(m_mutexQps);
    // Writes every packet through the shim (IpcIntfServerSendShared: receivers of one
    // message share its bytes); true when no write failed.
    bool DoSendMsgToRealIpcClient(std::list<SerializeIpcMsgInfo>& packets)
        EXCLUDES(ClientLock(), m_mutexQps);
    // Immediate write of rawData to every client named target, on the calling thread. The
    // client processes of that name get one shared payload, all or none
    // (IpcIntfServerSendSharedAll): when the transport refuses it for any of them, none is
    // written, each is counted in m_nSendFail and logged, and the result is false, so a
    // caller may retry without sending anyone a duplicate. A connection that has already
    // closed is skipped by the transport: the others get the packet, the closed one is
    // counted and logged as a failed write, and the result is false. False also for an
    // empty argument or when no client bears the name; true otherwise. Must not be called
    // from an in-process client's handler.
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& rawData) EXCLUDES(ClientLock());

    // --- counting (the dispatcher, the direct write and the transport's write report) ---
    void CountSent(long packets) { m_nSendCount.Add(packets); }
    // One failed write of a packet to handle: counted (ipc_send_fail and the handle's
    // drops) and logged with the transport's result and errno.
    void CountFailedWrite(void* handle, int ret, int error) EXCLUDES(m_mutexDrops);
    // One delivery to handle refused by its rate limit.
    void CountRateLimited(void* handle) EXCLUDES(m_mutexDrops);
    // The limit every per-event log line asks first (IpcLogLimit.h).
    CIpcLogLimit& LogLimit() { return m_logLimit; }

    // --- client registry ---------------------------------------------------------------
    // Registers an in-process client (owned by the host, which keeps it alive until
    // UnRegVirtualClient returns). False for null; true and no change when present.
    bool RegVirtualClient(CIpcClientPriIntf* client) EXCLUDES(ClientLock());
    bool DoRegVirtualClientWithoutLock(CIpcClientPriIntf* client) REQUIRES(ClientLock());
    void UnRegVirtualClient(CIpcClientPriIntf* client) EXCLUDES(ClientLock());
    // Adds to (isReg) or removes from the white or black (isBlack) pair of sets. False when
    // the client has no record.
    bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                      const std::set<std::string>& senders, bool isReg, bool isBlack)
        EXCLUDES(ClientLock());
    bool DoRegClientMsgWithoutLock(CIpcClientPriIntf* client, const std::set<std::string>& types,
                                   const std::set<std::string>& senders, bool isReg, bool isBlack)
        REQUIRES(ClientLock());
    // The client list was edited by other means than the registry's record operations
    // (tests do): both of its indexes are rebuilt when next used.
    void ClientRecordsChanged() REQUIRES(ClientLock());
    // For tests: every use of either index is checked against the list;
    // ClientIndexFailures counts the differences found.
    void VerifyClientIndexes(bool on) EXCLUDES(ClientLock());
    uint64_t ClientIndexFailures() EXCLUDES(ClientLock());

    // Applies one connection or disconnection event (transport thread). A client process's
    // departure is queued as a raw record (eRawMsgDisconnect) behind the packets it sent
    // before it left, bypassing the raw queue's bounds, so its notice never overtakes them.
    void OnClientConnect(void* handle, bool connected, const char* data, int length)
        EXCLUDES(ClientLock());

    // --- receive path ------------------------------------------------------------------
    // Checks one inbound packet and appends it to the raw inbound queue (transport thread).
    // The queue refuses it when full (CIpcRawQueue::Append); the refusal is reported as
    // "ipc_raw_msg_list_drop" and logged for the 1st, 1001st, 2001st... as the host counts
    // them.
    void OnRecvClientDataNotify(void* handle, const char* data, int length, enIpcRawMsgType rawType)
        EXCLUDES(ClientLock());
    // Takes one record off the raw inbound queue and re-publishes it (a data packet) or
    // queues the disconnection notice (a departure); false when empty.
    bool HandleRecvRawMsg() EXCLUDES(ClientLock());
    // Back-pressure (CIpcRawQueue::HoldReading): the transport's gate of handle's reading.
    bool HoldReading(void* handle) { return m_rawQueue.HoldReading(handle); }
    // Turns one packet into a message from clientName and queues it (worker thread).
    void OnRecvClientData(void* handle, const std::string& packet, enIpcRawMsgType rawType,
                          const std::string& clientName);

    // The notice of a client process's departure: sender and ready-made bytes are its name,
    // data kind kDataTypeNotice.
    static stIpcClientMsg DisconnectNotice(const std::string& clientName);

    // What a record costs against its queue's byte budget.
    static uint64_t RawRecordCost(const stIpcRawMsg& raw);
    static uint64_t MsgRecordCost(const stIpcClientMsg& msg);

    // --- statistics --------------------------------------------------------------------
    // Adds the broker's figures to report (zero figures are left out) and resets the
    // per-interval counters. The transport's refusals and discards are reported as their
    // growth since the previous report. Returns 1.
    int GetExceptionInfo(std::map<std::string, std::string>& report) override
        EXCLUDES(m_mutexServerCounters);
    // The growth of the transport's counters since the last call that remembered (the
    // report's; a peek does not remember); all zero when there is no server. A counter
    // below its remembered figure belongs to a new server object and counts from zero.
    stIpcServerCounters TakeServerCounterGrowth(bool remember = true)
        EXCLUDES(m_mutexServerCounters);

    // Like GetExceptionInfo, but nothing is reset: the interval counts read as far as they
    // have grown since the last report, which still gets them.
    void PeekExceptionInfo(std::map<std::string, std::string>& report)
        EXCLUDES(m_mutexServerCounters);

    // --- inspection (IpcSnapshot.cpp; JSON documents of docs/protocol.md) ----------------
    // {"clients":[...]}: every client's record, then the transport's facts of each client
    // process, asked with no broker lock held.
    std::string ClientsSnapshotJson() EXCLUDES(ClientLock(), m_mutexDrops);
    // {"report":{...}}: PeekExceptionInfo and the registry's event keys grown since the
    // last report, as the statistics report would give them now; resets nothing.
    std::string StatisticsJson() EXCLUDES(m_mutexServerCounters);
    // The REPLY to one QUERY's request bytes: one of the two above, or {"error":"..."}.
    std::string AnswerQuery(const std::string& request)
        EXCLUDES(ClientLock(), m_mutexDrops, m_mutexServerCounters);
    // Starts (connected) or ends the drop counts of a client process's handle; counts of a
    // handle without them are not kept; a null handle forgets every handle's. Called with
    // the client-list lock held exclusively, so no delivery counts in between.
    void TrackClientDrops(void* handle, bool connected) EXCLUDES(m_mutexDrops);

    // --- transport callbacks (static; look the broker up, do nothing without one) --------
    static void Server_ClientConnectNotify(void* handle, bool connected, const char* data,
                                           int length);
    static void Server_RecvClientDataNotify(void* handle, const char* data, int length);
    static void Server_RecvRegClientMsgNotify(void* handle, const char* data, int length);
    static void Server_RecvClientDataExNotify(void* handle, const char* data, int length);

  private:
    friend class CIpcPrivateTestAccess;

    // Draining (IpcDrain.cpp): whether everything accepted has been delivered and sent;
    // and the count and log line of what is left at the drain's timeout.
    bool Drained();
    // queued: the send queue's messages once the worker stopped; reading, sending: the
    // transport's figures of DrainPending, taken while it ran. Called after StopTransport,
    // when nothing moves the raw queue any more.
    void CountUndrained(int timeoutMs, size_t queued, size_t reading, size_t sending);
    // StopIPCServer's steps: the worker stops after its current iteration; the transport
    // stops (its departures dropped from the raw queue); the send queue and the client list
    // are emptied.
    void StopWorker() EXCLUDES(ClientLock());
    void StopTransport() EXCLUDES(ClientLock());
    void ClearAfterStop() EXCLUDES(ClientLock());

    // The figures of one statistics report, reset (report) or only read (peek).
    void FillReport(std::map<std::string, std::string>& report, bool reset)
        EXCLUDES(m_mutexServerCounters);
    // The two halves of OnClientConnect. OnConnected gives the event key to report ("" for
    // none) once the client-list lock is released.
    std::string OnConnected(void* handle, const char* data, int length) EXCLUDES(ClientLock());
    void OnDisconnected(void* handle) EXCLUDES(ClientLock());
    // Applies one registration packet to the records of handle (transport thread).
    void OnRegistration(void* handle, const char* data, int length) EXCLUDES(ClientLock());
    // Applies a parsed registration packet to the records of handle, unless registering
    // would take one past maxEntries or maxBytes (COnlineClientConf's subscription
    // bounds): then nothing changes and the answer is the reason, else it is empty.
    std::string ApplyRegistration(void* handle, const std::set<std::string>& types,
                                  const std::set<std::string>& senders, bool isReg, bool isBlack,
                                  int qpsLimit, uint64_t maxEntries, uint64_t maxBytes)
        REQUIRES(ClientLock());
    // A refused registration packet of handle: one throttled line with the client's name
    // and reason, and one count of kRegRefusedKey.
    void RefuseRegistration(void* handle, const std::string& reason) EXCLUDES(ClientLock());

    // Every line the broker writes once per event asks this limit first. Declared first:
    // the send queue keeps a reference to it.
    CIpcLogLimit m_logLimit;
    CIpcClientRegistry m_registry;
    CIpcSendQueue m_sendQueue{m_logLimit};
    CIpcRawQueue m_rawQueue;
    std::atomic<bool> m_bStop{true};        // written by start/stop, read by the worker
    std::atomic<uint64_t> m_nLoopCount{0};  // written by the worker only; relaxed reads
    CAtomicInt64<long> m_nSendCount;
    CAtomicInt64<long> m_nSendFail;
    CAtomicInt64<unsigned long> m_nMsgDropByQps;
    // Inbound packets and queued messages a drain left undelivered at its timeout
    // (ipc_drain_discard).
    CAtomicInt64<unsigned long> m_nDrainDiscard;
    // The worker's passes: odd while it takes and handles queue elements, even between
    // (its sleep); a drain sees that nothing is in the worker's hands.
    std::atomic<uint64_t> m_nWorkerTurn{0};
    // Guards m_nQpsCount and m_nQpsWindowStart of every client object (members of another
    // class, so the compiler cannot check it), so that the worker and direct writers on host
    // threads never lose a count. Leaf lock, taken under the client-list lock.
    ovx::CMutexUtil m_mutexQps ACQUIRED_AFTER(m_registry.Lock());
    // The transport's counters as the last report read them. Leaf lock.
    ovx::CMutexUtil m_mutexServerCounters;
    stIpcServerCounters m_lastServerCounters GUARDED_BY(m_mutexServerCounters);
    // Drop counts per client process's handle, from its connection to its departure. Leaf
    // lock; may be taken while the client-list lock is held.
    ovx::CMutexUtil m_mutexDrops ACQUIRED_AFTER(m_registry.Lock());
    CIpcClientDropTable m_clientDrops GUARDED_BY(m_mutexDrops);
};

// The transport's report of what the connections of one I/O thread made of a posted
// dispatch (IpcIntfServerSetWriteReport): the accepted packets are counted as sent, each
// refusal as a failed write of its client. On an I/O thread; the broker of the process, or
// nothing when there is none.
void ReportIpcWrites(size_t accepted, void* const* refused, const int* errors, size_t refusedCount);

// The transport's read gate (IpcIntfServerSetReadGate): whether the connection of handle
// holds its share of the raw inbound queue (CIpcRawQueue::HoldReading), so that it is not
// read until the worker has taken its packets. On an I/O thread; false when there is no
// broker.
bool HoldIpcReading(void* handle);
