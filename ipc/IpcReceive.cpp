// Message routing inbound: the transport's data callbacks check each packet, attach the
// sender's name and append it to the bounded raw inbound queue; the worker takes records
// off that queue, turns each into a message and queues it for dispatch.
//
// The transport thread does only bounded work (a copy, a shared-lock lookup, an append);
// conversion and parsing happen on the worker. No two broker locks are held at once here.

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "host/MtIntf.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "host/OvxString.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcRules.h"
#include "ipc/IpcTransport.h"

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
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "receive invalid ipc message null pointer data:%p client:%p",
                                  static_cast<const void*>(data), handle);
        return;
    }
    if (length <= 0) {
        if (m_logLimit.Admit(eLogPacketSize))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "receive invalid ipc message size:%d", length);
        return;
    }
    // Tested before anything is copied.
    if (length > kMaxIpcPacketSize) {
        if (m_logLimit.Admit(eLogPacketTooLarge))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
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
        ovx::CReadLockUtil lock(&ClientLock());
        const stIpcClientInfo* info = m_registry.Peek(handle);
        if (info != nullptr) raw.strClientName = info->pClient->m_strName;
    }
    if (raw.strClientName.empty()) {
        if (m_logLimit.Admit(eLogNoClientName))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "cant not find client name for ipc %p", handle);
        CMtIntf::AddExceptonInfo("recv_data_without_ipc_name", 1, true, true);
        return;
    }

    if (!m_rawQueue.Append(std::move(raw))) {
        const uint64_t drops = CMtIntf::AddExceptonInfo("ipc_raw_msg_list_drop", 1, true, true);
        if (IsLoggedDrop(drops) && m_logLimit.Admit(eLogRawQueueDrop)) {
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "drop raw ipc message %u", static_cast<unsigned>(drops));
        }
    }
}

bool HoldIpcReading(void* handle) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    return broker != nullptr && broker->HoldReading(handle);
}

uint64_t CIpcPrivate::RawRecordCost(const stIpcRawMsg& raw) {
    return CIpcRawQueue::RecordCost(raw);
}

bool CIpcPrivate::HandleRecvRawMsg() {
    std::list<stIpcRawMsg> taken;
    if (!m_rawQueue.TakeFront(taken)) return false;
    const stIpcRawMsg& raw = taken.front();
    if (raw.enType == eRawMsgData || raw.enType == eRawMsgDataEx) {
        OnRecvClientData(raw.pHandle, raw.strData, raw.enType, raw.strClientName);
        // Its message is in the send queue now (or refused). A connection held back for
        // its share is read again once half of it is taken; no broker lock is held here.
        if (m_rawQueue.Handled(raw.pHandle, raw.strData.size())) {
            IpcIntfServerResumeReading(raw.pHandle);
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
    notice.nDataType = kDataTypeNotice;
    return notice;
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
