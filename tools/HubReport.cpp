#include "tools/HubReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/ParseInteger.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

struct stKnownKey {
    const char* key;
    bool gauge;
    const char* help;
};

// The broker's figures and the host registry's event keys.
const stKnownKey kKnownKeys[] = {
    {"ipc_send_count", false, "Packets written to client processes."},
    {"ipc_send_fail", false, "Packets the transport refused to write."},
    {"ipc_msg_list_drop", false, "Messages refused because the send queue was full."},
    {"ipc_msg_drop_by_qps", false, "Deliveries refused by a client's rate limit."},
    {"ipc_msg_buff_count", true, "Messages in the send queue."},
    {"ipc_raw_msg_buff_count", true, "Inbound packets in the raw queue."},
    {"ipc_raw_msg_buff_size", true, "Bytes held in the raw inbound queue."},
    {"ipc_raw_msg_list_drop", false, "Inbound packets refused because the raw queue was full."},
    {"recv_data_without_ipc_name", false, "Packets from connections without a name."},
    {"parse_dataex_fail", false, "Extended packets that could not be parsed."},
    {"empty_ipc_name", false, "Connections that gave an empty name."},
    {"repeat_ipc_fd", false, "Connections announced twice."},
};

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

bool ParseUnsigned(const std::string& text, uint64_t& out) {
    const std::optional<uint64_t> value = ovx::ParseInteger<uint64_t>(text);
    if (value) out = *value;
    return value.has_value();
}

// A metric name: the report key with every character outside [a-zA-Z0-9_] made '_'.
std::string MetricName(const std::string& key) {
    std::string name = "zelvo_";
    for (char c : key) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += ok ? c : '_';
    }
    return name;
}

void AppendMetric(std::string& out, const std::string& key, bool gauge, const char* help,
                  const std::string& value) {
    const std::string name = MetricName(key) + (gauge ? "" : "_total");
    out += "# HELP " + name + ' ' + help + '\n';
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
    m_mapGauges.clear();
    for (const auto& entry : report) {
        if (IsGauge(entry.first)) {
            int64_t value = 0;
            if (ParseSigned(entry.second, value)) m_mapGauges[entry.first] = value;
        } else {
            uint64_t value = 0;
            if (ParseUnsigned(entry.second, value)) m_mapTotals[entry.first] += value;
        }
    }
}

std::string CHubReport::Prometheus() const {
    std::string out;
    for (const stKnownKey& known : kKnownKeys) {
        std::string value = "0";
        if (known.gauge) {
            auto it = m_mapGauges.find(known.key);
            if (it != m_mapGauges.end()) value = std::to_string(it->second);
        } else {
            auto it = m_mapTotals.find(known.key);
            if (it != m_mapTotals.end()) value = std::to_string(it->second);
        }
        AppendMetric(out, known.key, known.gauge, known.help, value);
    }
    for (const auto& entry : m_mapTotals) {
        if (FindKnown(entry.first) == nullptr) {
            AppendMetric(out, entry.first, false, "Events reported to the host registry.",
                         std::to_string(entry.second));
        }
    }
    return out;
}

bool CHubReport::ReplaceFile(const std::string& path, const std::string& text,
                             std::string& reason) {
    // The temporary name is ours alone: O_EXCL refuses a file planted under it.
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    ::unlink(temp.c_str());  // a leftover of an earlier hub with our pid
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        reason = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = "cannot write " + temp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        reason = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
