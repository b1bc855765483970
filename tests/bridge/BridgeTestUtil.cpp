#include "tests/bridge/BridgeTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/bench_util.h"
#include "rapidjson/document.h"

extern char** environ;

namespace bridgetest {

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

CTempDir::CTempDir() {
    char tmpl[] = "/tmp/zelvo-bridge-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) m_strPath = tmpl;
}

CTempDir::~CTempDir() {
    if (m_strPath.empty()) return;
    const std::string cmd = "rm -rf '" + m_strPath + "'";
    (void)std::system(cmd.c_str());
}

bool CTempDir::Write(const std::string& name, const std::string& text, int mode) const {
    const std::string path = File(name);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out) return false;
    }
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

CChild::CChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pipes[2][2];
    if (pipe2(pipes[0], O_CLOEXEC) != 0) return;
    if (pipe2(pipes[1], O_CLOEXEC) != 0) {
        close(pipes[0][0]);
        close(pipes[0][1]);
        return;
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    m_pid = fork();
    if (m_pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(pipes[0][1], 1);
        dup2(pipes[1][1], 2);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    for (int s = 0; s < 2; ++s) {
        close(pipes[s][1]);
        const int fd = pipes[s][0];
        m_readers[s] = std::thread([this, s, fd]() {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_strOut[s].append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
}

CChild::~CChild() {
    if (m_pid > 0 && !m_bReaped) {
        kill(m_pid, SIGKILL);
        Wait(10000);
    }
    for (auto& reader : m_readers) {
        if (reader.joinable()) reader.join();
    }
}

void CChild::Signal(int sig) const {
    if (m_pid > 0) kill(m_pid, sig);
}

int CChild::Wait(int timeoutMs) {
    if (m_bReaped) return m_nStatus;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_bReaped = true;
            m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_nStatus;
        }
        if (Clock::now() >= deadline) return -1;
        usleep(10000);
    }
}

bool CChild::Running() { return m_pid > 0 && !m_bReaped && Wait(0) == -1; }

bool CChild::WaitText(int stream, const std::string& text, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_strOut[stream].find(text) != std::string::npos) return true;
        }
        if (Clock::now() >= deadline) return false;
        usleep(10000);
    }
}

bool CChild::WaitStdout(const std::string& text, int timeoutMs) const {
    return WaitText(0, text, timeoutMs);
}

bool CChild::WaitStderr(const std::string& text, int timeoutMs) const {
    return WaitText(1, text, timeoutMs);
}

std::string CChild::Stdout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strOut[0];
}

std::string CChild::Stderr() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strOut[1];
}

std::vector<std::string> CChild::StdoutLines() const {
    std::vector<std::string> lines;
    const std::string text = Stdout();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

int FreePort() { return bench::FreeLoopbackPort(); }

bool WaitForPort(int port, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        usleep(20000);
    }
    return false;
}

CBroker::CBroker(const std::string& dir, const std::string& extra)
    : m_strDir(dir), m_strExtra(extra), m_nPort(FreePort()) {}

CBroker::~CBroker() { Stop(); }

bool CBroker::Start() {
    Stop();
    // Run as the current user: started as root, the broker would switch to the user
    // "mosquitto", which cannot write the test's directory.
    const passwd* pw = getpwuid(getuid());
    std::string conf = "listener " + std::to_string(m_nPort) + " 127.0.0.1\n";
    conf += m_strExtra;
    if (m_strExtra.find("allow_anonymous") == std::string::npos) conf += "allow_anonymous true\n";
    conf += "persistence true\npersistence_location " + m_strDir + "/\n";
    conf += "max_queued_messages 100000\n";
    conf += "log_dest file " + m_strDir + "/mosquitto.log\n";
    if (pw != nullptr) conf += std::string("user ") + pw->pw_name + "\n";
    {
        std::ofstream out(m_strDir + "/mosquitto.conf");
        out << conf;
    }
    m_pChild = new CChild({ZELVO_MOSQUITTO_PATH, "-c", m_strDir + "/mosquitto.conf"});
    return m_pChild->Started() && WaitForPort(m_nPort, 10000);
}

void CBroker::Stop() {
    if (m_pChild == nullptr) return;
    m_pChild->Signal(SIGTERM);
    m_pChild->Wait(10000);
    delete m_pChild;
    m_pChild = nullptr;
}

CHub::CHub(const std::string& dir) : m_strDir(dir) {}

bool CHub::Start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        ZELVO_HUB_PATH, "--install-dir",      m_strDir, "--stats-interval", "0",
        "--log-file",   m_strDir + "/hub.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_pChild = std::make_unique<CChild>(argv);
    // The hub says where it listens on standard error.
    return m_pChild->WaitStderr("listening on", 10000);
}

void CHub::Stop() {
    if (!m_pChild) return;
    m_pChild->Signal(SIGTERM);
    m_pChild->Wait(10000);
    m_pChild.reset();
}

bool stTwoHosts::Start(const std::string& dir) {
    for (const char* sub : {"/broker", "/a", "/b"}) {
        if (mkdir((dir + sub).c_str(), 0700) != 0) return false;
    }
    pBroker = std::make_unique<CBroker>(dir + "/broker");
    pHubA = std::make_unique<CHub>(dir + "/a");
    pHubB = std::make_unique<CHub>(dir + "/b");
    return pBroker->Start() && pHubA->Start() && pHubB->Start();
}

std::unique_ptr<CChild> StartBridge(const std::string& hubDir, int port,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
    std::vector<std::string> argv = {ZELVO_BRIDGE_PATH,    "--dir",         hubDir, "--port",
                                     std::to_string(port), "--max-backoff", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CChild>(argv, env);
}

bool WaitBridgeReady(const CChild& bridge, bool subscribes, int timeoutMs) {
    return bridge.WaitStderr("connected to the hub", timeoutMs) &&
           bridge.WaitStderr("connected to the broker", timeoutMs) &&
           (!subscribes || bridge.WaitStderr("subscribed to", timeoutMs));
}

std::map<std::string, uint64_t> ParseStats(const std::string& line) {
    std::map<std::string, uint64_t> figures;
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    if (doc.HasParseError() || !doc.IsObject()) return figures;
    for (auto& m : doc.GetObject()) {
        const std::string key = m.name.GetString();
        if (m.value.IsUint64()) figures[key] = m.value.GetUint64();
        if (m.value.IsObject()) {
            for (auto& inner : m.value.GetObject()) {
                if (inner.value.IsUint64()) {
                    figures[key + "." + inner.name.GetString()] = inner.value.GetUint64();
                }
            }
        }
    }
    return figures;
}

std::map<std::string, uint64_t> LastStats(const CChild& bridge) {
    const std::vector<std::string> lines = bridge.StdoutLines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto figures = ParseStats(*it);
        if (!figures.empty()) return figures;
    }
    return {};
}

uint64_t Dropped(const std::map<std::string, uint64_t>& stats) {
    uint64_t sum = 0;
    for (const auto& [key, value] : stats) {
        if (key.rfind("dropped.", 0) == 0) sum += value;
    }
    return sum;
}

CListener::CListener(const std::string& socket, const std::string& name,
                     const std::vector<std::string>& types) {
    m_client.SetCallback([this](const std::string& packet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPackets.push_back(packet);
    });
    m_bOk = m_client.Connect(socket, name).ok && m_client.RegisterTypes(types).ok;
}

CListener::~CListener() { m_client.Close(); }

std::vector<std::string> CListener::Packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPackets;
}

bool CListener::WaitCount(size_t count, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_vecPackets.size() >= count) return true;
        }
        if (Clock::now() >= deadline) return false;
        usleep(10000);
    }
}

bool MqttPublish(int port, const std::string& topic, const std::vector<std::string>& payloads) {
    mosquitto_lib_init();
    struct State {
        bool connected = false;
        size_t confirmed = 0;
    } state;
    mosquitto* m = mosquitto_new(nullptr, true, &state);
    if (m == nullptr) return false;
    mosquitto_connect_callback_set(
        m, [](mosquitto*, void* s, int rc) { static_cast<State*>(s)->connected = rc == 0; });
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* s, int) { ++static_cast<State*>(s)->confirmed; });
    // Enough in flight that the messages come as one burst.
    mosquitto_max_inflight_messages_set(m, 1000);
    bool ok = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ok && !state.connected && MsLeft(deadline) > 0) ok = mosquitto_loop(m, 50, 1) == 0;
    ok = ok && state.connected;
    for (size_t i = 0; ok && i < payloads.size(); ++i) {
        ok = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payloads[i].size()),
                               payloads[i].data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    while (ok && state.confirmed < payloads.size() && MsLeft(deadline) > 0) {
        ok = mosquitto_loop(m, 50, 1) == 0;
    }
    ok = ok && state.confirmed == payloads.size();
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return ok;
}

bool SendSequence(zelvo::CIpcClient& client, const std::string& type, int first, int count,
                  double rate) {
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (int i = first; i < first + count; ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        const std::string packet = "{\"type\":\"" + type + "\",\"seq\":" + std::to_string(i) +
                                   ",\"pad\":\"" + std::string(64, 'x') + "\"}";
        if (!client.SendJson(packet)) return false;
    }
    return true;
}

int SeqOf(const std::string& packet) {
    rapidjson::Document doc;
    doc.Parse(packet.c_str());
    if (doc.HasParseError() || !doc.IsObject()) return -1;
    auto it = doc.FindMember("seq");
    return it != doc.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

}  // namespace bridgetest
