/*
 * Turns the hub's statistics, maps of text keys to text values, into a JSON line per report and a
 * metrics page in the Prometheus text format. FormatLine works from its arguments alone, while Add
 * folds a report into the object's totals and current gauges, from which Prometheus builds the
 * page. One table names the known figures and says which are gauges; a key outside it is treated
 * as a counter. Since Add sums counters, a report has to hold the events since the one before and
 * be added once.
 */
#include "tools/HubReport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "host/ParseInteger.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// The gauge flag decides how Add treats a figure: a gauge is replaced by the newest report, a
// counter is summed. A queue length marked as a counter would grow with each report. The order of
// the rows is their order on the metrics page.
struct stKnownKey {
    const char* key;     // in the statistics line
    const char* metric;  // in the metrics file
    bool gauge;
    const char* help;
};

// The broker's figures, the transport's and the host registry's event keys. The metric
// names follow the Prometheus conventions: base units (_bytes), _total on counters, and
// no _count on gauges (that suffix belongs to summaries and histograms).
const stKnownKey kKnownKeys[] = {
    {"ipc_send_count", "zelvo_ipc_sent_packets_total", false,
     "Packets written to client processes."},
    {"ipc_send_fail", "zelvo_ipc_send_failures_total", false,
     "Packets the transport refused to write, the output budget's refusals included."},
    {"ipc_msg_list_drop", "zelvo_ipc_send_queue_dropped_messages_total", false,
     "Messages refused because the send queue was full."},
    {"ipc_msg_drop_by_qps", "zelvo_ipc_rate_limited_deliveries_total", false,
     "Deliveries refused by a client's rate limit."},
    {"ipc_conn_held_back", "zelvo_ipc_connection_holdbacks_total", false,
     "Times a connection was not read while it held its share of the raw inbound queue."},
    {"ipc_drain_discard", "zelvo_ipc_drain_discarded_messages_total", false,
     "Packets and messages a stop's drain left queued or unread at its timeout."},
    {"ipc_msg_buff_count", "zelvo_ipc_send_queue_messages", true,
     "Messages waiting in the send queue."},
    {"ipc_raw_msg_buff_count", "zelvo_ipc_raw_queue_packets", true,
     "Inbound packets waiting in the raw queue."},
    {"ipc_raw_msg_buff_size", "zelvo_ipc_raw_queue_bytes", true,
     "Bytes held in the raw inbound queue."},
    {"ipc_raw_msg_list_drop", "zelvo_ipc_raw_queue_dropped_packets_total", false,
     "Inbound packets refused because the raw queue was full."},
    {"recv_data_without_ipc_name", "zelvo_ipc_unnamed_packets_total", false,
     "Packets from connections that had given no name."},
    {"parse_dataex_fail", "zelvo_ipc_extended_parse_failures_total", false,
     "Extended packets that could not be parsed."},
    {"empty_ipc_name", "zelvo_ipc_empty_name_connections_total", false,
     "Connections that gave an empty name."},
    {"repeat_ipc_fd", "zelvo_ipc_repeated_connections_total", false,
     "Connections announced twice."},
    {"ipc_conn_refused", "zelvo_ipc_refused_connections_total", false,
     "Connections refused because their process or user held its share."},
    {"ipc_name_refused", "zelvo_ipc_refused_names_total", false,
     "Hellos refused because the name policy keeps the name from the peer's user."},
    {"ipc_output_discard", "zelvo_ipc_discarded_output_packets_total", false,
     "Packets accepted for a receiver, then discarded because its connection closed."},
    {"ipc_reg_refused", "zelvo_ipc_refused_registrations_total", false,
     "Registration packets refused because they would pass a subscription bound."},
};

// Gives null for a key outside the table; callers then take the key for a counter. The pointer is
// into the constant table, so it stays valid.
const stKnownKey* FindKnown(const std::string& key) {
    for (const stKnownKey& known : kKnownKeys) {
        if (key == known.key) return &known;
    }
    return nullptr;
}

bool ParseSigned(const std::string& text, int64_t& out) {
    const std::optional<int64_t> value = ovx::ParseInteger<int64_t>(text);
    if (value) out = *value;
    return value.has_value();
}

// As with ParseSigned, out is written only on success, so callers may rely on the value they put
// there.
bool ParseUnsigned(const std::string& text, uint64_t& out) {
    const std::optional<uint64_t> value = ovx::ParseInteger<uint64_t>(text);
    if (value) out = *value;
    return value.has_value();
}

// The counter of a key outside the table: zelvo_<key>_total, every character outside
// [a-zA-Z0-9_] made '_'.
std::string UnknownMetricName(const std::string& key) {
    // "disk-full" becomes "zelvo_disk_full_total". The prefix also makes a key that starts with a
    // digit a valid metric name. Different keys may give the same name; Prometheus() merges them.
    std::string name = "zelvo_";
    for (char c : key) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += ok ? c : '_';
    }
    return name + "_total";
}

// HELP text escapes backslash and line break; the rest is taken as it is.
std::string EscapeHelp(const std::string& text) {
    // A HELP entry is a single line, so a raw line break from an unknown key would end it early
    // and corrupt the page.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The text format allows one HELP and one TYPE line per metric, ahead of its sample, so a name may
// be passed only once per page.
void AppendMetric(std::string& out, const std::string& name, bool gauge, const std::string& help,
                  const std::string& value) {
    out += "# HELP " + name + ' ' + EscapeHelp(help) + '\n';
    out += "# TYPE " + name + (gauge ? " gauge\n" : " counter\n");
    out += name + ' ' + value + '\n';
}

}  // namespace

bool CHubReport::IsGauge(const std::string& key) {
    const stKnownKey* known = FindKnown(key);
    return known != nullptr && known->gauge;
}

std::string CHubReport::FormatLine(const std::string& time,
                                   const std::map<std::string, std::string>& report) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto string = [&writer](const std::string& text) {
        writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    };
    writer.StartObject();
    writer.Key("time");
    string(time);
    writer.Key("report");
    writer.StartObject();
    for (const auto& entry : report) {
        writer.Key(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
        uint64_t unsignedValue = 0;
        int64_t signedValue = 0;
        // Unsigned is tried first because a number above 9223372036854775807 fits only there; the
        // signed attempt then catches negatives such as "-3". Other text, "1.5" included, is
        // written as a JSON string, so no entry is dropped.
        if (ParseUnsigned(entry.second, unsignedValue)) {
            writer.Uint64(unsignedValue);
        } else if (ParseSigned(entry.second, signedValue)) {
            writer.Int64(signedValue);
        } else {
            string(entry.second);
        }
    }
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void CHubReport::Add(const std::map<std::string, std::string>& report) {
    // Gauges describe the present, so the former ones are all dropped: one absent from this report
    // shows as 0 on the page instead of keeping an old value.
    m_mapGauges.clear();
    for (const auto& entry : report) {
        if (IsGauge(entry.first)) {
            int64_t value = 0;
            if (ParseSigned(entry.second, value)) m_mapGauges[entry.first] = value;
        } else {
            uint64_t value = 0;
            // A 3 in one report and a 4 in the next leave 7. Text that is not an unsigned integer
            // is skipped without creating an entry.
            if (ParseUnsigned(entry.second, value)) m_mapTotals[entry.first] += value;
        }
    }
}

std::string CHubReport::Prometheus() const {
    std::string out;
    std::set<std::string> names;
    for (const stKnownKey& known : kKnownKeys) {
        // Known metrics appear with 0 even before they are first reported, so their series exist
        // from the first page on.
        std::string value = "0";
        if (known.gauge) {
            auto it = m_mapGauges.find(known.key);
            if (it != m_mapGauges.end()) value = std::to_string(it->second);
        } else {
            auto it = m_mapTotals.find(known.key);
            if (it != m_mapTotals.end()) value = std::to_string(it->second);
        }
        AppendMetric(out, known.metric, known.gauge, known.help, value);
        names.insert(known.metric);
    }
    // Keys another part of the host reports that the table does not know yet. Two keys
    // that make the same name add up, so that every name appears once.
    std::map<std::string, std::pair<std::string, uint64_t>> others;
    for (const auto& entry : m_mapTotals) {
        if (FindKnown(entry.first) != nullptr) continue;
        auto& other = others[UnknownMetricName(entry.first)];
        // "a-b" with 2 and "a.b" with 3 share the name zelvo_a_b_total and are written as 5; the
        // help text names the key met first.
        if (other.first.empty()) other.first = entry.first;
        other.second += entry.second;
    }
    for (const auto& other : others) {
        // A derived name can equal one from the table, as the key "ipc_sent_packets" would. It is
        // left out, because a second entry of that name would make the page invalid.
        if (names.count(other.first) != 0) continue;
        AppendMetric(
            out, other.first, false,
            "Events the hub counted under the statistics key \"" + other.second.first + "\".",
            std::to_string(other.second.second));
    }
    return out;
}
