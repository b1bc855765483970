// Message routing inbound: the transport's data callbacks check each packet, attach the
// sender's name and append it to the bounded raw inbound queue; the worker takes records
// off that queue, turns each into a message and queues it for dispatch.
//
// The transport thread does only bounded work (a copy, a shared-lock lookup, an append);
// conversion and parsing happen on the worker. No two broker locks are held at once here.

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "host/OvxString.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"

namespace {

const char* const kLogFile = "IpcPrivate";
// Nominal length of the raw inbound queue, scaled by the host's queue-size ratio.
constexpr uint64_t kRawQueueBase = 3000;

}  // namespace

void CIpcPrivate::Server_RecvClientDataNotify(void* handle, const char* data, int length) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr) return;
    broker->OnRecvClientDataNotify(handle, data, length, eRawMsgData);
}

void CIpcPrivate::Server_RecvClientDataExNotify(void* handle, const char* data, int length) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr) return;
    broker->OnRecvClientDataNotify(handle, data, length, eRawMsgDataEx);
}

void CIpcPrivate::OnRecvClientDataNotify(void* handle, const char* data, int length,
                                         enIpcRawMsgType rawType) {
    if (data == nullptr || handle == nullptr) {
        if (m_logLimit.Admit(eLogNullPacket))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                                  "receive invalid ipc message null pointer data:%p client:%p",
                                  static_cast<const void*>(data), handle);
        return;
    }
    if (length <= 0) {
        if (m_logLimit.Admit(eLogPacketSize))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                                  "receive invalid ipc message size:%d", length);
        return;
    }
    // Tested before anything is copied.
    if (length > kMaxIpcPacketSize) {
        if (m_logLimit.Admit(eLogPacketTooLarge))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                                  "ipc message too large:%d max:%d", length, kMaxIpcPacketSize);
        return;
    }

    stIpcRawMsg raw;
    raw.strData.assign(data, static_cast<size_t>(length));
    raw.pHandle = handle;
    raw.enType = rawType;
    {
        // The name is taken now, so a packet that arrives just before its client leaves is
        // still re-published under that name.
        ovx::CReadLockUtil lock(&m_rwClientLock);
        const stIpcClientInfo* info = PeekClientRecord(handle);
        if (info != nullptr) raw.strClientName = info->pClient->m_strName;
    }
    if (raw.strClientName.empty()) {
        if (m_logLimit.Admit(eLogNoClientName))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                                  "cant not find client name for ipc %p", handle);
        CMtIntf::AddExceptonInfo("recv_data_without_ipc_name", 1, true, true);
        return;
    }

    if (!AppendRawMsg(std::move(raw))) {
        const uint64_t drops = CMtIntf::AddExceptonInfo("ipc_raw_msg_list_drop", 1, true, true);
        if (drops % 1000 == 1 && m_logLimit.Admit(eLogRawQueueDrop)) {
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__, "drop raw ipc message %u",
                                  static_cast<unsigned>(drops));
        }
    }
}

uint64_t CIpcPrivate::RawRecordCost(const stIpcRawMsg& raw) {
    return raw.strData.size() + raw.strClientName.size() + kRawRecordOverhead;
}

bool CIpcPrivate::AppendRawMsg(stIpcRawMsg&& raw) {
    // Both bounds are asked without any broker lock held.
    const uint64_t capacity = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kRawQueueBase);
    const uint64_t budget = COnlineClientConf::GetRawQueueMaxBytes();
    const uint64_t cost = RawRecordCost(raw);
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

bool CIpcPrivate::AppendDeparture(stIpcRawMsg&& departure) {
    const uint64_t cost = RawRecordCost(departure);
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    if (m_mapRawPending.find(departure.pHandle) == m_mapRawPending.end()) return false;
    m_listRawMsg.push_back(std::move(departure));
    m_nRawMsgListBytes += cost;
    return true;
}

bool CIpcPrivate::HandleRecvRawMsg() {
    // The front node is moved out whole, so an idle turn builds no record.
    std::list<stIpcRawMsg> taken;
    {
        ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
        if (m_listRawMsg.empty()) return false;
        taken.splice(taken.end(), m_listRawMsg, m_listRawMsg.begin());
        const stIpcRawMsg& raw = taken.front();
        m_nRawMsgBuffSize.Sub(static_cast<long>(raw.strData.size()));
        // Never below zero, even for a record put in by other means than AppendRawMsg.
        m_nRawMsgListBytes -= std::min(m_nRawMsgListBytes, RawRecordCost(raw));
    }
    const stIpcRawMsg& raw = taken.front();
    if (raw.enType == eRawMsgData || raw.enType == eRawMsgDataEx) {
        OnRecvClientData(raw.pHandle, raw.strData, raw.enType, raw.strClientName);
        // Its message is in the send queue now (or refused): a departure of its connection
        // need no longer wait behind it.
        ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
        const auto pending = m_mapRawPending.find(raw.pHandle);
        if (pending != m_mapRawPending.end() && --pending->second == 0) {
            m_mapRawPending.erase(pending);
        }
    } else if (raw.enType == eRawMsgDisconnect) {
        InsertMsg(DisconnectNotice(raw.strClientName));
    }
    return true;
}

stIpcClientMsg CIpcPrivate::DisconnectNotice(const std::string& clientName) {
    stIpcClientMsg notice;
    notice.msgInfo.strSender = clientName;
    notice.strRawData = clientName;
    notice.nDataType = 0;
    return notice;
}

void CIpcPrivate::DropDisconnectRecords() {
    ovx::CMutexLockUtil lock(&m_mutexRawMsgList);
    for (auto it = m_listRawMsg.begin(); it != m_listRawMsg.end();) {
        if (it->enType != eRawMsgDisconnect) {
            ++it;
            continue;
        }
        m_nRawMsgListBytes -= std::min(m_nRawMsgListBytes, RawRecordCost(*it));
        it = m_listRawMsg.erase(it);
    }
}

void CIpcPrivate::OnRecvClientData(void* handle, const std::string& packet, enIpcRawMsgType rawType,
                                   const std::string& clientName) {
    (void)handle;
    if (packet.empty()) return;

    stIpcClientMsg msg;
    msg.msgInfo.strSender = clientName;
    if (rawType == eRawMsgDataEx) {
        const int code = ParseIpcDataEx(packet, msg);
        if (code != 0) {
            CMtIntf::AddExceptonInfo("parse_dataex_fail", static_cast<uint64_t>(code), false, true);
            return;
        }
    } else {
        // The converted text is what client processes receive; in-process clients get it
        // as the payload, typed by its "type" member (empty when there is none).
        msg.msgInfo.strData = ovx::CStringUtil::utf8_s2s(packet);
        msg.msgInfo.strType = CJsonHelper::GetStringByKey(msg.msgInfo.strData, "type");
        msg.strRawData = msg.msgInfo.strData;
    }
    InsertMsg(msg);
}
