// The client registry: connections of client processes, in-process clients, their white
// and black lists, and the registration packets through which client processes change their
// own lists and rate limit.
//
// Every change of the client list, of a record's sets or of a client's rate limit holds
// the client-list lock exclusively. Nothing here takes a second broker lock while holding it:
// the disconnection notice is queued and event keys are reported after the lock is released.

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>

#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "host/OvxString.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcRules.h"

namespace {

// A type or sender name as a registration line shows it: a name may be up to the
// registration's byte bound long, and the line limiter bounds lines, not their size, so a
// long name is cut and its length said.
std::string LoggedName(const std::string& name) {
    constexpr size_t kShown = 256;
    if (name.size() <= kShown) return name;
    return name.substr(0, kShown) + "...(" + std::to_string(name.size()) + " bytes)";
}

// The log lines of one registration: one per type, then one per sender name, each set in
// ascending order.
void LogRegistration(CIpcLogLimit& limit, const std::string& clientName,
                     const std::set<std::string>& types, const std::set<std::string>& senders,
                     bool isReg, bool isBlack) {
    const char* action = isReg ? "Reg" : "UnReg";
    const char* list = isBlack ? "BlackList" : "WhiteList";
    for (const std::string& type : types) {
        if (!limit.Admit(eLogRegistration)) continue;
        ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                              "ipc client:%s %s msg_type:%s on %s", clientName.c_str(), action,
                              LoggedName(type).c_str(), list);
    }
    for (const std::string& sender : senders) {
        if (!limit.Admit(eLogRegistration)) continue;
        ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                              "ipc client:%s %s client_name:%s on %s", clientName.c_str(), action,
                              LoggedName(sender).c_str(), list);
    }
}

// What one registration packet may still add before it passes a subscription bound: the
// distinct entries it names and their bytes can only be fewer than what they add to a
// record, so a packet that names more than the bounds is refused before any lock.
struct stCollectBudget {
    uint64_t nEntries;
    uint64_t nBytes;
    bool bOver = false;
};

// Collects the string entries of a JSON array, decoded, with every byte kept (a "\u0000"
// escape included). Entries of any other kind are not names and are skipped. Stops, with
// budget.bOver set, once the distinct entries collected pass the budget.
void CollectStrings(const rapidjson::Value& array, std::set<std::string>& out,
                    stCollectBudget& budget) {
    for (rapidjson::SizeType i = 0; i < array.Size() && !budget.bOver; ++i) {
        const rapidjson::Value& entry = array[i];
        if (!entry.IsString()) continue;
        const size_t length = entry.GetStringLength();
        if (!out.emplace(entry.GetString(), length).second) continue;
        if (budget.nEntries == 0 || length > budget.nBytes) {
            budget.bOver = true;
            break;
        }
        --budget.nEntries;
        budget.nBytes -= length;
    }
}

uint64_t BoundOrAll(uint64_t bound) { return bound == 0 ? UINT64_MAX : bound; }

// A bound for a log line: its number, or "no" for none.
std::string BoundText(uint64_t bound) {
    return bound == UINT64_MAX ? std::string("no") : std::to_string(bound);
}

// The reason of a refused registration, for its log line.
std::string OverBound(uint64_t entries, uint64_t bytes, uint64_t maxEntries, uint64_t maxBytes) {
    return std::to_string(entries) + " subscription entries of " + std::to_string(bytes) +
           " bytes would pass the bounds (" + BoundText(maxEntries) + " entries, " +
           BoundText(maxBytes) + " bytes)";
}

}  // namespace

bool IsMatch(const std::set<std::string>& set, const std::string& text) {
    return set.find(text) != set.end();
}

void SetUnion(std::set<std::string>& dst, const std::set<std::string>& src) {
    dst.insert(src.begin(), src.end());
}

void SetDiff(std::set<std::string>& dst, const std::set<std::string>& src) {
    for (const std::string& member : src) dst.erase(member);
}

bool IsMatch(const CIpcStringSet& set, const std::string& text) { return set.Contains(text); }

void SetUnion(CIpcStringSet& dst, const std::set<std::string>& src) { dst.Union(src); }

void SetDiff(CIpcStringSet& dst, const std::set<std::string>& src) { dst.Diff(src); }

bool CIpcPrivate::RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& types,
                               const std::set<std::string>& senders, bool isReg, bool isBlack) {
    if (client == nullptr) return false;
    // Written before the lookup, so a client without a record still shows what was asked.
    LogRegistration(m_logLimit, client->m_strName, types, senders, isReg, isBlack);
    bool found;
    {
        ovx::CWriteLockUtil lock(&ClientLock());
        found = DoRegClientMsgWithoutLock(client, types, senders, isReg, isBlack);
    }
    if (!found) {
        if (m_logLimit.Admit(eLogClientNotFound))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "ipc client:%s not found.", client->m_strName.c_str());
        return false;
    }
    return true;
}

bool CIpcPrivate::DoRegClientMsgWithoutLock(CIpcClientPriIntf* client,
                                            const std::set<std::string>& types,
                                            const std::set<std::string>& senders, bool isReg,
                                            bool isBlack) {
    return m_registry.Subscribe(client, types, senders, isReg, isBlack);
}

bool CIpcPrivate::RegVirtualClient(CIpcClientPriIntf* client) {
    ovx::CWriteLockUtil lock(&ClientLock());
    return DoRegVirtualClientWithoutLock(client);
}

bool CIpcPrivate::DoRegVirtualClientWithoutLock(CIpcClientPriIntf* client) {
    return m_registry.AddClient(client);
}

void CIpcPrivate::UnRegVirtualClient(CIpcClientPriIntf* client) {
    if (client == nullptr) return;
    ovx::CWriteLockUtil lock(&ClientLock());
    m_registry.RemoveClient(client);
}

void CIpcPrivate::ClientRecordsChanged() { m_registry.AllChanged(); }

void CIpcPrivate::VerifyClientIndexes(bool on) { m_registry.SetVerify(on); }

uint64_t CIpcPrivate::ClientIndexFailures() { return m_registry.VerifyFailures(); }

void CIpcPrivate::Server_ClientConnectNotify(void* handle, bool connected, const char* data,
                                             int length) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr || handle == nullptr) return;
    if (connected && (data == nullptr || length <= 0)) return;
    broker->OnClientConnect(handle, connected, data, length);
}

void CIpcPrivate::OnClientConnect(void* handle, bool connected, const char* data, int length) {
    if (handle == nullptr) {
        if (m_logLimit.Admit(eLogNullClient))
            ovx::CLogMessage::WriteLogMessage("pClient is NULL.", ovx::OVX_LOG_ERROR);
        return;
    }
    if (!connected) {
        OnDisconnected(handle);
        return;
    }
    if (data == nullptr || length <= 0) return;
    const std::string eventKey = OnConnected(handle, data, length);
    // Reported without the client-list lock: the registry may call back into the broker.
    if (!eventKey.empty()) CMtIntf::AddExceptonInfo(eventKey, 1, true, true);
}

std::string CIpcPrivate::OnConnected(void* handle, const char* data, int length) {
    std::string eventKey;
    // The name, the new client and its record (default subscriptions included) are made
    // before the exclusive lock: in a storm of connections every sender waits on it.
    const std::string name = ovx::CStringUtil::utf8_s2s(std::string(data, length));
    if (m_logLimit.Admit(eLogConnect))
        ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                              "New ClientConnectNotify : %s, id is %p", name.c_str(), handle);
    if (name.empty()) eventKey = "empty_ipc_name";
    CIpcClientPriIntf* client = new CIpcClientPriIntf();
    client->m_pHandle = handle;
    client->m_strName = name;
    client->m_bRealClient = true;
    // The object is new, so it has no record yet: its record is spliced in without the
    // two searches of registration (a storm of connections would make them quadratic).
    std::list<stIpcClientInfo> record(1);
    record.front().pClient = client;
    record.front().setWhiteTypes.insert(std::begin(wire::kDefaultWhiteTypes),
                                        std::end(wire::kDefaultWhiteTypes));
    record.front().setWhiteSenders.insert(std::begin(wire::kDefaultWhiteSenders),
                                          std::end(wire::kDefaultWhiteSenders));

    ovx::CWriteLockUtil lock(&ClientLock());
    // A second connection event for a handle replaces the old record and its object;
    // no notice is queued for the replaced connection.
    const CIpcClientRegistry::ClientRecord repeat = m_registry.Find(handle);
    if (repeat != m_registry.End()) {
        CIpcClientPriIntf* old = repeat->pClient;
        if (m_logLimit.Admit(eLogRepeatConnect))
            ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                                  "remove repeat ipc %s, id is %p", old->m_strName.c_str(), handle);
        eventKey = "repeat_ipc_fd";
        m_registry.Erase(repeat);
        if (old->m_bRealClient) delete old;
    }
    m_registry.Add(record);
    TrackClientDrops(handle, true);
    return eventKey;
}

void CIpcPrivate::OnDisconnected(void* handle) {
    // The departure of a client process, queued behind its packets (see HandleRecvRawMsg).
    stIpcRawMsg departure;
    {
        ovx::CWriteLockUtil lock(&ClientLock());
        const CIpcClientRegistry::ClientRecord gone = m_registry.Find(handle);
        if (gone == m_registry.End()) return;
        CIpcClientPriIntf* client = gone->pClient;
        if (m_logLimit.Admit(eLogDisconnect))
            ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                                  "ClientDisConnectNotify : %s, id is %p",
                                  client->m_strName.c_str(), handle);
        m_registry.Erase(gone);
        if (!client->m_bRealClient) return;
        departure.pHandle = handle;
        departure.enType = eRawMsgDisconnect;
        departure.strClientName = client->m_strName;
        delete client;
        TrackClientDrops(handle, false);
    }

    // Without the client-list lock: the queues' mutexes are never held with it here. The
    // connection's packets came on this thread before this event, so they are already in
    // the raw queue, in the worker's hands, or in the send queue. While any is in the first
    // two, the departure is queued behind them and the worker makes it the notice after
    // their messages; otherwise all of them are in the send queue and the notice goes
    // straight after them. The departure is never refused by the raw queue (that could lose
    // the notice while keeping the packets before it); the send queue may still refuse the
    // notice.
    const std::string name = departure.strClientName;
    if (!m_rawQueue.AppendDeparture(std::move(departure))) InsertMsg(DisconnectNotice(name));
}

void CIpcPrivate::Server_RecvRegClientMsgNotify(void* handle, const char* data, int length) {
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr || handle == nullptr || data == nullptr || length <= 0) return;
    broker->OnRegistration(handle, data, length);
}

void CIpcPrivate::OnRegistration(void* handle, const char* data, int length) {
    // Parsed without any lock, iteratively (any nesting depth is safe on this thread).
    // Malformed packets are ignored silently.
    rapidjson::Document doc;
    doc.Parse<kClientJsonParseFlags>(data, static_cast<size_t>(length));
    if (doc.HasParseError() || !doc.IsObject()) return;

    // FindMember scans from the front, so the first occurrence of a repeated key counts.
    const auto end = doc.MemberEnd();
    const auto qps = doc.FindMember("qps");
    const auto isBlackIt = doc.FindMember("is_black");
    const auto isRegIt = doc.FindMember("is_reg");
    const auto clientList = doc.FindMember("client_list");
    const auto typeList = doc.FindMember("type_list");
    // IsInt is true only for a number without fraction or exponent that fits 32 bits.
    if (isBlackIt == end || !isBlackIt->value.IsInt()) return;
    if (isRegIt == end || !isRegIt->value.IsInt()) return;
    if (clientList == end || !clientList->value.IsArray()) return;
    if (typeList == end || !typeList->value.IsArray()) return;

    const bool isBlack = isBlackIt->value.GetInt() != 0;
    const bool isReg = isRegIt->value.GetInt() != 0;
    int qpsLimit = -1;
    if (qps != end && qps->value.IsInt()) qpsLimit = qps->value.GetInt();

    // Registering may grow the client's sets only up to the bounds; removing never grows.
    const uint64_t maxEntries = BoundOrAll(COnlineClientConf::GetMaxSubscriptionEntries());
    const uint64_t maxBytes = BoundOrAll(COnlineClientConf::GetMaxSubscriptionBytes());
    stCollectBudget budget{isReg ? maxEntries : UINT64_MAX, isReg ? maxBytes : UINT64_MAX};
    std::set<std::string> senders;
    std::set<std::string> types;
    CollectStrings(clientList->value, senders, budget);
    CollectStrings(typeList->value, types, budget);
    if (budget.bOver) {
        senders.clear();
        types.clear();
        RefuseRegistration(handle, "the packet names more than the bounds (" +
                                       BoundText(maxEntries) + " entries, " +
                                       BoundText(maxBytes) + " bytes)");
        return;
    }

    std::string refusal;
    {
        // One exclusive hold for every record of the handle, so the dispatcher sees all of
        // the change or none of it.
        ovx::CWriteLockUtil lock(&ClientLock());
        refusal = ApplyRegistration(handle, types, senders, isReg, isBlack, qpsLimit,
                                    maxEntries, maxBytes);
    }
    if (!refusal.empty()) RefuseRegistration(handle, refusal);
}

void CIpcPrivate::RefuseRegistration(void* handle, const std::string& reason) {
    std::string name;
    {
        ovx::CReadLockUtil lock(&ClientLock());
        if (const stIpcClientInfo* info = m_registry.Peek(handle)) name = info->pClient->m_strName;
    }
    if (m_logLimit.Admit(eLogRegRefused))
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, kIpcLogFile, __LINE__,
                              "ipc client:%s registration refused: %s", name.c_str(),
                              reason.c_str());
    CMtIntf::AddExceptonInfo(kRegRefusedKey, 1, true, true);
}

std::string CIpcPrivate::ApplyRegistration(void* handle, const std::set<std::string>& types,
                                           const std::set<std::string>& senders, bool isReg,
                                           bool isBlack, int qpsLimit, uint64_t maxEntries,
                                           uint64_t maxBytes) {
    // A handle has one record, unless the list was built by other means; then the others
    // follow the first.
    const auto first = m_registry.Find(handle);
    const bool more = m_registry.MayRepeat();
    // Every record is checked before any is changed: a refused packet changes nothing, its
    // rate limit included.
    for (auto it = first; isReg && it != m_registry.End(); ++it) {
        if (it->pClient == nullptr || it->pClient->m_pHandle != handle) continue;
        const CIpcClientRegistry::stSubscriptionSize after =
            CIpcClientRegistry::SizeAfterRegistering(*it, types, senders, isBlack);
        if (after.nEntries > maxEntries || after.nBytes > maxBytes) {
            return OverBound(after.nEntries, after.nBytes, maxEntries, maxBytes);
        }
        if (!more) break;
    }
    for (auto it = first; it != m_registry.End(); ++it) {
        stIpcClientInfo& info = *it;
        CIpcClientPriIntf* client = info.pClient;
        if (client == nullptr || client->m_pHandle != handle) continue;
        LogRegistration(m_logLimit, client->m_strName, types, senders, isReg, isBlack);
        CIpcClientRegistry::ApplySubscription(info, types, senders, isReg, isBlack);
        if (qpsLimit >= 0) {
            client->m_nQpsLimit = qpsLimit;
            if (m_logLimit.Admit(eLogRegistration))
                ovx::CLogMessage::log(ovx::OVX_LOG_INFO, kIpcLogFile, __LINE__,
                                      "IPC client %s register to limit qps as %d",
                                      client->m_strName.c_str(), qpsLimit);
        }
        m_registry.Changed(info);
        if (!more) break;
    }
    return std::string();
}
