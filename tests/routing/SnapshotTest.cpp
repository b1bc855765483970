// The hub's inspection documents against the in-memory transport: what a registration
// changes in the client list (white and black lists, rate limit), the drop counts of a
// client process (rate-limit refusals, failed writes), the transport's peer facts, and a
// statistics document that resets nothing.
#include <rapidjson/document.h>

#include "ipc/IpcRules.h"
#include "tests/routing/RoutingFixture.h"

namespace routingtest {
namespace {

// The encoding flag makes rapidjson reject bytes that are not valid UTF-8, so a successful parse
// also shows that the document is well encoded. The check is not fatal: on an error the document
// is still returned, and callers assert IsObject() before they index into it.
rapidjson::Document Parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    EXPECT_FALSE(doc.HasParseError()) << json;
    return doc;
}

// Collects a JSON array of strings into a set, so comparisons ignore order and a repeated entry
// would go unnoticed. The value must be an array and its elements strings, since rapidjson asserts
// on both.
std::set<std::string> Strings(const rapidjson::Value& array) {
    std::set<std::string> out;
    for (const auto& v : array.GetArray()) out.emplace(v.GetString(), v.GetStringLength());
    return out;
}

class SnapshotTest : public RoutingTest {
  protected:
    // The entry of the client named name in a fresh client list; fails when absent.
    rapidjson::Document ClientNamed(const std::string& name) {
        // Kept in a member so that a test can print the whole document when a later check fails.
        // After two lookups it holds the document of the second.
        m_strLast = Broker()->ClientsSnapshotJson();
        rapidjson::Document doc = Parse(m_strLast);
        rapidjson::Document entry;
        for (const auto& c : doc["clients"].GetArray()) {
            // A deep copy into the entry's own allocator, because doc and the memory behind c are
            // gone when this method returns. If two clients had the same name, the last one would
            // win.
            if (std::string(c["name"].GetString()) == name) entry.CopyFrom(c, entry.GetAllocator());
        }
        // The entry starts as a JSON null and becomes an object when a name matches. This failure
        // does not stop the test, hence the ASSERT_TRUE on IsObject() in the callers.
        EXPECT_TRUE(entry.IsObject()) << "no client " << name << " in " << m_strLast;
        return entry;
    }
    // Takes the figures rather than peeking at them: what is reported here is missing from the
    // next statistics document.
    std::map<std::string, std::string> Report() {
        std::map<std::string, std::string> report;
        Broker()->GetExceptionInfo(report);
        return report;
    }
    std::string m_strLast;
};

TEST_F(SnapshotTest, ARegistrationShowsInTheListsAndTheRateLimit) {
    Connect(H(1), "A");
    Reg(H(1),
        "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"T1\"],\"client_list\":[\"S1\"],"
        "\"qps\":7}");
    Reg(H(1),
        "{\"is_reg\":1,\"is_black\":1,\"type_list\":[\"T_NOISE\"],"
        "\"client_list\":[\"chatty\"]}");
    // Withdraws one of the types a process client has from the start. With T1 added above, T1 and
    // T_MSG_IPC_CGROUP_CONFIG_NOTIFY remain on the white list; the empty client_list leaves the
    // senders as they were.
    Reg(H(1),
        "{\"is_reg\":0,\"is_black\":0,\"type_list\":[\"T_MSG_IPC_NETWORK_NOTIFY\"],"
        "\"client_list\":[]}");
    RecordingClient local("local");
    ASSERT_TRUE(m_pFacade->RegVirtualClient(&local));
    ASSERT_TRUE(m_pFacade->RegClientMsg(&local, {"T_LOCAL"}, {}, true, true));

    rapidjson::Document a = ClientNamed("A");
    ASSERT_TRUE(a.IsObject());
    EXPECT_EQ(std::string(a["kind"].GetString()), "process");
    EXPECT_EQ(a["handle"].GetUint64(), reinterpret_cast<uintptr_t>(H(1)));
    EXPECT_EQ(Strings(a["white_types"]),
              (std::set<std::string>{"T1", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"}));
    EXPECT_EQ(Strings(a["white_senders"]), (std::set<std::string>{"S1", "protocol_ipc_client"}));
    EXPECT_EQ(Strings(a["black_types"]), (std::set<std::string>{"T_NOISE"}));
    EXPECT_EQ(Strings(a["black_senders"]), (std::set<std::string>{"chatty"}));
    // The limit comes from the first registration and survives the two later ones, which carry no
    // qps.
    EXPECT_EQ(a["qps_limit"].GetInt(), 7);
    // The fake knows no peer facts for the handle: they are null, the rest is there.
    EXPECT_TRUE(a["pid"].IsNull());
    EXPECT_TRUE(a["output_pending_bytes"].IsNull());
    EXPECT_EQ(a["dropped_by_rate_limit"].GetUint64(), 0u);
    EXPECT_EQ(a["write_failures"].GetUint64(), 0u);

    rapidjson::Document l = ClientNamed("local");
    ASSERT_TRUE(l.IsObject());
    EXPECT_EQ(std::string(l["kind"].GetString()), "in-process");
    EXPECT_TRUE(l["handle"].IsNull());
    EXPECT_EQ(Strings(l["black_types"]), (std::set<std::string>{"T_LOCAL"}));
    // An in-process client does not start with the default types that a process client has.
    EXPECT_TRUE(l["white_types"].Empty());
    // The client lives on this test's stack, so it is unregistered before it goes out of scope.
    // That leaves A as the single entry counted below.
    m_pFacade->UnRegVirtualClient(&local);
    // The facade gives the same document.
    EXPECT_EQ(Parse(m_pFacade->GetClientsSnapshotJson())["clients"].Size(), 1u);
}

TEST_F(SnapshotTest, TheTransportsPeerFactsAreShown) {
    Connect(H(2), "B");
    stIpcPeerInfo peer;
    peer.nPid = 4242;
    peer.nUid = 1000;
    peer.nAcceptedMs = 1700000000000;
    peer.nPendingBytes = 77;
    // Set after the connect, so the document has to look the facts up later than the connection
    // itself.
    fakeipc::SetPeerInfo(H(2), peer);
    rapidjson::Document b = ClientNamed("B");
    ASSERT_TRUE(b.IsObject());
    EXPECT_EQ(b["pid"].GetInt64(), 4242);
    EXPECT_EQ(b["uid"].GetUint64(), 1000u);
    EXPECT_EQ(b["connected_since_ms"].GetInt64(), 1700000000000);
    // This depends on the clock, so the test asks for no more than a positive duration.
    EXPECT_GT(b["connected_for_ms"].GetInt64(), 0);
    EXPECT_EQ(b["output_pending_bytes"].GetUint64(), 77u);
}

TEST_F(SnapshotTest, RateLimitRefusalsAndFailedWritesAreCountedPerClient) {
    Connect(H(1), "A");
    Connect(H(2), "B");
    Reg(H(1), "{\"is_reg\":1,\"is_black\":0,\"type_list\":[],\"client_list\":[],\"qps\":2}");
    // Five addressed messages within one rate window: two pass, three are refused.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Broker()->WriteToClient("host", "A", "T1", "d"));
    // B's output is full: both writes to it fail.
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles = {H(2)}; });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Broker()->WriteToClient("host", "B", "T1", "d"));
    Pump();
    rapidjson::Document a = ClientNamed("A");
    rapidjson::Document b = ClientNamed("B");
    ASSERT_TRUE(a.IsObject() && b.IsObject());
    EXPECT_EQ(a["dropped_by_rate_limit"].GetUint64(), 3u) << m_strLast;
    EXPECT_EQ(a["write_failures"].GetUint64(), 0u);
    EXPECT_EQ(b["dropped_by_rate_limit"].GetUint64(), 0u);
    EXPECT_EQ(b["write_failures"].GetUint64(), 2u) << m_strLast;
    // The immediate write's refusal counts as well.
    EXPECT_FALSE(Broker()->WriteToClient("host", "B", "raw"));
    EXPECT_EQ(ClientNamed("B")["write_failures"].GetUint64(), 3u);

    // A client's counts end with its connection: a new connection starts from zero.
    Disconnect(H(2));
    PumpAll();
    fakeipc::Update([](fakeipc::stFakeState& s) { s.vecFullHandles.clear(); });
    Connect(H(2), "B");
    EXPECT_EQ(ClientNamed("B")["write_failures"].GetUint64(), 0u);
    {
        // Nothing is kept for a departed handle.
        ovx::CMutexLockUtil lock(&BrokerAccess::DropsLock(Broker()));
        EXPECT_EQ(BrokerAccess::ClientDrops(Broker()).Size(), 2u);
    }
}

TEST_F(SnapshotTest, StatisticsArePeekedWithoutTakingThemFromTheReport) {
    Connect(H(1), "A");
    Connect(H(1), "A");  // announced twice: the registry's event key "repeat_ipc_fd"
    Reg(H(1), "{\"is_reg\":1,\"is_black\":0,\"type_list\":[],\"client_list\":[],\"qps\":1}");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Broker()->WriteToClient("host", "A", "T1", "d"));
    ASSERT_TRUE(Broker()->WriteToClient("host", "A", "T1", "queued"));
    // Pump() counts messages taken, not delivered. With a limit of 1, one of the four passes and
    // three are refused, which gives the send count of 1 and the drop count of 3 below.
    ASSERT_EQ(Pump(), 4);
    // Not pumped, so it stays in the queue and makes ipc_msg_buff_count 1, both before and after
    // the report.
    ASSERT_TRUE(Broker()->WriteToClient("host", "A", "T1", "still queued"));

    const std::string first = m_pFacade->GetStatisticsJson();
    rapidjson::Document peek = Parse(first);
    const rapidjson::Value& r = peek["report"];
    EXPECT_EQ(r["ipc_send_count"].GetInt64(), 1) << first;
    EXPECT_EQ(r["ipc_msg_drop_by_qps"].GetInt64(), 3) << first;
    EXPECT_EQ(r["ipc_msg_buff_count"].GetInt64(), 1) << first;
    EXPECT_EQ(r["repeat_ipc_fd"].GetInt64(), 1) << first;
    EXPECT_EQ(m_pFacade->GetStatisticsJson(), first) << "a second look sees the same";

    // The host's own report still finds every figure, with the same keys and values.
    std::map<std::string, std::string> report = CMtIntf::TakeReport();
    for (const auto& m : r.GetObject()) {
        const std::string key = m.name.GetString();
        // Checked before report[key] is read, because operator[] would insert a missing key and
        // distort the size comparison after the loop.
        ASSERT_EQ(report.count(key), 1u) << key;
        EXPECT_EQ(report[key], std::to_string(m.value.GetInt64())) << key;
    }
    // Each peeked key was found in the report, so equal sizes mean that the report holds no
    // further keys.
    EXPECT_EQ(report.size(), r.MemberCount());
    // After the report the counts start again; the queue figure stays.
    rapidjson::Document after = Parse(m_pFacade->GetStatisticsJson());
    EXPECT_FALSE(after["report"].HasMember("ipc_send_count"));
    EXPECT_FALSE(after["report"].HasMember("repeat_ipc_fd"));
    EXPECT_EQ(after["report"]["ipc_msg_buff_count"].GetInt64(), 1);
}

TEST_F(SnapshotTest, TheTransportsCountersArePeekedWithoutBeingRemembered) {
    fakeipc::Update([](fakeipc::stFakeState& s) {
        s.counters.nConnRefusedByShare = 4;
        s.counters.nOutputDiscarded = 2;
    });
    const std::string first = m_pFacade->GetStatisticsJson();
    EXPECT_NE(first.find("\"ipc_conn_refused\":4"), std::string::npos) << first;
    EXPECT_NE(first.find("\"ipc_output_discard\":2"), std::string::npos) << first;
    EXPECT_EQ(m_pFacade->GetStatisticsJson(), first);
    std::map<std::string, std::string> report = Report();
    EXPECT_EQ(report["ipc_conn_refused"], "4");
    EXPECT_EQ(report["ipc_output_discard"], "2");
    // The test leaves the transport's counters at 4 and 2, yet the document is empty: figures
    // already reported are left out, not shown as zero.
    EXPECT_EQ(m_pFacade->GetStatisticsJson(), "{\"report\":{}}");
}

// The answer is compared by its beginning, since the rest of a successful one depends on the
// broker's state. The error texts are given up to their closing brace.
struct stRequestCase {
    const char* szRequest;
    const char* szAnswerStart;
};

TEST_F(SnapshotTest, RequestsAreAnsweredOrRefusedByName) {
    Connect(H(1), "A");
    // A well-formed request with an unfamiliar name gets "unknown query". A name that is not a
    // string, a root that is not an object, truncated JSON and empty input all get "bad request".
    const std::vector<stRequestCase> cases = {
        {"{\"query\":\"clients\"}", "{\"clients\":[{\"name\":\"A\""},
        {"{\"query\":\"stats\"}", "{\"report\":{"},
        {"{\"query\":\"secrets\"}", "{\"error\":\"unknown query\"}"},
        {"{\"query\":5}", "{\"error\":\"bad request\"}"},
        {"[\"clients\"]", "{\"error\":\"bad request\"}"},
        {"{\"query\":\"clients\"", "{\"error\":\"bad request\"}"},
        {"", "{\"error\":\"bad request\"}"},
    };
    for (const auto& c : cases) {
        const std::string answer = Broker()->AnswerQuery(c.szRequest);
        EXPECT_EQ(answer.compare(0, strlen(c.szAnswerStart), c.szAnswerStart), 0)
            << "request " << c.szRequest << " answered " << answer;
    }
}

TEST_F(SnapshotTest, ANameThatIsNotUtf8StaysValidJson) {
    // The length counts bytes: 3 + 2 + 4 + 1 = 10. The bytes ff and fe never occur in UTF-8, and
    // c3 opens a two-byte sequence that the name does not finish.
    Connect(H(1), std::string("bad\xff\xfe"
                              "name\xc3",
                              10));
    Reg(H(1), "{\"is_reg\":1,\"is_black\":0,\"type_list\":[\"caf\\u00e9\"],\"client_list\":[]}");
    const std::string json = Broker()->ClientsSnapshotJson();
    rapidjson::Document doc = Parse(json);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(Strings(doc["clients"][0]["white_types"]).count("caf\xc3\xa9"), 1u) << json;
}

// The listing stops at kMaxClientRows rows, or before a row that would take it past
// kMaxClientListingBytes, and then says so; below both it carries no such member.
TEST_F(SnapshotTest, ALargeListingIsCutAndSaysSo) {
    const auto listing = [&] {
        m_strLast = Broker()->ClientsSnapshotJson();
        return Parse(m_strLast);
    };
    const size_t rows = kMaxClientRows;
    for (size_t i = 0; i < rows; ++i) Connect(H(100 + i), "c" + std::to_string(i));
    rapidjson::Document full = listing();
    EXPECT_EQ(full["clients"].Size(), rows);
    EXPECT_FALSE(full.HasMember("truncated")) << "at the bound: whole";

    Connect(H(100 + rows), "one-more");
    rapidjson::Document cut = listing();
    EXPECT_EQ(cut["clients"].Size(), rows);
    ASSERT_TRUE(cut.HasMember("truncated")) << m_strLast.substr(m_strLast.size() - 100);
    EXPECT_TRUE(cut["truncated"].GetBool());
    EXPECT_EQ(cut["listed"].GetUint64(), rows);
    EXPECT_EQ(cut["total"].GetUint64(), rows + 1);

    // Rows of 512 KiB of names each: two fit in 1 MiB only without their other members.
    for (size_t i = 0; i < rows + 1; ++i) Disconnect(H(100 + i));
    for (int i = 0; i < 3; ++i) {
        Connect(H(10 + i), "big" + std::to_string(i));
        Reg(H(10 + i), "{\"is_reg\":1,\"is_black\":1,\"type_list\":[\"" +
                           std::string(512 * 1024, 'a' + i) + "\"],\"client_list\":[]}");
    }
    rapidjson::Document heavy = listing();
    EXPECT_LE(m_strLast.size(), kMaxClientListingBytes);
    EXPECT_EQ(heavy["clients"].Size(), 1u);
    EXPECT_EQ(heavy["listed"].GetUint64(), 1u);
    EXPECT_EQ(heavy["total"].GetUint64(), 3u);
}

TEST_F(SnapshotTest, TheStartedBrokerAnswersTheTransportsQueries) {
    ASSERT_TRUE(m_pFacade->StartIPCServer());
    ASSERT_TRUE(fakeipc::HasQueryHandler());
    Connect(H(3), "C");
    const std::string answer = fakeipc::FireQuery(H(3), "{\"query\":\"clients\"}");
    EXPECT_NE(answer.find("\"name\":\"C\""), std::string::npos) << answer;
    EXPECT_TRUE(m_pFacade->StopIPCServer());
    // The handler still answers after the stop, but the client list is empty although C never
    // disconnected.
    EXPECT_EQ(fakeipc::FireQuery(H(3), "{\"query\":\"clients\"}"), "{\"clients\":[]}");
}

}  // namespace
}  // namespace routingtest
