// zelvo-hub: the reference host agent. It loads the broker, serves client processes on the
// local endpoint until SIGINT or SIGTERM, and prints the statistics report as one JSON
// object per line on standard output -- and nothing else there: what is meant for a person
// goes to standard error or the log.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#ifdef ZELVO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "host/Monitor.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxDir.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcServerSlot.h"
#include "ipc/IpcTransport.h"
#include "tools/HubOptions.h"
#include "tools/HubReport.h"
#include "tools/HubSocketPlace.h"
#include "tools/MetricsFile.h"
#include "transport/LinuxIpcServer.h"
#include "transport/NamePolicy.h"
#include "wire/WireFormat.h"

namespace {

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

// Readiness and state for the service manager; nothing without systemd (no NOTIFY_SOCKET,
// or built without libsystemd).
void Notify(const std::string& state) {
#ifdef ZELVO_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// A line for a person: standard error always (filed at its priority under the journal),
// and the log too when it is a file.
void Tell(const std::string& text) {
    std::fprintf(stderr, "%szelvo-hub %s\n",
                 ovx::CLogMessage::StderrPriority(ovx::OVX_LOG_INFO).c_str(), text.c_str());
    if (!ovx::CLogMessage::GetInstance()->GetLogFile().empty()) {
        ovx::CLogMessage::log(ovx::OVX_LOG_INFO, "zelvo-hub", __LINE__, "%s", text.c_str());
    }
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "%szelvo-hub: %s\n",
                 ovx::CLogMessage::StderrPriority(ovx::OVX_LOG_ERROR).c_str(), reason.c_str());
    if (!ovx::CLogMessage::GetInstance()->GetLogFile().empty()) {
        ovx::CLogMessage::log(ovx::OVX_LOG_ERROR, "zelvo-hub", __LINE__, "%s", reason.c_str());
    }
    return 1;
}

std::string LocalTime() {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm parts;
    localtime_r(&now, &parts);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &parts);
    return when;
}

void WriteMetrics(const CHubReport& totals, CMetricsFile& metricsFile) {
    std::string reason;
    if (!metricsFile.Replace(totals.Prometheus(), reason)) {
        ovx::CLogMessage::log(ovx::OVX_LOG_WARN, "zelvo-hub", __LINE__, "%s", reason.c_str());
    }
}

// One statistics line on standard output, and the metrics file when there is one.
void Report(CHubReport& totals, CMetricsFile& metricsFile) {
    const std::map<std::string, std::string> report = CMtIntf::TakeReport();
    const std::string line = CHubReport::FormatLine(LocalTime(), report) + '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    totals.Add(report);
    WriteMetrics(totals, metricsFile);
}

// Picks the serving directory and points the library at it (the endpoint lands in the
// parent of the application directory). false after the reason was printed.
bool PlaceSocket(const stHubOptions& opts) {
    std::string dir = opts.strInstallDir;
    if (dir.empty()) {
        dir = HubRuntimeDir();
        std::string reason;
        const gid_t group = opts.bGroupGiven ? opts.settings.nSocketGroup : (gid_t)-1;
        if (!PrepareRuntimeDir(dir, group, reason)) {
            Fail(reason + " (give --install-dir DIR to serve elsewhere)");
            return false;
        }
    } else {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Fail("installation directory " + dir + " does not exist");
            return false;
        }
    }
    ovx::CToolUtil::SetApplicationDirPath(ovx::CDirCom(dir).absolutePath() + "/bin");
    return true;
}

// Gives memory that a drained burst left free in the heap back to the system. The check is
// one mallinfo2 call; the trim runs only when much is free, so a steady load pays nothing.
void ReleaseFreedMemory() {
    constexpr size_t kTrimAboveBytes = 32u << 20;
    if (mallinfo2().fordblks > kTrimAboveBytes) malloc_trim(0);
}

// Serves until SIGINT or SIGTERM; the signals in waitSet are blocked in every thread.
void Serve(const stHubOptions& opts, const sigset_t& waitSet, CHubReport& totals,
           CMetricsFile& metricsFile) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(opts.nStatsInterval);
    auto nextStats = Clock::now() + interval;
    for (;;) {
        timespec wait = {1, 0};
        if (opts.nStatsInterval > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - Clock::now())
                    .count();
            if (left < 0) left = 0;
            if (left > 1000) left = 1000;  // at least one memory check a second
            wait.tv_sec = left / 1000;
            wait.tv_nsec = (left % 1000) * 1000000;
        }
        const int sig = sigtimedwait(&waitSet, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) break;
        ReleaseFreedMemory();
        if (sig == SIGHUP) {
            // After log rotation renamed the file: lines go to a new file of that name (a
            // refusal is logged to the old one).
            ovx::CLogMessage::GetInstance()->ReopenLogFile();
        } else if (sig == SIGUSR1) {
            Report(totals, metricsFile);
        } else if (opts.nStatsInterval > 0 && Clock::now() >= nextStats) {
            Report(totals, metricsFile);
            nextStats += interval;
            if (nextStats < Clock::now()) nextStats = Clock::now() + interval;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    stHubOptions opts;
    const enHubParse parsed = ParseHubOptions(argc, argv, opts);
    if (parsed == eHubDone) return 0;
    if (parsed != eHubRun) return 2;

    ovx::CLogMessage* log = ovx::CLogMessage::GetInstance();
    if (opts.nLogLevel > 0) log->SetLevel(opts.nLogLevel);
    std::string reason;
    if (!opts.strLogFile.empty() && !log->SetLogFile(opts.strLogFile, reason)) {
        return Fail("cannot use log file " + opts.strLogFile + ": " + reason);
    }
    if (opts.dQueueRatio >= 0) COnlineClientConf::SetQueueSizeRatio(opts.dQueueRatio);
    COnlineClientConf::SetSubscriptionBounds(opts.nMaxSubscriptions, opts.nMaxSubscriptionBytes);
    if (opts.nRawQueueBytes > 0 || opts.nSendQueueBytes > 0) {
        COnlineClientConf::SetQueueByteBudgets(
            opts.nRawQueueBytes > 0 ? opts.nRawQueueBytes : COnlineClientConf::GetRawQueueMaxBytes(),
            opts.nSendQueueBytes > 0 ? opts.nSendQueueBytes
                                     : COnlineClientConf::GetSendQueueMaxBytes());
    }
    COnlineClientConf::SetConnRawShare(opts.nConnRawPackets, opts.nConnRawBytes);
    CMetricsFile metricsFile;
    if (!opts.strMetricsFile.empty() &&
        !metricsFile.Open(opts.strMetricsFile, opts.nMetricsGroup, reason)) {
        return Fail(reason);
    }
    if (!opts.strNamePolicy.empty()) {
        auto policy = std::make_shared<CNamePolicy>();
        if (!policy->Load(opts.strNamePolicy, &reason)) return Fail("name policy refused: " + reason);
        opts.settings.fnAdmitName = MakeNameAdmitter(policy);
    }
    if (!PlaceSocket(opts)) return 1;
    CLinuxIpcServer::SetDefaultSettings(opts.settings);

    // Every thread started from here on inherits the blocked set; only sigtimedwait takes
    // these signals. A write to a closed peer must fail with EPIPE, not end the hub.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&waitSet, sig);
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
            // The server's own reason when its listen got that far, else what a probe of
            // the place finds.
            const std::string why =
                gpIpcSvr[0] != nullptr ? gpIpcSvr[0]->LastListenError() : std::string();
            ipc.StopIPCServer();
            status = Fail(why.empty() ? DiagnoseListenFailure(endpoint)
                                      : "cannot listen on " + endpoint + ": " + why);
        } else {
            if (!opts.strEchoType.empty()) {
                echo = std::make_unique<CEchoClient>(&ipc, opts.strEchoType);
                ipc.RegVirtualClient(echo.get());
                ipc.RegClientMsg(echo.get(), {opts.strEchoType}, {}, true, false);
            }
            // The metrics file exists (all zero) once the hub is ready.
            CHubReport totals;
            WriteMetrics(totals, metricsFile);
            Tell("listening on " + endpoint);
            Notify("READY=1\nSTATUS=listening on " + endpoint);
            Serve(opts, waitSet, totals, metricsFile);
            Notify("STOPPING=1");
            const int drainMs = static_cast<int>(opts.nDrainTimeoutMs);
            Tell("stopping");  // the broker's log says how the drain went
            // Stop before the in-process client goes: the worker may be calling it.
            ipc.DrainIPCServer(drainMs);
            if (echo) ipc.UnRegVirtualClient(echo.get());
            // The last line: what was delivered and what the stop counted as left.
            Report(totals, metricsFile);
            metricsFile.Remove();
        }
    }
    monitor.reset();
    return status;
}
