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
    ++m_mapRawPending[raw.pHandle];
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

void CIpcRawQueue::Handled(void* handle) {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    const auto pending = m_mapRawPending.find(handle);
    if (pending != m_mapRawPending.end() && --pending->second == 0) {
        m_mapRawPending.erase(pending);
    }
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
