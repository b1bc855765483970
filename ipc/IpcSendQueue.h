// The send queue: the one bounded first-in-first-out queue of messages that the dispatcher
// delivers by matching (host publications, named writes, re-published inbound packets,
// disconnection notices). Bounded in count and in bytes; a full queue sheds the newest
// message, counts it and logs the 1st, 1001st, 2001st... such drop (IsLoggedDrop).
//
// Thread-safe: every operation takes m_mutexMsgList, holds it for bounded work and takes
// no other lock under it but the log limit's leaf mutex. It may be taken while the caller
// holds the client-list lock shared (an in-process client publishing from its handler);
// the order is declared on that lock (CIpcClientRegistry::m_rwClientLock).
#pragma once

#include <cstdint>
#include <list>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "ipc/IpcLogLimit.h"
#include "ipc/IpcRecords.h"

// Fixed part of what one queued message costs against the send queue's byte budget
// (COnlineClientConf::GetSendQueueMaxBytes): the record's fields and its list node. The
// bytes of its strings come on top (CIpcSendQueue::RecordCost).
constexpr uint64_t kMsgRecordOverhead = sizeof(stIpcClientMsg) + 2 * sizeof(void*);

class CIpcSendQueue {
  public:
    // logLimit is asked before each drop line; it must outlive the queue.
    explicit CIpcSendQueue(CIpcLogLimit& logLimit) : m_logLimit(logLimit) {}
    CIpcSendQueue(const CIpcSendQueue&) = delete;
    CIpcSendQueue& operator=(const CIpcSendQueue&) = delete;

    // The bytes of msg's strings plus kMsgRecordOverhead.
    static uint64_t RecordCost(const stIpcClientMsg& msg);

    // Appends a copy unless the queue holds its capacity
    // (COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kSendQueueBase), asked on every
    // call) or the copy would take the bytes it holds past
    // COnlineClientConf::GetSendQueueMaxBytes(). A refusal of either kind loses msg (the
    // queued ones stay) and is counted; the caller is not told.
    void Insert(const stIpcClientMsg& msg) EXCLUDES(m_mutexMsgList);
    // Moves the front message into taken (whole, node included); false when empty.
    bool TakeFront(std::list<stIpcClientMsg>& taken) EXCLUDES(m_mutexMsgList);
    // Discards every queued message, uncounted (a stop).
    void Clear() EXCLUDES(m_mutexMsgList);

    // The queue's length and its drop count since the last reset, read in one hold; with
    // reset, the drop count starts again from zero.
    struct stFigures {
        uint64_t nCount = 0;
        uint64_t nDrops = 0;
    };
    stFigures ReadFigures(bool reset) EXCLUDES(m_mutexMsgList);

  private:
    // The client-list lock's declaration names m_mutexMsgList in its lock order.
    friend class CIpcClientRegistry;
    friend class CIpcPrivateTestAccess;

    CIpcLogLimit& m_logLimit;
    ovx::CMutexUtil m_mutexMsgList;
    std::list<stIpcClientMsg> m_listMsg GUARDED_BY(m_mutexMsgList);
    // Messages refused since the last report (ipc_msg_list_drop).
    uint64_t m_nMsgListDrop GUARDED_BY(m_mutexMsgList) = 0;
    // RecordCost over m_listMsg, held against the byte budget.
    uint64_t m_nMsgListBytes GUARDED_BY(m_mutexMsgList) = 0;
};
