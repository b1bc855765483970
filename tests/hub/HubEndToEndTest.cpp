// End to end: zelvo-hub as a process in a temporary directory, zelvo-ipc clients talking
// through it, statistics lines, a killed client, and a clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;
const std::string kEndpoint = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";

// A child process whose standard output (with mergeErr, and its standard error) is read
// line by line.
class CProcess {
public:
    explicit CProcess(const std::vector<std::string>& argv, bool mergeErr = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            if (mergeErr) dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        m_fd = out[0];
    }
    ~CProcess() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait(5000);
        }
        if (m_fd >= 0) close(m_fd);
    }

    // The next line of output, or false after timeoutMs or at the end of output.
    bool ReadLine(std::string& line, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = m_strBuffer.find('\n');
            if (nl != std::string::npos) {
                line = m_strBuffer.substr(0, nl);
                m_strBuffer.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd pfd = {m_fd, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;
            m_strBuffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads lines until one contains text; the lines read are appended to seen. Lines
    // read by earlier calls without matching count too.
    bool WaitFor(const std::string& text, int timeoutMs, std::vector<std::string>* seen = nullptr) {
        for (auto it = m_vecPending.begin(); it != m_vecPending.end(); ++it) {
            if (it->find(text) != std::string::npos) {
                if (seen) seen->push_back(*it);
                m_vecPending.erase(it);
                return true;
            }
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (!ReadLine(line, left)) return false;
            if (seen) seen->push_back(line);
            if (line.find(text) != std::string::npos) return true;
            m_vecPending.push_back(line);
        }
        return false;
    }
    // The exit status, or -1 when it did not end in time.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_bReaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_bReaped = false;
    std::string m_strBuffer;
    std::vector<std::string> m_vecPending;  // lines read but not yet matched
};

// Runs a command to its end; its exit status.
int RunToEnd(const std::vector<std::string>& argv) {
    CProcess p(argv, true);
    std::string line;
    while (p.ReadLine(line, 10000)) {
    }
    return p.Wait(10000);
}

class HubEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvo-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strDir = tmpl;
        m_strSocket = m_strDir + "/" + kEndpoint;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_strDir + "'";
        (void)std::system(cmd.c_str());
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

    std::string m_strDir;
    std::string m_strSocket;
};

TEST_F(HubEndToEnd, ClientsTalkAndTheHubStopsCleanly) {
    CProcess hub({kHub, "--install-dir", m_strDir, "--stats-interval", "1", "--echo", "T_ECHO",
                  "--log-file", m_strDir + "/hub.log"},
                 true);
    ASSERT_TRUE(hub.WaitFor("listening on " + m_strSocket, 10000));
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
    EXPECT_EQ(RunToEnd({kHub, "--help"}), 0);
}

TEST_F(HubEndToEnd, ASecondHubOnTheSamePathIsRefused) {
    CProcess first({kHub, "--install-dir", m_strDir}, true);
    ASSERT_TRUE(first.WaitFor("listening on", 10000));
    EXPECT_NE(RunToEnd({kHub, "--install-dir", m_strDir}), 0);
    EXPECT_TRUE(SocketExists()) << "the refused hub removed the live hub's socket";
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(10000), 0);
    EXPECT_FALSE(SocketExists());
}

}  // namespace
