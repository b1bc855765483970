// Message routing outbound: the bounded send queue, the dispatcher that matches each queued
// message against the client list, the per-client rate limit, and the writes to client
// processes (queued dispatch and the immediate direct write).
//
// Locks: the send-queue mutex is released before the client-list lock is taken; the rate
// lock is taken inside the client-list lock and nothing inside it; every transport write
// happens with no broker lock held.

#include <cerrno>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "host/OnlineClientConf.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcTransport.h"

namespace {

const char* const kLogFile = "IpcPrivate";
// Nominal length of the send queue, scaled by the host's queue-size ratio.
constexpr uint64_t kSendQueueBase = 5000;
// Length of one rate window, in worker-loop iterations.
constexpr uint32_t kQpsWindowIterations = 100;
// A client process of this name is never written to by the dispatcher.
const char* const kNoWriteClient = "Brisvane";
// This client process takes extended-format scan results in the net-format envelope.
const char* const kNetFormatClient = "Tollamere";
const char* const kNetFormatType = "T_MSG_LOCAL_SCAN";

// Whether one queued message is offered to one client; the first rule that decides wins.
bool IsOffered(const stIpcClientInfo& info, const stIpcClientMsg& msg) {
    const CIpcClientPriIntf* client = info.pClient;
    if (client == nullptr) return false;
    if ((client->m_nRecvMask & 2u) == 0) return false;
    // Nobody is offered a message that carries its own name as the sender, addressed or not.
    if (client->m_strName == msg.msgInfo.strSender) return false;
    if (!msg.strTarget.empty()) return client->m_strName == msg.strTarget;
    if (IsMatch(info.setBlackSenders, msg.msgInfo.strSender) ||
        IsMatch(info.setBlackTypes, msg.msgInfo.strType)) {
        return false;
    }
    if (info.setWhiteSenders.empty() && info.setWhiteTypes.empty()) return true;
    return IsMatch(info.setWhiteSenders, msg.msgInfo.strSender) ||
           IsMatch(info.setWhiteTypes, msg.msgInfo.strType);
}

}  // namespace

void CIpcPrivate::SendIpcMsg(const std::string& sender, const std::string& rawData) {
    stIpcClientMsg msg;
    msg.msgInfo.strSender = sender;
    msg.strRawData = rawData;
    msg.bSkipQpsLimit = true;
    InsertMsg(msg);
}

void CIpcPrivate::SendIpcMsg(const std::string& sender, const std::string& type,
                             const std::string& data) {
    stIpcClientMsg msg;
    msg.msgInfo.strSender = sender;
    msg.msgInfo.strType = type;
    msg.msgInfo.strData = data;
    msg.bSkipQpsLimit = true;
    InsertMsg(msg);
}

bool CIpcPrivate::WriteToClient(const std::string& sender, const std::string& target,
                                const std::string& type, const std::string& data) {
    if (sender.empty() || target.empty() || type.empty() || data.empty()) return false;
    stIpcClientMsg msg;
    msg.msgInfo.strSender = sender;
    msg.strTarget = target;
    msg.msgInfo.strType = type;
    msg.msgInfo.strData = data;
    InsertMsg(msg);
    return true;
}

void CIpcPrivate::InsertMsg(const stIpcClientMsg& msg) {
    ovx::CMutexLockUtil lock(&m_mutexMsgList);
    // Asked on every insertion, so the host may change its ratio while running.
    const uint64_t capacity = COnlineClientConf::CalcMaxCountWithQueueSizeRatio(kSendQueueBase);
    if (static_cast<uint64_t>(m_listMsg.size()) < capacity) {
        m_listMsg.push_back(msg);
        return;
    }
    // The newest message is the one lost; queued ones stay.
    ++m_nMsgListDrop;
    if (m_nMsgListDrop % 1000 == 1) {
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__, "Discard ipc msg:%llu",
                              static_cast<unsigned long long>(m_nMsgListDrop));
    }
}

bool CIpcPrivate::HandleSendMsg() {
    stIpcClientMsg msg;
    {
        ovx::CMutexLockUtil lock(&m_mutexMsgList);
        if (m_listMsg.empty()) return false;
        msg = std::move(m_listMsg.front());
        m_listMsg.pop_front();
    }

    std::list<SerializeIpcMsgInfo> packets;
    {
        // In-process handlers run under this shared hold and may publish (InsertMsg takes
        // the send-queue mutex, which nothing holds while waiting for this lock).
        ovx::CReadLockUtil lock(&m_rwClientLock);
        for (const stIpcClientInfo& info : m_listClients) {
            if (IsOffered(info, msg)) TrySendIpcMsgPri(info.pClient, msg, packets);
        }
    }
    DoSendMsgToRealIpcClient(packets);
    return true;
}

bool CIpcPrivate::TrySendIpcMsgPri(CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                                   std::list<SerializeIpcMsgInfo>& packets) {
    if (client == nullptr) return false;

    if (client->m_pHandle == nullptr) {
        // In-process client: never rate-limited, never enveloped.
        if (msg.bIpcMsg) return true;
        if (msg.nDataType == 2) {
            client->IpcRecvMsg(msg.msgInfo);
        } else {
            client->IpcRecvData(msg.nDataType, msg.strRawData.c_str(),
                                static_cast<int>(msg.strRawData.size()));
        }
        return true;
    }

    if (IsLimitMsgToRealClient(client, msg)) {
        m_nMsgDropByQps.Increase();
        return false;
    }
    if (client->m_strName == kNoWriteClient) return false;

    packets.emplace_back(client->m_pHandle);
    std::string& packet = packets.back().strPacket;
    if (!msg.strRawData.empty()) {
        packet = msg.strRawData;
    } else if (msg.msgInfo.bDataEx && client->m_strName == kNetFormatClient &&
               msg.msgInfo.strType == kNetFormatType) {
        SerializeIpcMsgAsNetFormat(msg.msgInfo.strType, msg.msgInfo.strData, packet);
    } else {
        SerializeIpcMsg(msg.msgInfo.strType, msg.msgInfo.strData, packet);
    }
    if (packet.empty()) {
        // The entry stays; the writer skips empty packets.
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                              "packed ipc message is empty, message type is %s",
                              msg.msgInfo.strType.c_str());
        return false;
    }
    return true;
}

bool CIpcPrivate::IsLimitMsgToRealClient(CIpcClientPriIntf* client, const stIpcClientMsg& msg) {
    // m_nQpsLimit changes only under the exclusive client-list lock; the caller holds it
    // at least shared.
    if (client->m_nQpsLimit <= 0) return false;
    if (msg.bSkipQpsLimit) return false;

    const uint32_t now = static_cast<uint32_t>(m_nLoopCount.load(std::memory_order_relaxed));
    // The worker and direct writers on host threads may deliver to the same client at
    // once; the window update is one indivisible step so no delivery escapes the count.
    ovx::CMutexLockUtil lock(&m_mutexQps);
    // Modulo 2^32, so the window keeps working when the low half of the counter wraps.
    const uint32_t age = now - static_cast<uint32_t>(client->m_nQpsWindowStart);
    if (age > kQpsWindowIterations - 1) {
        client->m_nQpsCount = 0;
        client->m_nQpsWindowStart = static_cast<int32_t>(now);
    }
    // Saturates: a window that never closes (the worker stopped while direct writes go
    // on) must not wrap the count back below the limit.
    if (client->m_nQpsCount < INT32_MAX) ++client->m_nQpsCount;
    return client->m_nQpsCount > client->m_nQpsLimit;
}

bool CIpcPrivate::DoSendMsgToRealIpcClient(std::list<SerializeIpcMsgInfo>& packets) {
    bool allWritten = true;
    for (const SerializeIpcMsgInfo& entry : packets) {
        if (entry.strPacket.empty()) continue;
        const int ret = IpcIntfServerSendData(entry.pHandle, entry.strPacket.data(),
                                              static_cast<int>(entry.strPacket.size()));
        if (ret != 0) {
            const int error = errno;
            m_nSendFail.Increase();
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                                  "send ipc message to client %p fail, ret is %d, error is %d",
                                  entry.pHandle, ret, error);
            allWritten = false;
            continue;
        }
        m_nSendCount.Increase();
    }
    return allWritten;
}

bool CIpcPrivate::WriteToClient(const std::string& sender, const std::string& target,
                                const std::string& rawData) {
    if (sender.empty() || target.empty() || rawData.empty()) return false;
    stIpcClientMsg msg;
    msg.strTarget = target;
    msg.msgInfo.strSender = sender;
    msg.strRawData = rawData;

    bool found = false;
    std::list<SerializeIpcMsgInfo> packets;
    {
        // Selected by name alone: no receive mask, own-name rule or subscription sets.
        ovx::CReadLockUtil lock(&m_rwClientLock);
        for (const stIpcClientInfo& info : m_listClients) {
            if (info.pClient == nullptr || info.pClient->m_strName != target) continue;
            found = true;
            TrySendIpcMsgPri(info.pClient, msg, packets);
        }
    }
    if (!DoSendMsgToRealIpcClient(packets)) return false;
    return found;
}
