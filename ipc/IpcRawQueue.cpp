#include "ipc/IpcRawQueue.h"

#include <algorithm>
#include <utility>

#include "host/OnlineClientConf.h"
#include "ipc/IpcRules.h"

uint64_t CIpcRawQueue::RecordCost(const stIpcRawMsg& raw) {
    return raw.strData.size() + raw.strClientName.size() + kRawRecordOverhead;
}

bool CIpcRawQueue::Append(stIpcRawMsg&& raw) {
    // Both bounds are asked without any broker lock held.
    const uint64_t capacity = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kRawQueueBase);
    const uint64_t budget = COnlineClientConf::GetRawQueueMaxBytes();
    const uint64_t cost = RecordCost(raw);
    const long size = static_cast<long>(raw.strData.size());
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    if (static_cast<uint64_t>(m_listRawMsg.size()) >= capacity || cost > budget ||
        m_nRawMsgListBytes > budget - cost) {
        return false;
    }
    stPending& pending = m_mapRawPending[raw.pHandle];
    ++pending.nPackets;
    pending.nBytes += raw.strData.size();
    m_listRawMsg.push_back(std::move(raw));
    m_nRawMsgListBytes += cost;
    m_nRawMsgBuffSize.Add(size);
    return true;
}

bool CIpcRawQueue::AppendDeparture(stIpcRawMsg&& departure) {
    const uint64_t cost = RecordCost(departure);
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    if (m_mapRawPending.find(departure.pHandle) == m_mapRawPending.end()) return false;
    m_listRawMsg.push_back(std::move(departure));
    m_nRawMsgListBytes += cost;
    return true;
}

bool CIpcRawQueue::TakeFront(std::list<stIpcRawMsg>& taken) {
    // The front node is moved out whole, so an idle turn builds no record.
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    if (m_listRawMsg.empty()) return false;
    taken.splice(taken.end(), m_listRawMsg, m_listRawMsg.begin());
    const stIpcRawMsg& raw = taken.back();
    m_nRawMsgBuffSize.Sub(static_cast<long>(raw.strData.size()));
    // Never below zero, even for a record put in by other means than Append.
    m_nRawMsgListBytes -= std::min(m_nRawMsgListBytes, RecordCost(raw));
    return true;
}

namespace {

// One connection's share of the queue, asked before the mutex is taken.
struct stShare {
    uint64_t nPackets = COnlineClientConf::GetConnRawSharePackets();
    uint64_t nBytes = COnlineClientConf::GetConnRawShareBytes();
};

}  // namespace

bool CIpcRawQueue::Handled(void* handle, size_t bytes) {
    // Resumed at half the share, so a sender kept at its share costs one hold and one
    // resume per half share of packets, not one per packet.
    const stShare share;
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    const auto it = m_mapRawPending.find(handle);
    if (it == m_mapRawPending.end()) return false;
    stPending& pending = it->second;
    --pending.nPackets;
    pending.nBytes -= std::min<uint64_t>(pending.nBytes, bytes);
    const bool resume = pending.bHeld && (pending.nPackets == 0 ||
                                          (pending.nPackets <= share.nPackets / 2 &&
                                           pending.nBytes <= share.nBytes / 2));
    if (resume) pending.bHeld = false;
    if (pending.nPackets == 0) m_mapRawPending.erase(it);
    return resume;
}

bool CIpcRawQueue::HoldReading(void* handle) {
    const stShare share;
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    const auto it = m_mapRawPending.find(handle);
    if (it == m_mapRawPending.end()) return false;
    stPending& pending = it->second;
    // A connection already held stays held until Handled lets it go: the transport asks
    // again before it resumes, and must not resume between two such answers.
    if (pending.bHeld) return true;
    if (pending.nPackets < share.nPackets && pending.nBytes < share.nBytes) return false;
    pending.bHeld = true;
    m_nHolds.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CIpcRawQueue::PendingOf(void* handle, size_t* packets, bool* held) {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    const auto it = m_mapRawPending.find(handle);
    *packets = it == m_mapRawPending.end() ? 0 : it->second.nPackets;
    *held = it != m_mapRawPending.end() && it->second.bHeld;
}

bool CIpcRawQueue::Idle() {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    return m_listRawMsg.empty() && m_mapRawPending.empty();
}

size_t CIpcRawQueue::DataRecords() {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    size_t count = 0;
    for (const stIpcRawMsg& raw : m_listRawMsg) count += raw.enType != eRawMsgDisconnect;
    return count;
}

void CIpcRawQueue::DropDepartures() {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    for (auto it = m_listRawMsg.begin(); it != m_listRawMsg.end();) {
        if (it->enType != eRawMsgDisconnect) {
            ++it;
            continue;
        }
        m_nRawMsgListBytes -= std::min(m_nRawMsgListBytes, RecordCost(*it));
        it = m_listRawMsg.erase(it);
    }
}

size_t CIpcRawQueue::Size() {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    return m_listRawMsg.size();
}
