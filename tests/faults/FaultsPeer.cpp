// faults_peer: a client process for the fault and soak tests.
//
//   faults_peer prefix SOCKET HEX
//       connects, sends the bytes HEX, prints "ready" and waits to be killed.
//   faults_peer slowsink SOCKET NAME
//       connects as NAME, prints "ready" and reads slowly until killed.
//   faults_peer publisher SOCKET NAME CONNS SECONDS RATE RECONNECT_EVERY
//       CONNS connections NAME-cI; each publishes RATE plain packets a second for SECONDS,
//       {"type":"T_SOAK_A"|"T_SOAK_B","id":"NAME-cI-N"} alternately, and reconnects (and
//       sends a registration packet) after every RECONNECT_EVERY packets. Prints
//       "RESULT sent_a=.. sent_b=.. connects=.. failures=.." at the end.
//   faults_peer receiver SOCKET NAME CONNS TYPE QPS
//       CONNS connections NAME-cI subscribed to TYPE (with rate limit QPS when > 0); every
//       two seconds each registers again (no change of what it is offered). Prints "ready",
//       and on SIGTERM "RESULT received=.. duplicates=.. wrong=.. other=.. lost=..".
//   faults_peer churner SOCKET NAME CONNS TYPE LIFE_MS
//       CONNS connections NAME-cI subscribed to TYPE, each closed after LIFE_MS and made
//       again, until SIGTERM. A connection is closed gracefully: it shuts its sending side
//       down and reads until the hub has closed, so every packet the hub's socket took is
//       received. Prints "ready", and on SIGTERM "RESULT received=.. lives=..".
//   faults_peer blast|sink|stall|partial|many ...
//       many raw connections of one process: see FaultsPeerConns.h.
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tests/faults/FaultsPeerConns.h"
#include "tests/faults/FaultsUtil.h"
#include "tests/support/RawFrames.h"

namespace {

using faults::Clock;

int Usage() {
    std::fprintf(stderr, "usage: see the head of FaultsPeer.cpp\n");
    return 2;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

int Prefix(const std::string& socketPath, const std::string& hex) {
    int fd = faults::RawConnect(socketPath);
    if (fd < 0) return 1;
    if (!faults::SendAll(fd, Unhex(hex))) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

int SlowSink(const std::string& socketPath, const std::string& name) {
    int fd = faults::RawHello(socketPath, name);
    if (fd < 0) return 1;
    // A small receive buffer, so that the hub's writes soon have to wait for this reader.
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[4096];
    for (;;) {
        if (recv(fd, buf, sizeof buf, 0) <= 0) return 0;
        usleep(1000);
    }
}

int Publisher(const std::string& socketPath, const std::string& name, int conns, int seconds,
              int rate, int reconnectEvery) {
    std::vector<std::unique_ptr<zelvo::CIpcClient>> clients;
    std::vector<long> seq(conns, 0);
    long sentA = 0, sentB = 0, connects = 0, failures = 0;
    for (int i = 0; i < conns; ++i) {
        clients.push_back(std::make_unique<zelvo::CIpcClient>());
        zelvo::Result r = clients.back()->Connect(socketPath, name + "-c" + std::to_string(i));
        if (!r) {
            std::fprintf(stderr, "publisher %s: %s\n", name.c_str(), r.error.c_str());
            return 1;
        }
        ++connects;
    }
    zelvo::RegRequest reg;
    reg.types = {"T_SOAK_NEVER"};
    reg.isBlack = true;
    reg.qps = 0;
    const auto start = Clock::now();
    const long total = static_cast<long>(seconds) * rate * conns;
    const double periodUs = 1e6 / (static_cast<double>(rate) * conns);
    for (long n = 0; n < total; ++n) {
        // Paced against the start, so a slow moment is caught up rather than lost.
        const auto due = start + std::chrono::microseconds(static_cast<long>(n * periodUs));
        std::this_thread::sleep_until(due);
        const int c = static_cast<int>(n % conns);
        zelvo::CIpcClient& client = *clients[c];
        const long s = seq[c]++;
        const bool isA = (s % 2) == 0;
        std::string text = std::string("{\"type\":\"") + (isA ? "T_SOAK_A" : "T_SOAK_B") +
                           "\",\"id\":\"" + name + "-c" + std::to_string(c) + "-" +
                           std::to_string(s) + "\"}";
        zelvo::Result r = client.SendJson(text);
        if (r) {
            (isA ? sentA : sentB)++;
        } else {
            ++failures;
            std::fprintf(stderr, "publisher %s: %s\n", name.c_str(), r.error.c_str());
        }
        if (!r || (s + 1) % reconnectEvery == 0) {
            // The hub makes the new connection a new client; the old one's packets are
            // already on their way.
            if (client.Reconnect()) {
                ++connects;
                client.Register(reg);
            } else {
                ++failures;
            }
        }
    }
    for (auto& c : clients) c->Close();
    std::printf("RESULT sent_a=%ld sent_b=%ld connects=%ld failures=%ld\n", sentA, sentB, connects,
                failures);
    std::fflush(stdout);
    return 0;
}

struct stReceiverConn {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
    long duplicates = 0;
    long wrong = 0;
    long other = 0;
    std::atomic<bool> lost{false};
};

int Receiver(const std::string& socketPath, const std::string& name, int conns,
             const std::string& type, int qps) {
    // SIGTERM is taken by sigtimedwait below only; threads started later inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const std::string typeText = "\"type\":\"" + type + "\"";
    std::vector<std::unique_ptr<zelvo::CIpcClient>> clients;
    std::vector<std::unique_ptr<stReceiverConn>> state;
    zelvo::RegRequest reg;
    reg.types = {type};
    if (qps > 0) reg.qps = qps;
    for (int i = 0; i < conns; ++i) {
        clients.push_back(std::make_unique<zelvo::CIpcClient>());
        state.push_back(std::make_unique<stReceiverConn>());
        stReceiverConn* st = state.back().get();
        zelvo::CIpcClient& c = *clients.back();
        zelvo::Result r = c.Connect(socketPath, name + "-c" + std::to_string(i));
        if (r) r = c.Register(reg);
        if (r) {
            r = c.SetCallback(
                [st, typeText](const std::string& packet) {
                    const size_t at = packet.find("\"id\":\"");
                    std::lock_guard<std::mutex> lock(st->mutex);
                    if (at == std::string::npos) {
                        ++st->other;
                        return;
                    }
                    if (packet.find(typeText) == std::string::npos) ++st->wrong;
                    const size_t end = packet.find('"', at + 6);
                    if (!st->ids.insert(packet.substr(at + 6, end - at - 6)).second) {
                        ++st->duplicates;
                    }
                },
                [st](const zelvo::Result&) { st->lost = true; });
        }
        if (!r) {
            std::fprintf(stderr, "receiver %s: %s\n", name.c_str(), r.error.c_str());
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    zelvo::RegRequest black;
    black.types = {"T_SOAK_NEVER"};
    black.isBlack = true;
    for (bool on = true;; on = !on) {
        timespec wait = {2, 0};
        if (sigtimedwait(&set, nullptr, &wait) == SIGTERM) break;
        // Registration traffic that leaves what each connection is offered unchanged.
        black.isReg = on;
        for (auto& c : clients) {
            c->Register(reg);
            c->Register(black);
        }
    }
    long received = 0, duplicates = 0, wrong = 0, other = 0, lost = 0;
    for (int i = 0; i < conns; ++i) {
        clients[i]->Close();
        std::lock_guard<std::mutex> lock(state[i]->mutex);
        received += static_cast<long>(state[i]->ids.size());
        duplicates += state[i]->duplicates;
        wrong += state[i]->wrong;
        other += state[i]->other;
        lost += state[i]->lost ? 1 : 0;
    }
    std::printf("RESULT received=%ld duplicates=%ld wrong=%ld other=%ld lost=%ld\n", received,
                duplicates, wrong, other, lost);
    std::fflush(stdout);
    return 0;
}

// One churning connection: lives until stop, one connection after another. The packets
// with an "id" it read go to received, each connection made to lives; false when a connect
// failed.
bool Churn(const std::string& socketPath, const std::string& name, const std::string& reg,
           int lifeMs, const std::atomic<bool>& stop, std::atomic<long>& received,
           std::atomic<long>& lives) {
    while (!stop) {
        const int fd = faults::RawHello(socketPath, name);
        if (fd < 0) return false;
        ++lives;
        faults::SendAll(fd, testsupport::Frame(0x04, reg));
        const auto start = Clock::now();
        std::string pending, payload;
        uint8_t kind = 0;
        const auto count = [&] {
            if (kind == 0x82 && payload.find("\"id\":\"") != std::string::npos) ++received;
        };
        while (!stop && faults::MsSince(start) < lifeMs) {
            if (faults::ReadFrame(fd, kind, payload, 50, pending)) count();
        }
        // Graceful: the hub sees the end, closes, and what its socket took is read here.
        shutdown(fd, SHUT_WR);
        while (faults::ReadFrame(fd, kind, payload, 5000, pending)) count();
        close(fd);
    }
    return true;
}

int Churner(const std::string& socketPath, const std::string& name, int conns,
            const std::string& type, int lifeMs) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zelvo::RegRequest reg;
    reg.types = {type};
    const std::string regJson = zelvo::EncodeRegJson(reg);
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<long> received{0}, lives{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            if (!Churn(socketPath, name + "-c" + std::to_string(i), regJson, lifeMs, stop,
                       received, lives)) {
                failed = true;
            }
        });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (sigwaitinfo(&set, nullptr) != SIGTERM) {
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    std::printf("RESULT received=%ld lives=%ld failed=%d\n", received.load(), lives.load(),
                failed ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "prefix" && argc == 4) return Prefix(argv[2], argv[3]);
    if (mode == "slowsink" && argc == 4) return SlowSink(argv[2], argv[3]);
    if (mode == "publisher" && argc == 8) {
        return Publisher(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                         std::atoi(argv[6]), std::atoi(argv[7]));
    }
    if (mode == "churner" && argc == 7) {
        return Churner(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
    }
    if (mode == "receiver" && argc == 7) {
        return Receiver(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
    }
    if (mode == "blast" && argc == 6) {
        return faultspeer::Blast(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]));
    }
    if (mode == "sink" && argc == 6) {
        return faultspeer::Sink(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    }
    if (mode == "stall" && argc == 6) {
        return faultspeer::Stall(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    }
    if (mode == "partial" && argc == 6) {
        return faultspeer::Partial(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]));
    }
    if (mode == "many" && argc == 6) {
        return faultspeer::Many(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    return Usage();
}
