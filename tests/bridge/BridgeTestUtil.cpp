/*
 * Builds the processes and clients that the bridge tests run against, and reads results back from
 * what those processes print. A test starts the broker and hubs first, then bridges pointed at the
 * hub directory and broker port, and waits on text in their standard error before sending
 * anything. Packets go in through a hub client or an MQTT connection and come out in a listener,
 * whose callback fills a list that the test polls under a mutex. Counters come from JSON lines on
 * a bridge's standard output, flattened into one map of dotted names.
 */
#include "tests/bridge/BridgeTestUtil.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench/bench_util.h"
#include "rapidjson/document.h"
#include "tests/support/WaitUntil.h"

namespace bridgetest {

namespace {

using Clock = std::chrono::steady_clock;

// True when a TCP connection to 127.0.0.1:port succeeds now.
bool PortAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

testsupport::stChildOptions CollectedOutput(const std::vector<std::string>& env) {
    testsupport::stChildOptions options;
    options.vecSetEnv = env;
    options.bCaptureErr = true;
    options.bReadInBackground = true;
    return options;
}

int FreePort() { return bench::FreeLoopbackPort(); }

CBroker::CBroker(const std::string& dir, const std::string& extra, bool persistence)
    : m_strDir(dir), m_strExtra(extra), m_bPersistence(persistence), m_nPort(FreePort()) {}

CBroker::~CBroker() { Stop(); }

bool CBroker::Start() {
    // Makes Start usable as a restart: a broker still running from an earlier call would hold the
    // port, and the port check below would be answered by the old process.
    Stop();
    // Run as the current user: started as root, the broker would switch to the user
    // "mosquitto", which cannot write the test's directory.
    const passwd* pw = getpwuid(getuid());
    std::string conf = "listener " + std::to_string(m_nPort) + " 127.0.0.1\n";
    conf += m_strExtra;
    // The default is added only when the extra lines don't mention the option, so a test that
    // passes "allow_anonymous false" keeps its own setting.
    if (m_strExtra.find("allow_anonymous") == std::string::npos) conf += "allow_anonymous true\n";
    if (m_bPersistence) conf += "persistence true\npersistence_location " + m_strDir + "/\n";
    // Messages for a client that is away wait in the broker's queue, and those over this limit are
    // discarded, which would look like loss in the restart tests.
    conf += "max_queued_messages 100000\n";
    conf += "log_dest file " + m_strDir + "/mosquitto.log\n";
    if (pw != nullptr) conf += std::string("user ") + pw->pw_name + "\n";
    {
        // The inner scope closes the file, and so flushes it, before the broker is launched to
        // read it.
        std::ofstream out(m_strDir + "/mosquitto.conf");
        out << conf;
    }
    m_pChild = std::make_unique<CChildProcess>(
        std::vector<std::string>{ZELVO_MOSQUITTO_PATH, "-c", m_strDir + "/mosquitto.conf"},
        CollectedOutput());
    // A broker that ended (a configuration it refused) is not waited for.
    testsupport::WaitUntil([this]() { return PortAccepts(m_nPort) || !m_pChild->Running(); }, 10000,
                           20);
    // The wait also ends on a timeout or when the child exits, so both conditions are checked
    // again. An open port alone is not enough, since another process could be answering on it.
    return m_pChild->Running() && PortAccepts(m_nPort);
}

void CBroker::Stop() {
    if (!m_pChild) return;
    // Waiting for the exit before dropping the child gives the broker time to save its state and
    // release the port that the next Start listens on.
    m_pChild->Signal(SIGTERM);
    m_pChild->Wait(10000);
    m_pChild.reset();
}

CHub::CHub(const std::string& dir) : m_strDir(dir) {}

bool CHub::Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--stats-interval", "0", "--log-file", m_strDir + "/hub.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_pHub = std::make_unique<testsupport::CHubProcess>(ZELVO_HUB_PATH, m_strDir, args);
    return m_pHub->WaitListening(10000);
}

void CHub::Stop() {
    if (!m_pHub) return;
    m_pHub->Stop(SIGTERM, 10000);
    m_pHub.reset();
}

bool stTwoHosts::Start(const std::string& dir) {
    // mkdir fails on a directory that exists, so each call needs a fresh dir, which itself must
    // already be there.
    for (const char* sub : {"/broker", "/a", "/b"}) {
        if (mkdir((dir + sub).c_str(), 0700) != 0) return false;
    }
    pBroker = std::make_unique<CBroker>(dir + "/broker");
    pHubA = std::make_unique<CHub>(dir + "/a");
    pHubB = std::make_unique<CHub>(dir + "/b");
    return pBroker->Start() && pHubA->Start() && pHubB->Start();
}

std::unique_ptr<CChildProcess> StartBridge(const std::string& hubDir, int port,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
    std::vector<std::string> argv = {ZELVO_BRIDGE_PATH,    "--dir",         hubDir, "--port",
                                     std::to_string(port), "--max-backoff", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CChildProcess>(argv, CollectedOutput(env));
}

bool WaitBridgeReady(CChildProcess& bridge, bool subscribes, int timeoutMs) {
    // Each wait gets the full timeout, so with the default 10000 ms the whole call can take up to
    // 30 s.
    return bridge.WaitErr("connected to the hub", timeoutMs) &&
           bridge.WaitErr("connected to the broker", timeoutMs) &&
           (!subscribes || bridge.WaitErr("subscribed to", timeoutMs));
}

// Flattens one level of nesting: {"forwarded":3,"dropped":{"buffer_full":2}} gives forwarded=3 and
// dropped.buffer_full=2. Values that are not unsigned integers, such as strings, fractions and
// negatives, are left out, as is anything nested deeper.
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

std::map<std::string, uint64_t> LastStats(const CChildProcess& bridge) {
    const std::vector<std::string> lines = bridge.OutLines();
    // Searches backwards and skips lines that yield no figures, so other output after the last
    // statistics line does no harm. Without any such line the map is empty, and at() on it throws.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto figures = ParseStats(*it);
        if (!figures.empty()) return figures;
    }
    return {};
}

uint64_t Dropped(const std::map<std::string, uint64_t>& stats) {
    uint64_t sum = 0;
    for (const auto& [key, value] : stats) {
        // rfind with position 0 matches only at the start of the key, so this is a prefix test.
        if (key.rfind("dropped.", 0) == 0) sum += value;
    }
    return sum;
}

CListener::CListener(const std::string& socket, const std::string& name,
                     const std::vector<std::string>& types) {
    // Set before connecting so that no early packet finds the callback missing.
    m_client.SetCallback([this](const std::string& packet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPackets.push_back(packet);
    });
    m_bOk = m_client.Connect(socket, name).ok && m_client.RegisterTypes(types).ok;
}

// Members are destroyed in reverse order, so the mutex and the packet list go before m_client.
// Closing here keeps a late callback from touching them after that.
CListener::~CListener() { m_client.Close(); }

std::vector<std::string> CListener::Packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPackets;
}

bool CListener::WaitCount(size_t count, int timeoutMs) const {
    return testsupport::WaitUntil(
        [this, count]() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_vecPackets.size() >= count;
        },
        timeoutMs, 10);
}

// The library's callbacks run inside mosquitto_loop on this thread, so state needs no lock.
// Connecting and confirming share one 30 s deadline, and an empty payload list succeeds as soon as
// the connection is accepted.
bool MqttPublish(int port, const std::string& topic, const std::vector<std::string>& payloads) {
    mosquitto_lib_init();
    struct State {
        bool connected = false;
        size_t confirmed = 0;
    } state;
    // A null client id makes the library generate one, which it permits only with a clean session,
    // the second argument.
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
    // mosquitto_connect returns before the broker has answered; the loop runs until the connect
    // callback reports acceptance.
    while (ok && !state.connected && testsupport::MsUntil(deadline) > 0)
        ok = mosquitto_loop(m, 50, 1) == 0;
    ok = ok && state.connected;
    for (size_t i = 0; ok && i < payloads.size(); ++i) {
        ok = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payloads[i].size()),
                               payloads[i].data(), 1, false) == MOSQ_ERR_SUCCESS;
    }
    while (ok && state.confirmed < payloads.size() && testsupport::MsUntil(deadline) > 0) {
        ok = mosquitto_loop(m, 50, 1) == 0;
    }
    ok = ok && state.confirmed == payloads.size();
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return ok;
}

bool SendSequence(zelvo::CIpcClient& client, const std::string& type, int first, int count,
                  double rate) {
    // The rate must be above zero; 200 gives an interval of 5 ms.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (int i = first; i < first + count; ++i) {
        // Sleeps until a planned time rather than for a fixed span, so slow sends don't add up:
        // after a delay the following packets go out at once until the schedule is met. At 200 a
        // second, 3000 packets take about 15 s.
        std::this_thread::sleep_until(next);
        next += interval;
        // The type is pasted in without JSON escaping, so it must not contain quotes or
        // backslashes.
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
    // A seq that is missing or not an int, such as "7" in quotes, also gives -1, which no sequence
    // starting at 0 contains.
    return it != doc.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

}  // namespace bridgetest
