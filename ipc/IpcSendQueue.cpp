#include "ipc/IpcSendQueue.h"

#include <algorithm>

#include "host/OnlineClientConf.h"
#include "host/OvxLog.h"
#include "ipc/IpcRules.h"

uint64_t CIpcSendQueue::RecordCost(const stIpcClientMsg& msg) {
    const IpcMsgInfo& info = msg.msgInfo;
    return info.strSender.size() + info.strType.size() + info.strData.size() +
           info.strObjId.size() + msg.strRawData.size() + msg.strTarget.size() + kMsgRecordOverhead;
}

void CIpcSendQueue::Insert(const stIpcClientMsg& msg) {
    const uint64_t cost = RecordCost(msg);
    // Both bounds are asked on every insertion, so the host may change them while running.
    const uint64_t budget = COnlineClientConf::GetSendQueueMaxBytes();
    ovx::CMutexLockUtil lock(&m_mutexMsgList);
    const uint64_t capacity = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kSendQueueBase);
    if (static_cast<uint64_t>(m_listMsg.size()) < capacity && cost <= budget &&
        m_nMsgListBytes <= budget - cost) {
        m_listMsg.push_back(msg);
        m_nMsgListBytes += cost;
        return;
    }
    // The newest message is the one lost, whichever bound refused it; queued ones stay.
    ++m_nMsgListDrop;
    if (IsLoggedDrop(m_nMsgListDrop) && m_logLimit.Admit(eLogSendQueueDrop)) {
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__, "Discard ipc msg:%llu",
                              static_cast<unsigned long long>(m_nMsgListDrop));
    }
}

bool CIpcSendQueue::TakeFront(std::list<stIpcClientMsg>& taken) {
    // The front node is moved out whole: no record is built or copied, and an idle turn of
    // the worker costs no more than the test under the mutex.
    ovx::CMutexLockUtil lock(&m_mutexMsgList);
    if (m_listMsg.empty()) return false;
    taken.splice(taken.end(), m_listMsg, m_listMsg.begin());
    // Never below zero, even for a message put in by other means than Insert.
    m_nMsgListBytes -= std::min(m_nMsgListBytes, RecordCost(taken.back()));
    return true;
}

void CIpcSendQueue::Clear() {
    ovx::CMutexLockUtil lock(&m_mutexMsgList);
    m_listMsg.clear();
    m_nMsgListBytes = 0;
}

CIpcSendQueue::stFigures CIpcSendQueue::ReadFigures(bool reset) {
    ovx::CMutexLockUtil lock(&m_mutexMsgList);
    stFigures figures;
    figures.nCount = m_listMsg.size();
    figures.nDrops = m_nMsgListDrop;
    if (reset) m_nMsgListDrop = 0;
    return figures;
}
