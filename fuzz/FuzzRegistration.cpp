// The registration packet handler, CIpcPrivate::Server_RecvRegClientMsgNotify, over
// arbitrary packets from one connected client process.
//
// One broker (through a CIpc facade, linked with the in-memory transport) lives for the
// whole run; one connection is made once. Each input is one packet of that connection.
// After the call the client's record is compared with a direct strict reading of the
// packet: a malformed packet changes nothing; a well-formed one changes exactly the chosen
// pair of sets (union or difference with its string entries) and, for a "qps" integer of
// zero or more, the rate limit.
#include <rapidjson/document.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcFormats.h"
#include "ipc/IpcPrivate.h"
#include "tests/ipc/IpcPrivateTestAccess.h"

namespace {

struct stSnapshot {
    bool bFound = false;
    std::set<std::string> setWhiteTypes, setWhiteSenders, setBlackTypes, setBlackSenders;
    int32_t nQpsLimit = 0;
};

// The fuzzed connection; any non-null value is a valid opaque handle.
int g_connection;
void* const kHandle = &g_connection;
const char kName[] = "fuzz-client";

CIpcPrivate* Broker() {
    static CIpc* facade = [] {
        // Registration lines are written at level 4 for every entry: keep them out.
        ovx::CLogMessage::GetInstance()->SetLevel(1);
        CIpc* ipc = new CIpc();  // lives until exit
        CIpcPrivate::Server_ClientConnectNotify(kHandle, true, kName, sizeof kName - 1);
        return ipc;
    }();
    (void)facade;
    return CSingleton<CIpcPrivate>::GetInstance();
}

stSnapshot Snapshot(CIpcPrivate* broker) {
    stSnapshot s;
    ovx::CReadLockUtil lock(&BrokerAccess::ClientLock(broker));
    for (const stIpcClientInfo& info : BrokerAccess::Clients(broker)) {
        if (info.pClient == nullptr || info.pClient->m_pHandle != kHandle) continue;
        FUZZ_CHECK(!s.bFound, "two records for one handle");
        s.bFound = true;
        s.setWhiteTypes = info.setWhiteTypes.ToSet();
        s.setWhiteSenders = info.setWhiteSenders.ToSet();
        s.setBlackTypes = info.setBlackTypes.ToSet();
        s.setBlackSenders = info.setBlackSenders.ToSet();
        s.nQpsLimit = info.pClient->m_nQpsLimit;
    }
    return s;
}

// Reads the strings of a JSON array; false when some entry is not a string (whether such
// a packet is applied without those entries or ignored is the handler's choice).
bool Strings(const rapidjson::Value& array, std::set<std::string>& out) {
    bool all = true;
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        if (array[i].IsString())
            out.emplace(array[i].GetString(), array[i].GetStringLength());
        else
            all = false;
    }
    return all;
}

void Apply(std::set<std::string>& dst, const std::set<std::string>& src, bool isReg) {
    for (const std::string& s : src) {
        if (isReg)
            dst.insert(s);
        else
            dst.erase(s);
    }
}

bool Same(const stSnapshot& a, const stSnapshot& b) {
    return a.bFound == b.bFound && a.setWhiteTypes == b.setWhiteTypes &&
           a.setWhiteSenders == b.setWhiteSenders && a.setBlackTypes == b.setBlackTypes &&
           a.setBlackSenders == b.setBlackSenders && a.nQpsLimit == b.nQpsLimit;
}

size_t Entries(const stSnapshot& s) {
    return s.setWhiteTypes.size() + s.setWhiteSenders.size() + s.setBlackTypes.size() +
           s.setBlackSenders.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CIpcPrivate* broker = Broker();
    FUZZ_CHECK(broker != nullptr, "no broker");
    stSnapshot before = Snapshot(broker);
    // Keep the sets small across the run: a fresh connection event restores the defaults.
    if (!before.bFound || Entries(before) > 4096) {
        CIpcPrivate::Server_ClientConnectNotify(kHandle, true, kName, sizeof kName - 1);
        before = Snapshot(broker);
    }
    FUZZ_CHECK(before.bFound, "the connection has no record");

    // Exact-size copy: the handler must stay within the length it is given.
    const std::string packet(reinterpret_cast<const char*>(data), size);
    CIpcPrivate::Server_RecvRegClientMsgNotify(kHandle, packet.data(),
                                               static_cast<int>(packet.size()));
    const stSnapshot after = Snapshot(broker);

    stSnapshot want = before;
    // Iterative, as the broker parses (deep nesting must not end the oracle's stack).
    rapidjson::Document doc;
    doc.Parse<kClientJsonParseFlags>(packet.data(), packet.size());
    bool wellFormed = size > 0 && !doc.HasParseError() && doc.IsObject();
    rapidjson::Value::ConstMemberIterator isBlack, isReg, clients, types, qps;
    if (wellFormed) {
        const auto end = doc.MemberEnd();
        isBlack = doc.FindMember("is_black");
        isReg = doc.FindMember("is_reg");
        clients = doc.FindMember("client_list");
        types = doc.FindMember("type_list");
        qps = doc.FindMember("qps");
        wellFormed = isBlack != end && isBlack->value.IsInt() && isReg != end &&
                     isReg->value.IsInt() && clients != end && clients->value.IsArray() &&
                     types != end && types->value.IsArray();
    }
    if (!wellFormed) {
        FUZZ_CHECK(Same(after, before), "a malformed packet changed the record");
        return 0;
    }
    std::set<std::string> senderSet, typeSet;
    const bool clientStrings = Strings(clients->value, senderSet);
    const bool typeStrings = Strings(types->value, typeSet);
    const bool allStrings = clientStrings && typeStrings;
    const bool reg = isReg->value.GetInt() != 0;
    const bool black = isBlack->value.GetInt() != 0;
    Apply(black ? want.setBlackTypes : want.setWhiteTypes, typeSet, reg);
    Apply(black ? want.setBlackSenders : want.setWhiteSenders, senderSet, reg);
    if (qps != doc.MemberEnd() && qps->value.IsInt() && qps->value.GetInt() >= 0)
        want.nQpsLimit = qps->value.GetInt();
    FUZZ_CHECK(Same(after, want) || (!allStrings && Same(after, before)),
               "record differs from the packet (reg %d, black %d, %zu types, %zu senders)", reg,
               black, typeSet.size(), senderSet.size());
    return 0;
}
