// End to end: zelvo-hub as a process in a temporary directory, zelvo-ipc clients talking
// through it, statistics lines, a killed client, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HubProcess.h"
#include "tests/support/TempDir.h"

namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;
const std::string kEndpoint = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";

using testsupport::CHubProcess;
using CProcess = testsupport::CChildProcess;

// Runs a command to its end; its exit status.
int RunToEnd(const std::vector<std::string>& argv) {
    testsupport::stChildOptions options;
    options.bMergeErr = true;
    CProcess p(argv, options);
    std::string line;
    while (p.ReadLine(line, 10000)) {
    }
    return p.Wait(10000);
}

class HubEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strDir = m_dir.Path();
        m_strSocket = m_strDir + "/" + kEndpoint;
    }

    std::vector<std::string> Cli(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv = {kCli, "--dir", m_strDir, "--name", name};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    bool SocketExists() {
        struct stat st;
        return lstat(m_strSocket.c_str(), &st) == 0;
    }

    testsupport::CTempDir m_dir{"zelvo-e2e-"};
    std::string m_strDir;
    std::string m_strSocket;
};

TEST_F(HubEndToEnd, ClientsTalkAndTheHubStopsCleanly) {
    CHubProcess hub(
        kHub, m_strDir,
        {"--stats-interval", "1", "--echo", "T_ECHO", "--log-file", m_strDir + "/hub.log"});
    ASSERT_TRUE(hub.WaitListening(10000));
    ASSERT_TRUE(SocketExists());

    // A monitor that sees every published message, and a second listener that keeps only
    // its default subscriptions plus one white-listed sender.
    CProcess monitor(Cli("monitor", {"listen", "--all"}));
    CProcess picky(Cli("picky", {"listen", "--sender", "sensor"}));
    // Give both time to register (their hello is answered once they are registered).
    usleep(300000);

    ASSERT_EQ(RunToEnd(Cli("sensor", {"send", R"({"type":"T_DEMO","value":42})"})), 0);
    std::vector<std::string> seen;
    EXPECT_TRUE(monitor.WaitFor(R"({"type":"T_DEMO","value":42})", 5000, &seen));
    EXPECT_TRUE(picky.WaitFor(R"({"type":"T_DEMO","value":42})", 5000));
    // The sender's disconnection notice is its name. It is queued on the transport's
    // thread as the sender goes, so it may arrive before the packet sent just before.
    EXPECT_TRUE(monitor.WaitFor("sensor", 5000));

    ASSERT_EQ(RunToEnd(Cli("other", {"send-ex", "T_DEMO", "payload text"})), 0);
    EXPECT_TRUE(monitor.WaitFor(R"({"type":"T_DEMO","data":"payload text"})", 5000));

    // Registration packets: the picky listener receives T_DEMO only because it
    // white-listed the sender above; a reg command on its own connection is accepted too.
    EXPECT_EQ(RunToEnd(Cli("registrar", {"reg", "--black", "--type", "T_NOISE", "--qps", "10"})), 0);

    // The echo client answers to the sender alone.
    CProcess asker(Cli("asker", {"listen", "--count", "1", "--timeout-ms", "5000"}));
    usleep(300000);
    ASSERT_EQ(RunToEnd(Cli("asker", {"send-ex", "T_ECHO", "ping"})), 0);
    std::string echoed;
    EXPECT_TRUE(asker.ReadLine(echoed, 6000));
    EXPECT_EQ(echoed, R"({"type":"T_ECHO","data":"ping"})");
    EXPECT_EQ(asker.Wait(6000), 0);

    // A killed client: its disconnection notice reaches the monitor.
    CProcess victim(Cli("victim", {"listen"}));
    usleep(300000);
    victim.Signal(SIGKILL);
    EXPECT_EQ(victim.Wait(5000), 128 + SIGKILL);
    EXPECT_TRUE(monitor.WaitFor("victim", 5000));

    // Statistics lines: one JSON object per line, with the packets written so far.
    hub.Signal(SIGUSR1);
    std::vector<std::string> hubLines;
    EXPECT_TRUE(hub.WaitFor("\"ipc_send_count\"", 5000, &hubLines));
    ASSERT_FALSE(hubLines.empty());
    EXPECT_EQ(hubLines.back().front(), '{');
    EXPECT_EQ(hubLines.back().back(), '}');

    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(10000), 0);
    EXPECT_FALSE(SocketExists()) << "the socket file outlived the hub";
    // The listeners see the hub go and end on their own.
    EXPECT_NE(monitor.Wait(5000), -1);
    EXPECT_NE(picky.Wait(5000), -1);
}

TEST_F(HubEndToEnd, RefusesAMissingInstallationDirectoryAndBadOptions) {
    EXPECT_NE(RunToEnd({kHub, "--install-dir", m_strDir + "/missing"}), 0);
    EXPECT_EQ(RunToEnd({kHub, "--stats-interval", "soon"}), 2);
    EXPECT_EQ(RunToEnd({kHub, "--max-subscriptions", "-1"}), 2);
    EXPECT_EQ(RunToEnd({kHub, "--max-subscription-bytes", "lots"}), 2);
    EXPECT_EQ(RunToEnd({kHub, "--help"}), 0);
}

// A hub that cannot listen says why on its standard error.
void ExpectRefusedWith(const std::vector<std::string>& argv, const std::string& reason) {
    testsupport::stChildOptions options;
    options.bCaptureErr = true;
    CProcess p(argv, options);
    EXPECT_NE(p.Wait(10000), 0);
    EXPECT_NE(p.Err().find(reason), std::string::npos) << p.Err();
}

TEST_F(HubEndToEnd, ASecondHubOnTheSamePathIsRefused) {
    CHubProcess first(kHub, m_strDir);
    ASSERT_TRUE(first.WaitListening(10000));
    ExpectRefusedWith({kHub, "--install-dir", m_strDir},
                      "cannot listen on " + m_strSocket + ": another hub is listening on " +
                          m_strSocket);
    EXPECT_TRUE(SocketExists()) << "the refused hub removed the live hub's socket";
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(10000), 0);
    EXPECT_FALSE(SocketExists());
}

TEST_F(HubEndToEnd, AnInstallationDirectoryOthersCanChangeIsRefused) {
    ASSERT_EQ(chmod(m_strDir.c_str(), 0777), 0);
    ExpectRefusedWith({kHub, "--install-dir", m_strDir},
                      "the socket directory " + m_strDir + " is not safe: directory " + m_strDir +
                          " is writable by others");
    EXPECT_FALSE(SocketExists());
    ASSERT_EQ(chmod(m_strDir.c_str(), 0700), 0);
}

TEST_F(HubEndToEnd, ABadNamePolicyStopsTheStart) {
    const std::string policy = m_strDir + "/names.policy";
    FILE* f = std::fopen(policy.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("name Tollamere 0\nprefix sensor. 10x\n", f);
    std::fclose(f);
    ExpectRefusedWith({kHub, "--install-dir", m_strDir, "--name-policy", policy},
                      "name policy refused: " + policy + ":2:");
    // A good one is taken.
    f = std::fopen(policy.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("name Tollamere 0\n", f);
    std::fclose(f);
    CHubProcess hub(kHub, m_strDir, {"--name-policy", policy});
    EXPECT_TRUE(hub.WaitListening(10000));
}

// As another user (the hub and its clients run as uid 65534): a name the policy keeps for
// root is refused to that user and counted, a prefix the policy gives that user is admitted,
// and a name no rule matches is free.
TEST_F(HubEndToEnd, ANamePolicyRefusesTheWrongUserAndAdmitsTheRightOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the hub as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chown(m_strDir.c_str(), kOther, kOther), 0);
    // The policy belongs to root and only root may change it.
    const std::string policy = m_strDir + "/names.policy";
    std::ofstream(policy) << "name Tollamere 0\nname guarded 0\nprefix team. 65534\n";
    ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
    const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
    auto as = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), asOther.begin(), asOther.end());
        return argv;
    };
    testsupport::stChildOptions options;
    options.bMergeErr = true;
    CProcess hub(as({kHub, "--install-dir", m_strDir, "--name-policy", policy, "--stats-interval",
                     "0"}),
                 options);
    ASSERT_TRUE(hub.WaitFor("listening on", 10000)) << hub.Out();
    const std::string packet = R"({"type":"T_POLICY"})";
    struct Case {
        std::string name;
        int status;
    } cases[] = {{"guarded", 1}, {"team.sensor", 0}, {"free-name", 0}, {"Tollamere", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(RunToEnd(as(Cli(c.name, {"send", packet}))), c.status) << "name " << c.name;
    }
    CProcess stats(as({kCli, "--dir", m_strDir, "stats", "--format", "json"}), options);
    EXPECT_EQ(stats.Wait(10000), 0) << stats.Out();
    EXPECT_NE(stats.Out().find("\"ipc_name_refused\":2"), std::string::npos) << stats.Out();
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(10000), 0);
}

// --socket-group alone admits another user that is a member of the group, by a
// supplementary group or by its primary one; a user the hub does not admit learns why from
// zelvo-ipc instead of a bare "closed the connection".
TEST_F(HubEndToEnd, SocketGroupAdmitsItsMembersAndARefusedUserIsToldWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_EQ(chmod(m_strDir.c_str(), 0755), 0);
    CHubProcess hub(kHub, m_strDir, {"--socket-group", "4242", "--stats-interval", "0"});
    ASSERT_TRUE(hub.WaitListening(10000));
    const std::string packet = R"({"type":"T_GROUP"})";
    auto as = [&](std::vector<std::string> ids, const std::string& name) {
        std::vector<std::string> argv = {"/usr/bin/setpriv"};
        argv.insert(argv.end(), ids.begin(), ids.end());
        const std::vector<std::string> cli = Cli(name, {"send", packet});
        argv.insert(argv.end(), cli.begin(), cli.end());
        return argv;
    };
    EXPECT_EQ(RunToEnd(as({"--reuid=65534", "--regid=65534", "--groups=4242"}, "supplementary")),
              0);
    EXPECT_EQ(RunToEnd(as({"--reuid=65534", "--regid=4242", "--clear-groups"}, "primary")), 0);

    // Outside the group. The socket file opened to everyone stands for any other way in
    // (an ACL, a capability): the hub itself refuses, and says so before it closes.
    ASSERT_EQ(chmod(m_strSocket.c_str(), 0666), 0);
    testsupport::stChildOptions options;
    options.bMergeErr = true;
    CProcess outsider(as({"--reuid=65534", "--regid=65534", "--clear-groups"}, "outsider"),
                      options);
    EXPECT_EQ(outsider.Wait(10000), 1);
    EXPECT_NE(outsider.Out().find(
                  "the hub does not admit uid 65534: ask for --allow-uid or --socket-group"),
              std::string::npos)
        << outsider.Out();
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(10000), 0);
}

}  // namespace
