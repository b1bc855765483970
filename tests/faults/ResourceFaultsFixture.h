// Fixture of the resource and trust fault tests: zelvo-hub as a child process with default
// budgets, client processes (faults_peer) holding many connections, the hub's statistics
// taken on demand, and a watch on the hub's resident memory that samples its peak and kills
// the hub when it passes a safety cap (so a hub without bounds cannot exhaust the machine).
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsReport.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/support/HubProcess.h"

namespace faults {

constexpr long kMiB = 1024;  // in KiB, the unit of /proc/<pid>/status
constexpr long kMaxPacket = 2097152;

// Samples a process's VmRSS every stepMs on its own thread and keeps the largest value; a
// sample past capKiB kills the process (SIGKILL) and is remembered.
class CRssWatch {
  public:
    CRssWatch(pid_t pid, long capKiB, int stepMs = 5)
        : m_pid(pid), m_nCapKiB(capKiB), m_thread([this, stepMs] { Run(stepMs); }) {}
    ~CRssWatch() { Stop(); }
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    long PeakKiB() const { return m_nPeak; }
    bool Killed() const { return m_bKilled; }

  private:
    void Run(int stepMs) {
        while (!m_bStop) {
            const long rss = RssKiB(m_pid);
            if (rss > m_nPeak) m_nPeak = rss;
            if (rss > m_nCapKiB && !m_bKilled) {
                kill(m_pid, SIGKILL);
                m_bKilled = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
    }
    pid_t m_pid;
    long m_nCapKiB;
    std::atomic<bool> m_bStop{false};
    std::atomic<long> m_nPeak{0};
    std::atomic<bool> m_bKilled{false};
    std::thread m_thread;
};

inline long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The file's bytes from offset on (all of them unless told).
inline std::string FileText(const std::string& path, long offset = 0) {
    std::ifstream in(path);
    in.seekg(offset);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An environment figure with a default: the number in $name when it is a positive number.
inline int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int v = text != nullptr ? std::atoi(text) : 0;
    return v > 0 ? v : fallback;
}

class HubResources : public ::testing::Test {
  protected:
    static constexpr long kHubNoFile = 16384;

    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strSocket = m_dir.Path() + "/" + kEndpoint;
        m_strLog = m_dir.Path() + "/hub.log";
        // The test itself holds up to a few thousand descriptors (raw connections).
        rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }
    void TearDown() override {
        m_vecPeers.clear();  // killed before the hub
        m_pHub.reset();
    }

    // Starts zelvo-hub with its default budgets (statistics only on SIGUSR1, log to a file)
    // plus extra, and waits for it to listen.
    testsupport::CHubProcess& StartHub(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--log-file", m_strLog, "--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pHub = std::make_unique<testsupport::CHubProcess>(ZELVO_HUB_PATH, m_dir.Path(), args,
                                                            kHubNoFile);
        EXPECT_TRUE(m_pHub->WaitListening(10000)) << "zelvo-hub did not start";
        return *m_pHub;
    }
    pid_t HubPid() const { return m_pHub->Pid(); }
    bool HubRunning() { return m_pHub->Wait(0) == -1; }

    // A faults_peer process: faults_peer MODE SOCKET args...
    CProcess& Peer(const std::string& mode, const std::vector<std::string>& args,
                   long nNoFile = 0) {
        std::vector<std::string> argv = {FAULTS_PEER_PATH, mode, m_strSocket};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::stChildOptions options;
        options.nNoFile = nNoFile;
        m_vecPeers.push_back(std::make_unique<CProcess>(argv, options));
        return *m_vecPeers.back();
    }
    // count processes of mode, each with conns connections named prefixI-cJ; true when all
    // printed "ready" in time.
    bool StartPeers(int count, const std::string& mode, const std::string& prefix, int conns,
                    const std::string& arg, std::vector<CProcess*>* started = nullptr) {
        std::vector<CProcess*> procs;
        for (int p = 0; p < count; ++p) {
            procs.push_back(&Peer(mode, {prefix + std::to_string(p), std::to_string(conns), arg}));
        }
        bool ok = true;
        for (CProcess* p : procs) ok = p->WaitFor("ready", 30000) && ok;
        if (started != nullptr) *started = procs;
        return ok;
    }

    // Asks for a statistics line (SIGUSR1) and returns its report; the figures count from
    // the previous line. Empty when no line came.
    std::map<std::string, long> Report(int timeoutMs = 5000) {
        m_pHub->Signal(SIGUSR1);
        std::string line;
        const auto start = Clock::now();
        while (MsSince(start) < timeoutMs) {
            if (m_pHub->ReadLine(line, 200) && line.find("\"report\"") != std::string::npos) {
                return ParseStats(line);
            }
        }
        return {};
    }
    static long Key(const std::map<std::string, long>& report, const std::string& key) {
        auto it = report.find(key);
        return it == report.end() ? 0 : it->second;
    }
    // Adds report's counters to sums; true when the report shows both queues empty.
    static bool AddReport(const std::map<std::string, long>& report,
                          std::map<std::string, long>& sums) {
        for (const auto& kv : report) {
            if (kv.first.find("_buff_") == std::string::npos) sums[kv.first] += kv.second;
        }
        return report.count("ipc_msg_buff_count") == 0 &&
               report.count("ipc_raw_msg_buff_count") == 0;
    }

    // pub sends a T_SERVED packet with marker until sub receives it or timeoutMs pass.
    static bool Served(zelvo::CIpcClient& pub, zelvo::CIpcClient& sub, const std::string& marker,
                       int timeoutMs = 5000) {
        const auto start = Clock::now();
        std::string packet;
        while (MsSince(start) < timeoutMs) {
            if (!pub.SendJson(R"({"type":"T_SERVED","m":")" + marker + "\"}")) return false;
            const auto round = Clock::now();
            while (MsSince(round) < 250) {
                if (sub.Receive(packet, 50).ok && packet.find(marker) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }
    // A new pair of client connections in this process; true when a packet of one reached
    // the other within timeoutMs.
    bool NewClientServed(const std::string& marker, int timeoutMs = 5000) {
        zelvo::CIpcClient pub, sub;
        if (!pub.Connect(m_strSocket, marker + "-pub", timeoutMs)) return false;
        if (!sub.Connect(m_strSocket, marker + "-sub", timeoutMs)) return false;
        if (!sub.RegisterTypes({"T_SERVED"})) return false;
        return Served(pub, sub, marker, timeoutMs);
    }

    CTempDir m_dir;
    std::string m_strSocket;
    std::string m_strLog;
    std::unique_ptr<testsupport::CHubProcess> m_pHub;
    std::vector<std::unique_ptr<CProcess>> m_vecPeers;
};

}  // namespace faults
