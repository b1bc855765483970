// The bridge's counters and its statistics line.
//
// Counters are totals since the start (a line never resets them), so the last line tells
// what happened to everything the bridge accepted: every message taken from the hub is
// forwarded, still buffered, or counted under one drop cause, and likewise every message
// taken from the broker. Every counter is a relaxed atomic: writers on any thread, the line
// reads a snapshot that may be a few events apart between counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bridge {

struct stBridgeStats {
    // hub -> MQTT
    std::atomic<uint64_t> nFromHub{0};            // deliveries of an --out type taken from the hub
    std::atomic<uint64_t> nIgnored{0};            // hub deliveries of other types, broker messages
                                                  // on no --in filter (an earlier session's)
    std::atomic<uint64_t> nForwarded{0};          // confirmed by the broker (PUBACK; sent at QoS 0)
    std::atomic<uint64_t> nDropBufferFull{0};     // did not fit the outgoing buffer
    std::atomic<uint64_t> nDropTooLarge{0};       // refused by libmosquitto or the hub for size
    std::atomic<uint64_t> nDropBrokerRefused{0};  // MQTT 5 PUBACK with a failure reason
    std::atomic<uint64_t> nDropOutAtExit{0};      // still buffered when the drain timed out
    // MQTT -> hub
    std::atomic<uint64_t> nFromBroker{0};       // messages received on the --in filters
    std::atomic<uint64_t> nInjected{0};         // sent into the hub
    std::atomic<uint64_t> nDropInboundFull{0};  // did not fit the inbound buffer
    std::atomic<uint64_t> nDropNoType{0};       // not JSON and no type from route or topic
    std::atomic<uint64_t> nDropWrongType{0};    // a typed route's JSON naming another type
    std::atomic<uint64_t> nDropInAtExit{0};     // still buffered when the drain timed out
    // links
    std::atomic<uint64_t> nHubReconnects{0};  // successful connections after the first
    std::atomic<uint64_t> nBrokerReconnects{0};
    // Reconnections on which the broker no longer had the session it kept before (what it
    // held for the --in filters while the bridge was away is gone, unseen and uncounted).
    std::atomic<uint64_t> nSessionsLost{0};
    std::atomic<bool> bHubConnected{false};
    std::atomic<bool> bBrokerConnected{false};
};

// What the line shows of the buffers at the moment it is written.
struct stBufferGauges {
    size_t nOutBytes = 0, nOutMessages = 0;  // outgoing: counted bytes, queued messages
    size_t nInBytes = 0, nInMessages = 0;
};

// One line, no newline:
// {"time":"...Z","forwarded":N,"injected":N,"from_hub":N,"from_broker":N,"ignored":N,
//  "buffered_bytes":N,"buffered_messages":N,"inbound_bytes":N,"inbound_messages":N,
//  "dropped":{"buffer_full":N,"too_large":N,"refused_by_broker":N,"out_at_exit":N,
//  "inbound_full":N,"no_type":N,"wrong_type":N,"in_at_exit":N},"reconnects":{"hub":N,"broker":N},
//  "sessions_lost":N,"connected":{"hub":0|1,"broker":0|1}}
std::string FormatStatsLine(const stBridgeStats& stats, const stBufferGauges& gauges);

}  // namespace bridge
