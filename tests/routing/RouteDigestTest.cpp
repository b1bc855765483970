// The routing digest against the plain delivery rule, its dispatch index against the walk
// of every entry, and the handle index against a walk of the client list, after every kind
// of change.

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "ipc/IpcHelpers.h"
#include "ipc/IpcRouteDigest.h"
#include "tests/routing/RoutingFixture.h"

namespace routingtest {
namespace {

using Set = std::set<std::string>;
using ClientList = std::list<stIpcClientInfo>;

// The delivery rule as it reads on the records themselves.
bool PlainRule(const stIpcClientInfo& info, const stIpcClientMsg& msg) {
    const CIpcClientPriIntf* client = info.pClient;
    const std::string& sender = msg.msgInfo.strSender;
    const std::string& type = msg.msgInfo.strType;
    if (client == nullptr || (client->m_nRecvMask & 2u) == 0) return false;
    if (client->m_strName == sender) return false;
    if (!msg.strTarget.empty()) return client->m_strName == msg.strTarget;
    if (IsMatch(info.setBlackSenders, sender) || IsMatch(info.setBlackTypes, type)) return false;
    if (info.setWhiteSenders.empty() && info.setWhiteTypes.empty()) return true;
    return IsMatch(info.setWhiteSenders, sender) || IsMatch(info.setWhiteTypes, type);
}

// Names that differ in one byte, by length only, by a zero byte, or not at all from the
// names the delivery rules treat specially.
const std::vector<std::string>& Words() {
    static const std::vector<std::string> words{"",
                                                "A",
                                                "B",
                                                "AA",
                                                "AB",
                                                "BA",
                                                std::string("A\0", 2),
                                                std::string("\0A", 2),
                                                "client-1",
                                                "client-2",
                                                "client-10",
                                                "Brisvane",
                                                "Tollamere",
                                                "T_MSG_LOCAL_SCAN",
                                                "T_MSG_IPC_NETWORK_NOTIFY",
                                                "protocol_ipc_client"};
    return words;
}

std::string Show(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out + "\"";
}

std::string Show(const CIpcStringSet& set) {
    std::string out = "{";
    for (const std::string& member : set) out += Show(member) + " ";
    return out + "}";
}

std::string Show(const stIpcClientInfo& info) {
    const CIpcClientPriIntf* c = info.pClient;
    if (c == nullptr) return "no client";
    return Fmt("%s %s mask %u qps %d", c->m_bRealClient ? "process" : "in-process",
               Show(c->m_strName).c_str(), c->m_nRecvMask, c->m_nQpsLimit) +
           " wt " + Show(info.setWhiteTypes) + " ws " + Show(info.setWhiteSenders) + " bt " +
           Show(info.setBlackTypes) + " bs " + Show(info.setBlackSenders);
}

std::string Show(const stIpcClientMsg& msg) {
    return "sender " + Show(msg.msgInfo.strSender) + " type " + Show(msg.msgInfo.strType) +
           " target " + Show(msg.strTarget);
}

// A client list of random records, changed the way the broker changes it and told to a
// digest, whose choice is compared with the plain rule after every change.
class DigestModel {
  public:
    // Without verify, a choice of the index that differs from the walk of all entries is not
    // replaced by the walk's, so Check sees the index's own.
    explicit DigestModel(uint32_t seed, bool verify = true) : m_random(seed) {
        m_digest.SetVerify(verify);
    }

    std::string Pick() { return Words()[Below(Words().size())]; }
    size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    Set RandomSet() {
        Set set;
        const size_t size = Below(4) == 0 ? 0 : Below(4);
        for (size_t i = 0; i < size; ++i) set.insert(Pick());
        return set;
    }

    void RandomClient(CIpcClientPriIntf& client) {
        const bool process = Below(3) != 0;
        client.m_bRealClient = process;
        client.m_pHandle = process ? H(++m_nHandles) : nullptr;
        client.m_strName = Pick();
        client.m_nRecvMask = static_cast<uint32_t>(Below(4));
        client.m_nQpsLimit = Below(4) == 0 ? 2 : 0;
    }

    void Add() {
        ClientList record(1);
        stIpcClientInfo& info = record.front();
        if (Below(10) != 0) {
            m_objects.push_back(std::make_unique<CIpcClientPriIntf>());
            info.pClient = m_objects.back().get();
            RandomClient(*info.pClient);
        }
        info.setWhiteTypes = RandomSet();
        info.setWhiteSenders = RandomSet();
        info.setBlackTypes = RandomSet();
        info.setBlackSenders = RandomSet();
        m_clients.splice(m_clients.end(), record);
        m_digest.Added(m_clients, m_clients.back());
    }
    ClientList::iterator Any() {
        auto it = m_clients.begin();
        std::advance(it, static_cast<ptrdiff_t>(Below(m_clients.size())));
        return it;
    }
    void Remove() {
        if (m_clients.empty()) return;
        const auto it = Any();
        m_digest.Removing(m_clients, *it);
        m_clients.erase(it);
    }
    void ChangeSets() {
        if (m_clients.empty()) return;
        stIpcClientInfo& info = *Any();
        (Below(2) ? info.setWhiteTypes : info.setBlackSenders) = RandomSet();
        (Below(2) ? info.setWhiteSenders : info.setBlackTypes) = RandomSet();
        m_digest.Changed(m_clients, info);
    }
    void ChangeClient() {
        if (m_clients.empty()) return;
        stIpcClientInfo& info = *Any();
        if (info.pClient == nullptr) return;
        info.pClient->m_strName = Pick();
        info.pClient->m_nRecvMask = static_cast<uint32_t>(Below(4));
        info.pClient->m_nQpsLimit = Below(2) ? 1 : 0;
        m_digest.Changed(m_clients, info);
    }
    // A host clears or sets the receive mask of its own object, or renames it, and tells
    // nobody.
    void HostChangesItsClient() {
        for (auto& info : m_clients) {
            if (info.pClient != nullptr && !info.pClient->m_bRealClient && Below(2) == 0) {
                info.pClient->m_nRecvMask ^= 2u;
                if (Below(2) == 0) info.pClient->m_strName = Pick();
                return;
            }
        }
    }
    void Shuffle() {
        std::vector<stIpcClientInfo> all(m_clients.begin(), m_clients.end());
        std::shuffle(all.begin(), all.end(), m_random);
        m_clients.assign(all.begin(), all.end());
        m_digest.Invalidate();
    }

    stIpcClientMsg RandomMsg() {
        stIpcClientMsg msg;
        msg.msgInfo.strSender = Pick();
        msg.msgInfo.strType = Pick();
        if (Below(3) == 0) msg.strTarget = Pick();
        return msg;
    }

    // Every message of a batch chooses, in list order, the records the plain rule offers,
    // and each plain entry carries its client's handle.
    void Check(const std::string& step) {
        for (int i = 0; i < 40; ++i) {
            const stIpcClientMsg msg = RandomMsg();
            std::vector<const stIpcClientInfo*> want;
            for (const stIpcClientInfo& info : m_clients) {
                if (PlainRule(info, msg)) want.push_back(&info);
            }
            std::vector<stRouteEntry> got, scanned;
            m_digest.Select(m_clients, msg, got);
            m_digest.SelectByScan(m_clients, msg, scanned);
            std::vector<const stIpcClientInfo*> chosen, walked;
            for (const stRouteEntry& entry : scanned) walked.push_back(entry.pRecord);
            for (const stRouteEntry& entry : got) {
                chosen.push_back(entry.pRecord);
                const CIpcClientPriIntf& client = *entry.pRecord->pClient;
                const bool plain = (entry.nFlags & stRouteEntry::ePlain) != 0;
                EXPECT_EQ(plain, client.m_bRealClient && IsPlainClientProcess(client))
                    << step << ": " << Show(*entry.pRecord);
                if (plain) {
                    EXPECT_EQ(entry.pHandle, client.m_pHandle) << step;
                }
            }
            if (chosen == want && walked == want) continue;
            std::string records;
            for (const stIpcClientInfo& info : m_clients) {
                records += Fmt("\n  %s %s", PlainRule(info, msg) ? "offered" : "       ",
                               Show(info).c_str());
            }
            ADD_FAILURE() << step << ": " << Show(msg) << ": chose " << chosen.size()
                          << " records, the walk of all entries " << walked.size()
                          << ", the rule offers " << want.size() << records;
            return;
        }
    }

    uint64_t Failures() const { return m_digest.VerifyFailures(); }
    CIpcRouteDigest& Digest() { return m_digest; }
    ClientList& Clients() { return m_clients; }

  private:
    std::mt19937 m_random;
    size_t m_nHandles = 0;
    std::vector<std::unique_ptr<CIpcClientPriIntf>> m_objects;
    ClientList m_clients;
    CIpcRouteDigest m_digest;
};

// Every kind of change the list sees; adding comes twice, so that the list grows on average.
struct stChange {
    const char* name;
    void (DigestModel::*apply)();
};
const stChange kChanges[] = {
    {"add", &DigestModel::Add},
    {"add", &DigestModel::Add},
    {"remove", &DigestModel::Remove},
    {"change sets", &DigestModel::ChangeSets},
    {"change client", &DigestModel::ChangeClient},
    {"host changes its client", &DigestModel::HostChangesItsClient},
    {"shuffle, told", &DigestModel::Shuffle},
};

TEST(RouteDigestTest, ChoosesWhatThePlainRuleOffersAfterEveryKindOfChange) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        DigestModel model(seed);
        for (int i = 0; i < 25; ++i) model.Add();
        model.Check(Fmt("seed %u, first build", seed));
        for (int step = 0; step < 120; ++step) {
            const stChange& change = kChanges[model.Below(std::size(kChanges))];
            (model.*change.apply)();
            model.Check(Fmt("seed %u, step %d (%s)", seed, step, change.name));
            if (HasFailure()) return;
        }
        EXPECT_EQ(model.Failures(), 0u) << "seed " << seed << ": a told change was missed";
    }
}

TEST(RouteDigestTest, StaysExactWhenNamesComeAndGoFarPastItsRebuildAllowance) {
    DigestModel model(7);
    for (int i = 0; i < 10; ++i) model.Add();
    // Every client that comes brings a name of its own; the digest keeps the numbers of
    // departed names until it is rebuilt.
    for (int round = 0; round < 3000; ++round) {
        model.Remove();
        model.Add();
        if (CIpcClientPriIntf* client = model.Clients().back().pClient) {
            client->m_strName = "n" + std::to_string(round);
            model.Digest().Changed(model.Clients(), model.Clients().back());
        }
        if (round % 100 == 0) model.Check(Fmt("round %d", round));
    }
    model.Check("last round");
    EXPECT_EQ(model.Failures(), 0u);
}

TEST(RouteDigestTest, VerifyingFindsAChangeThatWasNotToldAndStillChoosesRight) {
    DigestModel model(3);
    for (int i = 0; i < 5; ++i) model.Add();
    model.Check("before");
    for (stIpcClientInfo& info : model.Clients()) {
        if (info.pClient == nullptr || !info.pClient->m_bRealClient) continue;
        info.pClient->m_nRecvMask ^= 2u;  // a broker-owned client, changed behind its back
        break;
    }
    model.Check("after an untold change");
    EXPECT_EQ(model.Failures(), 1u);
}

// The index alone, checked against the walk of all entries and the rule: larger lists, no
// verify to mend its choice.
TEST(RouteIndexTest, ChoosesWhatTheWalkOfAllEntriesChoosesAfterEveryKindOfChange) {
    for (uint32_t seed = 101; seed <= 106; ++seed) {
        DigestModel model(seed, false);
        for (int i = 0; i < 300; ++i) model.Add();
        model.Check(Fmt("seed %u, first build", seed));
        for (int step = 0; step < 200; ++step) {
            const stChange& change = kChanges[model.Below(std::size(kChanges))];
            (model.*change.apply)();
            if (step % 5 == 0) model.Check(Fmt("seed %u, step %d (%s)", seed, step, change.name));
            if (HasFailure()) return;
        }
    }
}

// Long lists mark removed slots and compact later: after most of the records leave, with
// changes that list an entry again where its removed slot still is, the index still chooses
// what the walk chooses.
TEST(RouteIndexTest, ChoosesWhatTheWalkChoosesAfterMostRecordsLeaveLongLists) {
    for (uint32_t seed = 201; seed <= 203; ++seed) {
        DigestModel model(seed, false);
        for (int i = 0; i < 1200; ++i) model.Add();
        model.Check(Fmt("seed %u, first build", seed));
        for (int step = 0; step < 1100; ++step) {
            if (step % 4 == 3) {
                model.ChangeSets();
            } else {
                model.Remove();
            }
            if (step % 25 == 0) model.Check(Fmt("seed %u, step %d", seed, step));
            if (HasFailure()) return;
        }
        for (int i = 0; i < 100; ++i) model.Add();
        model.Check(Fmt("seed %u, after new records joined", seed));
    }
}

// One subscription shape: a client record between two others, so that the index's merge of
// lists has neighbours on both sides.
struct stShape {
    const char* label;
    enum { eProcess, eInProcess, eNoClient } kind;
    const char* name;
    uint32_t mask;
    Set whiteTypes, whiteSenders, blackTypes, blackSenders;
};

// Types T and U, senders S and R, client names c (and the sender or target of some
// messages); "" is an ordinary member.
const stShape kShapes[] = {
    {"open", stShape::eProcess, "c", 2, {}, {}, {}, {}},
    {"white type", stShape::eProcess, "c", 2, {"T"}, {}, {}, {}},
    {"white sender", stShape::eProcess, "c", 2, {}, {"S"}, {}, {}},
    {"white type and sender", stShape::eProcess, "c", 2, {"T"}, {"S"}, {}, {}},
    {"two white types", stShape::eProcess, "c", 2, {"T", "U"}, {}, {}, {}},
    {"white type and sender, both match", stShape::eProcess, "c", 2, {"T"}, {"S", "R"}, {}, {}},
    {"open, black type", stShape::eProcess, "c", 2, {}, {}, {"T"}, {}},
    {"open, black sender", stShape::eProcess, "c", 2, {}, {}, {}, {"S"}},
    {"white type, black sender", stShape::eProcess, "c", 2, {"T"}, {}, {}, {"S"}},
    {"same type white and black", stShape::eProcess, "c", 2, {"T"}, {}, {"T"}, {}},
    {"white sender, black type", stShape::eProcess, "c", 2, {}, {"S"}, {"T"}, {}},
    {"empty string as white type", stShape::eProcess, "c", 2, {""}, {}, {}, {}},
    {"empty string as white sender", stShape::eProcess, "c", 2, {}, {""}, {}, {}},
    {"named as the sender S", stShape::eProcess, "S", 2, {"T"}, {}, {}, {}},
    {"receive mask without the offer bit", stShape::eProcess, "c", 1, {}, {}, {}, {}},
    {"white sets that match nothing", stShape::eProcess, "c", 2, {"X"}, {"Y"}, {}, {}},
    {"in-process, open", stShape::eInProcess, "c", 2, {}, {}, {}, {}},
    {"in-process, white type", stShape::eInProcess, "c", 2, {"T"}, {}, {}, {}},
    {"in-process, named as the sender S", stShape::eInProcess, "S", 2, {}, {}, {}, {}},
    {"in-process, mask cleared", stShape::eInProcess, "c", 0, {"T"}, {}, {}, {}},
    {"no client object", stShape::eNoClient, "", 0, {"T"}, {"S"}, {}, {}},
};

struct stProbe {
    const char* sender;
    const char* type;
    const char* target;
};
const stProbe kProbes[] = {
    {"S", "T", ""},  {"S", "U", ""}, {"R", "T", ""},  {"R", "U", ""},       {"Q", "Q", ""},
    {"", "", ""},    {"S", "", ""},  {"", "T", ""},   {"S", "T", "c"},      {"R", "X", "c"},
    {"S", "T", "S"}, {"c", "T", ""}, {"c", "T", "c"}, {"S", "T", "nobody"},
};

TEST(RouteIndexTest, ChoosesWhatTheWalkAndTheRuleChooseForEveryShapeAndMessage) {
    for (const stShape& shape : kShapes) {
        CIpcClientPriIntf before, subject, after;
        for (CIpcClientPriIntf* c : {&before, &after}) {
            c->m_bRealClient = true;
            c->m_pHandle = H(c == &before ? 1 : 3);
            c->m_strName = "other";
        }
        subject.m_bRealClient = shape.kind == stShape::eProcess;
        subject.m_pHandle = subject.m_bRealClient ? H(2) : nullptr;
        subject.m_strName = shape.name;
        subject.m_nRecvMask = shape.mask;
        ClientList clients(3);
        auto it = clients.begin();
        it->pClient = &before;  // open: a candidate of every message
        (++it)->pClient = shape.kind == stShape::eNoClient ? nullptr : &subject;
        it->setWhiteTypes = shape.whiteTypes;
        it->setWhiteSenders = shape.whiteSenders;
        it->setBlackTypes = shape.blackTypes;
        it->setBlackSenders = shape.blackSenders;
        (++it)->pClient = &after;
        it->setWhiteTypes = {"T"};
        CIpcRouteDigest digest;
        for (const stProbe& probe : kProbes) {
            stIpcClientMsg msg;
            msg.msgInfo.strSender = probe.sender;
            msg.msgInfo.strType = probe.type;
            msg.strTarget = probe.target;
            std::vector<const stIpcClientInfo*> want, chosen, walked;
            for (const stIpcClientInfo& info : clients) {
                if (PlainRule(info, msg)) want.push_back(&info);
            }
            std::vector<stRouteEntry> got, scanned;
            digest.Select(clients, msg, got);
            digest.SelectByScan(clients, msg, scanned);
            for (const stRouteEntry& entry : got) chosen.push_back(entry.pRecord);
            for (const stRouteEntry& entry : scanned) walked.push_back(entry.pRecord);
            EXPECT_EQ(chosen, want) << shape.label << ": " << Show(msg);
            EXPECT_EQ(walked, want) << shape.label << ": " << Show(msg);
        }
    }
}

// A record's sets change from white to open and back, and it keeps its place in the order
// among records listed under the same keys.
TEST(RouteIndexTest, AChangedRecordKeepsItsPlaceInTheDeliveryOrder) {
    CIpcClientPriIntf clients[4];
    ClientList list;
    CIpcRouteDigest digest;
    for (int i = 0; i < 4; ++i) {
        clients[i].m_bRealClient = true;
        clients[i].m_pHandle = H(static_cast<uintptr_t>(i + 1));
        clients[i].m_strName = Fmt("c%d", i);
        list.emplace_back();
        list.back().pClient = &clients[i];
        list.back().setWhiteTypes = {"T"};
        digest.Added(list, list.back());
    }
    stIpcClientMsg msg;
    msg.msgInfo.strSender = "S";
    msg.msgInfo.strType = "T";
    const auto order = [&] {
        std::vector<stRouteEntry> got;
        digest.Select(list, msg, got);
        std::string names;
        for (const stRouteEntry& entry : got) names += entry.pRecord->pClient->m_strName + " ";
        return names;
    };
    EXPECT_EQ(order(), "c0 c1 c2 c3 ");
    stIpcClientInfo& second = *std::next(list.begin());
    second.setWhiteTypes.clear();  // open: now in another list
    digest.Changed(list, second);
    EXPECT_EQ(order(), "c0 c1 c2 c3 ");
    second.setWhiteSenders = {"S"};
    second.setWhiteTypes = {"T"};  // under both the type and the sender: still once
    digest.Changed(list, second);
    EXPECT_EQ(order(), "c0 c1 c2 c3 ");
    digest.Removing(list, list.front());
    list.pop_front();
    EXPECT_EQ(order(), "c1 c2 c3 ");
}

// --- the broker's indexes, through its events -------------------------------------------

using ClientIndexTest = RoutingTest;

// Every handle resolves as a walk of the list would resolve it: connection events replace
// and remove the right record, the inbound packet is named after it, and a registration
// packet reaches it.
TEST_F(ClientIndexTest, LookupsByHandleStayRightAfterMixedConnectsAndDisconnects) {
    std::mt19937 random(11);
    RecordingClient host("host");
    Broker()->RegVirtualClient(&host);
    std::map<void*, std::string> live;  // what the list must hold
    for (int step = 0; step < 400; ++step) {
        void* handle = H(1 + random() % 40);
        const int kind = static_cast<int>(random() % 4);
        if (kind == 0 && live.count(handle)) {
            Disconnect(handle);
            live.erase(handle);
        } else if (kind == 1) {
            // The in-process record moves to the end of the list.
            Broker()->UnRegVirtualClient(&host);
            Broker()->RegVirtualClient(&host);
        } else {
            const std::string name = Fmt("c%d", step);
            Connect(handle, name);  // a second connect of a handle replaces its record
            live[handle] = name;
        }
        ASSERT_EQ(Clients().size(), live.size() + 1) << "step " << step;
        for (const auto& [h, name] : live) {
            const CIpcClientPriIntf* client = ClientOf(h);
            ASSERT_NE(client, nullptr) << "step " << step;
            ASSERT_EQ(client->m_strName, name) << "step " << step;
        }
    }
    // Each live handle's packet carries its own name.
    Pump();
    Writes();
    for (const auto& [h, name] : live) Data(h, "{\"type\":\"T\",\"v\":1}");
    std::vector<std::string> senders;
    while (Broker()->HandleRecvRawMsg()) {
    }
    for (const stIpcClientMsg& msg : SendQueue()) senders.push_back(msg.msgInfo.strSender);
    std::vector<std::string> want;
    for (const auto& [h, name] : live) want.push_back(name);
    EXPECT_EQ(senders, want);
    Pump();

    const auto first = live.begin();
    Reg(first->first, "{\"type_list\":[\"X\"],\"client_list\":[],\"is_reg\":1,\"is_black\":1}");
    for (const auto& [h, name] : live) {
        EXPECT_EQ(RecordOf(ClientOf(h))->setBlackTypes.count("X"), h == first->first ? 1u : 0u)
            << name;
    }
    Broker()->UnRegVirtualClient(&host);
}

// A record that a test appends by hand lengthens the list: both indexes notice it without
// being told.
TEST_F(ClientIndexTest, ARecordAppendedByHandIsFoundAndOffered) {
    Connect(H(1), "first");
    Pump();
    CIpcClientPriIntf* byHand = new CIpcClientPriIntf();
    byHand->m_bRealClient = true;
    byHand->m_pHandle = H(2);
    byHand->m_strName = "byhand";
    stIpcClientInfo info;
    info.pClient = byHand;
    Clients().push_back(info);

    Data(H(2), "{\"type\":\"T\"}");
    while (Broker()->HandleRecvRawMsg()) {
    }
    ASSERT_EQ(SendQueue().size(), 1u);
    EXPECT_EQ(SendQueue().front().msgInfo.strSender, "byhand");
    Pump();
    Writes();
    Broker()->SendIpcMsg("S", "T", "d");
    Pump();
    EXPECT_EQ(WritesTo(Writes(), H(2)).size(), 1u) << "empty white sets take everything";
    Disconnect(H(2));
    EXPECT_EQ(ClientOf(H(2)), nullptr);
}

}  // namespace
}  // namespace routingtest
