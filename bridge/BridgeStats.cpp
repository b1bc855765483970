/*
 * Turns the counters and the buffer gauges into one JSON object by appending to a single string
 * from left to right. Field puts the comma ahead of a member, and the braces of the nested objects
 * are appended by hand between the calls, so the order of the statements is the layout of the
 * line. Nothing is locked or reset here.
 */
#include "bridge/BridgeStats.h"

#include <ctime>

namespace bridge {

namespace {

// The key goes in unescaped, so it must not need JSON escaping. For the key hub and the value 3
// this appends ,"hub":3 and, with first set, the same without the comma.
void Field(std::string& line, const char* key, uint64_t value, bool first = false) {
    if (!first) line += ',';
    line += '"';
    line += key;
    line += "\":";
    line += std::to_string(value);
}

uint64_t Get(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

std::string FormatStatsLine(const stBridgeStats& s, const stBufferGauges& g) {
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm tmNow;
    gmtime_r(&now, &tmNow);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tmNow);
    std::string line = std::string("{\"time\":\"") + when + '"';
    Field(line, "forwarded", Get(s.nForwarded));
    Field(line, "injected", Get(s.nInjected));
    Field(line, "from_hub", Get(s.nFromHub));
    Field(line, "from_broker", Get(s.nFromBroker));
    Field(line, "ignored", Get(s.nIgnored));
    Field(line, "buffered_bytes", g.nOutBytes);
    Field(line, "buffered_messages", g.nOutMessages);
    Field(line, "inbound_bytes", g.nInBytes);
    Field(line, "inbound_messages", g.nInMessages);
    line += ",\"dropped\":{";
    // first is set because a comma straight after the opening brace would be invalid JSON.
    Field(line, "buffer_full", Get(s.nDropBufferFull), true);
    Field(line, "too_large", Get(s.nDropTooLarge));
    Field(line, "refused_by_broker", Get(s.nDropBrokerRefused));
    Field(line, "out_at_exit", Get(s.nDropOutAtExit));
    Field(line, "inbound_full", Get(s.nDropInboundFull));
    Field(line, "no_type", Get(s.nDropNoType));
    Field(line, "wrong_type", Get(s.nDropWrongType));
    Field(line, "in_at_exit", Get(s.nDropInAtExit));
    line += "},\"reconnects\":{";
    Field(line, "hub", Get(s.nHubReconnects), true);
    Field(line, "broker", Get(s.nBrokerReconnects));
    line += '}';
    Field(line, "sessions_lost", Get(s.nSessionsLost));
    line += ",\"connected\":{";
    Field(line, "hub", s.bHubConnected.load() ? 1 : 0, true);
    Field(line, "broker", s.bBrokerConnected.load() ? 1 : 0);
    line += "}}";
    return line;
}

}  // namespace bridge
