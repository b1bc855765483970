// Clients that know their hub: a hub run by another user (a fake hub in a child process that
// changed its uid) gets no byte from the client library or zelvo-ipc, not even HELLO, unless
// the client was told to trust that uid. Needs root to run processes as other users.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/client/FakeHub.h"

namespace zelvo {
namespace {

constexpr int kWait = 5000;
constexpr uid_t kNobody = 65534;
const std::string kCli = ZELVO_IPC_PATH;

bool IsRoot() { return ::geteuid() == 0; }

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

// A child process that runs body as uid (and gid uid, no supplementary groups; uid 0 keeps
// root). body reads its instructions' end from control (EOF when the parent calls Release)
// and writes lines to out; what it returns is the last line.
class CChild {
  public:
    using Body = std::function<std::string(int control, int out)>;
    CChild(uid_t uid, Body body) {
        int control[2], out[2];
        if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(control[1]);
            ::close(out[0]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0)) {
                WriteAll(out[1], "cannot become uid " + std::to_string(uid) + "\n");
                ::_exit(1);
            }
            WriteAll(out[1], body(control[0], out[1]) + "\n");
            ::_exit(0);
        }
        ::close(control[0]);
        ::close(out[1]);
        m_nControl = control[1];
        m_nOut = out[0];
    }
    ~CChild() {
        Release();
        if (m_pid > 0 && !m_bReaped) {
            if (!WaitEnd(kWait)) ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_nOut >= 0) ::close(m_nOut);
    }
    void Release() {
        if (m_nControl >= 0) ::close(m_nControl);
        m_nControl = -1;
    }
    // The next line the child wrote ("" when none came within timeoutMs).
    std::string Line(int timeoutMs = kWait) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t eol = m_strBuf.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_strBuf.substr(0, eol);
                m_strBuf.erase(0, eol + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd pfd{m_nOut, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return "";
            char buf[512];
            const ssize_t n = ::read(m_nOut, buf, sizeof buf);
            if (n <= 0) return "";
            m_strBuf.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    bool WaitEnd(int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return m_bReaped = true;
            ::usleep(10 * 1000);
        }
        return false;
    }
    pid_t m_pid = -1;
    int m_nControl = -1, m_nOut = -1;
    bool m_bReaped = false;
    std::string m_strBuf;
};

// The fake hub, run as uid in a directory of its own; Finish() tells what it received.
// connectWaitMs: how long Finish() lets the hub's accept catch up with a client that has
// already returned (a case that expects no connection at all need not wait).
class COtherUserHub {
  public:
    explicit COtherUserHub(uid_t uid, int connectWaitMs = 0) {
        char tmpl[] = "/tmp/zelvo-peer-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        m_strDir = tmpl;
        if (::chown(tmpl, uid, uid) != 0 || ::chmod(tmpl, 0755) != 0) return;
        const std::string dir = m_strDir;
        m_pChild = std::make_unique<CChild>(uid, [dir, connectWaitMs](int control, int out) {
            ::umask(0);  // clients of other users may connect
            testing::CFakeHub hub("hub.sock", dir);
            WriteAll(out, "ready\n");
            char c;
            while (::read(control, &c, 1) > 0 || errno == EINTR) {
            }
            const bool connected = hub.WaitConnections(1, connectWaitMs);
            if (connected) hub.WaitClosed(0, kWait);
            return std::string(connected ? "1 " : "0 ") + std::to_string(hub.Bytes(0).size());
        });
        m_bReady = m_pChild->Line() == "ready";
    }
    ~COtherUserHub() {
        m_pChild.reset();
        if (!m_strDir.empty()) ::rmdir(m_strDir.c_str());
    }
    bool Ready() const { return m_bReady; }
    std::string Path() const { return m_strDir + "/hub.sock"; }
    // "<connections seen (0 or 1)> <bytes the first one sent>", after the client is done.
    std::string Finish() {
        m_pChild->Release();
        return m_pChild->Line();
    }

  private:
    std::string m_strDir;
    std::unique_ptr<CChild> m_pChild;
    bool m_bReady = false;
};

// Connect as uid to path; "ok" or "<code>: <error>".
std::string ConnectAs(uid_t uid, const std::string& path, std::optional<uid_t> expected,
                      std::optional<std::string> env) {
    CChild client(uid, [&](int, int) {
        if (env) {
            ::setenv(kServerUidEnv, env->c_str(), 1);
        } else {
            ::unsetenv(kServerUidEnv);
        }
        CIpcClient c;
        if (expected) c.SetExpectedServerUid(*expected);
        const Result r = c.Connect(path, "peer-check", kWait);
        return r ? std::string("ok") : std::to_string(static_cast<int>(r.code)) + ": " + r.error;
    });
    return client.Line();
}

std::string Untrusted(const std::string& error) {
    return std::to_string(static_cast<int>(ErrorCode::kUntrustedHub)) + ": " + error;
}

TEST(ServerUid, ClientsTalkOnlyToAHubOfRootTheirOwnUserOrTheUidTheyName) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run the hub and clients as other users";
    const std::string helloBytes =
        std::to_string(kFrameHeaderSize + std::string("peer-check").size());
    struct Case {
        uid_t hub, client;
        std::optional<uid_t> expected;
        std::optional<std::string> env;
        bool trusted;
        std::string expectedText;  // the uids listed when refused
    } cases[] = {
        {kNobody, 0, std::nullopt, std::nullopt, false, "uid 0"},
        {kNobody, 0, kNobody, std::nullopt, true, ""},
        {kNobody, 0, std::nullopt, "65534", true, ""},
        {kNobody, 0, std::nullopt, "1000", false, "uid 0 or 1000"},
        {kNobody, 0, 1000, "65534", false, "uid 0 or 1000"},  // the setter replaces the variable
        {0, kNobody, std::nullopt, std::nullopt, true, ""},
        {kNobody, kNobody, std::nullopt, std::nullopt, true, ""},
        {1000, kNobody, std::nullopt, std::nullopt, false, "uid 0 or 65534"},
        {1000, kNobody, 1001, std::nullopt, false, "uid 0, 65534 or 1001"},
    };
    for (const Case& c : cases) {
        const std::string what = "hub uid " + std::to_string(c.hub) + ", client uid " +
                                 std::to_string(c.client) + ", expected " +
                                 (c.expected ? std::to_string(*c.expected) : "-") + ", env " +
                                 c.env.value_or("-");
        // Every case connects: a refused hub is refused only after the connect.
        COtherUserHub hub(c.hub, kWait);
        ASSERT_TRUE(hub.Ready()) << what;
        const std::string result = ConnectAs(c.client, hub.Path(), c.expected, c.env);
        if (c.trusted) {
            EXPECT_EQ(result, "ok") << what;
            EXPECT_EQ(hub.Finish(), "1 " + helloBytes) << what;
        } else {
            EXPECT_EQ(result, Untrusted("hub at " + hub.Path() + " runs as uid " +
                                        std::to_string(c.hub) + ", expected " + c.expectedText))
                << what;
            EXPECT_EQ(hub.Finish(), "1 0") << what << ": the hub must see no byte";
        }
    }
}

TEST(ServerUid, AVariableThatIsNoUidFailsBeforeConnecting) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run the hub as another user";
    for (const char* text : {"abc", "-1", "4294967295", "12 ", "99999999999"}) {
        COtherUserHub hub(kNobody);
        ASSERT_TRUE(hub.Ready());
        EXPECT_EQ(ConnectAs(0, hub.Path(), std::nullopt, std::string(text)),
                  std::to_string(static_cast<int>(ErrorCode::kInvalidArgument)) + ": " +
                      kServerUidEnv + " is not a uid (a decimal number from 0 to 4294967294)")
            << "\"" << text << "\"";
        EXPECT_EQ(hub.Finish(), "0 0") << text;
    }
}

// zelvo-ipc's exit status and standard error.
std::pair<int, std::string> RunCli(const std::vector<std::string>& args) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::unsetenv(kServerUidEnv);
        ::unsetenv(kSocketEnv);
        std::vector<char*> argv = {const_cast<char*>(kCli.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[512];
    for (;;) {
        pollfd pfd{err[0], POLLIN, 0};
        if (::poll(&pfd, 1, kWait) <= 0) break;
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

TEST(ServerUid, ZelvoIpcTrustsAnotherHubUserOnlyWithServerUid) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run the hub as another user";
    const std::vector<std::string> send = {"send", "{\"type\":\"T\"}"};
    {
        COtherUserHub hub(kNobody, kWait);
        ASSERT_TRUE(hub.Ready());
        std::vector<std::string> args = {"--socket", hub.Path(), "--name", "cli"};
        args.insert(args.end(), send.begin(), send.end());
        EXPECT_EQ(RunCli(args), std::make_pair(1, "zelvo-ipc: hub at " + hub.Path() +
                                                      " runs as uid 65534, expected uid 0\n"));
        EXPECT_EQ(hub.Finish(), "1 0");
    }
    {
        COtherUserHub hub(kNobody, kWait);
        ASSERT_TRUE(hub.Ready());
        std::vector<std::string> args = {"--server-uid", "65534",  "--socket",
                                         hub.Path(),     "--name", "cli"};
        args.insert(args.end(), send.begin(), send.end());
        EXPECT_EQ(RunCli(args), std::make_pair(0, std::string()));
        EXPECT_EQ(hub.Finish(), "1 " + std::to_string(2 * kFrameHeaderSize + 3 + send[1].size()));
    }
    EXPECT_EQ(RunCli({"--server-uid=x", "--socket", "/nowhere", "send", "{}"}),
              std::make_pair(2, std::string("zelvo-ipc: --server-uid needs an integer from 0 to "
                                            "4294967294, not \"x\"\n")));
}

}  // namespace
}  // namespace zelvo
