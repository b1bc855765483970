#include "tools/CliInspect.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "tools/CliSession.h"

namespace zelvocli {

namespace {

constexpr int kDefaultReplyTimeoutMs = 5000;

// Bytes a terminal would act on (controls, DEL) are written as \xNN; the rest as they are.
std::string Printable(const std::string& text) {
    std::string out;
    // Iterates as unsigned char so that bytes from 0x80 up are not negative and taken for
    // controls; UTF-8 text passes through unchanged. A newline becomes \x0a, which keeps each cell
    // on one line.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Text(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return "-";
    const rapidjson::Value& v = it->value;
    if (v.IsString()) return Printable(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsUint64()) return std::to_string(v.GetUint64());
    if (v.IsInt64()) return std::to_string(v.GetInt64());
    if (v.IsBool()) return v.GetBool() ? "yes" : "no";
    return "-";
}

// Joins the strings of an array member with commas. A missing, empty or non-array member gives "",
// which the caller takes as nothing to show; elements that are not strings are skipped.
std::string List(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsArray() || it->value.Empty()) return "";
    std::string out;
    for (const rapidjson::Value& v : it->value.GetArray()) {
        if (!v.IsString()) continue;
        if (!out.empty()) out += ", ";
        out += Printable(std::string(v.GetString(), v.GetStringLength()));
    }
    return out;
}

// "3d 04:05:06", "04:05:06" or "-".
std::string Duration(const rapidjson::Value& object) {
    auto it = object.FindMember("connected_for_ms");
    if (it == object.MemberEnd() || !it->value.IsInt64()) return "-";
    // Whole seconds, rounded down. 273906000 ms gives s = 273906: 3 days, then 76 % 24 = 4 hours,
    // 4565 % 60 = 5 minutes and 6 seconds, printed as 3d 04:05:06.
    long long s = it->value.GetInt64() / 1000;
    char text[40];
    if (s >= 86400) {
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24,
                      s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    }
    return text;
}

// Columns padded to their widest cell, two blanks apart; the last one unpadded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows) {
        // Widths are counted in bytes and grow as longer rows appear, so rows may differ in
        // length.
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The padding reaches the column's width plus the gap: NAME in a column 6 wide gets 6
            // - 4 + 2 = 4 blanks. Skipping the last cell avoids trailing blanks.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out += line + '\n';
    }
    return out;
}

}  // namespace

std::string FormatClientsTable(const std::string& replyJson) {
    rapidjson::Document doc;
    doc.Parse(replyJson.data(), replyJson.size());
    if (doc.HasParseError() || !doc.IsObject()) return "";
    auto clients = doc.FindMember("clients");
    if (clients == doc.MemberEnd() || !clients->value.IsArray()) return "";
    std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "HANDLE", "PID", "UID",
                                                   "CONNECTED", "QPS", "PENDING", "RATE-DROPS",
                                                   "WRITE-FAILS", "INBOUND", "HELD"}};
    std::vector<std::string> lists;
    for (const rapidjson::Value& c : clients->value.GetArray()) {
        if (!c.IsObject()) continue;
        rows.push_back({Text(c, "name"), Text(c, "kind"), Text(c, "handle"), Text(c, "pid"),
                        Text(c, "uid"), Duration(c), Text(c, "qps_limit"),
                        Text(c, "output_pending_bytes"), Text(c, "dropped_by_rate_limit"),
                        Text(c, "write_failures"), Text(c, "inbound_pending"),
                        Text(c, "held_back")});
        std::string detail;
        for (const char* key : {"white_types", "white_senders", "black_types", "black_senders"}) {
            const std::string list = List(c, key);
            if (!list.empty()) detail += "  " + std::string(key) + ": " + list + '\n';
        }
        lists.push_back(detail);
    }
    std::string out = Table(rows);
    // The lists after the table, one block per client that has any.
    for (size_t i = 0; i < lists.size(); ++i) {
        if (!lists[i].empty()) out += rows[i + 1][0] + " (" + rows[i + 1][2] + "):\n" + lists[i];
    }
    if (lists.empty()) out += "(no clients)\n";
    // The hub cuts a long listing and says so.
    auto truncated = doc.FindMember("truncated");
    if (truncated != doc.MemberEnd() && truncated->value.IsBool() && truncated->value.GetBool()) {
        out += "(the hub listed " + Text(doc, "listed") + " of " + Text(doc, "total") +
               " clients)\n";
    }
    return out;
}

std::string FormatStatsTable(const std::string& replyJson) {
    rapidjson::Document doc;
    doc.Parse(replyJson.data(), replyJson.size());
    if (doc.HasParseError() || !doc.IsObject()) return "";
    auto report = doc.FindMember("report");
    if (report == doc.MemberEnd() || !report->value.IsObject()) return "";
    std::vector<std::vector<std::string>> rows = {{"KEY", "VALUE"}};
    for (const auto& m : report->value.GetObject()) {
        rows.push_back({Printable(std::string(m.name.GetString(), m.name.GetStringLength())),
                        Text(report->value, m.name.GetString())});
    }
    std::string out = Table(rows);
    // Only the header row is there, meaning the report object has no members.
    if (rows.size() == 1) out += "(every figure is 0)\n";
    out += "Counts are since the hub's last statistics line; queue figures are as they are now.\n";
    return out;
}

int RunInspect(const stCliOptions& opt) {
    const bool clients = opt.strCommand == "clients";
    zelvo::CIpcClient client;
    zelvo::Result r = ConnectClient(client, opt);
    if (!r) return Fail(r.error);
    // The connection keeps the subscriptions every connection starts with, so little else
    // arrives; whatever does is held by the client library and never printed.
    std::string reply;
    const int timeout = opt.timeoutMs ? static_cast<int>(*opt.timeoutMs) : kDefaultReplyTimeoutMs;
    r = client.Query(clients ? "{\"query\":\"clients\"}" : "{\"query\":\"stats\"}", reply, timeout);
    if (!r) return Fail(r.error);
    rapidjson::Document doc;
    doc.Parse(reply.data(), reply.size());
    // Checked for both formats, so --format json does not pass on a reply that fails to parse.
    if (doc.HasParseError() || !doc.IsObject()) return Fail("the hub's reply is not a JSON object");
    auto error = doc.FindMember("error");
    // Must come before the formatting: an error reply has no table in it, and in JSON form it
    // would otherwise be printed as a success.
    if (error != doc.MemberEnd()) {
        return Fail("the hub refused the query: " + Text(doc, "error"));
    }
    const std::string text = opt.eFormat == enListenFormat::eJson
                                 ? reply + '\n'
                                 : (clients ? FormatClientsTable(reply) : FormatStatsTable(reply));
    // Only the text form can end up empty, because the JSON form has at least its newline. The
    // JSON form is thus not checked for being the kind of document asked for.
    if (text.empty()) return Fail("the hub's reply is not a " + opt.strCommand + " document");
    std::fputs(text.c_str(), stdout);
    // Output is buffered, so a write error such as a full disk may first show at the flush, while
    // the exit status can still report it.
    return std::fflush(stdout) == 0 ? kExitOk : Fail("cannot write to standard output");
}

}  // namespace zelvocli
