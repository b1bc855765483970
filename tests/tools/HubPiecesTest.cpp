// The parts of zelvo-hub that need no process: sizes, the statistics line, the Prometheus
// text and the metrics file, the runtime directory rule shared with the client
// library, and the log file's safety checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "client/ZelvoIpcClient.h"
#include "host/OvxLog.h"
#include "tests/support/TempDir.h"
#include "tools/HubOptions.h"
#include "tools/HubReport.h"
#include "tools/HubSocketPlace.h"
#include "tools/MetricsFile.h"

namespace {

// ParseByteSize reports success apart from the value, because "0" is a valid size and could not
// double as the error mark. The accepted form is plain digits with at most one K, M or G in binary
// units, so "64K" is 64 << 10 = 65536; a sign, a leading space or a second letter is refused.
TEST(HubByteSize, SuffixesAndLimits) {
    struct Case {
        const char* text;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"64K", true, 64ull << 10},
        {"64k", true, 64ull << 10},
        {"256M", true, 256ull << 20},
        {"2G", true, 2ull << 30},
        {"17179869183G", true, 17179869183ull << 30},  // the largest that fits
        {"17179869184G", false, 0},                    // one past it
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1KB", false, 0},
        {"1T", false, 0},
        {"K", false, 0},
        {" 1", false, 0},
    };
    for (const Case& c : cases) {
        unsigned long long value = 0;
        EXPECT_EQ(ParseByteSize(c.text, value), c.ok) << '"' << c.text << '"';
        // The value is compared only for accepted text, so what a refused call leaves in it is not
        // fixed by this test.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// Names match exactly, in lower case: "Debug" and "info " with its trailing space are refused.
// Digits are taken from 1 to 5, and since no valid level is 0, the table can use 0 to mark a
// refusal.
TEST(HubLogLevel, NamesAndNumbers) {
    struct Case {
        const char* text;
        int level;  // 0 = refused
    } cases[] = {{"error", 2}, {"warn", 3}, {"warning", 3}, {"info", 4}, {"debug", 5},
                 {"fatal", 1}, {"1", 1},    {"5", 5},       {"0", 0},    {"6", 0},
                 {"Debug", 0}, {"", 0},     {"info ", 0}};
    for (const Case& c : cases) {
        int level = 0;
        EXPECT_EQ(ovx::CLogMessage::ParseLevel(c.text, level), c.level != 0)
            << '"' << c.text << '"';
        if (c.level != 0) {
            EXPECT_EQ(level, c.level) << '"' << c.text << '"';
        }
    }
}

TEST(HubStatisticsLine, FiguresAreNumbersAndKeysEscaped) {
    EXPECT_EQ(CHubReport::FormatLine("2026-12-22T16:00:05", {}),
              R"({"time":"2026-12-22T16:00:05","report":{}})");
    // The keys are given out of order and expected sorted. The value of "big" is 2^64 - 1, which
    // neither a signed 64-bit integer nor a double holds exactly, so it must come out digit for
    // digit; "n/a" is no number and is therefore quoted to keep the line valid JSON.
    EXPECT_EQ(CHubReport::FormatLine("t", {{"ipc_send_count", "4"},
                                           {"ipc_raw_msg_buff_size", "-3"},
                                           {"big", "18446744073709551615"},
                                           {"odd \"key\"\n", "n/a"}}),
              R"({"time":"t","report":{"big":18446744073709551615,"ipc_raw_msg_buff_size":-3,)"
              R"("ipc_send_count":4,"odd \"key\"\n":"n/a"}})");
}

// Sample name -> value, and the names that have HELP and TYPE lines, of a metrics text.
struct stMetricsText {
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> help, type;
    // Repeated names within the samples, the HELP lines or the TYPE lines. The maps keep just the
    // last entry of a name, so without this count a repeat would go unseen.
    int duplicates = 0;
};

// Reads the text line by line. "# TYPE zelvo_ipc_raw_queue_bytes gauge" becomes type[name] =
// "gauge", and a line "name value" becomes samples[name] = "value", kept as text so that the tests
// compare exact digits.
stMetricsText ParseMetrics(const std::string& text) {
    stMetricsText out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, name, rest;
        words >> first;
        if (first == "#") {
            std::string kind;
            words >> kind >> name;
            std::getline(words, rest);
            auto& into = kind == "HELP" ? out.help : out.type;
            // Counted before the assignment below, which would itself create the entry and make
            // every name look repeated.
            out.duplicates += into.count(name);
            // After the name is extracted the rest of the line still begins with the separating
            // space, which is cut off here; an empty rest is kept as it is, since substr(1) would
            // throw on it.
            into[name] = rest.empty() ? rest : rest.substr(1);
        } else {
            words >> rest;
            out.duplicates += out.samples.count(first);
            out.samples[first] = rest;
        }
    }
    return out;
}

// Renders a report that was never given a figure and checks it against the table in both
// directions: each row must be there at 0, and the sizes compared after the loop rule out any
// extra sample. A new statistics key therefore needs a row here as well.
TEST(HubMetrics, EveryFigureHasAConventionalNameFromTheStart) {
    // The JSON keys stay; the metric names follow the Prometheus conventions.
    struct Case {
        const char* key;
        const char* metric;
        const char* type;
    } cases[] = {
        {"ipc_send_count", "zelvo_ipc_sent_packets_total", "counter"},
        {"ipc_send_fail", "zelvo_ipc_send_failures_total", "counter"},
        {"ipc_msg_list_drop", "zelvo_ipc_send_queue_dropped_messages_total", "counter"},
        {"ipc_msg_drop_by_qps", "zelvo_ipc_rate_limited_deliveries_total", "counter"},
        {"ipc_conn_held_back", "zelvo_ipc_connection_holdbacks_total", "counter"},
        {"ipc_drain_discard", "zelvo_ipc_drain_discarded_messages_total", "counter"},
        {"ipc_msg_buff_count", "zelvo_ipc_send_queue_messages", "gauge"},
        {"ipc_raw_msg_buff_count", "zelvo_ipc_raw_queue_packets", "gauge"},
        {"ipc_raw_msg_buff_size", "zelvo_ipc_raw_queue_bytes", "gauge"},
        {"ipc_raw_msg_list_drop", "zelvo_ipc_raw_queue_dropped_packets_total", "counter"},
        {"recv_data_without_ipc_name", "zelvo_ipc_unnamed_packets_total", "counter"},
        {"parse_dataex_fail", "zelvo_ipc_extended_parse_failures_total", "counter"},
        {"empty_ipc_name", "zelvo_ipc_empty_name_connections_total", "counter"},
        {"repeat_ipc_fd", "zelvo_ipc_repeated_connections_total", "counter"},
        {"ipc_conn_refused", "zelvo_ipc_refused_connections_total", "counter"},
        {"ipc_name_refused", "zelvo_ipc_refused_names_total", "counter"},
        {"ipc_output_discard", "zelvo_ipc_discarded_output_packets_total", "counter"},
        {"ipc_reg_refused", "zelvo_ipc_refused_registrations_total", "counter"},
    };
    CHubReport report;
    const stMetricsText fresh = ParseMetrics(report.Prometheus());
    EXPECT_EQ(fresh.duplicates, 0);
    std::set<std::string> helps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(CHubReport::IsGauge(c.key), std::string(c.type) == "gauge");
        // Stops the test when the sample is missing, because at() in the next lines throws for an
        // unknown name.
        ASSERT_EQ(fresh.samples.count(c.metric), 1u) << "present at 0 before any report";
        EXPECT_EQ(fresh.samples.at(c.metric), "0");
        EXPECT_EQ(fresh.type.at(c.metric), c.type);
        EXPECT_FALSE(fresh.help.at(c.metric).empty());
        helps.insert(fresh.help.at(c.metric));
        const std::string name = c.metric;
        // The length test comes first because size() - 6 is unsigned and would wrap for a shorter
        // name, making compare throw.
        const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, std::string(c.type) == "counter") << "_total on counters only";
        EXPECT_EQ(name.find("_count"), std::string::npos) << "_count is for summaries";
        EXPECT_EQ(name.find("_size"), std::string::npos) << "bytes are _bytes";
    }
    EXPECT_EQ(fresh.samples.size(), std::size(cases)) << "no figure outside the table";
    // The set drops equal texts, so its size matches the table only when no two figures share a
    // HELP text.
    EXPECT_EQ(helps.size(), std::size(cases)) << "each figure says what it counts";
}

// Each Add is one reporting interval. Counters sum over the calls, here 3 + 4 = 7, while a gauge
// takes its value from the newest call alone: the 7 queued messages of the first report are gone
// after the second.
TEST(HubMetrics, CountersAddUpAndGaugesAreTheLastState) {
    CHubReport report;
    report.Add({{"ipc_send_count", "3"}, {"ipc_msg_buff_count", "7"}, {"odd-key", "2"}});
    report.Add({{"ipc_send_count", "4"}, {"ipc_raw_msg_buff_size", "-3"}});
    stMetricsText text = ParseMetrics(report.Prometheus());
    EXPECT_EQ(text.samples["zelvo_ipc_sent_packets_total"], "7");
    EXPECT_EQ(text.samples["zelvo_ipc_send_queue_messages"], "0")
        << "a queue figure left out of a report is empty now";
    EXPECT_EQ(text.samples["zelvo_ipc_raw_queue_bytes"], "-3");
    // The name is built from the key: the hyphen becomes an underscore, with zelvo_ in front and
    // _total behind. An unknown key is treated as a counter, so its 2 outlasts the second report,
    // which lacks it.
    EXPECT_EQ(text.samples["zelvo_odd_key_total"], "2") << "a key the table does not know";
    EXPECT_EQ(text.type["zelvo_odd_key_total"], "counter");
    EXPECT_NE(text.help["zelvo_odd_key_total"].find("\"odd-key\""), std::string::npos);

    // Keys that make one name add up into one metric; a key's text cannot break the HELP
    // line; a key named like a known metric does not repeat it.
    report.Add({{"odd_key", "5"}, {"a\nb\\", "1"}, {"ipc_sent_packets", "9"}});
    // Kept unparsed as well, since the HELP escaping below has to be checked on the exact text.
    const std::string raw = report.Prometheus();
    text = ParseMetrics(raw);
    EXPECT_EQ(text.duplicates, 0) << raw;
    // "odd-key" and "odd_key" both turn into zelvo_odd_key_total, so 2 + 5 = 7 appears as one
    // sample.
    EXPECT_EQ(text.samples["zelvo_odd_key_total"], "7") << raw;
    // The key "ipc_sent_packets" would produce the very name that belongs to ipc_send_count. Its 9
    // is neither added to that metric nor printed as a second one.
    EXPECT_EQ(text.samples["zelvo_ipc_sent_packets_total"], "7") << raw;
    // The key is a, newline, b, backslash. Newline and backslash each become an underscore, and
    // the _total suffix adds another, hence the two in a row.
    EXPECT_EQ(text.samples["zelvo_a_b__total"], "1") << raw;
    // In the HELP text the key keeps its characters in escaped form: the newline as backslash n,
    // the backslash doubled. A raw newline would end the comment line early and leave the
    // remainder to be read as a sample.
    EXPECT_NE(raw.find("# HELP zelvo_a_b__total Events the hub counted under the statistics key "
                       "\"a\\nb\\\\\".\n"),
              std::string::npos)
        << raw;
    for (const auto& sample : text.samples) {
        EXPECT_EQ(text.help.count(sample.first), 1u) << sample.first;
        EXPECT_EQ(text.type.count(sample.first), 1u) << sample.first;
    }
}

// Follows one CMetricsFile through its life: Replace before Open, two replacements, removal, and a
// removal that must hold back. The inner scope ends the object before the directory is checked for
// leftovers.
TEST(HubMetrics, TheFileIsReplacedWholeReadableByItsGroupAndRemovedAtTheEnd) {
    const testsupport::CTempDir tmp("zelvo-metrics-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.Path(), path = tmp.File("m.prom");
    const mode_t savedMask = umask(077);  // as under the service's UMask=0077
    // Only root may give a file to an arbitrary group; another user is sure to succeed with its
    // own effective group.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    std::string reason;
    {
        CMetricsFile file;
        EXPECT_TRUE(file.Replace("before Open\n", reason)) << "nothing to do yet";
        ASSERT_TRUE(file.Open(path, group, reason)) << reason;
        ASSERT_TRUE(file.Replace("a 1\n", reason)) << reason;
        ASSERT_TRUE(file.Replace("b 2\n", reason)) << reason;
        // Just the second text remains, so Replace neither appends nor keeps anything of the
        // earlier content.
        EXPECT_EQ(tmp.Read("m.prom"), "b 2\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Under the 077 mask a newly created file would lose its group read bit, so 0640 shows
        // that the mode is set explicitly.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_gid, group);
        file.Remove();
        EXPECT_NE(stat(path.c_str(), &st), 0);

        // Another file put in its place is not ours to remove.
        ASSERT_TRUE(file.Replace("c 3\n", reason)) << reason;
        // Write removes the entry first and creates a new file, so the path now leads to a file
        // that CMetricsFile did not make. Remove has to notice this rather than go by the name.
        ASSERT_TRUE(tmp.Write("m.prom", "someone else's\n", 0600));
        file.Remove();
        EXPECT_EQ(tmp.Read("m.prom"), "someone else's\n");
        unlink(path.c_str());
    }
    umask(savedMask);
    // rmdir succeeds only on an empty directory, which makes it the check for leftovers; that is
    // why the foreign file is unlinked above.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "no temporary file was left behind";
}

TEST(HubMetrics, WhatIsAtThePathAlreadyMustBeOurOwnFile) {
    const testsupport::CTempDir tmp("zelvo-metrics-");
    ASSERT_FALSE(tmp.Path().empty());
    ASSERT_TRUE(tmp.Write("outside", "keep\n", 0600));
    // The second name raises the link count of "outside" to 2, the number the expected reason
    // quotes.
    ASSERT_EQ(link(tmp.File("outside").c_str(), tmp.File("linked.prom").c_str()), 0);
    ASSERT_EQ(symlink(tmp.File("outside").c_str(), tmp.File("symlink.prom").c_str()), 0);
    ASSERT_EQ(mkdir(tmp.File("dir.prom").c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {tmp.File("linked.prom"), "it has 2 links"},
        {tmp.File("symlink.prom"), "it is a symbolic link"},
        {tmp.File("dir.prom"), "it is not a regular file"},
        {tmp.File("missing/m.prom"), "cannot examine " + tmp.File("missing")},
        {tmp.Path() + "/", "names no file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CMetricsFile file;
        std::string reason;
        EXPECT_FALSE(file.Open(c.path, (gid_t)-1, reason));
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(reason.rfind("cannot use metrics file " + c.path + ": ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
    // Two of the refused paths lead to this file, one by hard link and one by symlink; neither
    // attempt may have changed it.
    EXPECT_EQ(tmp.Read("outside"), "keep\n");
}

// The hub and the client library work out the directory separately and must agree, or clients
// would look for the socket in the wrong place. The loop compares the two answers under several
// environments, and the checks after it pin the actual paths.
TEST(HubRuntimeDirectory, TheHubServesWhereTheClientLibraryLooks) {
    const std::string endpoint = "/" + std::string(zelvo::kEndpointName);
    ::unsetenv("ZELVO_IPC_SOCKET");
    struct Case {
        const char* runtimeDir;  // nullptr: unset
        const char* xdg;
    } cases[] = {{"/srv/zelvo-rt", nullptr},
                 {nullptr, "/run/user/4242"},
                 {nullptr, nullptr},
                 {"", "/run/user/4242"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.runtimeDir ? c.runtimeDir : "(unset)") + " " +
                     (c.xdg ? c.xdg : "(unset)"));
        // Both variables are set or removed in each round, so nothing carries over from the
        // previous case.
        c.runtimeDir ? ::setenv("ZELVO_RUNTIME_DIR", c.runtimeDir, 1)
                     : ::unsetenv("ZELVO_RUNTIME_DIR");
        c.xdg ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(zelvo::DefaultSocketPath(""), HubRuntimeDir() + endpoint);
    }
    ::unsetenv("ZELVO_RUNTIME_DIR");
    if (geteuid() == 0) {
        // With both variables unset, root gets the fixed system directory.
        EXPECT_EQ(HubRuntimeDir(), "/run/zelvo");
    }
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    if (geteuid() != 0) {
        // Other users get a zelvo subdirectory of XDG_RUNTIME_DIR, not that directory itself.
        EXPECT_EQ(HubRuntimeDir(), "/run/user/4242/zelvo");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    // An installation directory or the socket variable still win.
    EXPECT_EQ(zelvo::DefaultSocketPath("/opt/x"), "/opt/x" + endpoint);
    ::setenv("ZELVO_IPC_SOCKET", "/run/hub.sock", 1);
    EXPECT_EQ(zelvo::DefaultSocketPath(""), "/run/hub.sock");
    ::unsetenv("ZELVO_IPC_SOCKET");
}

TEST(HubRuntimeDirectory, PreparedPrivateAndRefusedWhenNotOurs) {
    const testsupport::CTempDir tmp("zelvo-rtdir-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string base = tmp.Path();
    std::string reason;
    // With an empty mask nothing is filtered from the mode given to mkdir, so the 0700 found below
    // must come from PrepareRuntimeDir itself.
    const mode_t oldMask = umask(0);
    EXPECT_TRUE(PrepareRuntimeDir(base + "/a", (gid_t)-1, reason)) << reason;
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat((base + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the umask does not widen it";
    EXPECT_TRUE(PrepareRuntimeDir(base + "/a", (gid_t)-1, reason)) << "an existing one of ours";

    ASSERT_EQ(mkdir((base + "/w").c_str(), 0700), 0);
    // mkdir's mode is subject to the umask and chmod's is not, so the group write bit that causes
    // the refusal is set in a separate step.
    ASSERT_EQ(chmod((base + "/w").c_str(), 0770), 0);
    EXPECT_FALSE(PrepareRuntimeDir(base + "/w", (gid_t)-1, reason));
    EXPECT_NE(reason.find("writable by others"), std::string::npos) << reason;

    // The link leads to the directory accepted above, so the refusal is due to the link alone: the
    // path is judged without following it.
    ASSERT_EQ(symlink((base + "/a").c_str(), (base + "/l").c_str()), 0);
    EXPECT_FALSE(PrepareRuntimeDir(base + "/l", (gid_t)-1, reason));
    EXPECT_NE(reason.find("not a directory"), std::string::npos) << reason;

    // Only the last component is created; a missing parent is an error.
    EXPECT_FALSE(PrepareRuntimeDir(base + "/missing/deeper", (gid_t)-1, reason));
    EXPECT_NE(reason.find("cannot create directory"), std::string::npos) << reason;

    // Giving a directory away takes root. Its mode is 0700, so the owner is the only thing left to
    // refuse.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((base + "/n").c_str(), 0700), 0);
        ASSERT_EQ(chown((base + "/n").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(PrepareRuntimeDir(base + "/n", (gid_t)-1, reason));
        EXPECT_NE(reason.find("belongs to user 65534"), std::string::npos) << reason;
    }
}

// The log sink is one object shared by the whole process, so the test saves its level, works on a
// file of its own and puts the settings back before it reads the results.
TEST(HubLogFile, RefusedUnlessOurOwnRegularFileAndReopenedAfterRename) {
    const testsupport::CTempDir tmp("zelvo-logfile-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.Path(), log = tmp.File("hub.log"), target = tmp.File("target");
    ovx::CLogMessage* sink = ovx::CLogMessage::GetInstance();
    const int savedLevel = sink->GetLevel();
    // The messages below are written at info level and would be dropped if the sink were set
    // stricter.
    sink->SetLevel(ovx::OVX_LOG_INFO);
    ASSERT_TRUE(tmp.Write("target", "x\n", 0644));
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    std::string reason;
    EXPECT_FALSE(sink->SetLogFile(dir + "/link", reason));
    EXPECT_EQ(reason, "it is a symbolic link");
    EXPECT_FALSE(sink->SetLogFile("/dev/zero", reason));
    EXPECT_EQ(reason, "it is not a regular file");
    EXPECT_EQ(sink->GetLogFile(), "") << "the refused files were not taken";

    ASSERT_TRUE(sink->SetLogFile(log, reason)) << reason;
    ovx::CLogMessage::WriteLogMessage("before the rotation", ovx::OVX_LOG_INFO);
    // A rename does not affect a file that is already open: the sink goes on writing to the same
    // file, now called hub.log.1, until it is told to reopen. Log rotation relies on this order,
    // and no message is lost in between.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ovx::CLogMessage::WriteLogMessage("still to the renamed file", ovx::OVX_LOG_INFO);
    EXPECT_TRUE(sink->ReopenLogFile());
    ovx::CLogMessage::WriteLogMessage("after the rotation", ovx::OVX_LOG_INFO);
    sink->SetLogFile("");
    sink->SetLevel(savedLevel);
    const std::string before = tmp.Read("hub.log.1"), after = tmp.Read("hub.log");
    EXPECT_NE(before.find("still to the renamed file"), std::string::npos) << before;
    EXPECT_EQ(before.find("after the rotation"), std::string::npos) << before;
    // The note about the reopening goes to the new file, ahead of the messages that follow it.
    EXPECT_NE(after.find("log file reopened: " + log), std::string::npos) << after;
    EXPECT_NE(after.find("after the rotation"), std::string::npos) << after;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The file created by the reopening is private to its owner too, not just the first one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tmp.Read("target"), "x\n");
}

}  // namespace
