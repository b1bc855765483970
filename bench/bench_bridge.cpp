// zelvo-bench-bridge: end-to-end latency hub A -> bridge A -> MQTT broker -> bridge B ->
// hub B at the hub's designed rate, beside the same packets' latency through hub A alone.
//
// Two zelvo-hub processes stand for two hosts, each with a zelvo-bridge, and a Mosquitto
// broker on 127.0.0.1 between them. One sender on hub A publishes timestamped packets at
// 200 per second (what the hub's worker takes: two queued packets per 10 ms pass); a
// listener on hub A and one on hub B take the same type. The local listener's latency is
// the hub's own queued path (client -> hub -> client), measured in the same run on the same
// packets; the bridged latency crosses two hubs, two bridges and the broker.
//
// Goal: bridged p99 <= local p99 + 20 ms. The figures are appended to results.json (the
// file zelvo-bench wrote; created when missing), with the hub's in-process queued-path p99
// from that file shown beside them.
//
// Usage: zelvo-bench-bridge [--out results.json] [--count N]
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "client/ZelvoIpcClient.h"
#include "rapidjson/document.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"

// Handed to posix_spawn in Spawn, so the broker, hubs and bridges start with this process's
// environment.
extern char** environ;

namespace {

// At 200 per second the send interval in main is 1e9 / 200 = 5,000,000 ns, so the default 3000
// packets take about 15 s to publish.
constexpr double kRate = 200;
constexpr int kWarmup = 100;  // the first packets warm the connections; not counted
constexpr double kGoalMarginMs = 20;
constexpr const char* kType = "T_BENCH_LAT";

// A process whose standard output and error go to a file.
struct stProcess {
    // Stays -1 when the spawn failed and goes back to -1 once the process is reaped; Terminate
    // relies on this to skip it.
    pid_t pid = -1;
    std::string strLog;
};

// Starts argv[0] by its path, with no PATH search, and sends its output to log, which is truncated
// first. A failed start is not reported here: the pid is -1, and the caller notices when WaitLog
// times out.
stProcess Spawn(const std::vector<std::string>& argv, const std::string& log) {
    stProcess p;
    p.strLog = log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open above: actions run in the order they were added, so stderr becomes a
    // copy of the already redirected stdout and both write to the log through one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers borrow from argv's strings, which outlive the spawn call. posix_spawn takes
    // char* without modifying the text, hence the const_cast.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

// Asks with SIGTERM, polls for up to 500 x 10 ms = 5 s, then kills. The process is reaped on both
// paths, so no zombie stays behind, and a second call does nothing.
void Terminate(stProcess& p) {
    // Without this guard a pid of -1 would make kill signal every process the user may signal, and
    // 0 would signal the bench's own process group.
    if (p.pid <= 0) return;
    kill(p.pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
            p.pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
}

// Waits until the process's log holds text.
bool WaitLog(const stProcess& p, const std::string& text, int timeoutMs) {
    // Rereads the whole log every 20 ms, so text written before the call is found too. A log that
    // does not exist yet reads as empty and is tried again.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        std::ifstream in(p.strLog);
        std::stringstream all;
        all << in.rdbuf();
        if (all.str().find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// Receipt times (ns) by sequence number, for the packets of one listener.
class CLatencyListener {
  public:
    // The callback is set before connecting, so a packet that arrives right after the registration
    // already has a receiver. Types are registered only if the connection succeeded, and Ok()
    // reports the two steps together.
    CLatencyListener(const std::string& socket, const std::string& name, int count)
        : m_vecArrival(static_cast<size_t>(count), -1) {
        m_client.SetCallback([this](const std::string& packet) { OnPacket(packet); });
        m_bOk = m_client.Connect(socket, name).ok && m_client.RegisterTypes({kType}).ok;
    }
    bool Ok() const { return m_bOk; }
    int Received() const { return m_nReceived.load(); }
    // Returns a copy taken under the lock, so a packet that arrives late cannot change the figures
    // while they are computed.
    std::vector<int64_t> Arrivals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecArrival;
    }

  private:
    void OnPacket(const std::string& packet) {
        // Taken before the JSON is parsed, so the parsing cost does not count as latency.
        const int64_t now = bench::NowNs();
        rapidjson::Document doc;
        doc.Parse(packet.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("seq")) return;
        const int seq = doc["seq"].GetInt();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Accepts a sequence number inside the vector and only its first arrival. A duplicate
        // neither overwrites the time nor raises the count, so Received() can reach count only
        // when every packet has arrived.
        if (seq >= 0 && static_cast<size_t>(seq) < m_vecArrival.size() && m_vecArrival[seq] < 0) {
            m_vecArrival[seq] = now;
            ++m_nReceived;
        }
    }

    zelvo::CIpcClient m_client;
    bool m_bOk = false;
    std::mutex m_mutex;
    std::vector<int64_t> m_vecArrival;
    // Atomic so that main can poll it while waiting, without taking the mutex.
    std::atomic<int> m_nReceived{0};
};

struct stLatency {
    // NAN means no packet was counted; main tests for it with isfinite before judging the goal.
    double p50Ms = NAN, p99Ms = NAN;
    int counted = 0;
};

// The latencies (ms) of the packets [from, to) that arrived.
std::vector<double> LatenciesMs(const std::vector<int64_t>& sent,
                                const std::vector<int64_t>& arrived, size_t from, size_t to) {
    std::vector<double> ms;
    for (size_t i = from; i < to; ++i) {
        if (arrived[i] >= 0) ms.push_back(static_cast<double>(arrived[i] - sent[i]) / 1e6);
    }
    return ms;
}

stLatency Quantiles(const std::vector<int64_t>& sent, const std::vector<int64_t>& arrived) {
    std::vector<double> ms = LatenciesMs(sent, arrived, kWarmup, sent.size());
    stLatency out;
    out.counted = static_cast<int>(ms.size());
    if (!ms.empty()) {
        out.p50Ms = bench::Quantile(ms, 0.5);
        out.p99Ms = bench::Quantile(ms, 0.99);
    }
    return out;
}

// The p50 of each fifth of the measured packets, in sending order. The sender keeps the
// workers' own pace, so a hub never makes up a delay on the way to it: such a backlog
// shows as a step that holds to the last fifth, a delay that passes as one fifth.
std::vector<double> P50ByFifth(const std::vector<int64_t>& sent,
                               const std::vector<int64_t>& arrived) {
    std::vector<double> out;
    const size_t first = std::min<size_t>(kWarmup, sent.size());
    const size_t span = sent.size() - first;
    for (size_t f = 0; f < 5; ++f) {
        std::vector<double> ms =
            LatenciesMs(sent, arrived, first + span * f / 5, first + span * (f + 1) / 5);
        out.push_back(ms.empty() ? NAN : bench::Quantile(ms, 0.5));
    }
    return out;
}

// The value of a figure in results.json, or NAN.
double FigureValue(const rapidjson::Document& doc, const char* name) {
    // The first figure with this name and a numeric value wins. One stored as null, which is how
    // main writes a missing measurement, is passed over and gives NAN.
    if (!doc.IsObject() || !doc.HasMember("figures") || !doc["figures"].IsArray()) return NAN;
    for (const auto& f : doc["figures"].GetArray()) {
        if (f.IsObject() && f.HasMember("name") && f["name"] == name && f.HasMember("value") &&
            f["value"].IsNumber()) {
            return f["value"].GetDouble();
        }
    }
    return NAN;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outPath = "results.json";
    int count = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) outPath = argv[i + 1];
        if (std::strcmp(argv[i], "--count") == 0)
            count = std::max(kWarmup + 100, std::atoi(argv[i + 1]));
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/zelvo-bench-bridge-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    mkdir((dir + "/a").c_str(), 0700);
    mkdir((dir + "/b").c_str(), 0700);

    // The broker: in memory, as the current user (as root it would switch users).
    const int port = bench::FreeLoopbackPort();
    {
        std::ofstream conf(dir + "/mosquitto.conf");
        conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        if (const passwd* pw = getpwuid(getuid())) conf << "user " << pw->pw_name << "\n";
    }
    std::vector<stProcess> procs;
    procs.push_back(
        Spawn({ZELVO_MOSQUITTO_PATH, "-c", dir + "/mosquitto.conf", "-v"}, dir + "/mosquitto.log"));
    for (const char* host : {"a", "b"}) {
        procs.push_back(
            Spawn({ZELVO_HUB_PATH, "--install-dir", dir + "/" + host, "--stats-interval", "0",
                   "--log-file", dir + "/" + host + "/hub.log"},
                  dir + "/" + host + "/hub.out"));
    }
    bool ready = WaitLog(procs[0], "running", 10000) && WaitLog(procs[1], "listening on", 10000) &&
                 WaitLog(procs[2], "listening on", 10000);
    if (ready) {
        const std::string p = std::to_string(port);
        procs.push_back(Spawn({ZELVO_BRIDGE_PATH, "--dir", dir + "/a", "--node", "a", "--port", p,
                               "--out", kType, "--stats-interval", "0"},
                              dir + "/bridge-a.log"));
        procs.push_back(Spawn({ZELVO_BRIDGE_PATH, "--dir", dir + "/b", "--node", "b", "--port", p,
                               "--in", "zelvo/a/#", "--stats-interval", "0"},
                              dir + "/bridge-b.log"));
        ready = WaitLog(procs[3], "connected to the broker", 10000) &&
                WaitLog(procs[4], "subscribed to", 10000);
    }
    stLatency local, bridged;
    std::vector<double> bridgedByFifth;
    int receivedLocal = 0, receivedBridged = 0;
    std::string note;
    if (!ready) {
        note = "the broker, a hub or a bridge did not start (logs in " + dir + ")";
    } else {
        CLatencyListener atA(zelvo::SocketPathInDir(dir + "/a"), "bench-local", count);
        CLatencyListener atB(zelvo::SocketPathInDir(dir + "/b"), "bench-remote", count);
        zelvo::CIpcClient sender;
        const bool connected =
            atA.Ok() && atB.Ok() &&
            sender.Connect(zelvo::SocketPathInDir(dir + "/a"), "bench-sender").ok;
        std::vector<int64_t> sent(static_cast<size_t>(count), 0);
        if (connected) {
            usleep(300000);
            std::fprintf(stderr, "bridge latency: %d packets at %.0f/s\n", count, kRate);
            const int64_t interval = static_cast<int64_t>(1e9 / kRate);
            int64_t next = bench::NowNs();
            for (int i = 0; i < count; ++i) {
                bench::SleepNs(next - bench::NowNs());
                next += interval;
                sent[i] = bench::NowNs();
                sender.SendJson(std::string("{\"type\":\"") + kType + "\",\"seq\":" +
                                std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}");
            }
            for (int waited = 0;
                 waited < 20000 && (atA.Received() < count || atB.Received() < count);
                 waited += 50) {
                usleep(50000);
            }
            local = Quantiles(sent, atA.Arrivals());
            bridged = Quantiles(sent, atB.Arrivals());
            bridgedByFifth = P50ByFifth(sent, atB.Arrivals());
            receivedLocal = atA.Received();
            receivedBridged = atB.Received();
            if (receivedBridged < count || receivedLocal < count)
                note = "some packets did not arrive";
        } else {
            note = "the listeners or the sender could not connect";
        }
    }
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) Terminate(*it);

    // Merge into results.json.
    rapidjson::Document doc;
    {
        std::ifstream in(outPath);
        std::stringstream text;
        text << in.rdbuf();
        doc.Parse(text.str().c_str());
    }
    if (doc.HasParseError() || !doc.IsObject()) doc.SetObject();
    auto& alloc = doc.GetAllocator();
    if (!doc.HasMember("figures") || !doc["figures"].IsArray()) {
        doc.RemoveMember("figures");
        doc.AddMember("figures", rapidjson::Value(rapidjson::kArrayType), alloc);
    }
    const double hubQueuedP99 = FigureValue(doc, "queued_publish_to_receive_p99");
    const double goal = local.p99Ms + kGoalMarginMs;
    const bool haveValue = std::isfinite(bridged.p99Ms) && std::isfinite(local.p99Ms);
    const bool pass = haveValue && bridged.p99Ms <= goal && receivedBridged == count;
    char goalText[64];
    std::snprintf(goalText, sizeof goalText, "<= %.4g", haveValue ? goal : kGoalMarginMs);
    rapidjson::Value figure(rapidjson::kObjectType);
    figure.AddMember("name", "bridge_end_to_end_p99", alloc);
    if (haveValue) {
        figure.AddMember("value", bridged.p99Ms, alloc);
    } else {
        figure.AddMember("value", rapidjson::Value(rapidjson::kNullType), alloc);
    }
    figure.AddMember("unit", "ms", alloc);
    figure.AddMember("goal", rapidjson::Value(goalText, alloc), alloc);
    figure.AddMember("pass", pass, alloc);
    const std::string text =
        note.empty() ? "hub A -> bridge -> MQTT broker -> bridge -> hub B at 200/s; goal: the "
                       "same packets' p99 through hub A alone + 20 ms"
                     : note;
    figure.AddMember("note", rapidjson::Value(text.c_str(), alloc), alloc);
    rapidjson::Value detail(rapidjson::kObjectType);
    auto put = [&](const char* key, double value) {
        rapidjson::Value v;
        if (std::isfinite(value)) v.SetDouble(value);
        detail.AddMember(rapidjson::StringRef(key), v, alloc);
    };
    put("bridged_p50_ms", bridged.p50Ms);
    put("bridged_p99_ms", bridged.p99Ms);
    put("local_p50_ms", local.p50Ms);
    put("local_p99_ms", local.p99Ms);
    put("hub_queued_p99_ms", hubQueuedP99);  // zelvo-bench's in-process figure, same run
    put("sent", count);
    put("received_bridged", receivedBridged);
    put("received_local", receivedLocal);
    put("warmup_excluded", kWarmup);
    rapidjson::Value fifths(rapidjson::kArrayType);
    for (double v : bridgedByFifth) {
        rapidjson::Value x;
        if (std::isfinite(v)) x.SetDouble(v);
        fifths.PushBack(x, alloc);
    }
    detail.AddMember("bridged_p50_by_fifth_ms", fifths, alloc);
    figure.AddMember("detail", detail, alloc);
    // A previous run's figure of the same name is replaced.
    auto& figures = doc["figures"];
    for (auto it = figures.Begin(); it != figures.End();) {
        if (it->IsObject() && it->HasMember("name") && (*it)["name"] == "bridge_end_to_end_p99") {
            it = figures.Erase(it);
        } else {
            ++it;
        }
    }
    figures.PushBack(figure, alloc);
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    std::ofstream(outPath) << buffer.GetString() << "\n";

    std::printf("\n%-34s %14s %-10s %-10s %s\n", "bridge figure", "value", "unit", "goal",
                "result");
    std::printf("%-34s %14.4g %-10s %-10s %s\n", "bridge_end_to_end_p99", bridged.p99Ms, "ms",
                goalText, haveValue ? (pass ? "pass" : "FAIL") : "n/a");
    std::printf(
        "    bridged p50 %.3g ms, p99 %.3g ms; hub A alone p50 %.3g ms, p99 %.3g ms; "
        "in-process queued p99 %.3g ms; %d/%d arrived\n",
        bridged.p50Ms, bridged.p99Ms, local.p50Ms, local.p99Ms, hubQueuedP99, receivedBridged,
        count);
    if (!bridgedByFifth.empty()) {
        std::printf("    bridged p50 by fifth of the run:");
        for (double v : bridgedByFifth) std::printf(" %.3g", v);
        std::printf(" ms\n");
    }
    if (!note.empty()) std::printf("    note: %s\n", note.c_str());
    if (ready && note.empty()) {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    return 0;
}
