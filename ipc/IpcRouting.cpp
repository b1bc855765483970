// Message routing outbound: the publishing operations over the send queue, the dispatcher that
// matches each queued message against the client list (through the routing digest,
// IpcRouteDigest.h), the per-client rate limit, and the writes to client processes (queued dispatch
// and the immediate direct write).
//
// Locks: the send-queue mutex is released before the client-list lock is taken; the rate
// lock and the digest's mutex are taken inside the client-list lock and nothing inside them;
// every transport write happens with no broker lock held.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcRouteDigest.h"
#include "ipc/IpcRules.h"
#include "ipc/IpcTransport.h"

namespace {

bool Equals(const std::string& text, std::string_view name) {
    return std::string_view(text) == name;
}

// The forms in which a message reaches client processes.
enum enPacketForm : uint8_t { eFormRaw, eFormJson, eFormNet, eFormCount };

// The packets of one message for client processes, each form built at most once and shared
// by every client process that receives it in that form. A form that cannot be built (no
// envelope for an empty type or payload) stays null.
struct stSharedPackets {
    std::shared_ptr<const std::string> pForm[eFormCount];
    bool bBuilt[eFormCount] = {};
    // Every client process gets the ready-made form, given before the walk (the direct
    // write: its message keeps no copy of the bytes).
    bool bAllRaw = false;
};

void BuildForm(stSharedPackets& shared, enPacketForm form, const stIpcClientMsg& msg) {
    shared.bBuilt[form] = true;
    if (form == eFormRaw) {
        shared.pForm[form] = std::make_shared<const std::string>(msg.strRawData);
        return;
    }
    std::string text;
    if (form == eFormNet) {
        SerializeIpcMsgAsNetFormat(msg.msgInfo.strType, msg.msgInfo.strData, text);
    } else {
        SerializeIpcMsg(msg.msgInfo.strType, msg.msgInfo.strData, text);
    }
    if (!text.empty()) shared.pForm[form] = std::make_shared<const std::string>(std::move(text));
}

// The form a client process gets msg in, built on first use; netFormatName: the client bears
// kNetFormatClientName.
inline enPacketForm FormFor(bool netFormatName, const stIpcClientMsg& msg,
                            stSharedPackets& shared) {
    enPacketForm form = eFormJson;
    if (shared.bAllRaw || !msg.strRawData.empty()) {
        form = eFormRaw;
    } else if (msg.msgInfo.bDataEx && netFormatName &&
               Equals(msg.msgInfo.strType, kNetFormatType)) {
        form = eFormNet;
    }
    if (!shared.bBuilt[form]) BuildForm(shared, form, msg);
    return form;
}

// What the delivery of one message to one client left to do.
enum class enDelivery {
    eNothing,      // no client, or the rate limit or the name rule withholds the packet
    eCalled,       // an in-process client was called (or withheld from by bIpcMsg)
    eEmptyPacket,  // a client process is owed a packet that could not be built (logged)
    ePacket,       // a client process is to get the packet of form
};

// The packet of a client process that is to be written msg, once no rule withholds it.
inline enDelivery PreparePacket(CIpcPrivate& broker, bool netFormatName, const stIpcClientMsg& msg,
                                stSharedPackets& shared, enPacketForm& form) {
    form = FormFor(netFormatName, msg, shared);
    if (shared.pForm[form] == nullptr) {
        if (broker.LogLimit().Admit(eLogEmptyPacket))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "packed ipc message is empty, message type is %s",
                                  msg.msgInfo.strType.c_str());
        return enDelivery::eEmptyPacket;
    }
    return enDelivery::ePacket;
}

// The delivery of one message to one client (see CIpcPrivate::TrySendIpcMsgPri): an
// in-process client is called at once; for a client process the form of its packet is
// chosen and built once per message in shared.
inline __attribute__((always_inline)) enDelivery Deliver(
    CIpcPrivate& broker, CIpcClientPriIntf* client, const stIpcClientMsg& msg,
    stSharedPackets& shared, enPacketForm& form) REQUIRES_SHARED(broker.ClientLock()) {
    if (client == nullptr) return enDelivery::eNothing;

    if (client->m_pHandle == nullptr) {
        // In-process client: never rate-limited, never enveloped.
        if (msg.bIpcMsg) return enDelivery::eCalled;
        if (msg.nDataType == kDataTypeMessage) {
            client->IpcRecvMsg(msg.msgInfo);
        } else {
            client->IpcRecvData(msg.nDataType, msg.strRawData.c_str(),
                                static_cast<int>(msg.strRawData.size()));
        }
        return enDelivery::eCalled;
    }

    // The rate lock is taken only for a client that has a limit and a message it applies to.
    if (client->m_nQpsLimit > 0 && !msg.bSkipQpsLimit &&
        broker.IsLimitMsgToRealClient(client, msg)) {
        broker.CountRateLimited(client->m_pHandle);
        return enDelivery::eNothing;
    }
    if (Equals(client->m_strName, kNoWriteClientName)) return enDelivery::eNothing;
    return PreparePacket(broker, Equals(client->m_strName, kNetFormatClientName), msg, shared,
                         form);
}

// Delivery into a packet list (the single delivery and the direct write): the entry of a
// client process whose packet could not be built stays, without a packet.
bool DeliverToList(CIpcPrivate& broker, CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                   std::list<SerializeIpcMsgInfo>& packets, stSharedPackets& shared)
    REQUIRES_SHARED(broker.ClientLock()) {
    enPacketForm form = eFormJson;
    switch (Deliver(broker, client, msg, shared, form)) {
        case enDelivery::eNothing:
            return false;
        case enDelivery::eCalled:
            return true;
        case enDelivery::eEmptyPacket:
            packets.emplace_back(client->m_pHandle);
            return false;
        case enDelivery::ePacket:
            packets.emplace_back(client->m_pHandle).pPacket = shared.pForm[form];
            return true;
    }
    return false;
}

// One packet written through the shim and counted; false when the transport refused it.
inline bool WritePacket(CIpcPrivate& broker, void* handle,
                        const std::shared_ptr<const std::string>& packet) {
    const int ret = IpcIntfServerSendShared(handle, packet);
    if (ret != 0) {
        broker.CountFailedWrite(handle, ret, errno);
        return false;
    }
    broker.CountSent(1);
    return true;
}

// A client process that a dispatch writes to, and the form of its packet.
struct stDispatchTarget {
    void* pHandle;
    enPacketForm nForm;
};

// Lends one thread's kept list to one dispatch or direct write and takes it back emptied,
// so that a call allocates nothing per client once the list has grown to the client count.
// A call that ran inside another would find no list to borrow and start afresh. A list
// grown past kMaxKept entries (a rare burst of clients) is released instead of kept.
template <typename T>
class CLentList {
  public:
    explicit CLentList(std::vector<T>& kept) : m_kept(kept) { m_list.swap(kept); }
    ~CLentList() {
        if (m_list.capacity() > kMaxKept) return;
        m_list.clear();
        m_kept.swap(m_list);
    }
    CLentList(const CLentList&) = delete;
    CLentList& operator=(const CLentList&) = delete;
    std::vector<T>& List() { return m_list; }

  private:
    static constexpr size_t kMaxKept = 1u << 16;
    std::vector<T>& m_kept;
    std::vector<T> m_list;
};

// The clients offered the message of a dispatch on one thread, its targets, and the handles
// of its direct writes.
thread_local std::vector<stRouteEntry> t_vecOffered;
thread_local std::vector<stDispatchTarget> t_vecTargets;
thread_local std::vector<void*> t_vecHandles;
// The packets of one dispatch: one post per form, to that form's targets in their order;
// the connections' threads report what each took (ReportIpcWrites), counted as WritePacket
// counts it, and a refusal does not stop the rest.
void WriteTargets(CIpcPrivate& broker, const std::vector<stDispatchTarget>& targets,
                  const stSharedPackets& shared) {
    CLentList<void*> lentHandles(t_vecHandles);
    std::vector<void*>& handles = lentHandles.List();
    for (int form = eFormRaw; form < eFormCount; ++form) {
        handles.clear();
        for (const stDispatchTarget& target : targets) {
            if (target.nForm == form) handles.push_back(target.pHandle);
        }
        if (handles.empty()) continue;
        // The connections' I/O threads write it; what each took comes to ReportIpcWrites.
        const int ret = IpcIntfServerPostSharedEach(handles, shared.pForm[form]);
        if (ret != 0) {
            const int error = errno;
            for (void* handle : handles) broker.CountFailedWrite(handle, ret, error);
        }
    }
}

}  // namespace

void ReportIpcWrites(size_t accepted, void* const* refused, const int* errors,
                     size_t refusedCount) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr) return;
    if (accepted != 0) broker->CountSent(static_cast<long>(accepted));
    for (size_t i = 0; i < refusedCount; ++i) broker->CountFailedWrite(refused[i], -1, errors[i]);
}

void CIpcPrivate::CountFailedWrite(void* handle, int ret, int error) {
    m_nSendFail.Increase();
    {
        ovx::CMutexLockUtil lock(&m_mutexDrops);
        if (stIpcClientDrops* drops = m_clientDrops.Find(handle)) ++drops->nWriteFailed;
    }
    if (m_logLimit.Admit(eLogSendFail))
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                              "send ipc message to client %p fail, ret is %d, error is %d", handle,
                              ret, error);
}

void CIpcPrivate::CountRateLimited(void* handle) {
    m_nMsgDropByQps.Increase();
    ovx::CMutexLockUtil lock(&m_mutexDrops);
    if (stIpcClientDrops* drops = m_clientDrops.Find(handle)) ++drops->nRateLimited;
}

bool IsPlainClientProcess(const CIpcClientPriIntf& client) {
    // Every name or limit that Deliver tests for a client process makes it not plain.
    return client.m_pHandle != nullptr && client.m_nQpsLimit <= 0 &&
           !Equals(client.m_strName, kNoWriteClientName) &&
           !Equals(client.m_strName, kNetFormatClientName);
}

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
    return CIpcSendQueue::RecordCost(msg);
}

void CIpcPrivate::InsertMsg(const stIpcClientMsg& msg) { m_sendQueue.Insert(msg); }

bool CIpcPrivate::HandleSendMsg() {
    std::list<stIpcClientMsg> taken;
    if (!m_sendQueue.TakeFront(taken)) return false;
    const stIpcClientMsg& msg = taken.front();

    CLentList<stRouteEntry> lentOffered(t_vecOffered);
    std::vector<stRouteEntry>& offered = lentOffered.List();
    CLentList<stDispatchTarget> lent(t_vecTargets);
    std::vector<stDispatchTarget>& targets = lent.List();
    stSharedPackets shared;
    {
        // In-process handlers run under this shared hold and may publish (InsertMsg takes
        // the send-queue mutex, which nothing holds while waiting for this lock). They are
        // called after the digest has chosen, with its mutex released.
        ovx::CReadLockUtil lock(&ClientLock());
        m_registry.Select(msg, offered);
        targets.reserve(offered.size());
        for (const stRouteEntry& entry : offered) {
            enPacketForm form = eFormJson;
            // A plain client process needs nothing from its object (IsPlainClientProcess).
            if ((entry.nFlags & stRouteEntry::ePlain) != 0) {
                if (PreparePacket(*this, false, msg, shared, form) == enDelivery::ePacket) {
                    targets.push_back({entry.pHandle, form});
                }
                continue;
            }
            CIpcClientPriIntf* client = entry.pRecord->pClient;
            if (Deliver(*this, client, msg, shared, form) == enDelivery::ePacket) {
                targets.push_back({client->m_pHandle, form});
            }
        }
    }
    // In client-list order per form, with no broker lock held.
    WriteTargets(*this, targets, shared);
    return true;
}

bool CIpcPrivate::TrySendIpcMsgPri(CIpcClientPriIntf* client, const stIpcClientMsg& msg,
                                   std::list<SerializeIpcMsgInfo>& packets) {
    stSharedPackets shared;
    return DeliverToList(*this, client, msg, packets, shared);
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
        if (!WritePacket(*this, entry.pHandle, entry.pPacket)) allWritten = false;
    }
    return allWritten;
}

bool CIpcPrivate::WriteToClient(const std::string& sender, const std::string& target,
                                const std::string& rawData) {
    if (sender.empty() || target.empty() || rawData.empty()) return false;
    // In-process clients get only the sender (IpcRecvMsg); client processes get rawData as
    // it is. While the packets are chosen the raw form is rawData itself, not owned: one
    // connection gets it copied straight into its output, several share one owned copy.
    // The sender is filled in for an in-process client only: nothing else reads it here.
    stIpcClientMsg msg;
    stSharedPackets shared;
    shared.pForm[eFormRaw] = std::shared_ptr<const std::string>(std::shared_ptr<void>(), &rawData);
    shared.bBuilt[eFormRaw] = true;
    shared.bAllRaw = true;

    bool found = false;
    // Nearly always one connection bears the name: its handle needs no list. The list of
    // several is lent only when a second one comes (an in-process client called meanwhile
    // may write too, and then finds the thread's list free).
    void* first = nullptr;
    std::optional<CLentList<void*>> lent;
    auto several = [&]() -> std::vector<void*>& {
        if (!lent) {
            lent.emplace(t_vecHandles);
            lent->List().push_back(first);
        }
        return lent->List();
    };
    {
        // Selected by name alone: no receive mask, own-name rule or subscription sets.
        ovx::CReadLockUtil lock(&ClientLock());
        for (const stIpcClientInfo& info : m_registry.Clients()) {
            CIpcClientPriIntf* client = info.pClient;
            if (client == nullptr || client->m_strName != target) continue;
            found = true;
            if (client->m_pHandle == nullptr && msg.msgInfo.strSender.empty()) {
                msg.msgInfo.strSender = sender;
            }
            enPacketForm form = eFormRaw;
            if (Deliver(*this, client, msg, shared, form) != enDelivery::ePacket) continue;
            if (first == nullptr) {
                first = client->m_pHandle;
            } else {
                several().push_back(client->m_pHandle);
            }
        }
    }
    if (first == nullptr) return found;
    if (!lent && rawData.size() <= static_cast<size_t>(INT_MAX)) {
        const int ret =
            IpcIntfServerSendData(first, rawData.data(), static_cast<int>(rawData.size()));
        if (ret != 0) {
            CountFailedWrite(first, ret, errno);
            return false;
        }
        CountSent(1);
        return true;
    }
    // Every packet is the one ready-made payload; it goes to all the open connections or to
    // none, so a caller that retries a refused write sends nobody a second copy.
    const std::vector<void*>& handles = several();
    // Connections that closed before the write are skipped by the transport; each is a
    // failed write, and the call's result is false.
    thread_local std::vector<void*> t_vecSkipped;
    std::vector<void*>& skipped = t_vecSkipped;
    skipped.clear();
    const int ret =
        IpcIntfServerSendSharedAll(handles, std::make_shared<const std::string>(rawData), &skipped);
    if (ret != 0) {
        const int error = errno;
        for (void* handle : handles) CountFailedWrite(handle, ret, error);
        return false;
    }
    for (void* handle : skipped) CountFailedWrite(handle, -1, ENOTCONN);
    CountSent(static_cast<long>(handles.size() - skipped.size()));
    const bool allWritten = skipped.empty();
    skipped.clear();
    return allWritten;
}
