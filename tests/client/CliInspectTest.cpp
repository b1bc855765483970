// zelvo-ipc clients and zelvo-ipc stats against a real zelvo-hub child process: what a
// registration changes, a stalled receiver's pending output and failed writes, a statistics
// report that matches the hub's own line and leaves it its figures, and the refusal for a
// peer of another user.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HubProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;
constexpr int kWait = 10000;

using testsupport::CChildProcess;

struct stRun {
    int nStatus = -1;
    std::string strOut, strErr;
};

std::set<std::string> Strings(const rapidjson::Value& array) {
    std::set<std::string> out;
    for (const auto& v : array.GetArray()) out.emplace(v.GetString(), v.GetStringLength());
    return out;
}

class CliInspect : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }
    void StartHub(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--stats-interval", "0"});
        m_pHub = std::make_unique<testsupport::CHubProcess>(kHub, m_dir.Path(), extra);
        ASSERT_TRUE(m_pHub->WaitListening(kWait));
    }
    // zelvo-ipc with args, to its end; prefix (e.g. setpriv and its arguments) runs it.
    stRun Cli(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {kCli, "--socket", m_pHub->SocketPath()});
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::stChildOptions options;
        options.vecUnsetEnv = {zelvo::kSocketEnv};
        options.bCaptureErr = true;
        CChildProcess p(argv, options);
        stRun run;
        run.nStatus = p.Wait(30000);
        run.strOut = p.Out();
        run.strErr = p.Err();
        return run;
    }
    // The hub's JSON document of `command --format json`; fails the test when it is not one.
    rapidjson::Document Json(const std::string& command) {
        const stRun run = Cli({command, "--format", "json"});
        EXPECT_EQ(run.nStatus, 0) << run.strErr;
        EXPECT_EQ(run.strOut.find('\n'), run.strOut.size() - 1) << "one line: " << run.strOut;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(run.strOut.data(), run.strOut.size());
        EXPECT_FALSE(doc.HasParseError()) << run.strOut;
        return doc;
    }
    // The client list's entry for name (null when absent).
    rapidjson::Document ClientNamed(const std::string& name) {
        rapidjson::Document doc = Json("clients");
        rapidjson::Document entry;
        if (!doc.IsObject() || !doc.HasMember("clients")) return entry;
        for (const auto& c : doc["clients"].GetArray()) {
            if (name == c["name"].GetString()) entry.CopyFrom(c, entry.GetAllocator());
        }
        return entry;
    }
    std::unique_ptr<zelvo::CIpcClient> Client(const std::string& name) {
        auto client = std::make_unique<zelvo::CIpcClient>();
        zelvo::Result r = client->Connect(m_pHub->SocketPath(), name, kWait);
        EXPECT_TRUE(r.ok) << r.error;
        return client;
    }

    testsupport::CTempDir m_dir{"zelvo-cli-inspect-"};
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
};

TEST_F(CliInspect, ClientsShowWhatARegistrationChanged) {
    StartHub({"--echo", "T_ECHO"});
    auto regd = Client("regd");
    zelvo::RegRequest white;
    white.types = {"T_A"};
    white.senders = {"S_A"};
    white.qps = 5;
    ASSERT_TRUE(regd->Register(white).ok);
    zelvo::RegRequest black;
    black.types = {"T_NOISE"};
    black.senders = {"noisy"};
    black.isBlack = true;
    ASSERT_TRUE(regd->Register(black).ok);
    ASSERT_TRUE(regd->RegisterTypes({"T_MSG_IPC_NETWORK_NOTIFY"}, false).ok);

    rapidjson::Document entry;
    // The registrations travel ahead of the query on another connection: wait for them.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            entry = ClientNamed("regd");
            return entry.IsObject() && entry["qps_limit"].GetInt() == 5 &&
                   !entry["black_senders"].Empty() && entry["white_types"].Size() == 2;
        },
        kWait, 50));
    EXPECT_EQ(std::string(entry["kind"].GetString()), "process");
    EXPECT_EQ(Strings(entry["white_types"]),
              (std::set<std::string>{"T_A", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"}));
    EXPECT_EQ(Strings(entry["white_senders"]),
              (std::set<std::string>{"S_A", "protocol_ipc_client"}));
    EXPECT_EQ(Strings(entry["black_types"]), (std::set<std::string>{"T_NOISE"}));
    EXPECT_EQ(Strings(entry["black_senders"]), (std::set<std::string>{"noisy"}));
    EXPECT_EQ(entry["pid"].GetInt64(), getpid());
    EXPECT_EQ(entry["uid"].GetUint64(), geteuid());
    EXPECT_GE(entry["connected_for_ms"].GetInt64(), 0);
    EXPECT_EQ(entry["output_pending_bytes"].GetUint64(), 0u);

    // The hub's in-process client is listed as well.
    rapidjson::Document echo = ClientNamed("zelvo-hub-echo");
    ASSERT_TRUE(echo.IsObject());
    EXPECT_EQ(std::string(echo["kind"].GetString()), "in-process");
    EXPECT_TRUE(echo["pid"].IsNull());

    // The table for a person: a row per client, then the lists.
    const stRun table = Cli({"clients"});
    ASSERT_EQ(table.nStatus, 0) << table.strErr;
    EXPECT_EQ(table.strOut.rfind("NAME", 0), 0u) << table.strOut;
    EXPECT_NE(table.strOut.find("\nregd "), std::string::npos) << table.strOut;
    EXPECT_NE(table.strOut.find("  black_types: T_NOISE\n"), std::string::npos) << table.strOut;
    EXPECT_NE(table.strOut.find("  white_senders: S_A, protocol_ipc_client\n"), std::string::npos)
        << table.strOut;
}

// A listing the hub cut (two clients of 600 KiB of names each pass its 1 MiB) says so, in
// JSON and in the table.
TEST_F(CliInspect, ACutListingSaysHowManyItHolds) {
    // The registration lines name the long types: to a file, not to a pipe no one reads.
    StartHub({"--log-file", m_dir.Path() + "/hub.log"});
    std::vector<std::unique_ptr<zelvo::CIpcClient>> heavy;
    for (int i = 0; i < 2; ++i) {
        heavy.push_back(Client("heavy" + std::to_string(i)));
        const zelvo::Result r = heavy.back()->RegisterTypes({std::string(600 * 1024, 'a' + i)});
        ASSERT_TRUE(r.ok) << r.error;
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Cli({"clients", "--format", "json"}).strOut.find("\"truncated\":true") !=
                     std::string::npos; },
        kWait, 50));
    rapidjson::Document doc = Json("clients");
    ASSERT_TRUE(doc.HasMember("listed"));
    EXPECT_EQ(doc["listed"].GetUint64(), doc["clients"].Size());
    EXPECT_GE(doc["total"].GetUint64(), 2u);
    const stRun table = Cli({"clients"});
    ASSERT_EQ(table.nStatus, 0) << table.strErr;
    EXPECT_NE(table.strOut.find("(the hub listed " + std::to_string(doc["listed"].GetUint64()) +
                                " of " + std::to_string(doc["total"].GetUint64()) + " clients)\n"),
              std::string::npos)
        << table.strOut.substr(0, 300);
}

TEST_F(CliInspect, AStalledReceiversPendingBytesAndFailedWritesShow) {
    StartHub();
    // Registers for T_BIG and never reads.
    auto stalled = Client("stalled");
    ASSERT_TRUE(stalled->RegisterTypes({"T_BIG"}).ok);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            rapidjson::Document e = ClientNamed("stalled");
            return e.IsObject() && Strings(e["white_types"]).count("T_BIG") == 1;
        },
        kWait, 50));
    // 1 MiB packets, far more than the socket and the hub's 4 MiB output bound hold.
    auto publisher = Client("publisher");
    const std::string packet =
        "{\"type\":\"T_BIG\",\"pad\":\"" + std::string(1u << 20, 'x') + "\"}";
    uint64_t mostPending = 0, failures = 0;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(publisher->SendJson(packet).ok);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            rapidjson::Document e = ClientNamed("stalled");
            if (!e.IsObject()) return false;
            mostPending = std::max<uint64_t>(mostPending, e["output_pending_bytes"].GetUint64());
            failures = e["write_failures"].GetUint64();
            return mostPending >= (1u << 20) && failures > 0;
        },
        30000, 100))
        << "most pending " << mostPending << ", failed writes " << failures;
    EXPECT_LE(mostPending, 4u << 20) << "within the hub's per-connection bound";
    rapidjson::Document p = ClientNamed("publisher");
    ASSERT_TRUE(p.IsObject());
    EXPECT_EQ(p["write_failures"].GetUint64(), 0u);
}

TEST_F(CliInspect, StatsMatchTheHubsLineAndTakeNothingFromIt) {
    StartHub();
    auto sink = Client("sink");
    ASSERT_TRUE(sink->RegisterTypes({"T_S"}).ok);
    auto publisher = Client("pub");
    usleep(200000);  // the registration is in place before the packets come
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(publisher->SendJson("{\"type\":\"T_S\"}").ok);
    for (int i = 0; i < 3; ++i) {
        std::string got;
        ASSERT_TRUE(sink->Receive(got, kWait).ok);
    }
    // Asked twice: a look takes nothing, so both see the same counts.
    rapidjson::Document first = Json("stats");
    rapidjson::Document doc = Json("stats");
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("report")) << "no report";
    const rapidjson::Value& report = doc["report"];
    EXPECT_EQ(report["ipc_send_count"].GetInt64(), 3);
    EXPECT_EQ(first["report"]["ipc_send_count"].GetInt64(), 3);
    const stRun table = Cli({"stats"});
    ASSERT_EQ(table.nStatus, 0) << table.strErr;
    const size_t row = table.strOut.find("\nipc_send_count ");
    ASSERT_NE(row, std::string::npos) << table.strOut;
    EXPECT_EQ(table.strOut.substr(table.strOut.find_first_not_of(' ', row + 15), 2), "3\n")
        << table.strOut;

    // The hub's own line, asked for now, has the same keys and the counts in full.
    usleep(200000);  // the notices of the query connections have been dispatched
    m_pHub->Signal(SIGUSR1);
    std::string line;
    ASSERT_TRUE(m_pHub->WaitFor("{\"time\":", kWait));
    // WaitFor took the line; find it again in the output.
    const std::string& out = m_pHub->Out();
    const size_t at = out.rfind("{\"time\":");
    line = out.substr(at, out.find('\n', at) - at);
    rapidjson::Document hub;
    hub.Parse(line.data(), line.size());
    ASSERT_FALSE(hub.HasParseError()) << line;
    // The counts alike; the queue figures are the state of their moment, which the
    // disconnection notices of the query connections pass through.
    const std::set<std::string> gauges = {"ipc_msg_buff_count", "ipc_raw_msg_buff_count",
                                          "ipc_raw_msg_buff_size"};
    std::map<std::string, int64_t> looked, printed;
    for (const auto& m : report.GetObject()) {
        if (gauges.count(m.name.GetString()) == 0) looked[m.name.GetString()] = m.value.GetInt64();
    }
    for (const auto& m : hub["report"].GetObject()) {
        if (gauges.count(m.name.GetString()) == 0) printed[m.name.GetString()] = m.value.GetInt64();
    }
    EXPECT_EQ(looked, printed) << line;

    // After the line the counts start again.
    rapidjson::Document after = Json("stats");
    EXPECT_FALSE(after["report"].HasMember("ipc_send_count")) << "counts restart after the line";
}

TEST_F(CliInspect, APeerOfAnotherUserGetsTheErrorReply) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as uid 65534";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // The other user may reach the socket (group 65534, mode 0660) and is admitted as a
    // client, but may not look inside.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    StartHub({"--allow-uid", "65534", "--socket-group", "65534"});
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    for (const char* command : {"clients", "stats"}) {
        SCOPED_TRACE(command);
        const stRun run = Cli({command}, nobody);
        EXPECT_EQ(run.nStatus, 1) << run.strErr;
        EXPECT_EQ(run.strErr, "zelvo-ipc: the hub refused the query: permission denied\n");
        EXPECT_EQ(run.strOut, "");
    }
    // The hub's own user is answered.
    EXPECT_EQ(Cli({"stats"}).nStatus, 0);
}

}  // namespace
