// The raw inbound queue: the packets that client processes sent, as the transport's threads
// handed them over, waiting for the worker to turn each into a message, and the departures
// that must follow a connection's packets. Bounded in count and in bytes; the per-connection
// figures (m_mapRawPending) are where a connection's share of the queue is known.
//
// Thread-safe: every operation takes m_mutexRawMsgList for bounded work and nothing else
// under it. It is never held together with another broker lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "ipc/IpcAtomic.h"
#include "ipc/IpcRecords.h"

// Fixed part of what one queued record costs against the raw queue's byte budget
// (COnlineClientConf::GetRawQueueMaxBytes): the record's fields and its list node. The
// bytes of its strings come on top (CIpcRawQueue::RecordCost).
constexpr uint64_t kRawRecordOverhead = sizeof(stIpcRawMsg) + 2 * sizeof(void*);

class CIpcRawQueue {
  public:
    CIpcRawQueue() = default;
    CIpcRawQueue(const CIpcRawQueue&) = delete;
    CIpcRawQueue& operator=(const CIpcRawQueue&) = delete;

    // The bytes of raw's strings plus kRawRecordOverhead.
    static uint64_t RecordCost(const stIpcRawMsg& raw);

    // Appends a data record; false (nothing appended) when the queue holds its capacity
    // (COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kRawQueueBase)) or the record
    // would take the bytes it holds past COnlineClientConf::GetRawQueueMaxBytes(). Both
    // bounds are asked before the mutex is taken.
    bool Append(stIpcRawMsg&& raw) EXCLUDES(m_mutexRawMsgList);
    // Queues a departure (eRawMsgDisconnect) behind the data records of its connection that
    // are still queued or being handled, bypassing both bounds (its cost is still counted);
    // such records exist only for connections that sent packets, so departures never
    // outnumber them. False, and nothing queued, when there are none: the caller then
    // queues the notice itself, which cannot overtake anything.
    bool AppendDeparture(stIpcRawMsg&& departure) EXCLUDES(m_mutexRawMsgList);
    // Moves the front record into taken (whole, node included); false when empty. A data
    // record stays pending for its connection until Handled.
    bool TakeFront(std::list<stIpcRawMsg>& taken) EXCLUDES(m_mutexRawMsgList);
    // The message of one data record of handle (of bytes bytes of strData) taken by
    // TakeFront is in the send queue (or was refused): a departure of that connection need
    // no longer wait behind it. True when the connection was held back (HoldReading) and
    // now holds at most half its share: the caller tells the transport to read it again,
    // holding no broker lock.
    bool Handled(void* handle, size_t bytes) EXCLUDES(m_mutexRawMsgList);

    // Back-pressure per connection. Whether the transport is to stop reading handle: true
    // when its pending data records reach its share
    // (COnlineClientConf::GetConnRawSharePackets, GetConnRawShareBytes); the connection is
    // then held back until a Handled of it answers true. Asked by the transport on its own
    // thread after each data packet it delivered, and again before it resumes.
    bool HoldReading(void* handle) EXCLUDES(m_mutexRawMsgList);
    // The data records of handle pending (queued or being handled) and whether it is held
    // back now.
    void PendingOf(void* handle, size_t* packets, bool* held) EXCLUDES(m_mutexRawMsgList);
    // Times a connection was held back (HoldReading turned true) since the last reset
    // (ipc_conn_held_back); reset: set back to 0 in the same step.
    uint64_t TakeHolds(bool reset) {
        return reset ? m_nHolds.exchange(0) : m_nHolds.load(std::memory_order_relaxed);
    }
    // No record is queued or being handled.
    bool Idle() EXCLUDES(m_mutexRawMsgList);
    // Data records queued now (departures not counted).
    size_t DataRecords() EXCLUDES(m_mutexRawMsgList);
    // Removes the departures still queued; a stop discards them as it discards the send
    // queue (their notices would announce clients of the last run).
    void DropDepartures() EXCLUDES(m_mutexRawMsgList);

    size_t Size() EXCLUDES(m_mutexRawMsgList);
    // Bytes of strData in the queue (ipc_raw_msg_buff_size); read without the mutex.
    long BufferedBytes() const { return m_nRawMsgBuffSize.Get(); }

  private:
    friend class CIpcPrivateTestAccess;

    ovx::CMutexUtil m_mutexRawMsgList;
    std::list<stIpcRawMsg> m_listRawMsg GUARDED_BY(m_mutexRawMsgList);
    // RecordCost over m_listRawMsg, held against the byte budget.
    uint64_t m_nRawMsgListBytes GUARDED_BY(m_mutexRawMsgList) = 0;
    // Per connection handle: its data records that are in m_listRawMsg or being handled by
    // the worker (taken off the queue, their message not yet in the send queue), their
    // bytes of strData, and whether the transport holds its reading back. An entry goes
    // when its count reaches 0.
    struct stPending {
        size_t nPackets = 0;
        uint64_t nBytes = 0;
        bool bHeld = false;
    };
    std::unordered_map<void*, stPending> m_mapRawPending GUARDED_BY(m_mutexRawMsgList);
    std::atomic<uint64_t> m_nHolds{0};
    // Changed only inside m_mutexRawMsgList; read without it by the report, hence atomic
    // rather than GUARDED_BY.
    CAtomicInt64<long> m_nRawMsgBuffSize;
};
