// zelvo-bridge: a client process of the local hub and an MQTT client at once. Packets of
// the --out types go from the hub to MQTT topics, messages on the --in filters go from the
// broker into the hub. Runs until SIGTERM or SIGINT, then drains what it holds within
// --drain-timeout and exits 0.
//
// Standard output carries only the statistics lines (BridgeStats.h); people read standard
// error.
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/BridgeBuffer.h"
#include "bridge/BridgeCredentials.h"
#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeRoutes.h"
#include "bridge/BridgeStats.h"
#include "bridge/HubSide.h"
#include "bridge/MqttSide.h"

#ifndef ZELVO_BRIDGE_VERSION
#define ZELVO_BRIDGE_VERSION "0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintStats(const bridge::stBridgeStats& stats, const bridge::CBridgeBuffer& out,
                const bridge::CBridgeBuffer& in) {
    bridge::stBufferGauges gauges;
    gauges.nOutBytes = out.Bytes();
    gauges.nOutMessages = out.Queued();
    gauges.nInBytes = in.Bytes();
    gauges.nInMessages = in.Queued();
    const std::string line = bridge::FormatStatsLine(stats, gauges) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for SIGTERM or SIGINT (true), or for the MQTT side to give up (false), writing
// the statistics lines on the way.
bool WaitForStop(const sigset_t& signals, const bridge::stBridgeOptions& opts,
                 const bridge::CMqttSide& mqtt, const bridge::stBridgeStats& stats,
                 const bridge::CBridgeBuffer& out, const bridge::CBridgeBuffer& in) {
    const bool periodic = opts.dStatsIntervalSec > 0;
    Clock::time_point nextStats = Clock::now() + Seconds(opts.dStatsIntervalSec);
    for (;;) {
        const timespec slice = {0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &slice);
        if (sig == SIGTERM || sig == SIGINT) return true;
        std::string reason;
        if (mqtt.Failed(reason)) {
            bridge::LogError(reason);
            return false;
        }
        if (periodic && Clock::now() >= nextStats) {
            PrintStats(stats, out, in);
            nextStats += Seconds(opts.dStatsIntervalSec);
            if (nextStats < Clock::now())
                nextStats = Clock::now() + Seconds(opts.dStatsIntervalSec);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bridge::stBridgeOptions opts;
    std::string error;
    switch (bridge::ParseBridgeOptions(argc, argv, opts, error)) {
        case bridge::enParseResult::eHelp:
            std::fputs(bridge::kBridgeUsage, stdout);
            return 0;
        case bridge::enParseResult::eVersion: {
            int major = 0, minor = 0, revision = 0;
            mosquitto_lib_version(&major, &minor, &revision);
            std::printf("zelvo-bridge %s (libmosquitto %d.%d.%d)\n", ZELVO_BRIDGE_VERSION, major,
                        minor, revision);
            return 0;
        }
        case bridge::enParseResult::eUsageError:
            bridge::LogError(error);
            return kExitUsage;
        case bridge::enParseResult::eRun:
            break;
    }
    bridge::stCredentials credentials;
    if (!bridge::LoadCredentials(opts.strPasswordFile, credentials, error)) {
        bridge::LogError(error);
        return kExitFailure;
    }

    // Every thread started from here on inherits the blocked set; only sigtimedwait takes
    // these signals. SIGPIPE is ignored: a broken socket is an error return, not a death.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int status = 0;
    {
        bridge::stBridgeStats stats;
        bridge::CBridgeRoutes routes(opts);
        bridge::CBridgeBuffer out(opts.nBufferBytes);
        bridge::CBridgeBuffer in(opts.nBufferBytes);
        bridge::CMqttSide mqtt(opts, routes, out, in, stats);
        const bool ready = mqtt.Setup(credentials, error);
        // libmosquitto keeps its own copy; this one is not needed any more.
        credentials.strPassword.assign(credentials.strPassword.size(), '\0');
        credentials.strPassword.clear();
        if (!ready) {
            bridge::LogError(error);
            status = kExitFailure;
        } else {
            bridge::CHubSide hub(opts, routes, out, in, stats, [&mqtt]() { mqtt.Wake(); });
            mqtt.Start();
            hub.Start();
            if (!WaitForStop(signals, opts, mqtt, stats, out, in)) {
                status = kExitFailure;
            } else {
                // Drain: the hub stops offering new packets; what the bridge holds goes on
                // to the broker and into the hub until both buffers are empty or time is up.
                bridge::LogLine("stopping: draining for up to " +
                                bridge::SecondsText(opts.dDrainTimeoutSec));
                hub.StopOffers();
                const Clock::time_point deadline = Clock::now() + Seconds(opts.dDrainTimeoutSec);
                while ((out.Bytes() > 0 || in.Bytes() > 0) && Clock::now() < deadline) {
                    const timespec slice = {0, 20 * 1000 * 1000};
                    nanosleep(&slice, nullptr);
                }
            }
            hub.Stop();
            const bool ended = mqtt.Stop();
            if (!ended) {
                bridge::LogWarning(
                    "a connection attempt to the broker is still running; "
                    "exiting without waiting for it");
            }
            // Whatever is still held is lost now; count it so the last line accounts for it.
            // A message handed to libmosquitto and never confirmed counts as dropped,
            // though the broker may have taken it before its confirmation was lost.
            stats.nDropOutAtExit.fetch_add(out.Discard() + mqtt.Unconfirmed(),
                                           std::memory_order_relaxed);
            stats.nDropInAtExit.fetch_add(in.Discard(), std::memory_order_relaxed);
            if (!ended) {
                // The thread still uses the MQTT handle: end without destroying it.
                PrintStats(stats, out, in);
                std::_Exit(status);
            }
        }
        PrintStats(stats, out, in);
        if (status == 0) bridge::LogLine("stopped");
    }
    mosquitto_lib_cleanup();
    return status;
}
