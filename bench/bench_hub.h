// The hub's figures: an in-process broker (CIpc started with StartIPCServer in a temporary
// installation directory) served through the real transport, with client processes started
// (posix_spawn) from this executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

// Starts the hub with its endpoint in dir; logs go to dir/hub.log. False with error set
// when it could not start.
// ioThreads: the transport's I/O thread count (0: its default).
bool HubStart(const std::string& dir, unsigned ioThreads, std::string& error);
void HubStop();
const std::string& HubSocketPath();
// The transport's per-connection output bound in bytes.
size_t HubOutputBound();

struct RateResult {
    double rate = 0;       // per second; 0 when the run failed
    uint64_t refused = 0;  // writes the transport refused (or packets the raw queue dropped)
    uint64_t delivered = 0;
    // IngestRate: packets the raw queue accepted, and those it dropped, per second of the
    // run (0 when the run failed).
    double acceptedPerSec = 0, lostPerSec = 0;
};

// Direct writes (three-argument WriteToClient) of size bytes from `threads` host threads,
// `calls` calls in all, to a name borne by `clients` connections in `processes` client
// processes. With retry, a refused call is repeated until the transport takes it.
// Rate: deliveries received by the clients per second.
RateResult DirectWriteRate(size_t size, int clients, int processes, uint64_t calls, int threads,
                           bool retry);
// Direct writes of size bytes from one host thread (a refused call repeated) to one reader
// process that spawn(socket, name) starts: it connects as name, writes 'R' on its control
// socket, waits for 'G', counts packets until one beginning with 'E' and reports the count
// (u64). Rate: the reader's packets per second.
RateResult ReaderRate(const std::function<Child(const std::string&, const std::string&)>& spawn,
                      size_t size, uint64_t calls);
// One-way latencies (ns) of 1 KiB direct writes, host call to the client's receipt.
std::vector<double> DirectWriteLatencies(size_t size, int iterations);
// Packets per second that `clients` client processes push through the transport into the
// broker's data callback (n packets of size bytes each); refused = raw queue drops. With
// paced false each connection's share of the raw queue is lifted for the run, so the
// transport reads as fast as it can and the raw queue's bound sheds the rest (what the hub
// did before back-pressure); with paced true the share holds, and the senders are slowed
// to the worker's pace instead.
RateResult IngestRate(int clients, uint64_t packetsPerClient, size_t size, bool paced = false);

struct QueuedResult {
    bool ok = false;
    double p50Ms = 0, p99Ms = 0;
    double workerCpuPercent = 0;
    double publishedPerSec = 0, takenPerSec = 0, loopsPerSec = 0;
    uint64_t expected = 0, received = 0;
};
// 1000 subscribed connections; the host publishes `messages` at rate per second.
QueuedResult QueuedPath(int clients, int processes, int messages, double rate);

struct IdleResult {
    bool ok = false;
    double hubCpuMs = 0, bareCpuMs = 0;
    uint64_t transportWakeups = 0;
    std::string threads;  // per-thread breakdown
};
IdleResult Idle(int connections, double seconds);

// Resident bytes per idle connection with `connections` in `processes` processes.
double RssPerConnection(int connections, int processes);

struct SlowReaderResult {
    bool ok = false;
    double growthBytes = 0;  // peak with the stuck client minus peak without it
    double boundBytes = 0;
};
SlowReaderResult SlowReader();

// Seconds until `connections` clients from `processes` processes, started at once, have
// all been registered (every connection read its WELCOME). 0 when the run failed.
double HubConnectStormSeconds(int connections, int processes);

int ChildHubClient(const std::vector<std::string>& args);

}  // namespace bench
