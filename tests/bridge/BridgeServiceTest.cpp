// zelvo-bridge as a service runs it: started without a hub path, it finds the hub where the
// client library looks by default; and a broker that comes back without the bridge's
// session (restarted without persistence) is told in a warning and counted in
// "sessions_lost", while a kept session or one the bridge asked not to keep is not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/BridgeTestUtil.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace bridgetest;

constexpr int kWaitMs = 10000;

// How often text occurs in what the bridge wrote on standard error so far.
size_t Occurrences(const CChildProcess& bridge, const std::string& text) {
    const std::string& err = bridge.Err();
    size_t count = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
    return count;
}

// zelvo-bridge without --socket and --dir, with env in its environment (and
// ZELVO_IPC_SOCKET taken out unless env sets it).
std::unique_ptr<CChildProcess> StartBridgeWithoutPath(int port,
                                                      const std::vector<std::string>& env) {
    testsupport::stChildOptions options = CollectedOutput(env);
    options.vecUnsetEnv = {"ZELVO_IPC_SOCKET", "ZELVO_RUNTIME_DIR"};
    return std::make_unique<CChildProcess>(
        std::vector<std::string>{ZELVO_BRIDGE_PATH, "--port", std::to_string(port), "--node", "a",
                                 "--out", "T_A", "--max-backoff", "1", "--stats-interval", "0"},
        options);
}

TEST(BridgeService, FindsTheHubWhereTheClientLibraryLooks) {
    CTempDir dir;
    ASSERT_EQ(mkdir((dir.Path() + "/broker").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.Path() + "/run").c_str(), 0700), 0);
    CBroker broker(dir.Path() + "/broker");
    ASSERT_TRUE(broker.Start());
    // A hub serving in dir/run is where ZELVO_RUNTIME_DIR=dir/run points the clients.
    CHub hub(dir.Path() + "/run");
    ASSERT_TRUE(hub.Start());
    const std::string socket = hub.Socket();

    struct Case {
        std::vector<std::string> env;
        const char* what;
    };
    const std::vector<Case> cases = {
        {{"ZELVO_RUNTIME_DIR=" + hub.Dir()}, "the runtime directory"},
        {{"ZELVO_RUNTIME_DIR=" + hub.Dir(), "ZELVO_IPC_SOCKET="},
         "an empty ZELVO_IPC_SOCKET is unset"},
        {{"ZELVO_RUNTIME_DIR=/nonexistent", "ZELVO_IPC_SOCKET=" + socket},
         "ZELVO_IPC_SOCKET before the runtime directory"},
    };
    for (const Case& c : cases) {
        auto bridge = StartBridgeWithoutPath(broker.Port(), c.env);
        EXPECT_TRUE(bridge->WaitErr("connected to the hub at " + socket + " ", kWaitMs))
            << c.what << ":\n"
            << bridge->Err();
        bridge->Signal(SIGTERM);
        EXPECT_EQ(bridge->Wait(kWaitMs), 0) << c.what << ":\n" << bridge->Err();
    }
}

TEST(BridgeService, BrokerRestartWithoutTheSessionIsWarnedAndCounted) {
    struct Case {
        const char* protocol;
        bool persistence;
        std::vector<std::string> extra;
        uint64_t lost;
    };
    const std::vector<Case> cases = {
        {"3.1.1", false, {}, 1},
        {"5", false, {}, 1},
        // Asked to end with each connection: there was no session to keep.
        {"5", false, {"--session-expiry", "0"}, 0},
        // The broker saved it and has it again.
        {"3.1.1", true, {}, 0},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::string("MQTT ") + c.protocol +
            (c.persistence ? ", persistent broker" : ", broker without persistence") +
            (c.extra.empty() ? "" : ", " + c.extra[0] + " " + c.extra[1]);
        CTempDir dir;
        ASSERT_EQ(mkdir((dir.Path() + "/broker").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir.Path() + "/b").c_str(), 0700), 0);
        CBroker broker(dir.Path() + "/broker", "", c.persistence);
        ASSERT_TRUE(broker.Start());
        CHub hub(dir.Path() + "/b");
        ASSERT_TRUE(hub.Start());
        std::vector<std::string> args = {"--node", "b",       "--protocol",       c.protocol,
                                         "--in",   "cmd/b/#", "--stats-interval", "0.2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto bridge = StartBridge(hub.Dir(), broker.Port(), args);
        ASSERT_TRUE(WaitBridgeReady(*bridge, true)) << what << ":\n" << bridge->Err();
        EXPECT_TRUE(bridge->WaitErr("session present: no", 0)) << what << ":\n" << bridge->Err();

        broker.Stop();
        ASSERT_TRUE(bridge->WaitErr("lost the broker", kWaitMs)) << what << ":\n" << bridge->Err();
        ASSERT_TRUE(broker.Start());
        ASSERT_TRUE(testsupport::WaitUntil(
            [&]() { return Occurrences(*bridge, "subscribed to cmd/b/#") >= 2; }, kWaitMs, 20))
            << what << ":\n"
            << bridge->Err();
        EXPECT_EQ(Occurrences(*bridge, "warning: the broker at"), c.lost) << what << ":\n"
                                                                          << bridge->Err();
        EXPECT_EQ(Occurrences(*bridge, "session present: yes"),
                  c.lost == 0 && c.persistence ? 1u : 0u)
            << what << ":\n"
            << bridge->Err();

        // Subscribed again, the bridge takes what is published from now on.
        CListener atB(hub.Socket(), "listener-b", {"T_CMD"});
        ASSERT_TRUE(atB.Ok());
        ASSERT_TRUE(MqttPublish(broker.Port(), "cmd/b/T_CMD", "after"));
        EXPECT_TRUE(atB.WaitCount(1, kWaitMs)) << what << ":\n" << bridge->Err();

        bridge->Signal(SIGTERM);
        ASSERT_EQ(bridge->Wait(kWaitMs), 0) << what << ":\n" << bridge->Err();
        const auto stats = LastStats(*bridge);
        ASSERT_TRUE(stats.count("sessions_lost")) << what << ":\n" << bridge->Out();
        EXPECT_EQ(stats.at("sessions_lost"), c.lost) << what;
        EXPECT_EQ(stats.at("reconnects.broker"), 1u) << what;
        EXPECT_EQ(stats.at("injected"), 1u) << what;
    }
}

}  // namespace
