#include "tools/CliListen.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "client/ZelvoIpcClient.h"
#include "tools/CliDelivery.h"
#include "tools/CliFilter.h"
#include "tools/CliSession.h"

namespace zelvocli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 5000;
// Waits are cut into slices this long so that a signal is noticed promptly.
constexpr int kSliceMs = 200;

// The one thing the handler touches. This type may be written from a signal handler, whereas
// printing or closing the client there would not be safe.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// The subscriptions of a new connection: --all (or a --type pattern, matched by filter)
// drops the hub's defaults; --type and --sender add white-list entries, --black-type and
// --black-sender black-list entries.
zelvo::Result Subscribe(zelvo::CIpcClient& client, const stCliOptions& opt,
                        const CDeliveryFilter& filter) {
    if (opt.bAll || filter.TakesEveryType()) {
        zelvo::RegRequest req;
        req.types.assign(std::begin(zelvo::kDefaultWhiteTypes),
                         std::end(zelvo::kDefaultWhiteTypes));
        req.senders.assign(std::begin(zelvo::kDefaultWhiteSenders),
                           std::end(zelvo::kDefaultWhiteSenders));
        req.isReg = false;
        if (auto r = client.Register(req); !r) return r;
    }
    if (!filter.TakesEveryType() && (!opt.vecTypes.empty() || !opt.vecSenders.empty())) {
        zelvo::RegRequest req;
        req.types = opt.vecTypes;
        req.senders = opt.vecSenders;
        if (auto r = client.Register(req); !r) return r;
    }
    if (!filter.HubBlackTypes().empty() || !opt.vecBlackSenders.empty()) {
        zelvo::RegRequest req;
        req.types = filter.HubBlackTypes();
        req.senders = opt.vecBlackSenders;
        req.isBlack = true;
        return client.Register(req);
    }
    return zelvo::Result::Ok();
}

// What a listener without white-list options misses, said once on standard error.
void HintDefaults(const stCliOptions& opt) {
    if (opt.bAll || !opt.vecTypes.empty() || !opt.vecSenders.empty()) return;
    std::string types;
    for (const char* type : zelvo::kDefaultWhiteTypes)
        types += (types.empty() ? "" : " and ") + std::string(type);
    std::fprintf(stderr,
                 "zelvo-ipc: hint: only the default subscriptions arrive (the types %s and "
                 "the sender %s); --all shows every message, --type T a type\n",
                 types.c_str(), zelvo::kDefaultWhiteSenders[0]);
}

class CListener {
  public:
    CListener(const stCliOptions& opt) : m_opt(opt), m_filter(opt) {
        if (opt.timeoutMs) m_deadline = Clock::now() + std::chrono::milliseconds(*opt.timeoutMs);
    }

    int Run() {
        if (auto r = ConnectClient(m_client, m_opt); !r) return Fail(r.error);
        if (auto r = Subscribe(m_client, m_opt, m_filter); !r) {
            if (!m_opt.bReconnect || !Lost(r)) return Fail(r.error);
            if (auto end = Regain()) return *end;
        }
        std::fprintf(stderr, "zelvo-ipc: listening on %s as %s\n", m_client.Path().c_str(),
                     m_client.Name().c_str());
        HintDefaults(m_opt);
        std::string packet;
        for (;;) {
            if (g_stop) return kExitOk;
            int slice = kSliceMs;
            if (auto end = Ended(slice)) return *end;
            zelvo::Result r = m_client.Receive(packet, slice);
            if (r) {
                if (auto end = Print(packet)) return *end;
                continue;
            }
            if (r.code == zelvo::ErrorCode::kTimeout) continue;
            if (g_stop) return kExitOk;
            if (!m_opt.bReconnect || !Lost(r)) return Fail(r.error);
            if (auto end = Regain()) return *end;
        }
    }

  private:
    // Whether the connection is gone in a way another connection may mend.
    static bool Lost(const zelvo::Result& r) {
        return r.code == zelvo::ErrorCode::kClosed || r.code == zelvo::ErrorCode::kProtocol ||
               r.code == zelvo::ErrorCode::kNotConnected || r.code == zelvo::ErrorCode::kSystem;
    }

    // The exit status when the listening is over (the deadline passed); else the time left
    // to wait is cut into slice.
    std::optional<int> Ended(int& slice) const {
        if (!m_deadline) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - Clock::now())
                .count();
        if (left <= 0) {
            // Without a count, the timeout is simply how long to listen, so reaching it is
            // success. With a count, getting here means too few packets came, which is a failure.
            if (!m_opt.count) return kExitOk;
            return Fail("timed out after " + std::to_string(*m_opt.timeoutMs) + " ms (" +
                        std::to_string(m_nPackets) + " of " + std::to_string(*m_opt.count) +
                        " packets)");
        }
        slice = static_cast<int>(std::min<long long>(slice, left));
        return std::nullopt;
    }

    std::optional<int> Print(const std::string& bytes) {
        const stDelivery d = ClassifyDelivery(bytes);
        if ((d.bNotice && m_opt.bNoNotices) || !m_filter.Shows(d)) return std::nullopt;
        const std::string line = m_opt.eFormat == enListenFormat::eJson
                                     ? DeliveryJsonLine(d)
                                     : DeliveryTextLine(d, bytes, m_opt.bVerbose);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        if (std::fflush(stdout) != 0) return Fail("cannot write to standard output");
        if (!d.bNotice && m_opt.count && ++m_nPackets >= *m_opt.count) return kExitOk;
        return std::nullopt;
    }

    // Connects again until it works and the subscriptions are registered, waiting between
    // tries; an exit status when listening ends meanwhile (signal, deadline, a hub that is
    // not trusted).
    std::optional<int> Regain() {
        std::fprintf(stderr, "zelvo-ipc: lost the hub at %s; reconnecting\n",
                     m_client.Path().c_str());
        int waitMs = kFirstRetryMs;
        for (int tries = 1;; ++tries) {
            for (auto until = Clock::now() + std::chrono::milliseconds(waitMs);
                 Clock::now() < until;) {
                if (g_stop) return kExitOk;
                int slice = kSliceMs;
                if (auto end = Ended(slice)) return *end;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                        .count();
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    std::max<long long>(0, std::min<long long>(slice, left))));
            }
            waitMs = std::min(waitMs * 2, kLongestRetryMs);
            zelvo::Result r = m_client.Reconnect(m_opt.nConnectTimeoutMs);
            if (r) r = Subscribe(m_client, m_opt, m_filter);
            if (r) {
                std::fprintf(stderr, "zelvo-ipc: reconnected to %s after %d tries\n",
                             m_client.Path().c_str(), tries);
                return std::nullopt;
            }
            // Another user's process on the socket is no outage to wait out.
            if (r.code == zelvo::ErrorCode::kUntrustedHub ||
                r.code == zelvo::ErrorCode::kInvalidArgument) {
                return Fail(r.error);
            }
        }
    }

    const stCliOptions& m_opt;
    const CDeliveryFilter m_filter;
    zelvo::CIpcClient m_client;
    std::optional<Clock::time_point> m_deadline;
    long long m_nPackets = 0;
};

}  // namespace

int RunListen(const stCliOptions& opt) {
    // Zeroed flags leave out SA_RESTART, so a signal can interrupt a blocking system call instead
    // of having it resumed.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Installed before the listener connects, so a signal during the connection setup is
    // remembered in g_stop and seen at the first check of the loop.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return CListener(opt).Run();
}

}  // namespace zelvocli
