// The one way the broker's tests, benchmarks and fuzzers reach the broker's private state:
// its components' lists, counters and locks. Every test that reads or edits a member goes
// through here, so a change of the broker's layout changes this file and no test.
//
// The lock getters tell the compiler which lock they return, so a test that holds one may
// call a broker operation that REQUIRES it. The state getters are not checked: the caller
// takes the lock that the member's declaration names (or knows that no other thread runs).
// A test that edits the client list directly calls CIpcPrivate::ClientRecordsChanged
// afterwards, under the same exclusive hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "host/OvxLock.h"
#include "host/ThreadAnnotations.h"
#include "ipc/IpcPrivate.h"

class CIpcPrivateTestAccess {
  public:
    // --- client registry ---------------------------------------------------------------
    static ovx::CReadWriteLockUtil& ClientLock(CIpcPrivate* b)
        RETURN_CAPABILITY(b->m_registry.m_rwClientLock) {
        return b->m_registry.m_rwClientLock;
    }
    static std::list<stIpcClientInfo>& Clients(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_registry.m_listClients;
    }

    // --- send queue --------------------------------------------------------------------
    static ovx::CMutexUtil& SendQueueLock(CIpcPrivate* b)
        RETURN_CAPABILITY(b->m_sendQueue.m_mutexMsgList) {
        return b->m_sendQueue.m_mutexMsgList;
    }
    static std::list<stIpcClientMsg>& SendQueue(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_sendQueue.m_listMsg;
    }
    static uint64_t& SendQueueDrops(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_sendQueue.m_nMsgListDrop;
    }
    static uint64_t& SendQueueBytes(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_sendQueue.m_nMsgListBytes;
    }

    // --- raw inbound queue -------------------------------------------------------------
    static ovx::CMutexUtil& RawQueueLock(CIpcPrivate* b)
        RETURN_CAPABILITY(b->m_rawQueue.m_mutexRawMsgList) {
        return b->m_rawQueue.m_mutexRawMsgList;
    }
    static std::list<stIpcRawMsg>& RawQueue(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_rawQueue.m_listRawMsg;
    }
    static uint64_t& RawQueueBytes(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_rawQueue.m_nRawMsgListBytes;
    }
    static CAtomicInt64<long>& RawBuffSize(CIpcPrivate* b) {
        return b->m_rawQueue.m_nRawMsgBuffSize;
    }

    // --- worker and counters -----------------------------------------------------------
    static std::atomic<bool>& StopFlag(CIpcPrivate* b) { return b->m_bStop; }
    static std::atomic<uint64_t>& LoopCount(CIpcPrivate* b) { return b->m_nLoopCount; }
    static CAtomicInt64<long>& SendCount(CIpcPrivate* b) { return b->m_nSendCount; }
    static CAtomicInt64<long>& SendFail(CIpcPrivate* b) { return b->m_nSendFail; }
    static CAtomicInt64<unsigned long>& DropByQps(CIpcPrivate* b) { return b->m_nMsgDropByQps; }
    static CIpcLogLimit& LogLimit(CIpcPrivate* b) { return b->m_logLimit; }

    // --- per-client drop counts --------------------------------------------------------
    static ovx::CMutexUtil& DropsLock(CIpcPrivate* b) RETURN_CAPABILITY(b->m_mutexDrops) {
        return b->m_mutexDrops;
    }
    static CIpcClientDropTable& ClientDrops(CIpcPrivate* b) NO_THREAD_SAFETY_ANALYSIS {
        return b->m_clientDrops;
    }
};

// The short name the tests use.
using BrokerAccess = CIpcPrivateTestAccess;
