// Two hubs on one machine stand for two hosts, each with a zelvo-bridge, and one Mosquitto
// broker between them: packets cross with their type and bytes and never come back, MQTT
// messages enter a hub as plain or extended packets, the hub side reconnects, the buffer
// keeps its bound without a broker, TLS works, a wrong password ends the bridge, and the
// broker connection sends without Nagle's delay.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/BridgeTestUtil.h"

namespace {

using namespace bridgetest;

// Limit in milliseconds for the waits on processes and listeners. It is large beside the steps
// waited for: five packets at 100 a second take about 50 ms.
constexpr int kWaitMs = 10000;

// The parameter is the MQTT version given to --protocol, so each TEST_P runs once per version,
// with a fresh directory, hubs and broker for every run.
class BridgeTwoHosts : public ::testing::TestWithParam<const char*> {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the hubs and
    // the broker without checking them.
    void SetUp() override { ASSERT_TRUE(m_hosts.Start(m_dir.Path())); }

    // Bridge of node a or b: publishes T_A and T_B under zelvo/<node>/, takes the other
    // node's topics and its own command namespace cmd/<node>/#, ctl/<node>/+ as T_CTL.
    std::unique_ptr<CChildProcess> Bridge(const std::string& node, const CHub& hub,
                                          std::vector<std::string> extra = {}) {
        const std::string other = node == "a" ? "b" : "a";
        // Statistics every 0.2 s let the tests poll for a state with LastStats. The ctl route
        // names its type after the equals sign; the other two leave it to the message or the
        // topic.
        std::vector<std::string> args = {"--node",
                                         node,
                                         "--protocol",
                                         GetParam(),
                                         "--out",
                                         "T_A",
                                         "--out",
                                         "T_B",
                                         "--in",
                                         "zelvo/" + other + "/#",
                                         "--in",
                                         "cmd/" + node + "/#",
                                         "--in",
                                         "ctl/" + node + "/+=T_CTL",
                                         "--stats-interval",
                                         "0.2"};
        // Extra options go after the common ones, as with --max-backoff in the hub restart test.
        args.insert(args.end(), extra.begin(), extra.end());
        return bridgetest::StartBridge(hub.Dir(), m_hosts.pBroker->Port(), args);
    }

    // Declared before m_hosts and so destroyed after it: the directory outlives the hosts that
    // were started in it.
    CTempDir m_dir;
    bridgetest::stTwoHosts m_hosts;
};

// Sends three packets into hub A and three messages through the broker, then compares listeners
// and counters. Hub B must see two of the packets and all three messages, in that order; hub A
// must see only what its own sender put there.
TEST_P(BridgeTwoHosts, PacketsCrossWithTypeAndBytesAndNeverComeBack) {
    auto bridgeA = Bridge("a", *m_hosts.pHubA);
    auto bridgeB = Bridge("b", *m_hosts.pHubB);
    // The flag is true for bridges that have --in filters; the tests whose bridge has only --out
    // types pass false.
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeA, true)) << bridgeA->Err();
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true)) << bridgeB->Err();

    CListener atB(m_hosts.pHubB->Socket(), "listener-b", {"T_A", "T_B", "T_CTL", "T_CMD", "T_J"});
    // Listens on hub A for the very types that bridge A sends out, so a packet coming back would
    // raise its count above two.
    CListener atA(m_hosts.pHubA->Socket(), "listener-a", {"T_A", "T_B"});
    ASSERT_TRUE(atB.Ok() && atA.Ok());
    usleep(200000);  // both registrations are in force

    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(m_hosts.pHubA->Socket(), "sender-a"));
    const std::string plain = R"({"type":"T_A","v":1,"text":"caf\u00e9 \"q\""})";
    ASSERT_TRUE(sender.SendJson(plain));
    // Holds a real line feed, quotes and the byte 0x01, each of which needs an escape once the
    // data stands in a JSON envelope.
    ASSERT_TRUE(sender.SendEx("T_B", "line1\nline2 \"quoted\" \x01"));
    ASSERT_TRUE(sender.SendJson(R"({"type":"T_OTHER","v":2})"));  // not an --out type
    // The envelope hub A delivers for the extended packet, byte for byte.
    const std::string envelope = R"({"type":"T_B","data":"line1\nline2 \"quoted\" \u0001"})";

    // Waiting for both packets before anything is published fixes the positions: 0 and 1 come from
    // hub A, 2 to 4 from the messages below.
    ASSERT_TRUE(atB.WaitCount(2, kWaitMs)) << bridgeA->Err() << bridgeB->Err();
    EXPECT_EQ(atB.Packets()[0], plain);
    EXPECT_EQ(atB.Packets()[1], envelope);

    // Messages for node b from elsewhere: JSON with a type goes in as it is, anything else
    // as an extended packet of the route's type or the topic's last level.
    ASSERT_TRUE(bridgetest::MqttPublish(m_hosts.pBroker->Port(), "cmd/b/T_CMD", "reboot now"));
    // The type inside the JSON decides, not the topic: the last level, any, must not become the
    // type.
    ASSERT_TRUE(
        bridgetest::MqttPublish(m_hosts.pBroker->Port(), "cmd/b/any", R"({"type":"T_J","k":1})"));
    // The route's T_CTL wins over the last topic level, x.
    ASSERT_TRUE(bridgetest::MqttPublish(m_hosts.pBroker->Port(), "ctl/b/x", "go"));
    ASSERT_TRUE(atB.WaitCount(5, kWaitMs));
    std::vector<std::string> got = atB.Packets();
    EXPECT_EQ(got[2], R"({"type":"T_CMD","data":"reboot now"})");
    EXPECT_EQ(got[3], R"({"type":"T_J","k":1})");
    EXPECT_EQ(got[4], R"({"type":"T_CTL","data":"go"})");

    // Nothing came back to hub A: its listener saw the sender's two packets once, and
    // bridge B took nothing from its hub (its injections are never offered back to it).
    usleep(1000000);
    // Two is the sender's own traffic on hub A; an echo of T_A or T_B from bridge B would make it
    // three or more.
    EXPECT_EQ(atA.Packets().size(), 2u);
    EXPECT_EQ(atB.Packets().size(), 5u);
    const auto statsA = bridgetest::LastStats(*bridgeA);
    const auto statsB = bridgetest::LastStats(*bridgeB);
    EXPECT_EQ(statsA.at("forwarded"), 2u);
    // T_OTHER is missing from this count as well: bridge A registers only its --out types, so the
    // hub never hands it that packet.
    EXPECT_EQ(statsA.at("from_hub"), 2u);
    EXPECT_EQ(statsB.at("from_hub"), 0u);
    EXPECT_EQ(statsB.at("forwarded"), 0u);
    // Two packets from hub A and three published messages.
    EXPECT_EQ(statsB.at("injected"), 5u);
    EXPECT_EQ(bridgetest::Dropped(statsA) + bridgetest::Dropped(statsB), 0u);

    // SIGTERM: a clean stop with exit status 0 and a final line.
    bridgeA->Signal(SIGTERM);
    // Both are signalled before either is waited for, so the two stop side by side.
    bridgeB->Signal(SIGTERM);
    EXPECT_EQ(bridgeA->Wait(kWaitMs), 0) << bridgeA->Err();
    EXPECT_EQ(bridgeB->Wait(kWaitMs), 0) << bridgeB->Err();
    // The process has ended by now, so its line must already be there and no waiting is allowed.
    EXPECT_TRUE(bridgeA->WaitErr("stopped", 0));
}

// Checks both sides of a hub restart: bridge B holds messages while its hub is down and delivers
// them afterwards, and bridge A takes packets from its restarted hub again. Numbers 0 to 4 cross
// the first outage, number 5 is sent after both.
TEST_P(BridgeTwoHosts, HubRestartIsBridgedAfterReconnecting) {
    auto bridgeA = Bridge("a", *m_hosts.pHubA);
    // Caps the growing delay between attempts, since hub B stays down until the five packets are
    // held and would otherwise be found again later.
    auto bridgeB = Bridge("b", *m_hosts.pHubB, {"--max-backoff", "2"});
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeA, true));
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true));
    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(m_hosts.pHubA->Socket(), "sender-a"));

    // Hub B goes away; what arrives for it meanwhile waits in bridge B.
    m_hosts.pHubB->Stop();
    // The packets are sent only once bridge B knows of the loss, so that none is handed to a
    // connection that is going down.
    ASSERT_TRUE(bridgeB->WaitErr("lost the hub", kWaitMs));
    // Numbers 0 to 4, at 100 a second.
    ASSERT_TRUE(bridgetest::SendSequence(sender, "T_A", 0, 5, 100));
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        usleep(100000);
        const auto stats = bridgetest::LastStats(*bridgeB);
        // The key is looked up before at(), which throws while no statistics line has been read
        // yet.
        held = stats.count("inbound_messages") && stats.at("inbound_messages") == 5;
    }
    ASSERT_TRUE(held) << bridgeB->Out();

    // Hub A restarts too: bridge A registers its --out types again on the new connection.
    m_hosts.pHubA->Stop();
    ASSERT_TRUE(m_hosts.pHubA->Start());
    ASSERT_TRUE(m_hosts.pHubB->Start());
    CListener atB(m_hosts.pHubB->Socket(), "listener-b", {"T_A"});
    ASSERT_TRUE(atB.Ok());
    ASSERT_TRUE(atB.WaitCount(5, kWaitMs)) << bridgeB->Err();
    ASSERT_TRUE(bridgeA->WaitErr("reconnecting", kWaitMs));
    // Polls for up to 10 s. Running out is not an error here; the wait for the sixth packet then
    // fails and prints bridge A's log.
    for (int i = 0; i < 100; ++i) {
        const auto stats = bridgetest::LastStats(*bridgeA);
        if (stats.count("connected.hub") && stats.at("connected.hub") == 1) break;
        usleep(100000);
    }
    // A connection alone is not enough: bridge A's types must be registered before number 5 is
    // sent, or the hub has no one to give it to.
    usleep(300000);
    // The first client was connected to the hub that was stopped, so a new one continues the
    // sequence.
    zelvo::CIpcClient again;
    ASSERT_TRUE(again.Connect(m_hosts.pHubA->Socket(), "sender-a"));
    ASSERT_TRUE(bridgetest::SendSequence(again, "T_A", 5, 1, 100));
    ASSERT_TRUE(atB.WaitCount(6, kWaitMs)) << bridgeA->Err();
    const std::vector<std::string> got = atB.Packets();
    // The held packets must come first and in their old order, then number 5, with none doubled.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bridgetest::SeqOf(got[i]), i) << got[i];
    usleep(300000);
    // One outage, one reconnect; failed attempts in between must not be counted.
    EXPECT_EQ(bridgetest::LastStats(*bridgeA).at("reconnects.hub"), 1u);
    EXPECT_EQ(bridgetest::LastStats(*bridgeB).at("reconnects.hub"), 1u);
}

// A filter dropped from the command line can live on in the broker's session. The bridge must then
// ignore what still arrives through it, and count it.
TEST_P(BridgeTwoHosts, FiltersOfAnEarlierSessionAreNotInjected) {
    // A first run of bridge b subscribes to old/b/#; the broker keeps that subscription in
    // the persistent session under the same client id.
    auto first = bridgetest::StartBridge(
        m_hosts.pHubB->Dir(), m_hosts.pBroker->Port(),
        {"--node", "b", "--protocol", GetParam(), "--in", "old/b/#", "--stats-interval", "0"});
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*first, true)) << first->Err();
    first->Signal(SIGTERM);
    // The first run must be gone before the next starts: a broker closes the older connection when
    // a second one uses the same client id.
    ASSERT_EQ(first->Wait(kWaitMs), 0);

    auto bridgeB = Bridge("b", *m_hosts.pHubB);
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true)) << bridgeB->Err();
    // Shows that the broker really kept the old session; without it no stale message would arrive
    // and the test would prove nothing.
    EXPECT_TRUE(bridgeB->WaitErr("session present: yes", 0)) << bridgeB->Err();
    // T_OLD is listened for too, so that a wrongly injected message would show up.
    CListener atB(m_hosts.pHubB->Socket(), "listener-b", {"T_OLD", "T_CMD"});
    ASSERT_TRUE(atB.Ok());
    usleep(200000);
    // Published before the fresh message, so it has had its chance to arrive by the time the fresh
    // one is seen.
    ASSERT_TRUE(bridgetest::MqttPublish(m_hosts.pBroker->Port(), "old/b/T_OLD", "stale"));
    ASSERT_TRUE(bridgetest::MqttPublish(m_hosts.pBroker->Port(), "cmd/b/T_CMD", "fresh"));
    ASSERT_TRUE(atB.WaitCount(1, kWaitMs));
    usleep(500000);
    ASSERT_EQ(atB.Packets().size(), 1u);
    EXPECT_EQ(atB.Packets()[0], R"({"type":"T_CMD","data":"fresh"})");
    const auto stats = bridgetest::LastStats(*bridgeB);
    // The stale message counts only as ignored, the fresh one only as from_broker.
    EXPECT_EQ(stats.at("ignored"), 1u);
    EXPECT_EQ(stats.at("from_broker"), 1u);
}

// ctl/b/+ is typed T_CTL: a publisher cannot name another type through it (here one that
// every client receives by default). The forged message is refused and counted; the route's
// own type and untyped payloads still go in.
TEST_P(BridgeTwoHosts, TypedRouteRefusesAForgedType) {
    auto bridgeB = Bridge("b", *m_hosts.pHubB);
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true)) << bridgeB->Err();
    // Default subscriptions (T_MSG_IPC_NETWORK_NOTIFY among them) and T_CTL.
    CListener atB(m_hosts.pHubB->Socket(), "listener-b", {"T_CTL"});
    ASSERT_TRUE(atB.Ok());
    usleep(200000);
    const int port = m_hosts.pBroker->Port();
    ASSERT_TRUE(bridgetest::MqttPublish(port, "ctl/b/x",
                                        R"({"type":"T_MSG_IPC_NETWORK_NOTIFY","state":"down"})"));
    ASSERT_TRUE(bridgetest::MqttPublish(port, "ctl/b/x", R"({"type":"T_CTL","v":1})"));
    ASSERT_TRUE(bridgetest::MqttPublish(port, "ctl/b/x", "go"));
    ASSERT_TRUE(atB.WaitCount(2, kWaitMs)) << bridgeB->Err();
    usleep(500000);
    const std::vector<std::string> got = atB.Packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"type":"T_CTL","v":1})");
    EXPECT_EQ(got[1], R"({"type":"T_CTL","data":"go"})");
    EXPECT_TRUE(bridgeB->WaitErr(
        "refused a message on ctl/b/x: its type \"T_MSG_IPC_NETWORK_NOTIFY\" is not T_CTL", 0))
        << bridgeB->Err();
    const auto stats = bridgetest::LastStats(*bridgeB);
    EXPECT_EQ(stats.at("from_broker"), 3u);
    EXPECT_EQ(stats.at("injected"), 2u);
    EXPECT_EQ(stats.at("dropped.wrong_type"), 1u);
}

// A typed JSON object nested 900000 levels deep (1.8 MB, under the hub's packet limit),
// through both bridges: bridge A reads it from its hub, bridge B from the broker, and a
// publisher sends it to bridge B's typed and untyped routes. Both bridges stay up and pass
// it on unchanged.
TEST_P(BridgeTwoHosts, DeepJsonFromEitherSideLeavesTheBridgesUp) {
    auto bridgeA = Bridge("a", *m_hosts.pHubA);
    auto bridgeB = Bridge("b", *m_hosts.pHubB);
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeA, true)) << bridgeA->Err();
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true)) << bridgeB->Err();
    CListener atB(m_hosts.pHubB->Socket(), "listener-b", {"T_A", "T_CTL", "T_J"});
    ASSERT_TRUE(atB.Ok());
    usleep(200000);
    const auto deep = [](const std::string& type) {
        constexpr size_t depth = 900000;
        return R"({"type":")" + type + R"(","x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(m_hosts.pHubA->Socket(), "sender-a"));
    ASSERT_TRUE(sender.SendJson(deep("T_A")));
    const int port = m_hosts.pBroker->Port();
    ASSERT_TRUE(bridgetest::MqttPublish(port, "ctl/b/x", deep("T_CTL")));
    ASSERT_TRUE(bridgetest::MqttPublish(port, "cmd/b/x", deep("T_J")));
    ASSERT_TRUE(atB.WaitCount(3, 3 * kWaitMs)) << bridgeA->Err() << bridgeB->Err();
    std::vector<std::string> got = atB.Packets();
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got[0] == deep("T_A") && got[1] == deep("T_CTL") && got[2] == deep("T_J"));
    EXPECT_TRUE(bridgeA->Running()) << bridgeA->Err();
    EXPECT_TRUE(bridgeB->Running()) << bridgeB->Err();
    // Still working after it: a small packet crosses.
    ASSERT_TRUE(sender.SendJson(R"({"type":"T_A","after":1})"));
    ASSERT_TRUE(atB.WaitCount(4, kWaitMs)) << bridgeA->Err() << bridgeB->Err();
    EXPECT_EQ(atB.Packets()[3], R"({"type":"T_A","after":1})");
    bridgeA->Signal(SIGTERM);
    bridgeB->Signal(SIGTERM);
    EXPECT_EQ(bridgeA->Wait(kWaitMs), 0) << bridgeA->Err();
    EXPECT_EQ(bridgeB->Wait(kWaitMs), 0) << bridgeB->Err();
}

INSTANTIATE_TEST_SUITE_P(Protocols, BridgeTwoHosts, ::testing::Values("3.1.1", "5"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so 3.1.1
                             // cannot be used as it is. The std::string makes this a comparison of
                             // text, not of pointers.
                             return std::string(info.param) == "5" ? "Mqtt5" : "Mqtt311";
                         });

// Without a broker nothing can leave, so each packet taken from the hub is either held or counted
// as dropped, and at exit the held ones move to a counter of their own.
TEST(BridgeFaults, BufferKeepsItsBoundWithoutABrokerAndSigtermCountsTheRest) {
    CTempDir dir;
    CHub hub(dir.Path());
    ASSERT_TRUE(hub.Start());
    // Nothing listens on the port: the bridge keeps trying with growing delays.
    auto bridge = bridgetest::StartBridge(dir.Path(), bridgetest::FreePort(),
                                          {"--node", "a", "--out", "T_A", "--buffer", "4096",
                                           "--drain-timeout", "0.5", "--stats-interval", "0.2"});
    ASSERT_TRUE(bridge->WaitErr("connected to the hub", kWaitMs));
    ASSERT_TRUE(bridge->WaitErr("cannot reach the broker", kWaitMs));
    ASSERT_TRUE(bridge->WaitErr("retrying the broker in 0.2 s", kWaitMs));

    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(hub.Socket(), "sender"));
    // Each packet costs about 110 bytes of the bound (topic and payload): 40 do not fit.
    ASSERT_TRUE(bridgetest::SendSequence(sender, "T_A", 0, 40, 200));
    std::map<std::string, uint64_t> stats;
    // Waits until all 40 have been taken from the hub; an earlier line would show a buffer that is
    // still filling.
    for (int i = 0; i < 100; ++i) {
        usleep(100000);
        stats = bridgetest::LastStats(*bridge);
        if (stats.count("from_hub") && stats.at("from_hub") == 40) break;
    }
    ASSERT_EQ(stats.at("from_hub"), 40u) << bridge->Out();
    EXPECT_LE(stats.at("buffered_bytes"), 4096u);
    // The bound must also be used: at about 110 bytes each, 37 packets take 4070 bytes, and the
    // lower limit of 3896 leaves room for less than two more.
    EXPECT_GT(stats.at("buffered_bytes"), 4096u - 200u);
    EXPECT_GT(stats.at("dropped.buffer_full"), 0u);
    // Whichever packets are given up, the sum holds, for example 37 held and 3 dropped.
    EXPECT_EQ(stats.at("buffered_messages") + stats.at("dropped.buffer_full"), 40u);
    const uint64_t held = stats.at("buffered_messages");

    bridge->Signal(SIGTERM);
    // Well above the drain timeout of 0.5 s, so a stop that hangs on the unreachable broker fails
    // here.
    EXPECT_EQ(bridge->Wait(5000), 0) << bridge->Err();
    stats = bridgetest::LastStats(*bridge);
    EXPECT_EQ(stats.at("dropped.out_at_exit"), held);
    EXPECT_EQ(stats.at("forwarded"), 0u);
    EXPECT_EQ(stats.at("buffered_messages"), 0u);
}

// Whether the TCP connection of process pid to 127.0.0.1:port has Nagle's algorithm off:
// 1 on, 0 off, -1 when the process's sockets cannot be looked into here (no pidfd_getfd,
// or not allowed), -2 when no such connection was found.
int NoDelayOfConnection(pid_t pid, int port) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    int result = -2;
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    for (dirent* e = fds ? readdir(fds) : nullptr; e != nullptr && result == -2; e = readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        if (fd < 0) {
            if (errno == EPERM || errno == ENOSYS) result = -1;
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int nodelay = 0;
        socklen_t optLen = sizeof(nodelay);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optLen) == 0) {
            result = nodelay != 0 ? 1 : 0;
        }
        close(fd);
    }
    if (fds != nullptr) closedir(fds);
    close(pidfd);
    return result;
}

// The hub hands packets over in pairs; with Nagle's algorithm on the broker connection the
// second of a pair can wait for a delayed ACK (about 40 ms), which a latency test sees only
// now and then. So the option itself is checked, on the bridge's own socket.
TEST(BridgeLink, BrokerConnectionHasNagleOff) {
    CTempDir dir;
    CBroker broker(dir.Path());
    ASSERT_TRUE(broker.Start());
    ASSERT_EQ(mkdir(dir.File("a").c_str(), 0700), 0);
    CHub hub(dir.File("a"));
    ASSERT_TRUE(hub.Start());
    auto bridge = bridgetest::StartBridge(hub.Dir(), broker.Port(),
                                          {"--node", "a", "--out", "T_A", "--stats-interval", "0"});
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridge, false)) << bridge->Err();
    const int nodelay = NoDelayOfConnection(bridge->Pid(), broker.Port());
    if (nodelay == -1) GTEST_SKIP() << "cannot look into another process's sockets here";
    EXPECT_EQ(nodelay, 1) << "-2: no connection to the broker's port found";
}

// Publishes 1000 messages at once and expects every one at the listener in order, which holds only
// if the bridge spreads them out over time.
TEST(BridgeFaults, BurstFromTheBrokerIsPacedIntoTheHub) {
    CTempDir dir;
    // The hub gets a directory of its own below the broker's.
    ASSERT_EQ(mkdir(dir.File("b").c_str(), 0700), 0);
    CBroker broker(dir.Path());
    ASSERT_TRUE(broker.Start());
    // A hub whose inbound queue holds 300 packets: a burst of 1000 sent into it at once
    // would mostly be dropped there.
    CHub hub(dir.File("b"));
    ASSERT_TRUE(hub.Start({"--queue-ratio", "0.1"}));
    auto bridge = bridgetest::StartBridge(
        hub.Dir(), broker.Port(), {"--node", "b", "--in", "cmd/b/#", "--stats-interval", "0.5"});
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridge, true)) << bridge->Err();
    CListener atB(hub.Socket(), "listener-b", {"T_BURST"});
    ASSERT_TRUE(atB.Ok());
    usleep(200000);

    constexpr int kBurst = 1000;
    std::vector<std::string> payloads;
    for (int i = 0; i < kBurst; ++i) {
        payloads.push_back(R"({"type":"T_BURST","seq":)" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(bridgetest::MqttPublish(broker.Port(), "cmd/b/burst", payloads));
    // At the hub's designed rate of 200 a second: about 5 s.
    ASSERT_TRUE(atB.WaitCount(kBurst, 30000)) << atB.Packets().size() << " arrived\n"
                                              << bridge->Out();
    const std::vector<std::string> got = atB.Packets();
    // Stops at the first wrong position: one lost packet shifts all later ones and would otherwise
    // report each of them.
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(bridgetest::SeqOf(got[i]), i) << got[i];
    // Longer than the statistics interval of 0.5 s, so a line written after the last arrival is
    // there to read.
    usleep(600000);
    const auto stats = bridgetest::LastStats(*bridge);
    EXPECT_EQ(stats.at("injected"), static_cast<uint64_t>(kBurst));
    EXPECT_EQ(bridgetest::Dropped(stats), 0u);
}

// A test CA, a server certificate for 127.0.0.1 and a client certificate, made with the
// openssl command.
bool MakeCertificates(const CTempDir& dir) {
    const std::string d = dir.Path();
    // The option -nodes leaves the keys unencrypted, so neither openssl nor the programs that load
    // them ask for a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Appends, so the log keeps the output of all commands up to the one that failed.
    const std::string quiet = " >>" + d + "/openssl.log 2>&1";
    // The order matters: the CA comes first because its key signs both requests, and each request
    // is made before it is signed.
    const std::vector<std::string> commands = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.crt -days 2 -subj /CN=zelvo-test-ca",
        "openssl req" + key + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=127.0.0.1",
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >" + d + "/san.ext",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " + d + "/san.ext",
        "openssl req" + key + " -keyout " + d + "/client.key -out " + d +
            "/client.csr -subj /CN=zelvo-bridge",
        "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/client.crt -days 2",
    };
    for (const std::string& command : commands) {
        if (std::system((command + quiet).c_str()) != 0) return false;
    }
    return true;
}

// Runs a stream across a broker that demands client certificates, then tries a bridge that has
// only the CA file.
TEST(BridgeSecurity, TlsWithAClientCertificate) {
    CTempDir dir;
    ASSERT_TRUE(MakeCertificates(dir)) << "openssl failed; see " << dir.File("openssl.log");
    const std::string d = dir.Path();
    ASSERT_EQ(mkdir((d + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/b").c_str(), 0700), 0);
    // With require_certificate the check goes both ways: the bridges verify the broker by the CA
    // file, and the broker wants a certificate from them.
    CBroker broker(d, "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                          "/server.key\nrequire_certificate true\n");
    ASSERT_TRUE(broker.Start());
    CHub hubA(d + "/a"), hubB(d + "/b");
    ASSERT_TRUE(hubA.Start());
    ASSERT_TRUE(hubB.Start());
    const std::vector<std::string> tls = {"--cafile",        d + "/ca.crt", "--cert",
                                          d + "/client.crt", "--key",       d + "/client.key"};
    std::vector<std::string> argsA = {"--node", "a", "--out", "T_A"};
    std::vector<std::string> argsB = {"--node", "b", "--in", "zelvo/a/#"};
    // Both bridges present the same certificate; only the node tells them apart.
    argsA.insert(argsA.end(), tls.begin(), tls.end());
    argsB.insert(argsB.end(), tls.begin(), tls.end());
    auto bridgeA = bridgetest::StartBridge(hubA.Dir(), broker.Port(), argsA);
    auto bridgeB = bridgetest::StartBridge(hubB.Dir(), broker.Port(), argsB);
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeA, false)) << bridgeA->Err();
    ASSERT_TRUE(bridgetest::WaitBridgeReady(*bridgeB, true)) << bridgeB->Err();

    CListener atB(hubB.Socket(), "listener-b", {"T_A"});
    ASSERT_TRUE(atB.Ok());
    usleep(200000);
    zelvo::CIpcClient sender;
    ASSERT_TRUE(sender.Connect(hubA.Socket(), "sender-a"));
    ASSERT_TRUE(bridgetest::SendSequence(sender, "T_A", 0, 20, 200));
    ASSERT_TRUE(atB.WaitCount(20, kWaitMs)) << bridgeA->Err() << bridgeB->Err();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(bridgetest::SeqOf(atB.Packets()[i]), i);

    // Without the client certificate the broker does not let the bridge in.
    auto noCert = bridgetest::StartBridge(
        hubA.Dir(), broker.Port(), {"--node", "c", "--out", "T_C", "--cafile", d + "/ca.crt"});
    // A bridge kept out this way goes on trying instead of ending, unlike one with a wrong
    // password. The node c keeps it distinct from the two bridges still running.
    EXPECT_TRUE(noCert->WaitErr("reconnecting to the broker", kWaitMs)) << noCert->Err();
    EXPECT_FALSE(noCert->WaitErr("connected to the broker", 500));
}

// A refused login must end the bridge at once with status 1 and a single message, and no password
// may appear in its output.
TEST(BridgeSecurity, WrongPasswordIsOneLineAndAFailingExit) {
    CTempDir dir;
    const std::string d = dir.Path();
    const std::string passwd =
        "mosquitto_passwd -c -b " + d + "/passwords bridge right-Pass1 >" + d + "/passwd.log 2>&1";
    ASSERT_EQ(std::system(passwd.c_str()), 0);
    chmod((d + "/passwords").c_str(), 0600);
    CBroker broker(d, "password_file " + d + "/passwords\nallow_anonymous false\n");
    ASSERT_TRUE(broker.Start());
    CHub hub(d + "/");
    ASSERT_TRUE(hub.Start());

    for (const char* protocol : {"3.1.1", "5"}) {
        auto bridge = bridgetest::StartBridge(
            hub.Dir(), broker.Port(), {"--node", "a", "--out", "T_A", "--protocol", protocol},
            {"ZELVO_BRIDGE_USERNAME=bridge", "ZELVO_BRIDGE_PASSWORD=wrong-Secret9"});
        // Ending within the limit shows that the refusal is taken as final and not retried like an
        // unreachable broker.
        EXPECT_EQ(bridge->Wait(kWaitMs), 1) << protocol;
        const std::string err = bridge->Err();
        // Counts every occurrence of the word, so a second attempt or a repeated message would
        // give two.
        size_t refusals = 0;
        for (size_t at = err.find("refused"); at != std::string::npos;
             at = err.find("refused", at + 1)) {
            ++refusals;
        }
        EXPECT_EQ(refusals, 1u) << protocol << ":\n" << err;
        EXPECT_NE(err.find("refused the connection"), std::string::npos) << err;
        EXPECT_EQ(err.find("wrong-Secret9"), std::string::npos) << err;
        EXPECT_EQ(bridge->Out().find("wrong-Secret9"), std::string::npos);
    }

    // The right password from a file: refused while others may read it, accepted at 0600.
    ASSERT_TRUE(dir.Write("bridge.pw", "bridge\nright-Pass1\n", 0644));
    auto open = bridgetest::StartBridge(
        hub.Dir(), broker.Port(),
        {"--node", "a", "--out", "T_A", "--password-file", dir.File("bridge.pw")});
    // The bridge must end over the file's mode alone, as the password in it is the right one.
    EXPECT_EQ(open->Wait(kWaitMs), 1);
    EXPECT_NE(open->Err().find("refusing --password-file"), std::string::npos) << open->Err();
    // Only the mode changes; the content stays, so the success below is due to the permissions.
    chmod(dir.File("bridge.pw").c_str(), 0600);
    auto good = bridgetest::StartBridge(
        hub.Dir(), broker.Port(),
        {"--node", "a", "--out", "T_A", "--password-file", dir.File("bridge.pw")});
    EXPECT_TRUE(bridgetest::WaitBridgeReady(*good, false)) << good->Err();
    EXPECT_EQ(good->Err().find("right-Pass1"), std::string::npos);
}

// A password file that another user owns is refused like a readable one, before the bridge
// connects anywhere: one line naming the file and why. Root may own it.
TEST(BridgeSecurity, PasswordFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to uid 65534";
    CTempDir dir;
    ASSERT_TRUE(dir.Write("bridge.pw", "bridge\nright-Pass1\n", 0600));
    ASSERT_EQ(chown(dir.File("bridge.pw").c_str(), 65534, 65534), 0);
    auto refused = bridgetest::StartBridge(
        dir.Path(), FreePort(), {"--out", "T_A", "--password-file", dir.File("bridge.pw")});
    EXPECT_EQ(refused->Wait(kWaitMs), 1);
    refused->WaitErr("\n", 1000);
    EXPECT_EQ(refused->Err(), "zelvo-bridge: refusing --password-file " + dir.File("bridge.pw") +
                                  ": it is owned by uid 65534, not by the bridge's user (uid 0) "
                                  "or root\n");
    EXPECT_EQ(refused->Err().find("right-Pass1"), std::string::npos);
}

TEST(BridgeCommandLine, HelpVersionAndUsageErrors) {
    CChildProcess help({ZELVO_BRIDGE_PATH, "--help"}, CollectedOutput());
    EXPECT_EQ(help.Wait(kWaitMs), 0);
    EXPECT_TRUE(help.WaitOut("--out TYPE[=TOPIC]", 1000));
    CChildProcess version({ZELVO_BRIDGE_PATH, "--version"}, CollectedOutput());
    EXPECT_EQ(version.Wait(kWaitMs), 0);
    EXPECT_TRUE(version.WaitOut("zelvo-bridge ", 1000));
    CChildProcess bad(
        {ZELVO_BRIDGE_PATH, "--dir", "/nonexistent", "--out", "T", "--password", "x1"},
        CollectedOutput());
    EXPECT_EQ(bad.Wait(kWaitMs), 2);
    bad.WaitErr("\n", 1000);
    EXPECT_EQ(bad.Err().find("x1"), std::string::npos);

    // A TLS file that cannot be read is named with the reason, before libmosquitto sees it.
    CTempDir dir;
    struct stCase {
        std::string option, path, inErr;
    };
    const std::vector<stCase> cases = {
        {"--cafile", "/nonexistent.pem", "cannot open --cafile /nonexistent.pem: No such file"},
        {"--cafile", dir.Path(), "--cafile " + dir.Path() + " is not a regular file"},
    };
    for (const stCase& c : cases) {
        CChildProcess tls(
            {ZELVO_BRIDGE_PATH, "--socket", dir.Path() + "/no-hub", "--out", "T", c.option, c.path},
            CollectedOutput());
        EXPECT_EQ(tls.Wait(kWaitMs), 1) << c.path;
        EXPECT_NE(tls.Err().find(c.inErr), std::string::npos) << tls.Err();
        EXPECT_EQ(tls.Err().find("Invalid function arguments"), std::string::npos) << tls.Err();
    }
}

// Under the journal (standard error is the stream JOURNAL_STREAM names, as systemd sets it)
// every line begins with its syslog priority, so that journalctl -p finds the bridge's
// errors and warnings; elsewhere the same line has none.
TEST(BridgeCommandLine, UnderTheJournalEachLineCarriesItsPriority) {
    CTempDir dir;
    const std::string err = dir.File("err");
    const auto underJournal = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "err=$1; shift; exec 2>\"$err\"; "
            "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$@\"",
            "sh", err, ZELVO_BRIDGE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    struct stCase {
        std::vector<std::string> args;
        int status;
        std::string head;
    };
    const std::vector<stCase> cases = {
        {{"--out", "T", "--no-such-option"}, 2, "<3>zelvo-bridge: "},
        {{"--socket", dir.Path() + "/no-hub", "--out", "T", "--cafile", "/nonexistent.pem"}, 1,
         "<3>zelvo-bridge: cannot open --cafile /nonexistent.pem"},
    };
    for (const stCase& c : cases) {
        CChildProcess bridge(underJournal(c.args), CollectedOutput());
        EXPECT_EQ(bridge.Wait(kWaitMs), c.status) << c.args.back();
        const std::string text = dir.Read("err");
        EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    }

    // A running bridge that cannot reach its hub warns (4); its stop is an ordinary line (6).
    CChildProcess running(underJournal({"--socket", dir.Path() + "/no-hub", "--port", "1",
                                        "--out", "T", "--drain-timeout", "0"}),
                          CollectedOutput());
    const auto errHas = [&](const std::string& text) {
        for (int i = 0; i < kWaitMs / 20; ++i) {
            if (dir.Read("err").find(text) != std::string::npos) return true;
            usleep(20 * 1000);
        }
        return false;
    };
    EXPECT_TRUE(errHas("<4>zelvo-bridge: cannot reach the hub: ")) << dir.Read("err");
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(kWaitMs), 0);
    EXPECT_TRUE(errHas("<6>zelvo-bridge: stopped\n")) << dir.Read("err");

    CChildProcess plain({ZELVO_BRIDGE_PATH, "--out", "T", "--no-such-option"}, CollectedOutput());
    EXPECT_EQ(plain.Wait(kWaitMs), 2);
    EXPECT_EQ(plain.Err().rfind("zelvo-bridge: ", 0), 0u) << plain.Err();
}

}  // namespace
