// The parts of zelvo-hub that need no process: sizes, the statistics line, the Prometheus
// text, the atomic file replacement, the runtime directory rule shared with the client
// library, and the log file's safety checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "client/ZelvoIpcClient.h"
#include "host/OvxLog.h"
#include "tests/support/TempDir.h"
#include "tools/HubOptions.h"
#include "tools/HubReport.h"
#include "tools/HubSocketPlace.h"

namespace {

// The table fixes both ends of the range. 17179869183 is 2^34 - 1, so with G it becomes 2^64 -
// 2^30, which fits in 64 bits, while 17179869184G would be exactly 2^64. Signs, spaces, a bare
// suffix and two-letter suffixes are refused.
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
        // The value is compared only for accepted texts, so nothing is required of the output
        // after a refusal.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// Accepted names and digits map to levels 1 to 5, which leaves 0 free to mark refusal in the
// table. Names must match exactly: a capital letter or a trailing space is enough to be refused.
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
    // A report with no figures still yields the report member as an empty object, so a reader of
    // the lines can rely on it.
    EXPECT_EQ(CHubReport::FormatLine("2026-12-22T16:00:05", {}),
              R"({"time":"2026-12-22T16:00:05","report":{}})");
    // The entries go in unsorted and must come out ordered by key. 18446744073709551615 is above
    // the signed 64-bit range and must keep every digit, and "n/a" is not a number, so it is
    // quoted.
    EXPECT_EQ(CHubReport::FormatLine("t", {{"ipc_send_count", "4"},
                                           {"ipc_raw_msg_buff_size", "-3"},
                                           {"big", "18446744073709551615"},
                                           {"odd \"key\"\n", "n/a"}}),
              R"({"time":"t","report":{"big":18446744073709551615,"ipc_raw_msg_buff_size":-3,)"
              R"("ipc_send_count":4,"odd \"key\"\n":"n/a"}})");
}

TEST(HubMetrics, CountersAddUpAndGaugesAreTheLastState) {
    CHubReport report;
    // Before anything is added, a known counter is already listed with the value 0.
    std::string text = report.Prometheus();
    EXPECT_NE(
        text.find("# TYPE zelvo_ipc_send_count_total counter\nzelvo_ipc_send_count_total 0\n"),
        std::string::npos)
        << text;
    // The key odd-key must come out as zelvo_odd_key_total: a dash is not allowed in a Prometheus
    // metric name, and the figure is treated as a counter.
    report.Add({{"ipc_send_count", "3"}, {"ipc_msg_buff_count", "7"}, {"odd-key", "2"}});
    report.Add({{"ipc_send_count", "4"}});
    text = report.Prometheus();
    // The counter is the sum 3 + 4 = 7. The newline in front of the name ties the match to the
    // start of a sample line, since the HELP and TYPE lines contain the name too.
    EXPECT_NE(text.find("\nzelvo_ipc_send_count_total 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nzelvo_ipc_msg_buff_count 0\n"), std::string::npos)
        << "a queue figure left out of a report is empty now: " << text;
    EXPECT_NE(text.find("\nzelvo_odd_key_total 2\n"), std::string::npos) << text;
    // Every sample line is "name value"; every name has HELP and TYPE lines.
    std::istringstream lines(text);
    std::string line;
    int samples = 0;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so this skips the HELP
        // and TYPE lines and leaves the samples.
        if (line.rfind("# ", 0) == 0) continue;
        ++samples;
        const std::string name = line.substr(0, line.find(' '));
        // The space after the name keeps a longer name with the same beginning from passing as a
        // match.
        EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos) << name;
    }
    // The count includes the sample made by odd-key above. Adding or removing a figure that is
    // listed by default changes this number.
    EXPECT_EQ(samples, 13);
}

TEST(HubMetrics, ReplaceFileSwapsTheWholeFile) {
    const testsupport::CTempDir tmp("zelvo-metrics-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.Path(), path = tmp.File("m.prom");
    std::string reason;
    ASSERT_TRUE(CHubReport::ReplaceFile(path, "a 1\n", reason)) << reason;
    // The second call meets an existing file and must replace its content, not append to it.
    ASSERT_TRUE(CHubReport::ReplaceFile(path, "b 2\n", reason)) << reason;
    EXPECT_EQ(tmp.Read("m.prom"), "b 2\n");
    EXPECT_FALSE(CHubReport::ReplaceFile(dir + "/missing/m.prom", "c\n", reason));
    EXPECT_NE(reason.find("cannot create"), std::string::npos) << reason;
    unlink(path.c_str());
    // rmdir succeeds only on an empty directory, so once m.prom is unlinked any other file left by
    // ReplaceFile makes this fail.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "no temporary file was left behind";
}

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
        // An unset variable and an empty one are separate cases, which is why nullptr leads to
        // unsetenv and "" to setenv.
        c.runtimeDir ? ::setenv("ZELVO_RUNTIME_DIR", c.runtimeDir, 1)
                     : ::unsetenv("ZELVO_RUNTIME_DIR");
        c.xdg ? ::setenv("XDG_RUNTIME_DIR", c.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        // The two sides are compared with each other and not with a fixed path, so the check holds
        // for root and for an ordinary user alike.
        EXPECT_EQ(zelvo::DefaultSocketPath(""), HubRuntimeDir() + endpoint);
    }
    ::unsetenv("ZELVO_RUNTIME_DIR");
    if (geteuid() == 0) {
        EXPECT_EQ(HubRuntimeDir(), "/run/zelvo");
    }
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    if (geteuid() != 0) {
        EXPECT_EQ(HubRuntimeDir(), "/run/user/4242/zelvo");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    // An installation directory or the socket variable still win.
    EXPECT_EQ(zelvo::DefaultSocketPath("/opt/x"), "/opt/x" + endpoint);
    ::setenv("ZELVO_IPC_SOCKET", "/run/hub.sock", 1);
    // The variable holds the whole socket path, so no endpoint name is appended to it.
    EXPECT_EQ(zelvo::DefaultSocketPath(""), "/run/hub.sock");
    ::unsetenv("ZELVO_IPC_SOCKET");
}

TEST(HubRuntimeDirectory, PreparedPrivateAndRefusedWhenNotOurs) {
    const testsupport::CTempDir tmp("zelvo-rtdir-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string base = tmp.Path();
    std::string reason;
    // With the mask cleared, the 0700 checked below has to come from PrepareRuntimeDir itself. The
    // mask belongs to the whole process and is therefore restored straight after the call.
    const mode_t oldMask = umask(0);
    EXPECT_TRUE(PrepareRuntimeDir(base + "/a", (gid_t)-1, reason)) << reason;
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat((base + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the umask does not widen it";
    EXPECT_TRUE(PrepareRuntimeDir(base + "/a", (gid_t)-1, reason)) << "an existing one of ours";

    ASSERT_EQ(mkdir((base + "/w").c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir, so chmod sets exactly 0770.
    ASSERT_EQ(chmod((base + "/w").c_str(), 0770), 0);
    EXPECT_FALSE(PrepareRuntimeDir(base + "/w", (gid_t)-1, reason));
    EXPECT_NE(reason.find("writable by others"), std::string::npos) << reason;

    // The link leads to the directory accepted just above, so the refusal is caused by the link
    // and not by its target.
    ASSERT_EQ(symlink((base + "/a").c_str(), (base + "/l").c_str()), 0);
    EXPECT_FALSE(PrepareRuntimeDir(base + "/l", (gid_t)-1, reason));
    EXPECT_NE(reason.find("not a directory"), std::string::npos) << reason;

    // Missing parents are not created: with "missing" absent, making "deeper" has to fail.
    EXPECT_FALSE(PrepareRuntimeDir(base + "/missing/deeper", (gid_t)-1, reason));
    EXPECT_NE(reason.find("cannot create directory"), std::string::npos) << reason;

    // Giving a directory to another user needs root, so this case runs only then.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((base + "/n").c_str(), 0700), 0);
        ASSERT_EQ(chown((base + "/n").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(PrepareRuntimeDir(base + "/n", (gid_t)-1, reason));
        EXPECT_NE(reason.find("belongs to user 65534"), std::string::npos) << reason;
    }
}

TEST(HubLogFile, RefusedUnlessOurOwnRegularFileAndReopenedAfterRename) {
    const testsupport::CTempDir tmp("zelvo-logfile-");
    ASSERT_FALSE(tmp.Path().empty());
    const std::string dir = tmp.Path(), log = tmp.File("hub.log"), target = tmp.File("target");
    // The sink is one shared instance, so its level is saved here and put back below, or later
    // tests would log at this test's level.
    ovx::CLogMessage* sink = ovx::CLogMessage::GetInstance();
    const int savedLevel = sink->GetLevel();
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
    // A rename does not touch an open descriptor. The next line therefore still lands in
    // hub.log.1, and only ReopenLogFile creates a new hub.log.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ovx::CLogMessage::WriteLogMessage("still to the renamed file", ovx::OVX_LOG_INFO);
    EXPECT_TRUE(sink->ReopenLogFile());
    ovx::CLogMessage::WriteLogMessage("after the rotation", ovx::OVX_LOG_INFO);
    sink->SetLogFile("");
    sink->SetLevel(savedLevel);
    const std::string before = tmp.Read("hub.log.1"), after = tmp.Read("hub.log");
    EXPECT_NE(before.find("still to the renamed file"), std::string::npos) << before;
    EXPECT_EQ(before.find("after the rotation"), std::string::npos) << before;
    EXPECT_NE(after.find("log file reopened: " + log), std::string::npos) << after;
    EXPECT_NE(after.find("after the rotation"), std::string::npos) << after;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The file created by the reopening must be as private as a first one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The target of the refused link is unchanged, so it was neither truncated nor written to
    // before the refusal.
    EXPECT_EQ(tmp.Read("target"), "x\n");
}

}  // namespace
