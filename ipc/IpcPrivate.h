// The broker: client registry, send queue, raw inbound queue, dispatcher, worker loop and
// statistics. One object per process, reached through CSingleton<CIpcPrivate>.
//
// Threads that enter it: host threads (the facade), the transport server's threads (the
// four static callbacks), the worker thread (run()), and the host's monitoring thread
// (GetExceptionInfo).
//
// Lock order, the only one allowed:
//     m_rwClientLock  before  m_mutexMsgList
//     m_rwClientLock  before  m_mutexQps
//     m_rwClientLock  before  m_mutexDrops (a leaf)
//     m_rwClientLock  before  the routing digest's own mutex (a leaf, m_routeDigest)
// m_mutexRawMsgList is never held together with another broker lock, m_mutexQps and
// m_mutexMsgList are never held together, and no broker lock is held while the transport
// writes. The one place that takes two locks is an in-process client's handler, which runs
// under m_rwClientLock held shared and may publish (InsertMsg takes m_mutexMsgList).
// The order is stated once more, for the compiler, by ACQUIRED_BEFORE on m_rwClientLock.
// Two kinds of leaf lock may be taken under any of these and take nothing themselves: the
// mutexes inside m_logLimit (every limited log line) and m_mutexServerCounters (the report).
//
// Data members are public for the broker's tests; everything else goes through the
// operations. GUARDED_BY names the lock that every access holds, REQUIRES the lock that a
// method expects its caller to hold, EXCLUDES a lock that the method takes itself; the
// clang build with -Wthread-safety checks them (scripts/thread-safety).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "host/MtIntf.h"
#include "host/OvxLock.h"
#include "host/OvxThread.h"
#include "ipc/IpcExport.h"
#include "ipc/IpcHandleIndex.h"
#include "ipc/IpcHelpers.h"
#include "ipc/IpcLogLimit.h"
#include "ipc/IpcRecords.h"
#include "ipc/IpcRouteDigest.h"
#include "ipc/IpcSnapshot.h"
#include "wire/WireFormat.h"
#include "host/Singleton.h"
#include "transport/LinuxIpcServer.h"

// Atomic 64-bit counter. Add and Sub return the value before, Increase the value after.
template <typename T>
class CAtomicInt64 {
public:
    T Get() const { return m_value.load(); }
    T Set(T v) { return m_value.exchange(v); }
    T Add(T v) { return m_value.fetch_add(v); }
    T Sub(T v) { return m_value.fetch_sub(v); }
    T Increase() { return m_value.fetch_add(1) + 1; }

private:
    static_assert(sizeof(T) == 8, "a 64-bit counter");
    std::atomic<T> m_value{0};
};

// Largest data packet accepted from a client process, in bytes.
constexpr int kMaxIpcPacketSize = static_cast<int>(wire::kMaxPacketPayload);

// Fixed part of what one queued record costs against its queue's byte budget
// (COnlineClientConf::GetRawQueueMaxBytes, GetSendQueueMaxBytes): the record's fields and
// its list node. The bytes of its strings come on top (CIpcPrivate::RawRecordCost,
// MsgRecordCost).
constexpr uint64_t kRawRecordOverhead = sizeof(stIpcRawMsg) + 2 * sizeof(void*);
constexpr uint64_t kMsgRecordOverhead = sizeof(stIpcClientMsg) + 2 * sizeof(void*);

class ZELVO_IPC_API CIpcPrivate : public CSingleton<CIpcPrivate>,
                                  public ovx::CThreadUtil,
                                  public IMtInfo {
public:
    // Registers the transport log bridge and the statistics callback; does not start.
    CIpcPrivate();
    // Frees the transport server and deletes the client objects of client processes. The
    // host stops the server first; a worker still running is stopped here as a safeguard.
    ~CIpcPrivate() override;

    // --- service core ------------------------------------------------------------------
    // Sets up the transport, listens on the endpoint and starts the worker. True once the
    // worker runs. Called only on a stopped broker.
    bool StartIPCServer() EXCLUDES(m_rwClientLock, m_mutexMsgList, m_mutexRawMsgList);
    // Stops the worker (after its current iteration), shuts the transport down, empties
    // the send queue and the client list. Always true. The raw inbound queue (less its
    // departures, whose notices go the way of the send queue), the loop counter and the
    // counters carry over to the next start.
    bool StopIPCServer() EXCLUDES(m_rwClientLock, m_mutexMsgList, m_mutexRawMsgList);
    bool IsClientEmpty() EXCLUDES(m_rwClientLock);
    void run() override EXCLUDES(m_rwClientLock, m_mutexMsgList, m_mutexRawMsgList);

    // --- send queue --------------------------------------------------------------------
    // Publish raw bytes / a typed message; exempt from rate limits. Never refused here;
    // InsertMsg may drop them when the queue is full.
    void SendIpcMsg(const std::string& sender, const std::string& rawData) EXCLUDES(m_mutexMsgList);
    void SendIpcMsg(const std::string& sender, const std::string& type, const std::string& data)
        EXCLUDES(m_mutexMsgList);
    // Queued write to the clients named target. False (nothing queued) when any argument is
    // empty; true once handed to InsertMsg, also when it dropped the message.
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& type, const std::string& data) EXCLUDES(m_mutexMsgList);
    // Appends a copy unless the queue holds its capacity
    // (COnlineClientConf::CalcMaxCountWithQueueSizeRatio(5000)) or the copy would take the
    // bytes it holds (m_nMsgListBytes) past COnlineClientConf::GetSendQueueMaxBytes(); a
    // refusal of either kind is counted in m_nMsgListDrop and logged for the 1st, 1001st,
    // 2001st... Takes m_mutexMsgList only.
    void InsertMsg(const stIpcClientMsg& msg) EXCLUDES(m_mutexMsgList);

    // --- dispatcher --------------------------------------------------------------------
    // Takes one message off the send queue and delivers it; false when the queue was empty.
    bool HandleSendMsg() EXCLUDES(m_mutexMsgList, m_rwClientLock);
    // Delivers msg to one offered client: calls an in-process client, or prepares a packet
    // for a client process in packets. The dispatcher and the direct write build each
    // packet form once per message and share it between its client processes; this single
    // delivery builds its own.
    bool TrySendIpcMsgPri(CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                          std::list<SerializeIpcMsgInfo>& packets) REQUIRES_SHARED(m_rwClientLock);
    // True when the client's rate limit refuses this delivery; updates its window under
    // m_mutexQps.
    bool IsLimitMsgToRealClient(CIpcClientPriIntf* client, const stIpcClientMsg& msg)
        REQUIRES_SHARED(m_rwClientLock) EXCLUDES(m_mutexQps);
    // Writes every packet through the shim (IpcIntfServerSendShared: receivers of one
    // message share its bytes); true when no write failed.
    bool DoSendMsgToRealIpcClient(std::list<SerializeIpcMsgInfo>& packets)
        EXCLUDES(m_rwClientLock, m_mutexMsgList, m_mutexRawMsgList, m_mutexQps);
    // Immediate write of rawData to every client named target, on the calling thread. The
    // client processes of that name get one shared payload, all or none
    // (IpcIntfServerSendSharedAll): when the transport refuses it for any of them, none is
    // written, each is counted in m_nSendFail and logged, and the result is false, so a
    // caller may retry without sending anyone a duplicate. A connection that has already
    // closed is skipped by the transport. False also for an empty argument or when no
    // client bears the name; true otherwise. Must not be called from an in-process
    // client's handler.
    bool WriteToClient(const std::string& sender, const std::string& target,
                       const std::string& rawData) EXCLUDES(m_rwClientLock);

    // --- client registry ---------------------------------------------------------------
    // Registers an in-process client (owned by the host, which keeps it alive until
    // UnRegVirtualClient returns). False for null; true and no change when present.
    bool RegVirtualClient(CIpcClientPriIntf* client) EXCLUDES(m_rwClientLock);
    bool DoRegVirtualClientWithoutLock(CIpcClientPriIntf* client) REQUIRES(m_rwClientLock);
    void UnRegVirtualClient(CIpcClientPriIntf* client) EXCLUDES(m_rwClientLock);
    // Adds to (isReg) or removes from the white or black (isBlack) pair of sets. False when
    // the client has no record.
    bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                      const std::set<std::string>& senders, bool isReg, bool isBlack)
        EXCLUDES(m_rwClientLock);
    bool DoRegClientMsgWithoutLock(CIpcClientPriIntf* client, const std::set<std::string>& types,
                                   const std::set<std::string>& senders, bool isReg, bool isBlack)
        REQUIRES(m_rwClientLock);
    // --- client records (IpcClientRecords.cpp) -------------------------------------------
    // m_listClients has two derived indexes: the routing digest that the dispatcher reads
    // and the handle index of the lookups by connection. These operations are the one place
    // that keeps them in step; code that edits the list, a record's sets or a client's name,
    // receive mask or rate limit in any other way (tests do) calls ClientRecordsChanged
    // afterwards. A change of the list's length alone is noticed without it.
    using ClientRecord = std::list<stIpcClientInfo>::iterator;
    // Moves the one record of record to the end of m_listClients; returns where it is.
    ClientRecord AddClientRecord(std::list<stIpcClientInfo>& record) REQUIRES(m_rwClientLock);
    // Removes it from the list (its client object is not deleted, and must still be alive);
    // returns the record after it.
    ClientRecord EraseClientRecord(ClientRecord record) REQUIRES(m_rwClientLock);
    // The sets of info, or its client's name, receive mask or rate limit, changed.
    void ClientRecordChanged(const stIpcClientInfo& info) REQUIRES(m_rwClientLock);
    // Anything changed: both indexes are rebuilt when next used.
    void ClientRecordsChanged() REQUIRES(m_rwClientLock);
    // The first record in list order whose client has handle; m_listClients.end() when none.
    ClientRecord FindClientRecord(void* handle) REQUIRES(m_rwClientLock);
    // The same under a shared hold; null when none.
    const stIpcClientInfo* PeekClientRecord(void* handle) REQUIRES_SHARED(m_rwClientLock);
    // For tests: every use of either index is checked against the list (see
    // CIpcRouteDigest::SetVerify); ClientIndexFailures counts the differences found.
    void VerifyClientIndexes(bool on) EXCLUDES(m_rwClientLock);
    uint64_t ClientIndexFailures() EXCLUDES(m_rwClientLock);

    // Applies one connection or disconnection event (transport thread). A client process's
    // departure is queued as a raw record (eRawMsgDisconnect) behind the packets it sent
    // before it left, bypassing the raw queue's bounds, so its notice never overtakes them.
    void OnClientConnect(void* handle, bool connected, const char* data, int length)
        EXCLUDES(m_rwClientLock, m_mutexMsgList, m_mutexRawMsgList);

    // --- receive path ------------------------------------------------------------------
    // Checks one inbound packet and appends it to the raw inbound queue (transport thread).
    // The queue refuses it when it holds its capacity
    // (COnlineClientConf::CalcMaxCountWithQueueSizeRatio(3000)) or when the record would take
    // the bytes it holds (m_nRawMsgListBytes) past COnlineClientConf::GetRawQueueMaxBytes();
    // either refusal is reported as "ipc_raw_msg_list_drop" and logged for the 1st, 1001st,
    // 2001st... as the host counts them.
    void OnRecvClientDataNotify(void* handle, const char* data, int length, enIpcRawMsgType rawType)
        EXCLUDES(m_rwClientLock, m_mutexRawMsgList);
    // Appends a data record to the raw inbound queue; false (nothing appended) when the
    // queue holds its capacity or the record would pass the byte budget.
    bool AppendRawMsg(stIpcRawMsg&& raw) EXCLUDES(m_mutexRawMsgList);
    // Queues a departure (eRawMsgDisconnect) behind the data records of its connection that
    // are still queued or being handled, bypassing both bounds (it is counted in
    // m_nRawMsgListBytes); such records exist only for connections that sent packets, so
    // departures never outnumber them. False, and nothing queued, when there are none: the
    // caller then queues the notice itself, which cannot overtake anything.
    bool AppendDeparture(stIpcRawMsg&& departure) EXCLUDES(m_mutexRawMsgList);
    // Takes one record off the raw inbound queue and re-publishes it (a data packet) or
    // queues the disconnection notice (a departure); false when empty.
    bool HandleRecvRawMsg() EXCLUDES(m_mutexRawMsgList, m_rwClientLock, m_mutexMsgList);
    // Turns one packet into a message from clientName and queues it (worker thread).
    void OnRecvClientData(void* handle, const std::string& packet, enIpcRawMsgType rawType,
                          const std::string& clientName) EXCLUDES(m_mutexRawMsgList);

    // The notice of a client process's departure: sender and ready-made bytes are its name,
    // data kind 0.
    static stIpcClientMsg DisconnectNotice(const std::string& clientName);
    // Removes the departures still in the raw inbound queue; a stop discards them as it
    // discards the send queue (their notices would announce clients of the last run).
    void DropDisconnectRecords() EXCLUDES(m_mutexRawMsgList);

    // What a record costs against its queue's byte budget: the bytes of its strings plus
    // the fixed overhead (kRawRecordOverhead, kMsgRecordOverhead).
    static uint64_t RawRecordCost(const stIpcRawMsg& raw);
    static uint64_t MsgRecordCost(const stIpcClientMsg& msg);

    // --- statistics --------------------------------------------------------------------
    // Adds the broker's figures to report (zero figures are left out) and resets the
    // per-interval counters. The transport's refusals and discards are reported as their
    // growth since the previous report. Returns 1.
    int GetExceptionInfo(std::map<std::string, std::string>& report) override
        EXCLUDES(m_mutexMsgList, m_mutexRawMsgList, m_mutexServerCounters);
    // The growth of the transport's counters since the last call that remembered (the
    // report's; a peek does not remember); all zero when there is no server. A counter
    // below its remembered figure belongs to a new server object and counts from zero.
    stIpcServerCounters TakeServerCounterGrowth(bool remember = true)
        EXCLUDES(m_mutexServerCounters);

    // Like GetExceptionInfo, but nothing is reset: the interval counts read as far as they
    // have grown since the last report, which still gets them.
    void PeekExceptionInfo(std::map<std::string, std::string>& report)
        EXCLUDES(m_mutexMsgList, m_mutexRawMsgList, m_mutexServerCounters);

    // --- inspection (IpcSnapshot.cpp; JSON documents of docs/protocol.md) ----------------
    // {"clients":[...]}: every client's record, then the transport's facts of each client
    // process, asked with no broker lock held.
    std::string ClientsSnapshotJson() EXCLUDES(m_rwClientLock, m_mutexDrops);
    // {"report":{...}}: PeekExceptionInfo and the registry's event keys grown since the
    // last report, as the statistics report would give them now; resets nothing.
    std::string StatisticsJson()
        EXCLUDES(m_mutexMsgList, m_mutexRawMsgList, m_mutexServerCounters);
    // The REPLY to one QUERY's request bytes: one of the two above, or {"error":"..."}.
    std::string AnswerQuery(const std::string& request)
        EXCLUDES(m_rwClientLock, m_mutexDrops, m_mutexMsgList, m_mutexRawMsgList,
                 m_mutexServerCounters);
    // Starts (connected) or ends the drop counts of a client process's handle; counts of a
    // handle without them are not kept; a null handle forgets every handle's. Called with
    // m_rwClientLock held exclusively, so no delivery counts in between.
    void TrackClientDrops(void* handle, bool connected) EXCLUDES(m_mutexDrops);
    // One delivery to handle refused by its rate limit (rateLimited) or one failed write.
    void CountClientDrop(void* handle, bool rateLimited) EXCLUDES(m_mutexDrops);

    // --- transport callbacks (static; look the broker up, do nothing without one) --------
    static void Server_ClientConnectNotify(void* handle, bool connected, const char* data,
                                           int length);
    static void Server_RecvClientDataNotify(void* handle, const char* data, int length);
    static void Server_RecvRegClientMsgNotify(void* handle, const char* data, int length);
    static void Server_RecvClientDataExNotify(void* handle, const char* data, int length);

    // --- state -------------------------------------------------------------------------
    ovx::CReadWriteLockUtil m_rwClientLock ACQUIRED_BEFORE(m_mutexMsgList, m_mutexQps);
    std::list<stIpcClientInfo> m_listClients GUARDED_BY(m_rwClientLock);
    // The indexes of m_listClients (see the client-record operations). The digest changes
    // its own state under its own mutex; its const Select needs the list held shared.
    CIpcHandleIndex m_handleIndex GUARDED_BY(m_rwClientLock);
    CIpcRouteDigest m_routeDigest GUARDED_BY(m_rwClientLock);
    ovx::CMutexUtil m_mutexMsgList;
    std::list<stIpcClientMsg> m_listMsg GUARDED_BY(m_mutexMsgList);
    std::atomic<bool> m_bStop{true};  // written by start/stop, read by the worker
    uint64_t m_nMsgListDrop GUARDED_BY(m_mutexMsgList) = 0;
    uint64_t m_nMsgListBytes GUARDED_BY(m_mutexMsgList) = 0;  // MsgRecordCost over m_listMsg
    std::atomic<uint64_t> m_nLoopCount{0};  // written by the worker only; relaxed reads
    CAtomicInt64<long> m_nSendCount;
    CAtomicInt64<long> m_nSendFail;
    // Changed only inside m_mutexRawMsgList; read without it by the report, hence atomic
    // rather than GUARDED_BY.
    CAtomicInt64<long> m_nRawMsgBuffSize;
    CAtomicInt64<unsigned long> m_nMsgDropByQps;
    ovx::CMutexUtil m_mutexRawMsgList;
    std::list<stIpcRawMsg> m_listRawMsg GUARDED_BY(m_mutexRawMsgList);
    // RawRecordCost over m_listRawMsg, held against the raw queue's byte budget.
    uint64_t m_nRawMsgListBytes GUARDED_BY(m_mutexRawMsgList) = 0;
    // Data records per connection handle that are in m_listRawMsg or being handled by the
    // worker (taken off the queue, their message not yet in the send queue).
    std::unordered_map<void*, size_t> m_mapRawPending GUARDED_BY(m_mutexRawMsgList);
    // Guards m_nQpsCount and m_nQpsWindowStart of every client object (members of another
    // class, so the compiler cannot check it), so that the worker and direct writers on host
    // threads never lose a count. Leaf lock.
    ovx::CMutexUtil m_mutexQps;
    // The transport's counters as the last report read them. Leaf lock.
    ovx::CMutexUtil m_mutexServerCounters;
    stIpcServerCounters m_lastServerCounters GUARDED_BY(m_mutexServerCounters);
    // Every line the broker writes once per event asks this limit first (IpcLogLimit.h).
    CIpcLogLimit m_logLimit;
    // Drop counts per client process's handle, from its connection to its departure. Leaf
    // lock; may be taken while m_rwClientLock is held.
    ovx::CMutexUtil m_mutexDrops ACQUIRED_AFTER(m_rwClientLock);
    CIpcClientDropTable m_clientDrops GUARDED_BY(m_mutexDrops);
};

// The transport's report of what the connections of one I/O thread made of a posted
// dispatch (IpcIntfServerSetWriteReport): the accepted packets are counted as sent, each
// refusal as a failed write of its client. On an I/O thread; the broker of the process, or
// nothing when there is none.
void ReportIpcWrites(size_t accepted, void* const* refused, const int* errors,
                     size_t refusedCount);
