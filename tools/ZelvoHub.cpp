// zelvo-hub: the reference host agent. It loads the broker, serves client processes on the
// local endpoint until SIGINT or SIGTERM, and prints the statistics report as one JSON
// object per line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/LinuxIpcServer.h"
#include "transport/NamePolicy.h"
#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcTransport.h"
#include "wire/WireFormat.h"

namespace {

const char kUsage[] =
    "usage: zelvo-hub [options]\n"
    "\n"
    "Runs the local IPC hub in the foreground until SIGINT or SIGTERM.\n"
    "SIGUSR1 prints a statistics line at once.\n"
    "\n"
    "  --install-dir DIR       installation directory; the socket is DIR/" ZELVO_IPC_ENDPOINT
    "\n"
    "                          (default: the parent of the executable's directory)\n"
    "  --log-file PATH         append log lines to PATH (default: standard error)\n"
    "  --log-level N           1 fatal, 2 error, 3 warning, 4 info (default), 5 debug\n"
    "  --queue-ratio R         scale of the queue bounds (default 1.0: 5000 queued\n"
    "                          messages, 3000 raw inbound packets)\n"
    "  --stats-interval SEC    statistics line every SEC seconds, 0 = only on SIGUSR1\n"
    "                          (default 10)\n"
    "  --max-output-bytes N    per-connection output buffer bound (default 4194304)\n"
    "  --max-connections N     connections served at once (default 4096)\n"
    "  --max-conns-per-peer N  connections one client process may hold (default 64,\n"
    "                          0 = no cap)\n"
    "  --max-conns-per-uid N   connections one user other than the hub's and root may\n"
    "                          hold (default 256, 0 = no cap)\n"
    "  --socket-group GID      open the socket to this group (mode 0660)\n"
    "  --name-policy FILE      which users may connect under which client names (rules\n"
    "                          \"name NAME UID...\" and \"prefix TEXT UID...\"); a HELLO\n"
    "                          with a name its user may not use is refused\n"
    "  --allow-uid UID         also accept peers of this user id (repeatable); the\n"
    "                          hub's own user and root are always accepted\n"
    "  --monitor               run a CPU monitor (heartbeats, CPU governor)\n"
    "  --echo TYPE             add an in-process client \"zelvo-hub-echo\" that answers\n"
    "                          every TYPE message with the same payload, addressed to\n"
    "                          its sender\n"
    "  --help                  this text\n";

// An in-process client: answers each message of its type to the sender. It runs under the
// broker's client-list lock, so it only queues (the four-argument WriteToClient).
class CEchoClient : public CIpcClientPriIntf {
public:
    CEchoClient(CIpc* ipc, std::string type) : m_pIpc(ipc), m_strType(std::move(type)) {
        m_strName = "zelvo-hub-echo";
    }
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        if (info.strType != m_strType || info.strSender.empty()) return;
        m_pIpc->WriteToClient(m_strName, info.strSender, info.strType, info.strData);
    }

private:
    CIpc* m_pIpc;
    std::string m_strType;
};

bool ParseUnsigned(const char* text, unsigned long long& out) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// One line: {"time":"...","report":{...}}. The report holds the broker's figures and the
// growth of the host registry's event counts since the previous line.
void PrintStatistics() {
    std::map<std::string, std::string> report = CMtIntf::TakeReport();
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm tmNow;
    localtime_r(&now, &tmNow);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tmNow);
    std::string line = std::string("{\"time\":\"") + when + "\",\"report\":{";
    bool first = true;
    for (const auto& entry : report) {
        if (!first) line += ',';
        first = false;
        line += '"' + JsonEscape(entry.first) + "\":\"" + JsonEscape(entry.second) + '"';
    }
    line += "}}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

struct stOptions {
    std::string strInstallDir;
    std::string strLogFile;
    int nLogLevel = ovx::OVX_LOG_INFO;
    double dQueueRatio = -1;
    unsigned long long nStatsInterval = 10;
    bool bMonitor = false;
    std::string strEchoType;
    stIpcServerSettings settings = CLinuxIpcServer::GetDefaultSettings();
};

// Returns 0 to go on, 1 after --help, 2 for bad arguments (the reason printed).
int ParseOptions(int argc, char** argv, stOptions& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zelvo-hub: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        unsigned long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (arg == "--monitor") {
            opts.bMonitor = true;
            continue;
        }
        if (!value(v)) return 2;
        bool ok = true;
        if (arg == "--install-dir") {
            opts.strInstallDir = v;
            ok = !opts.strInstallDir.empty();
        } else if (arg == "--log-file") {
            opts.strLogFile = v;
        } else if (arg == "--log-level") {
            ok = ParseUnsigned(v, n) && n >= 1 && n <= 5;
            opts.nLogLevel = static_cast<int>(n);
        } else if (arg == "--queue-ratio") {
            char* end = nullptr;
            opts.dQueueRatio = std::strtod(v, &end);
            ok = end != v && *end == '\0' && opts.dQueueRatio >= 0;
        } else if (arg == "--stats-interval") {
            ok = ParseUnsigned(v, opts.nStatsInterval) && opts.nStatsInterval <= 86400;
        } else if (arg == "--max-output-bytes") {
            ok = ParseUnsigned(v, n) && n >= 4096;
            opts.settings.nMaxOutputBytes = n;
        } else if (arg == "--max-connections") {
            ok = ParseUnsigned(v, n) && n >= 1;
            opts.settings.nMaxConnections = n;
        } else if (arg == "--max-conns-per-peer") {
            ok = ParseUnsigned(v, n);
            opts.settings.nMaxConnsPerPeer = n;
        } else if (arg == "--max-conns-per-uid") {
            ok = ParseUnsigned(v, n);
            opts.settings.nMaxConnsPerUid = n;
        } else if (arg == "--name-policy") {
            auto policy = std::make_shared<CNamePolicy>();
            std::string error;
            if (!policy->Load(v, &error)) {
                std::fprintf(stderr, "zelvo-hub: name policy refused: %s\n", error.c_str());
                return 2;
            }
            opts.settings.fnAdmitName = MakeNameAdmitter(policy);
        } else if (arg == "--socket-group") {
            ok = ParseUnsigned(v, n) && n < static_cast<unsigned long long>((gid_t)-1);
            opts.settings.nSocketGroup = static_cast<gid_t>(n);
        } else if (arg == "--allow-uid") {
            ok = ParseUnsigned(v, n) && n < static_cast<unsigned long long>((uid_t)-1);
            opts.settings.vecAllowedUids.push_back(static_cast<uid_t>(n));
        } else if (arg == "--echo") {
            opts.strEchoType = v;
            ok = !opts.strEchoType.empty();
        } else {
            std::fprintf(stderr, "zelvo-hub: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "zelvo-hub: bad value for %s: %s\n", arg.c_str(), v);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    stOptions opts;
    int parsed = ParseOptions(argc, argv, opts);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;

    ovx::CLogMessage* log = ovx::CLogMessage::GetInstance();
    log->SetLevel(opts.nLogLevel);
    if (!opts.strLogFile.empty() && !log->SetLogFile(opts.strLogFile)) {
        std::fprintf(stderr, "zelvo-hub: cannot open log file %s: %s\n", opts.strLogFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (opts.dQueueRatio >= 0) COnlineClientConf::SetQueueSizeRatio(opts.dQueueRatio);
    if (!opts.strInstallDir.empty()) {
        struct stat st;
        if (stat(opts.strInstallDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "zelvo-hub: installation directory %s does not exist\n",
                         opts.strInstallDir.c_str());
            return 1;
        }
        // The endpoint lands in the parent of the application directory.
        ovx::CToolUtil::SetApplicationDirPath(ovx::CDirCom(opts.strInstallDir).absolutePath() +
                                              "/bin");
    }
    CLinuxIpcServer::SetDefaultSettings(opts.settings);

    // Every thread started from here on inherits the blocked set; only sigtimedwait below
    // takes these signals.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    sigaddset(&waitSet, SIGINT);
    sigaddset(&waitSet, SIGTERM);
    sigaddset(&waitSet, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<CMonitor> monitor;
    if (opts.bMonitor) monitor = std::make_unique<CMonitor>();

    int status = 0;
    {
        CIpc ipc;
        std::unique_ptr<CEchoClient> echo;
        const std::string endpoint = GetZelvoDir() + "/" + ZELVO_IPC_ENDPOINT;
        if (!ipc.StartIPCServer()) {
            const std::string why =
                gpIpcSvr[0] != nullptr ? gpIpcSvr[0]->LastListenError() : std::string();
            std::fprintf(stderr, "zelvo-hub: cannot listen on %s: %s\n", endpoint.c_str(),
                         why.empty() ? "see the log for the reason" : why.c_str());
            ipc.StopIPCServer();
            status = 1;
        } else {
            if (!opts.strEchoType.empty()) {
                echo = std::make_unique<CEchoClient>(&ipc, opts.strEchoType);
                ipc.RegVirtualClient(echo.get());
                ipc.RegClientMsg(echo.get(), {opts.strEchoType}, {}, true, false);
            }
            std::printf("zelvo-hub listening on %s\n", endpoint.c_str());
            std::fflush(stdout);

            using Clock = std::chrono::steady_clock;
            auto nextStats = Clock::now() + std::chrono::seconds(opts.nStatsInterval);
            for (;;) {
                timespec wait = {1, 0};
                if (opts.nStatsInterval > 0) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    nextStats - Clock::now())
                                    .count();
                    if (left < 0) left = 0;
                    wait.tv_sec = left / 1000;
                    wait.tv_nsec = (left % 1000) * 1000000;
                }
                int sig = sigtimedwait(&waitSet, nullptr, &wait);
                if (sig == SIGINT || sig == SIGTERM) break;
                if (sig == SIGUSR1) {
                    PrintStatistics();
                } else if (opts.nStatsInterval > 0 && Clock::now() >= nextStats) {
                    PrintStatistics();
                    nextStats += std::chrono::seconds(opts.nStatsInterval);
                    if (nextStats < Clock::now())
                        nextStats = Clock::now() + std::chrono::seconds(opts.nStatsInterval);
                }
            }
            std::printf("zelvo-hub stopping\n");
            std::fflush(stdout);
            // Stop before the in-process client goes: the worker may be calling it.
            ipc.StopIPCServer();
            if (echo) ipc.UnRegVirtualClient(echo.get());
        }
    }
    monitor.reset();
    return status;
}
