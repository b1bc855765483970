// Message routing outbound: the bounded send queue, the dispatcher that matches each queued
// message against the client list, the per-client rate limit, and the writes to client
// processes (queued dispatch and the immediate direct write).
//
// Locks: the send-queue mutex is released before the client-list lock is taken; the rate
// lock is taken inside the client-list lock and nothing inside it; every transport write
// happens with no broker lock held.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
constexpr std::string_view kNoWriteClient = "Brisvane";
// This client process takes extended-format scan results in the net-format envelope.
constexpr std::string_view kNetFormatClient = "Tollamere";
constexpr std::string_view kNetFormatType = "T_MSG_LOCAL_SCAN";

bool Equals(const std::string& text, std::string_view name) {
    return std::string_view(text) == name;
}

// Membership as IsMatch decides it. Most clients leave most sets empty or hold a few names;
// a few names are compared length first, which rejects most of them without reading a byte.
constexpr size_t kLinearSetSize = 8;
bool Contains(const std::set<std::string>& set, const std::string& text) {
    if (set.size() > kLinearSetSize) return set.find(text) != set.end();
    for (const std::string& member : set) {
        if (member == text) return true;
    }
    return false;
}

// Whether one queued message is offered to one client; the first rule that decides wins.
bool IsOffered(const stIpcClientInfo& info, const stIpcClientMsg& msg) {
    const CIpcClientPriIntf* client = info.pClient;
    if (client == nullptr) return false;
    if ((client->m_nRecvMask & 2u) == 0) return false;
    // Nobody is offered a message that carries its own name as the sender, addressed or not.
    if (client->m_strName == msg.msgInfo.strSender) return false;
    if (!msg.strTarget.empty()) return client->m_strName == msg.strTarget;
    if (Contains(info.setBlackSenders, msg.msgInfo.strSender) ||
        Contains(info.setBlackTypes, msg.msgInfo.strType)) {
        return false;
    }
    if (info.setWhiteSenders.empty() && info.setWhiteTypes.empty()) return true;
    return Contains(info.setWhiteSenders, msg.msgInfo.strSender) ||
           Contains(info.setWhiteTypes, msg.msgInfo.strType);
}

// Packet entries of finished dispatches, kept so that a dispatch to many client processes
// reuses a list node per client instead of allocating one. One set per dispatching thread;
// a kept entry holds no packet, and at most kMaxKept are kept.
class CSpareEntries {
  public:
    // Appends an entry for handle without a packet to packets: a kept one if any.
    SerializeIpcMsgInfo& Take(std::list<SerializeIpcMsgInfo>& packets, void* handle) {
        if (m_listEntries.empty()) {
            packets.emplace_back(handle);
        } else {
            packets.splice(packets.end(), m_listEntries, m_listEntries.begin());
            packets.back().pHandle = handle;
        }
        return packets.back();
    }

    // Keeps the entries of packets as far as the bound allows, releasing their packets;
    // the others stay in packets and are released with it.
    void Keep(std::list<SerializeIpcMsgInfo>& packets) {
        while (!packets.empty() && m_listEntries.size() < kMaxKept) {
            packets.front().pPacket.reset();
            m_listEntries.splice(m_listEntries.end(), packets, packets.begin());
        }
    }

  private:
    static constexpr size_t kMaxKept = 4096;
    std::list<SerializeIpcMsgInfo> m_listEntries;
};

thread_local CSpareEntries t_spareEntries;

// The packets of one message for client processes, each form built at most once and shared
// by every client process that receives it in that form.
struct stSharedPackets {
    std::shared_ptr<const std::string> pRaw;   // the ready-made bytes
    std::shared_ptr<const std::string> pJson;  // the JSON envelope
    std::shared_ptr<const std::string> pNet;   // the net-format envelope
    bool bJsonBuilt = false;
    bool bNetBuilt = false;
};

std::shared_ptr<const std::string> BuildOnce(std::shared_ptr<const std::string>& slot, bool& built,
                                             int (*serialize)(const std::string&,
                                                              const std::string&, std::string&),
                                             const IpcMsgInfo& info) {
    if (!built) {
        std::string text;
        serialize(info.strType, info.strData, text);
        if (!text.empty()) slot = std::make_shared<const std::string>(std::move(text));
        built = true;
    }
    return slot;
}

// The packet a client process gets for msg, from the message's shared packets; null when
// no envelope can be built.
std::shared_ptr<const std::string> PacketFor(const CIpcClientPriIntf& client,
                                             const stIpcClientMsg& msg, stSharedPackets& shared) {
    if (!msg.strRawData.empty()) {
        if (shared.pRaw == nullptr)
            shared.pRaw = std::make_shared<const std::string>(msg.strRawData);
        return shared.pRaw;
    }
    if (msg.msgInfo.bDataEx && Equals(client.m_strName, kNetFormatClient) &&
        Equals(msg.msgInfo.strType, kNetFormatType)) {
        return BuildOnce(shared.pNet, shared.bNetBuilt, &SerializeIpcMsgAsNetFormat, msg.msgInfo);
    }
    return BuildOnce(shared.pJson, shared.bJsonBuilt, &SerializeIpcMsg, msg.msgInfo);
}

// The delivery of one message to one client (see CIpcPrivate::TrySendIpcMsgPri); spare, when
// given, lends the packet entry, and shared holds the message's packets across its clients.
bool Deliver(CIpcPrivate& broker, CIpcClientPriIntf* client, const stIpcClientMsg& msg,
             std::list<SerializeIpcMsgInfo>& packets, stSharedPackets& shared, CSpareEntries* spare)
    REQUIRES_SHARED(broker.m_rwClientLock) {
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

    if (broker.IsLimitMsgToRealClient(client, msg)) {
        broker.m_nMsgDropByQps.Increase();
        broker.CountClientDrop(client->m_pHandle, true);
        return false;
    }
    if (Equals(client->m_strName, kNoWriteClient)) return false;

    SerializeIpcMsgInfo& entry = spare != nullptr ? spare->Take(packets, client->m_pHandle)
                                                  : packets.emplace_back(client->m_pHandle);
    entry.pPacket = PacketFor(*client, msg, shared);
    if (entry.pPacket == nullptr) {
        // The entry stays; the writer skips entries without a packet.
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                              "packed ipc message is empty, message type is %s",
                              msg.msgInfo.strType.c_str());
        return false;
    }
    return true;
}

// One failed write of a packet to handle: counted and logged.
void CountFailure(CIpcPrivate& broker, void* handle, int ret, int error) {
    broker.m_nSendFail.Increase();
    broker.CountClientDrop(handle, false);
    ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kLogFile, __LINE__,
                          "send ipc message to client %p fail, ret is %d, error is %d", handle, ret,
                          error);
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

uint64_t CIpcPrivate::MsgRecordCost(const stIpcClientMsg& msg) {
    const IpcMsgInfo& info = msg.msgInfo;
    return info.strSender.size() + info.strType.size() + info.strData.size() +
           info.strObjId.size() + msg.strRawData.size() + msg.strTarget.size() + kMsgRecordOverhead;
}

void CIpcPrivate::InsertMsg(const stIpcClientMsg& msg) {
    const uint64_t cost = MsgRecordCost(msg);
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
        // Never below zero, even for a message put in by other means than InsertMsg.
        m_nMsgListBytes -= std::min(m_nMsgListBytes, MsgRecordCost(msg));
    }

    std::list<SerializeIpcMsgInfo> packets;
    stSharedPackets shared;
    {
        // In-process handlers run under this shared hold and may publish (InsertMsg takes
        // the send-queue mutex, which nothing holds while waiting for this lock).
        ovx::CReadLockUtil lock(&m_rwClientLock);
        for (const stIpcClientInfo& info : m_listClients) {
            if (IsOffered(info, msg)) {
                Deliver(*this, info.pClient, msg, packets, shared, &t_spareEntries);
            }
        }
    }
    DoSendMsgToRealIpcClient(packets);
    t_spareEntries.Keep(packets);
    return true;
}

bool CIpcPrivate::TrySendIpcMsgPri(CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                                   std::list<SerializeIpcMsgInfo>& packets) {
    stSharedPackets shared;
    return Deliver(*this, client, msg, packets, shared, nullptr);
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
        if (entry.pPacket == nullptr || entry.pPacket->empty()) continue;
        const int ret = IpcIntfServerSendShared(entry.pHandle, entry.pPacket);
        if (ret != 0) {
            CountFailure(*this, entry.pHandle, ret, errno);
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
    stSharedPackets shared;
    {
        // Selected by name alone: no receive mask, own-name rule or subscription sets.
        ovx::CReadLockUtil lock(&m_rwClientLock);
        for (const stIpcClientInfo& info : m_listClients) {
            if (info.pClient == nullptr || info.pClient->m_strName != target) continue;
            found = true;
            Deliver(*this, info.pClient, msg, packets, shared, nullptr);
        }
    }
    // Every packet is the one ready-made payload; it goes to all the connections or to none,
    // so a caller that retries a refused write sends nobody a second copy.
    std::vector<void*> handles;
    for (const SerializeIpcMsgInfo& entry : packets) {
        if (entry.pPacket != nullptr) handles.push_back(entry.pHandle);
    }
    if (handles.empty()) return found;
    const int ret = IpcIntfServerSendSharedAll(handles, shared.pRaw);
    if (ret != 0) {
        const int error = errno;
        for (void* handle : handles) CountFailure(*this, handle, ret, error);
        return false;
    }
    m_nSendCount.Add(static_cast<long>(handles.size()));
    return found;
}
