#include "bench/bench_hub.h"

#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/bench_util.h"
#include "host/MtIntf.h"
#include "host/OnlineClientConf.h"
#include "host/OvxDir.h"
#include "host/OvxLock.h"
#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcTransport.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "transport/LinuxIpcServer.h"

namespace bench {
namespace {

// Null except between a successful HubStart and HubStop.
std::unique_ptr<CIpc> g_facade;
std::string g_socketPath;
int g_nameSerial = 0;

CIpcPrivate* Broker() { return CSingleton<CIpcPrivate>::GetInstance(); }

// A fresh client name per run, so that a run never writes to the clients of an earlier one
// that are still leaving.
std::string FreshName(const char* base) { return base + std::to_string(++g_nameSerial) + "."; }

// Connections whose name begins with prefix.
size_t CountClients(const std::string& prefix) {
    CIpcPrivate* broker = Broker();
    if (broker == nullptr) return 0;
    ovx::CReadLockUtil lock(&BrokerAccess::ClientLock(broker));
    size_t n = 0;
    for (const stIpcClientInfo& info : BrokerAccess::Clients(broker)) {
        if (info.pClient != nullptr && info.pClient->m_pHandle != nullptr &&
            info.pClient->m_strName.compare(0, prefix.size(), prefix) == 0) {
            ++n;
        }
    }
    return n;
}

// Waits for exactly count clients, polling every 0.2 ms. It serves both ways: for arrivals with
// the full number, and for departures with 0.
bool WaitClients(const std::string& prefix, size_t count, int64_t timeoutNs) {
    const int64_t deadline = NowNs() + timeoutNs;
    while (CountClients(prefix) != count) {
        if (NowNs() > deadline) return false;
        SleepNs(200000);
    }
    return true;
}

// Waits until the broker's send and raw queues are empty: the departures of an earlier
// figure's clients leave notices that the worker hands to every client at its designed
// rate, and a figure that starts behind them would measure their backlog.
bool WaitQueuesDrained(int64_t timeoutNs) {
    CIpcPrivate* broker = Broker();
    if (broker == nullptr) return false;
    const int64_t deadline = NowNs() + timeoutNs;
    for (;;) {
        size_t queued = 0;
        {
            ovx::CMutexLockUtil lock(&BrokerAccess::RawQueueLock(broker));
            queued += BrokerAccess::RawQueue(broker).size();
        }
        {
            ovx::CMutexLockUtil lock(&BrokerAccess::SendQueueLock(broker));
            queued += BrokerAccess::SendQueue(broker).size();
        }
        if (queued == 0) return true;
        if (NowNs() > deadline) return false;
        SleepNs(10000000);
    }
}

// Splits total evenly over the processes and drops a remainder: 100 over 4 gives 25 each, but 10
// over 3 gives only 9 connections. Callers then wait for total clients, so total must be a
// multiple of processes. The argument order is the one ChildHubClient reads, with extra starting
// at its args[6].
std::vector<Child> SpawnClients(int total, int processes, const std::string& name, bool byIndex,
                                const std::string& regType, const std::string& mode,
                                const std::vector<std::string>& extra = {}) {
    std::vector<Child> children;
    const int per = total / processes;
    for (int p = 0; p < processes; ++p) {
        // Named by index: every process gets its own prefix so names stay unique.
        const std::string procName = byIndex ? name + "-" + std::to_string(p) + "-" : name;
        std::vector<std::string> args = {
            g_socketPath, std::to_string(per), procName, byIndex ? "1" : "0", regType, mode};
        args.insert(args.end(), extra.begin(), extra.end());
        children.push_back(SpawnChild("hubclient", args));
    }
    return children;
}

// Tells all children to quit before waiting for the first, so they shut down side by side instead
// of one after another.
void QuitAll(std::vector<Child>& children) {
    for (Child& c : children) {
        const char q = 'Q';
        WriteAll(c.ctl, &q, 1);
    }
    for (Child& c : children) WaitChild(c);
}

// A running total since the start, so callers take the difference around their own load. The event
// has no entry until it is first counted, which reads as 0.
uint64_t RawDrops() {
    const auto counts = CMtIntf::GetEventCounts();
    auto it = counts.find("ipc_raw_msg_list_drop");
    return it == counts.end() ? 0 : it->second.nTotal;
}

}  // namespace

bool HubStart(const std::string& dir, unsigned ioThreads, std::string& error) {
    mkdir((dir + "/bin").c_str(), 0700);
    ovx::CToolUtil::SetApplicationDirPath(dir + "/bin");
    ovx::CLogMessage::GetInstance()->SetLogFile(dir + "/hub.log");
    // The memory figure holds 10 000 connections; the default admits 4096.
    stIpcServerSettings settings = CLinuxIpcServer::GetDefaultSettings();
    // The changed settings have to be stored as the defaults before StartIPCServer below.
    settings.nMaxConnections = 20000;
    // A bench process holds the connections of many clients (up to 1000 in one process).
    settings.nMaxConnsPerPeer = 0;
    settings.nIoThreads = ioThreads;
    CLinuxIpcServer::SetDefaultSettings(settings);
    g_facade = std::make_unique<CIpc>();
    if (!g_facade->StartIPCServer()) {
        error = "StartIPCServer failed (see " + dir + "/hub.log)";
        // Dropping the facade makes a later HubStop do nothing after a failed start.
        g_facade.reset();
        return false;
    }
    g_socketPath = GetZelvoDir() + "/" + ZELVO_IPC_ENDPOINT;
    return true;
}

void HubStop() {
    if (!g_facade) return;
    g_facade->StopIPCServer();
    g_facade.reset();
}

const std::string& HubSocketPath() { return g_socketPath; }

size_t HubOutputBound() { return CLinuxIpcServer::GetDefaultSettings().nMaxOutputBytes; }

namespace {

// Direct writes of size bytes to the connections of name that children hold (clients in
// all); each child reports the packets it counted before the end marker 'E'.
RateResult MeasureDirectWrites(std::vector<Child>& children, const std::string& name, int clients,
                               size_t size, uint64_t calls, int threads, bool retry) {
    RateResult result;
    if (!WaitReady(children) || !WaitClients(name, clients, 5000000000LL)) {
        QuitAll(children);
        return result;
    }
    std::string payload(size, 'p');
    const long failBefore = BrokerAccess::SendFail(Broker()).Get();
    const int64_t t0 = NowNs();
    Go(children);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            const uint64_t mine = calls / threads + (static_cast<uint64_t>(t) < calls % threads);
            for (uint64_t i = 0; i < mine; ++i) {
                while (!g_facade->WriteToClient("bench", name, payload) && retry) {
                    // The connection's output buffer is full: let the transport drain it.
                    SleepNs(20000);
                }
            }
        });
    }
    for (std::thread& w : writers) w.join();
    // The end marker; every connection stops at its first one.
    while (!g_facade->WriteToClient("bench", name, "E")) SleepNs(100000);
    bool ok = true;
    for (Child& c : children) {
        uint64_t got = 0;
        if (!ReadValue(c.ctl, got)) ok = false;
        result.delivered += got;
    }
    const int64_t t1 = NowNs();
    for (Child& c : children) WaitChild(c);
    const long fails = BrokerAccess::SendFail(Broker()).Get() - failBefore;
    result.refused = fails > 0 ? static_cast<uint64_t>(fails) : 0;
    if (ok)
        result.rate = static_cast<double>(result.delivered) * 1e9 / static_cast<double>(t1 - t0);
    WaitClients(name, 0, 5000000000LL);
    return result;
}

}  // namespace

RateResult DirectWriteRate(size_t size, int clients, int processes, uint64_t calls, int threads,
                           bool retry) {
    const std::string name = FreshName("dw");
    std::vector<Child> children = SpawnClients(clients, processes, name, false, "-", "count");
    return MeasureDirectWrites(children, name, clients, size, calls, threads, retry);
}

RateResult ReaderRate(const std::function<Child(const std::string&, const std::string&)>& spawn,
                      size_t size, uint64_t calls) {
    const std::string name = FreshName("rd");
    std::vector<Child> children = {spawn(g_socketPath, name)};
    return MeasureDirectWrites(children, name, 1, size, calls, 1, true);
}

// Sends one packet at a time and waits for the client's answer before the next, so no packet
// queues behind another. Results are one-way times in nanoseconds; a failed write or read ends the
// loop early and the samples so far are returned.
std::vector<double> DirectWriteLatencies(size_t size, int iterations) {
    std::vector<double> lat;
    const std::string name = FreshName("lat");
    std::vector<Child> children = SpawnClients(1, 1, name, false, "-", "lat");
    if (!WaitReady(children) || !WaitClients(name, 1, 5000000000LL)) {
        QuitAll(children);
        return lat;
    }
    Go(children);
    // At least 9 bytes: one tag byte, then the 8-byte send time the client reads from offset 1.
    // The tag is 'L' because a leading 'E' would end the client.
    std::string payload(std::max<size_t>(size, 9), 'l');
    payload[0] = 'L';
    for (int i = 0; i < iterations; ++i) {
        const int64_t now = NowNs();
        std::memcpy(&payload[1], &now, 8);
        if (!g_facade->WriteToClient("bench", name, payload)) break;
        int64_t oneWay = 0;
        if (!ReadValue(children[0].ctl, oneWay)) break;
        lat.push_back(static_cast<double>(oneWay));
    }
    while (!g_facade->WriteToClient("bench", name, "E")) SleepNs(100000);
    WaitChild(children[0]);
    WaitClients(name, 0, 5000000000LL);
    return lat;
}

RateResult IngestRate(int clients, uint64_t packetsPerClient, size_t size, bool paced) {
    RateResult result;
    const uint64_t sharePackets = COnlineClientConf::GetConnRawSharePackets();
    const uint64_t shareBytes = COnlineClientConf::GetConnRawShareBytes();
    if (!paced) COnlineClientConf::SetConnRawShare(UINT64_MAX, UINT64_MAX);
    struct stShareBack {
        uint64_t packets, bytes;
        ~stShareBack() { COnlineClientConf::SetConnRawShare(packets, bytes); }
    } shareBack{sharePackets, shareBytes};
    // A paced run begins with the queues empty: packets that find the raw queue full of an
    // earlier run's are dropped by its bound, held back or not.
    if (paced && !WaitQueuesDrained(60000000000LL)) return result;
    const std::string name = FreshName("ing");
    std::vector<Child> children =
        SpawnClients(clients, clients, name, true, "-", "push",
                     {std::to_string(packetsPerClient), std::to_string(size)});
    if (!WaitReady(children) || !WaitClients(name, clients, 5000000000LL)) {
        QuitAll(children);
        return result;
    }
    const uint64_t dropsBefore = RawDrops();
    const int64_t t0 = NowNs();
    Go(children);
    bool ok = true;
    for (Child& c : children) {
        char d = 0;
        if (!ReadAll(c.ctl, &d, 1) || d != 'D') ok = false;
    }
    // A connection's disconnection event follows all of its packets: once every client
    // has left, the data callback has seen every packet.
    QuitAll(children);
    ok = WaitClients(name, 0, 60000000000LL) && ok;
    const int64_t t1 = NowNs();
    result.delivered = packetsPerClient * static_cast<uint64_t>(clients);
    result.refused = RawDrops() - dropsBefore;
    if (ok) {
        const double seconds = static_cast<double>(t1 - t0) / 1e9;
        result.rate = static_cast<double>(result.delivered) / seconds;
        const uint64_t accepted =
            result.delivered > result.refused ? result.delivered - result.refused : 0;
        result.acceptedPerSec = static_cast<double>(accepted) / seconds;
        result.lostPerSec = static_cast<double>(result.refused) / seconds;
    }
    return result;
}

QueuedResult QueuedPath(int clients, int processes, int messages, double rate) {
    QueuedResult r;
    const std::string name = FreshName("q");
    const std::string type = "T_BENCH_Q";
    // Drained before the clients come too, so the backlog is not handed to them as well.
    if (!WaitQueuesDrained(60000000000LL)) return r;
    std::vector<Child> children =
        SpawnClients(clients, processes, name, true, type, "qlat", {std::to_string(messages)});
    if (!WaitReady(children) || !WaitClients(name, clients, 30000000000LL)) {
        QuitAll(children);
        return r;
    }
    // Let the transport apply every registration before the first publish, and the worker
    // hand out the notices of earlier figures' departures.
    SleepNs(300000000);
    if (!WaitQueuesDrained(60000000000LL)) {
        QuitAll(children);
        return r;
    }
    Go(children);
    pid_t worker = 0;
    for (const ThreadStat& t : ReadThreads()) {
        if (t.name == "IpcPrivate") worker = t.tid;
    }
    auto workerCpu = [&] {
        for (const ThreadStat& t : ReadThreads()) {
            if (t.tid == worker) return t.cpuNs;
        }
        return uint64_t{0};
    };
    const uint64_t cpu0 = workerCpu();
    const uint64_t loops0 = BrokerAccess::LoopCount(Broker()).load(std::memory_order_relaxed);
    const std::string pad(64, 'q');
    const int64_t t0 = NowNs();
    const int64_t period = static_cast<int64_t>(1e9 / rate);
    for (int i = 0; i < messages; ++i) {
        SleepNs(t0 + i * period - NowNs());
        g_facade->SendIpcMsg("bench", type, "ts:" + std::to_string(NowNs()) + ";" + pad);
    }
    const int64_t tPublished = NowNs();
    r.expected = static_cast<uint64_t>(messages) * static_cast<uint64_t>(clients / processes) *
                 static_cast<uint64_t>(processes);
    std::vector<double> lat;
    bool ok = true;
    std::atomic<bool> collected{false};
    // Ends the clients that lost messages; clients that got them all have stopped.
    std::thread ender([&] {
        const int64_t deadline = NowNs() + 20000000000LL;
        while (!collected && NowNs() < deadline) {
            SleepNs(50000000);
            if (NowNs() - tPublished > 2000000000LL) g_facade->SendIpcMsg("bench", type, "END");
        }
    });
    for (Child& c : children) ok = ReadSamples(c.ctl, lat) && ok;
    collected = true;
    ender.join();
    const int64_t t1 = NowNs();
    const uint64_t cpu1 = workerCpu();
    const uint64_t loops1 = BrokerAccess::LoopCount(Broker()).load(std::memory_order_relaxed);
    for (Child& c : children) WaitChild(c);
    WaitClients(name, 0, 30000000000LL);
    r.received = lat.size();
    r.p50Ms = Quantile(lat, 0.5) / 1e6;
    r.p99Ms = Quantile(lat, 0.99) / 1e6;
    const double wall = static_cast<double>(t1 - t0);
    r.workerCpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / wall;
    r.publishedPerSec = messages * 1e9 / static_cast<double>(tPublished - t0);
    r.loopsPerSec = static_cast<double>(loops1 - loops0) * 1e9 / wall;
    r.takenPerSec = std::min(r.publishedPerSec, 2 * r.loopsPerSec);
    r.ok = ok && worker != 0;
    return r;
}

IdleResult Idle(int connections, double seconds) {
    IdleResult r;
    const std::string name = FreshName("idle");
    std::vector<Child> children = SpawnClients(connections, 1, name, true, "-", "idle");
    if (!WaitReady(children) || !WaitClients(name, connections, 10000000000LL)) {
        QuitAll(children);
        return r;
    }
    Go(children);
    // Past the second of the connects: the throttled logs write the summary of the lines
    // the connects suppressed once that second has ended, which is the connects' work.
    SleepNs(1300000000);
    // An idle hub has no notices of earlier figures' departures left to hand out.
    if (!WaitQueuesDrained(60000000000LL)) {
        QuitAll(children);
        return r;
    }
    // The bare baseline: one thread that wakes every 10 ms and does nothing, measured over
    // the same window.
    std::atomic<bool> stop{false};
    std::atomic<pid_t> bareTid{0};
    std::thread bare([&] {
        bareTid = CurrentTid();
        while (!stop) SleepNs(10000000);
    });
    while (bareTid == 0) SleepNs(1000000);
    const pid_t self = CurrentTid();
    const std::vector<ThreadStat> before = ReadThreads();
    SleepNs(static_cast<int64_t>(seconds * 1e9));
    const std::vector<ThreadStat> after = ReadThreads();
    stop = true;
    bare.join();
    for (const ThreadStat& a : after) {
        uint64_t cpu0 = 0, runs0 = 0;
        for (const ThreadStat& b : before) {
            if (b.tid == a.tid) {
                cpu0 = b.cpuNs;
                runs0 = b.runs;
            }
        }
        const double cpuMs = static_cast<double>(a.cpuNs - cpu0) / 1e6;
        const uint64_t runs = a.runs - runs0;
        if (a.tid == bareTid) {
            r.bareCpuMs = cpuMs;
            continue;
        }
        if (a.tid == self) continue;
        r.hubCpuMs += cpuMs;
        if (a.name != "IpcPrivate") r.transportWakeups += runs;
        char line[160];
        std::snprintf(line, sizeof(line), "%s%s: %.2f ms cpu, %llu wakeups",
                      r.threads.empty() ? "" : "; ", a.name.c_str(), cpuMs,
                      static_cast<unsigned long long>(runs));
        r.threads += line;
    }
    QuitAll(children);
    WaitClients(name, 0, 10000000000LL);
    r.ok = true;
    return r;
}

// The clients live in other processes, so the growth in resident memory is the hub's side alone.
// Returns 0 if the clients did not all arrive.
double RssPerConnection(int connections, int processes) {
    const std::string name = FreshName("mem");
    // Gives freed heap pages back to the system first; otherwise new connections could reuse
    // memory left from earlier figures and the growth would look too small.
    malloc_trim(0);
    SleepNs(100000000);
    const uint64_t before = RssBytes();
    std::vector<Child> children = SpawnClients(connections, processes, name, true, "-", "idle");
    double per = 0;
    if (WaitReady(children) && WaitClients(name, connections, 60000000000LL)) {
        Go(children);
        SleepNs(300000000);
        const uint64_t after = RssBytes();
        // Subtracts as doubles, since unsigned values would wrap if memory shrank. A growth of
        // 80,000,000 bytes over 10,000 connections gives 8000 bytes each.
        per = (static_cast<double>(after) - static_cast<double>(before)) / connections;
    }
    QuitAll(children);
    WaitClients(name, 0, 60000000000LL);
    return per;
}

// Runs the same load twice, first with ten readers and then with a stuck client added, and reports
// the difference in peak growth. That cancels what the readers cost by themselves: 3 MB without
// and 11 MB with the stuck client give 8 MB.
SlowReaderResult SlowReader() {
    SlowReaderResult r;
    r.boundBytes = static_cast<double>(HubOutputBound());
    const size_t size = 16 * 1024;
    const uint64_t calls = 600;  // 9.4 MiB per connection, more than the bound
    double growth[2] = {0, 0};
    for (int withStuck = 0; withStuck < 2; ++withStuck) {
        const std::string name = FreshName("slow");
        std::vector<Child> readers = SpawnClients(10, 2, name, false, "-", "count");
        std::vector<Child> stuck;
        if (withStuck) stuck = SpawnClients(1, 1, name, false, "-", "stuck");
        const int expected = 10 + withStuck;
        if (!WaitReady(readers) || !WaitReady(stuck) ||
            !WaitClients(name, expected, 10000000000LL)) {
            QuitAll(readers);
            QuitAll(stuck);
            return r;
        }
        malloc_trim(0);
        const uint64_t base = RssBytes();
        // The peak is reset after the base is read, so that it does not carry over from earlier
        // figures or the first pass.
        if (!ResetPeakRss()) return r;
        Go(readers);
        Go(stuck);
        const std::string payload(size, 's');
        for (uint64_t i = 0; i < calls; ++i) {
            // The result is ignored on purpose: once the stuck client's buffer is full, refusals
            // are expected and a retry would never end.
            g_facade->WriteToClient("bench", name, payload);
            // The readers keep up; the stuck client's buffer fills to its bound.
            if (i % 16 == 15) SleepNs(1000000);
        }
        // The stuck client never reads, so the marker reaches it never; the readers stop.
        for (int i = 0; i < 100; ++i) {
            g_facade->WriteToClient("bench", name, "E");
            SleepNs(1000000);
        }
        for (Child& c : readers) {
            uint64_t got = 0;
            ReadValue(c.ctl, got);
        }
        // Read before the stuck client is told to quit, while its buffer is still held.
        growth[withStuck] = static_cast<double>(PeakRssBytes()) - static_cast<double>(base);
        for (Child& c : readers) WaitChild(c);
        QuitAll(stuck);
        WaitClients(name, 0, 10000000000LL);
    }
    r.growthBytes = growth[1] - growth[0];
    r.ok = true;
    return r;
}

// Times how long it takes until all connections have been made and welcomed. The children report
// ready before they connect, so process start-up is not counted and there are no clients to wait
// for yet. Returns 0 when a child failed.
double HubConnectStormSeconds(int connections, int processes) {
    const std::string name = FreshName("storm");
    std::vector<Child> children = SpawnClients(connections, processes, name, true, "-", "storm");
    double seconds = 0;
    if (WaitReady(children)) {
        const int64_t t0 = NowNs();
        Go(children);
        bool ok = true;
        for (Child& c : children) {
            char d = 0;
            if (!ReadAll(c.ctl, &d, 1) || d != 'D') ok = false;
        }
        const int64_t t1 = NowNs();
        if (ok) seconds = static_cast<double>(t1 - t0) / 1e9;
    }
    QuitAll(children);
    WaitClients(name, 0, 30000000000LL);
    return seconds;
}

}  // namespace bench
