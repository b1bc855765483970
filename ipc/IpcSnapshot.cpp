// The hub's inspection documents: the client list and the statistics report, as JSON.
//
// The client list is read in two steps so that the transport is never called under a
// broker lock: the records are copied under the client-list lock held shared, the drop counts
// under m_mutexDrops, and the transport is then asked for each client process's peer facts.
// A client that leaves in between is listed without them ("pid" and the rest null).
//
// The statistics document peeks: it reads the interval counts without taking them, so the
// host's own statistics report still finds every event (see PeekExceptionInfo).

#include "ipc/IpcSnapshot.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/MtIntf.h"
#include "host/OvxLock.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcRules.h"
#include "ipc/IpcTransport.h"

namespace {

using CJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr char kNotSupported[] = "{\"error\":\"not supported\"}";

// What one client record held when the list was read.
struct stClientRow {
    std::string strName;
    void* pHandle = nullptr;  // null: an in-process client
    CIpcStringSet setWhiteTypes, setWhiteSenders, setBlackTypes, setBlackSenders;
    int32_t nQpsLimit = 0;
    stIpcClientDrops drops;
    size_t nInboundPending = 0;  // its data packets in the raw inbound queue or being handled
    bool bHeldBack = false;      // not read while it holds its share of that queue
};

// Length of the UTF-8 sequence that starts text[i], or 0 when it is not a valid one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8Length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return n;
}

// Names are bytes a client chose; a JSON document carries text. Each byte that does not
// begin a valid UTF-8 sequence becomes U+FFFD, so the document stays valid.
void String(CJsonWriter& writer, const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        if (n == 0) {
            clean += "\xef\xbf\xbd";
            ++i;
        } else {
            clean.append(text, i, n);
            i += n;
        }
    }
    writer.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void StringArray(CJsonWriter& writer, const char* key, const CIpcStringSet& set) {
    writer.Key(key);
    writer.StartArray();
    for (const std::string& member : set) String(writer, member);
    writer.EndArray();
}

int64_t WallMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void WriteClient(CJsonWriter& writer, const stClientRow& row, int64_t nowMs) {
    writer.StartObject();
    writer.Key("name");
    String(writer, row.strName);
    writer.Key("kind");
    writer.String(row.pHandle == nullptr ? "in-process" : "process");
    stIpcPeerInfo peer;
    const bool known = row.pHandle != nullptr && IpcIntfServerGetPeerInfo(row.pHandle, &peer);
    writer.Key("handle");
    if (row.pHandle == nullptr) {
        writer.Null();
    } else {
        writer.Uint64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(row.pHandle)));
    }
    writer.Key("pid");
    known ? writer.Int64(peer.nPid) : writer.Null();
    writer.Key("uid");
    known ? writer.Uint64(peer.nUid) : writer.Null();
    writer.Key("connected_since_ms");
    known ? writer.Int64(peer.nAcceptedMs) : writer.Null();
    writer.Key("connected_for_ms");
    known ? writer.Int64(nowMs > peer.nAcceptedMs ? nowMs - peer.nAcceptedMs : 0) : writer.Null();
    StringArray(writer, "white_types", row.setWhiteTypes);
    StringArray(writer, "white_senders", row.setWhiteSenders);
    StringArray(writer, "black_types", row.setBlackTypes);
    StringArray(writer, "black_senders", row.setBlackSenders);
    writer.Key("qps_limit");
    writer.Int(row.nQpsLimit > 0 ? row.nQpsLimit : 0);
    writer.Key("output_pending_bytes");
    known ? writer.Uint64(peer.nPendingBytes) : writer.Null();
    writer.Key("dropped_by_rate_limit");
    writer.Uint64(row.drops.nRateLimited);
    writer.Key("write_failures");
    writer.Uint64(row.drops.nWriteFailed);
    writer.Key("inbound_pending");
    writer.Uint64(row.nInboundPending);
    writer.Key("held_back");
    writer.Bool(row.bHeldBack);
    writer.EndObject();
}

// The bytes of a record's names: a lower bound of its row's size in a listing.
size_t NameBytes(const stIpcClientInfo& info) {
    size_t bytes = info.pClient->m_strName.size();
    for (const CIpcStringSet* set : {&info.setWhiteTypes, &info.setWhiteSenders,
                                     &info.setBlackTypes, &info.setBlackSenders}) {
        for (const std::string& member : *set) bytes += member.size();
    }
    return bytes;
}

std::string Error(const char* text) { return std::string("{\"error\":\"") + text + "\"}"; }

}  // namespace

std::string AnswerIpcQuery(void* handle, const std::string& request) {
    (void)handle;
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr) return kNotSupported;
    return broker->AnswerQuery(request);
}

std::string CIpcPrivate::AnswerQuery(const std::string& request) {
    rapidjson::Document doc;
    doc.Parse(request.data(), request.size());
    if (doc.HasParseError() || !doc.IsObject()) return Error("bad request");
    const auto query = doc.FindMember("query");
    if (query == doc.MemberEnd() || !query->value.IsString()) return Error("bad request");
    const std::string what(query->value.GetString(), query->value.GetStringLength());
    if (what == "clients") return ClientsSnapshotJson();
    if (what == "stats") return StatisticsJson();
    return Error("unknown query");
}

std::string CIpcPrivate::ClientsSnapshotJson() {
    std::vector<stClientRow> rows;
    size_t total = 0;
    {
        // At most kMaxClientRows records, and no more names than the listing can hold, are
        // copied, so the shared hold stays short however many clients and subscriptions
        // there are (a writer waiting for the lock holds up the dispatcher meanwhile).
        ovx::CReadLockUtil lock(&ClientLock());
        const CIpcClientRegistry::ClientList& clients = m_registry.Clients();
        rows.reserve(std::min(clients.size(), kMaxClientRows));
        size_t copiedBytes = 0;
        for (const stIpcClientInfo& info : clients) {
            if (info.pClient == nullptr) continue;
            if (++total > kMaxClientRows || copiedBytes > kMaxClientListingBytes) continue;
            copiedBytes += NameBytes(info);
            stClientRow row;
            row.strName = info.pClient->m_strName;
            row.pHandle = info.pClient->m_pHandle;
            row.setWhiteTypes = info.setWhiteTypes;
            row.setWhiteSenders = info.setWhiteSenders;
            row.setBlackTypes = info.setBlackTypes;
            row.setBlackSenders = info.setBlackSenders;
            row.nQpsLimit = info.pClient->m_nQpsLimit;
            rows.push_back(std::move(row));
        }
    }
    {
        ovx::CMutexLockUtil lock(&m_mutexDrops);
        for (stClientRow& row : rows) {
            if (row.pHandle == nullptr) continue;
            if (const stIpcClientDrops* drops = m_clientDrops.Find(row.pHandle)) {
                row.drops = *drops;
            }
        }
    }
    for (stClientRow& row : rows) {
        if (row.pHandle != nullptr)
            m_rawQueue.PendingOf(row.pHandle, &row.nInboundPending, &row.bHeldBack);
    }
    rapidjson::StringBuffer buffer;
    CJsonWriter writer(buffer);
    const int64_t now = WallMsNow();
    writer.StartObject();
    writer.Key("clients");
    writer.StartArray();
    // Each row is written on its own and taken while the listing stays within
    // kMaxClientListingBytes; the rows after the first that would pass it are left out.
    size_t listed = 0;
    rapidjson::StringBuffer rowBuffer;
    for (const stClientRow& row : rows) {
        rowBuffer.Clear();
        CJsonWriter rowWriter(rowBuffer);
        WriteClient(rowWriter, row, now);
        if (buffer.GetSize() + rowBuffer.GetSize() + 1 > kMaxClientListingBytes) break;
        writer.RawValue(rowBuffer.GetString(), rowBuffer.GetSize(), rapidjson::kObjectType);
        ++listed;
    }
    writer.EndArray();
    if (listed < total) {
        writer.Key("truncated");
        writer.Bool(true);
        writer.Key("listed");
        writer.Uint64(listed);
        writer.Key("total");
        writer.Uint64(total);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CIpcPrivate::StatisticsJson() {
    std::map<std::string, std::string> report;
    PeekExceptionInfo(report);
    // The registry's event keys as its report would add them: grown since the last one,
    // never replacing a figure of the broker.
    for (const auto& entry : CMtIntf::GetEventCounts()) {
        if (entry.second.bReport && entry.second.nSince != 0) {
            report.emplace(entry.first, std::to_string(entry.second.nSince));
        }
    }
    rapidjson::StringBuffer buffer;
    CJsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("report");
    writer.StartObject();
    for (const auto& entry : report) {
        String(writer, entry.first);
        // Every figure is a decimal integer (the raw queue's byte count may be negative
        // for a moment); anything else stays text.
        char* end = nullptr;
        const long long value = std::strtoll(entry.second.c_str(), &end, 10);
        if (!entry.second.empty() && end != nullptr && *end == '\0') {
            writer.Int64(value);
        } else {
            String(writer, entry.second);
        }
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void CIpcPrivate::TrackClientDrops(void* handle, bool connected) {
    ovx::CMutexLockUtil lock(&m_mutexDrops);
    if (handle == nullptr) {
        m_clientDrops.Clear();
    } else if (connected) {
        m_clientDrops.Start(handle);
    } else {
        m_clientDrops.Erase(handle);
    }
}
