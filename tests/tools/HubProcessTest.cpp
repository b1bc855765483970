// zelvo-hub as a process: its command line, what goes to standard output and standard
// error, readiness for systemd, the runtime directory, the log file's safety and SIGHUP,
// the metrics file, and the reasons of a failed start.
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tests/tools/ToolProcess.h"

namespace {

using testsupport::WaitUntil;

// Used by UnderTheJournal, which builds its own command line; the other tests get the hub's path
// through tooltest::Hub.
const std::string kHub = ZELVO_HUB_PATH;
const std::string kCli = ZELVO_IPC_PATH;
// The socket's file name inside the serving directory, as the lstat and the "listening on" checks
// use it.
const std::string kEndpoint = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>";
// Milliseconds, the unit poll() takes. It is an upper bound for things that should happen, so it
// can be generous without slowing a passing run.
constexpr int kWait = 10000;

using tooltest::CTool;

// GoogleTest builds a new fixture object for each test, so each has its own directory and hubs of
// different tests do not meet on one socket.
class HubProcess : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. With an empty path, names such as
    // m_strDir + "/open" would point into the file system's root.
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strDir = m_dir.Path();
    }
    // The qualification is needed: inside the class a plain Hub would name this member and call
    // itself without end.
    std::vector<std::string> Hub(std::vector<std::string> args) { return tooltest::Hub(args); }
    // zelvo-ipc run to its end; its exit status.
    int Cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // The program comes first, as argv[0]; the caller's arguments follow in their order.
        std::vector<std::string> argv = {kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        CTool cli(argv, env);
        return cli.Wait(kWait);
    }
    // CTool objects are locals of the test bodies, so they are destroyed before this member is.
    testsupport::CTempDir m_dir{"zelvo-hubproc-"};
    std::string m_strDir;
};

TEST_F(HubProcess, CommandLineFollowsTheConventions) {
    // Status 2 goes with a command line that is rejected, status 1 with one that is well formed
    // but cannot be served, like the missing directory in the last case.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inErr;  // on standard error; "" = nothing expected there
    };
    const std::string dir = m_strDir;
    const std::vector<Case> cases = {
        {{"foo"}, 2, "unexpected argument \"foo\""},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--bogus=1"}, 2, "unknown option --bogus"},
        {{"--stats-intervall", "3"},
         2,
         "unknown option --stats-intervall; did you mean --stats-interval?"},
        {{"--max-conections=5"},
         2,
         "unknown option --max-conections; did you mean --max-connections?"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate (see --help)"},
        {{"-x"}, 2, "unknown option -x"},
        {{"--log-level"}, 2, "--log-level needs a value"},
        {{"--log-level", "loud"}, 2, "bad value for --log-level"},
        {{"--log-level=6"}, 2, "bad value for --log-level"},
        {{"--monitor=yes"}, 2, "--monitor takes no value"},
        {{"--stats-interval", "soon"}, 2, "bad value for --stats-interval"},
        {{"--output-budget", "64X"}, 2, "bad value for --output-budget"},
        {{"--io-threads", "-1"}, 2, "bad value for --io-threads"},
        {{"--socket-group", "no-such-group-here"}, 2, "bad value for --socket-group"},
        {{"--allow-uid", "no-such-user-here"}, 2, "bad value for --allow-uid"},
        {{"--install-dir=" + dir + "/missing"}, 1, "does not exist"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        CTool hub(Hub(c.args));
        // The end is awaited before standard error is read, so the message is not looked for while
        // the hub may still be about to write it.
        EXPECT_EQ(hub.Wait(kWait), c.status);
        const std::string err = hub.Err();
        EXPECT_NE(err.find(c.inErr), std::string::npos) << err;
        std::string out;
        // A short wait is enough, since the process should have ended by now and a line it wrote
        // would already be there.
        EXPECT_FALSE(hub.ReadLine(out, 100)) << "standard output: " << out;
    }
    CTool version(Hub({"--version"}));
    std::string line;
    ASSERT_TRUE(version.ReadLine(line, kWait));
    // rfind from position 0 can only match at position 0, so a result of 0 means "starts with".
    // The same idiom checks prefixes further down.
    EXPECT_EQ(line.rfind("zelvo-hub ", 0), 0u) << line;
    EXPECT_EQ(version.Wait(kWait), 0);
}

TEST_F(HubProcess, AcceptsBothValueFormsNamedLevelsGroupsAndSizes) {
    // Every value form at once: the hub starts, listens where --install-dir= says, stops.
    CTool hub(Hub({"--install-dir=" + m_strDir, "--log-level", "debug", "--socket-group", "root",
                   "--allow-uid=root", "--output-budget", "64M", "--inbound-budget=1G",
                   "--max-output-bytes", "64K", "--max-conns-per-peer", "8",
                   "--max-conns-per-uid=0", "--io-threads", "2", "--stats-interval=0",
                   "--max-subscriptions=100", "--max-subscription-bytes", "64K"}));
    // The socket is examined only after this line has been seen; an earlier lstat could run before
    // the hub has made it.
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on " + m_strDir + "/" + kEndpoint, kWait))
        << hub.Err();
    struct stat st;
    ASSERT_EQ(lstat((m_strDir + "/" + kEndpoint).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. 0660 is read and write for owner
    // and group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "a socket group opens the socket to the group";
    EXPECT_EQ(st.st_gid, 0u);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
}

TEST_F(HubProcess, StandardOutputCarriesOnlyStatisticsLinesWithNumbers) {
    // One second is short enough to collect three lines quickly, while each read below still
    // allows five.
    CTool hub(Hub({"--install-dir", m_strDir, "--stats-interval", "1"}));
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    ASSERT_EQ(Cli({"--dir", m_strDir, "send", R"({"type":"T_X"})"}), 0);
    // Lines come every interval also when nothing happened; the figures are numbers.
    int lines = 0, sent = 0;
    std::string line;
    // The count is tested first, so no fourth line is waited for. If a line fails to come in time
    // the loop just ends, and the check of lines == 3 after it reports that.
    while (lines < 3 && hub.ReadLine(line, 5000)) {
        ++lines;
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_FALSE(doc.HasParseError()) << line;
        ASSERT_TRUE(doc.IsObject()) << line;
        // HasMember has to come first in the condition: RapidJSON's operator[] asserts when the
        // member is missing.
        ASSERT_TRUE(doc.HasMember("time") && doc["time"].IsString()) << line;
        ASSERT_TRUE(doc.HasMember("report") && doc["report"].IsObject()) << line;
        for (const auto& m : doc["report"].GetObject()) {
            EXPECT_TRUE(m.value.IsNumber()) << line;
            // Summed over the three reports, because the message sent above may fall into any of
            // their intervals.
            if (std::string(m.name.GetString()) == "ipc_send_count") sent += m.value.GetInt();
        }
    }
    EXPECT_EQ(lines, 3) << "a line every second, also with nothing to count";
    EXPECT_EQ(sent, 0) << "no client listened, so nothing was written to one";
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
    // Read after the process has ended, when its last line has been written.
    EXPECT_NE(hub.Err().find("zelvo-hub stopping"), std::string::npos) << hub.Err();
}

TEST_F(HubProcess, TellsSystemdItIsReadyOnceListening) {
    const std::string notify = m_strDir + "/notify";
    // A datagram socket keeps message borders, so one recv yields one notification. SOCK_CLOEXEC
    // keeps this descriptor from staying open in the hub started below.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating null. Path and null together have to fit in sun_path,
    // which is 108 bytes on Linux.
    std::memcpy(addr.sun_path, notify.c_str(), notify.size() + 1);
    // Bound before the hub starts, since a datagram sent to a path where no socket exists yet is
    // lost to the sender with an error.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    CTool hub(Hub({"--install-dir", m_strDir, "--stats-interval", "0"}),
              {"NOTIFY_SOCKET=" + notify});
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, kWait), 1) << "no notification: " << hub.Err();
    char buf[512] = {};
    // Reading one byte less than the zeroed buffer holds leaves a null at the end, so buf can be
    // used as a C string.
    ASSERT_GT(recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_NE(std::string(buf).find("READY=1"), std::string::npos) << buf;
    // Ready means a client can connect now.
    EXPECT_EQ(Cli({"--dir", m_strDir, "send", R"({"type":"T_X"})"}), 0);
    hub.Signal(SIGTERM);
    // The next datagram after the signal has to be the stopping one; any other notification in
    // between would be read here instead and fail the check below.
    ASSERT_EQ(poll(&pfd, 1, kWait), 1);
    // Cleared again because a second message shorter than the first would otherwise be followed by
    // the first one's tail.
    std::memset(buf, 0, sizeof buf);
    ASSERT_GT(recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_NE(std::string(buf).find("STOPPING=1"), std::string::npos) << buf;
    EXPECT_EQ(hub.Wait(kWait), 0);
    close(fd);
}

TEST_F(HubProcess, ServesInTheRuntimeDirectoryWhereClientsLookByDefault) {
    // The runtime directory is created private; a client with no --dir or --socket finds it.
    const std::string runtime = m_strDir + "/runtime";
    // Entries are set on top of the test's own environment, so this also overrides a
    // ZELVO_IPC_SOCKET that the developer has set. Hub and client get the same list and therefore
    // the same directory.
    const std::vector<std::string> env = {"ZELVO_RUNTIME_DIR=" + runtime, "ZELVO_IPC_SOCKET="};
    CTool hub(Hub({"--stats-interval", "0"}), env);
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on " + runtime + "/" + kEndpoint, kWait))
        << hub.Err();
    struct stat st;
    ASSERT_EQ(stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Cli({"send", R"({"type":"T_X"})"}, env), 0);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);

    // With a socket group, the directory opens to the group.
    const std::string grouped = m_strDir + "/grouped";
    // A directory that does not exist yet, so its mode is the one the hub gives on creation and
    // not the 0700 left from the first run. The group is given by number here, by name in the test
    // of value forms.
    CTool second(Hub({"--stats-interval", "0", "--socket-group", "0"}),
                 {"ZELVO_RUNTIME_DIR=" + grouped});
    ASSERT_TRUE(second.WaitErr("zelvo-hub listening on", kWait)) << second.Err();
    ASSERT_EQ(stat(grouped.c_str(), &st), 0);
    // 0750 lets the group list and enter the directory but not create, rename or remove entries in
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(kWait), 0);
}

TEST_F(HubProcess, AFailedStartSaysWhy) {
    CTool first(Hub({"--install-dir", m_strDir, "--stats-interval", "0"}));
    // The first hub must be listening before the second starts; otherwise the second could take
    // the endpoint and the roles would swap.
    ASSERT_TRUE(first.WaitErr("zelvo-hub listening on", kWait)) << first.Err();
    CTool second(Hub({"--install-dir", m_strDir, "--log-file", m_strDir + "/second.log"}));
    EXPECT_EQ(second.Wait(kWait), 1);
    // The reason is expected on standard error although this hub was given a log file.
    EXPECT_NE(second.Err().find("another hub is listening on " + m_strDir + "/" + kEndpoint),
              std::string::npos)
        << second.Err();
    // SIGINT here, where the other tests send SIGTERM: both have to end the hub with status 0.
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(kWait), 0);

    const std::string open = m_strDir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, for example 0777 to 0755 with umask 022. chmod is not, so
    // this call is what really makes the directory writable by others.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    CTool exposed(Hub({"--install-dir", open}));
    EXPECT_EQ(exposed.Wait(kWait), 1);
    EXPECT_NE(exposed.Err().find("directory " + open + " is writable by others"), std::string::npos)
        << exposed.Err();

    // A runtime directory that others may write is refused, not repaired.
    CTool runtime(Hub({}), {"ZELVO_RUNTIME_DIR=" + open});
    EXPECT_EQ(runtime.Wait(kWait), 1);
    EXPECT_NE(runtime.Err().find("is writable by others"), std::string::npos) << runtime.Err();
}

TEST_F(HubProcess, LogFileMustBeOurOwnRegularFile) {
    const std::string target = m_dir.File("target");
    ASSERT_TRUE(m_dir.Write("target", "not ours to write\n", 0644));
    const std::string link = m_dir.File("hub.log");
    // The link has an ordinary log name and leads to a file with known content, so a write through
    // it would show in the comparison after the loop.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string foreign = m_dir.File("foreign.log");
    ASSERT_TRUE(m_dir.Write("foreign.log", "", 0644));
    // Giving a file away needs privilege. The result decides whether the foreign owner case can
    // run at all, so an unprivileged run leaves it out.
    const bool canChown = chown(foreign.c_str(), 65534, 65534) == 0;
    const std::string subdir = m_dir.File("subdir");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    std::vector<Case> cases = {{link, "symbolic link"},
                               {subdir, "Is a directory"},
                               {"/dev/zero", "not a regular file"},
                               {fifo, "cannot use log file"}};  // never blocks on a FIFO
    if (canChown) cases.push_back({foreign, "owned by user 65534"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CTool hub(Hub({"--install-dir", m_strDir, "--log-file", c.path}));
        EXPECT_EQ(hub.Wait(kWait), 1);
        EXPECT_NE(hub.Err().find(c.reason), std::string::npos) << hub.Err();
        // The whole prefix at position 0 shows that the refusal is the first thing written and
        // names the path as it was given.
        EXPECT_EQ(hub.Err().rfind("zelvo-hub: cannot use log file " + c.path + ": ", 0), 0u)
            << hub.Err();
        // Exactly one newline: the refusal is a single line, with no further message before or
        // after it.
        EXPECT_EQ(std::count(hub.Err().begin(), hub.Err().end(), '\n'), 1) << hub.Err();
    }
    // The refused symbolic link was not followed for writing: its target was neither truncated nor
    // appended to.
    EXPECT_EQ(m_dir.Read("target"), "not ours to write\n");

    // A new log file is created private.
    const std::string fresh = m_dir.File("fresh.log");
    CTool hub(Hub({"--install-dir", m_strDir, "--log-file", fresh, "--stats-interval", "0"}));
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
}

TEST_F(HubProcess, SighupReopensTheLogFileAndTheHubKeepsServing) {
    const std::string log = m_dir.File("hub.log");
    CTool hub(Hub({"--install-dir", m_strDir, "--log-file", log, "--stats-interval", "0"}));
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    // Renaming keeps the inode, so the hub's open descriptor now writes to hub.log.1 and the name
    // hub.log is free. It has to precede the signal: a reopen before the rename would just find
    // the same file again.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    hub.Signal(SIGHUP);
    // The new file appears with the line that says so.
    std::string text;
    WaitUntil(
        [&]() {
            // Kept outside the lambda so that the check after the wait judges, and on failure
            // prints, the last content read.
            text = m_dir.Read("hub.log");
            return text.find("log file reopened") != std::string::npos;
        },
        5000, 10);
    EXPECT_NE(text.find("log file reopened"), std::string::npos) << text;
    // Still serving: a client's connection is logged in the new file, not the old one.
    ASSERT_EQ(Cli({"--dir", m_strDir, "--name", "after-hup", "send", R"({"type":"T_X"})"}), 0);
    WaitUntil([&]() { return m_dir.Read("hub.log").find("after-hup") != std::string::npos; }, 5000,
              10);
    EXPECT_NE(m_dir.Read("hub.log").find("after-hup"), std::string::npos) << m_dir.Read("hub.log");
    EXPECT_EQ(m_dir.Read("hub.log.1").find("after-hup"), std::string::npos);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
}

TEST_F(HubProcess, MetricsFileIsReplacedAtEveryLineAndRemovedAtTheEnd) {
    const std::string metrics = m_dir.File("zelvo.prom");
    CTool hub(Hub({"--install-dir", m_strDir, "--stats-interval", "0", "--metrics-file", metrics,
                   "--echo", "T_ECHO"}));
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    // The newline in front ties the match to the start of a line, so a "# TYPE" comment naming the
    // same metric does not count. The one after the 0 rules out a longer number.
    EXPECT_NE(m_dir.Read("zelvo.prom").find("\nzelvo_ipc_sent_packets_total 0\n"),
              std::string::npos)
        << "the file exists from the start: " << m_dir.Read("zelvo.prom");

    // One client asks the echo client twice; each answer is one packet written.
    CTool listener({kCli, "--dir", m_strDir, "--name", "asker", "listen", "--count", "2",
                    "--timeout-ms", "5000"});
    // The requests wait until the listener is connected, since an answer sent earlier would have
    // no one to receive it.
    ASSERT_TRUE(listener.WaitErr("zelvo-ipc: listening on", kWait)) << listener.Err();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Cli({"--dir", m_strDir, "--name", "asker", "send-ex", "T_ECHO", "ping"}), 0);
    }
    ASSERT_EQ(listener.Wait(kWait), 0) << listener.Err();
    // Two reports on purpose. Nothing is sent between them, so a file holding just the latest
    // interval's count would drop to 0 in the second round, while a running total stays at 2 or
    // more.
    for (int round = 0; round < 2; ++round) {
        hub.Signal(SIGUSR1);
        std::string line;
        // Reading each line before the next signal matters: standard signals do not queue, so a
        // second SIGUSR1 sent while the first is pending would merge with it and give one line.
        ASSERT_TRUE(hub.ReadLine(line, kWait));
    }
    const std::string text = m_dir.Read("zelvo.prom");
    EXPECT_NE(text.find("# TYPE zelvo_ipc_sent_packets_total counter\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("# TYPE zelvo_ipc_send_queue_messages gauge\n"), std::string::npos) << text;
    // The total counts on across reports (at least the two answers).
    const std::string sent = "\nzelvo_ipc_sent_packets_total ";
    const size_t at = text.find(sent);
    ASSERT_NE(at, std::string::npos) << text;
    // The offset lands just behind the space, on the first digit; atoi stops at the newline. From
    // "\nzelvo_ipc_sent_packets_total 2\n" it reads 2.
    EXPECT_GE(std::atoi(text.c_str() + at + sent.size()), 2) << text;
    // No temporary file is left beside it.
    const std::string leftovers = "ls -a '" + m_strDir + "' | grep -c tmp";
    FILE* pipe = popen(leftovers.c_str(), "r");
    char count[16] = {};
    ASSERT_NE(fgets(count, sizeof count, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(std::string(count), "0\n");
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
    struct stat st;
    EXPECT_NE(stat(metrics.c_str(), &st), 0) << "a stopped hub leaves no figures behind";
}

// The hub with standard error in m_dir's file errName, which JOURNAL_STREAM names (its
// device and inode, as systemd sets them for the journal's stream).
std::vector<std::string> UnderTheJournal(const std::string& errFile,
                                         const std::vector<std::string>& args) {
    // After -c, "sh" becomes $0 and errFile $1; shift leaves the hub and its arguments as "$@", so
    // they need no shell quoting. Standard error is redirected first, because stat -L must see the
    // file behind /dev/stderr. The final exec replaces the shell, which makes signals and the exit
    // status those of the hub itself. The redirection truncates the file at each start.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "err=$1; shift; exec 2>\"$err\"; "
                                     "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$@\"",
                                     "sh",
                                     errFile,
                                     kHub};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Accepts lines such as "<6>text" with a digit from 2 to 7. An empty text passes, so callers also
// look for a line they expect.
bool EveryLineHasAPriority(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The size test comes first and keeps the indexing in range. Asking for four characters
        // also rejects a bare "<6>" with no message behind it.
        if (line.size() < 4 || line[0] != '<' || line[1] < '2' || line[1] > '7' || line[2] != '>')
            return false;
    }
    return true;
}

TEST_F(HubProcess, UnderTheJournalEveryLineCarriesItsPriority) {
    const std::string errFile = m_dir.File("err");
    CTool hub(UnderTheJournal(errFile, {"--install-dir", m_strDir, "--stats-interval", "0"}));
    std::string err;
    // The shell has sent the hub's standard error to the file, so WaitErr would see nothing of it;
    // the file is polled instead.
    WaitUntil(
        [&]() {
            err = m_dir.Read("err");
            return err.find("zelvo-hub listening on") != std::string::npos;
        },
        5000, 10);
    // The priority is part of the searched text, so the line must be marked as informational (6)
    // and not merely be present.
    ASSERT_NE(err.find("<6>zelvo-hub listening on " + m_strDir), std::string::npos) << err;
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
    err = m_dir.Read("err");
    EXPECT_NE(err.find("<6>zelvo-hub stopping\n"), std::string::npos) << err;
    EXPECT_TRUE(EveryLineHasAPriority(err)) << err;

    // The reasons of a failed start are errors, so that journalctl -p err shows them.
    const std::string open = m_dir.File("open");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(m_dir.Write("outside", "x\n", 0600));
    // A hard link gives one file two names. Its link count is then 2, which is the number the
    // expected reason quotes.
    ASSERT_EQ(link(m_dir.File("outside").c_str(), m_dir.File("linked.log").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string reason;  // in the last line on standard error, an error
    };
    const std::vector<Case> cases = {
        {{}, {"ZELVO_RUNTIME_DIR=" + open}, 1, "directory " + open + " is writable by others"},
        {{"--install-dir", open}, {}, 1, "directory " + open + " is writable by others"},
        {{"--install-dir", m_strDir, "--log-file", m_dir.File("linked.log")},
         {},
         1,
         "cannot use log file " + m_dir.File("linked.log") + ": it has 2 links"},
        {{"--stats-interval", "soon"}, {}, 2, "bad value for --stats-interval: \"soon\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The same error file serves each case. It is truncated at every start, so what is read
        // afterwards belongs to this run alone.
        CTool failed(UnderTheJournal(errFile, c.args), c.env);
        EXPECT_EQ(failed.Wait(kWait), c.status);
        err = m_dir.Read("err");
        // Finds the start of the last line. Searching from size - 2 skips the final newline: in
        // "a\n<3>b\n", 7 characters, it starts at 5, finds the newline at 1, and the line begins
        // at 2. With a single line nothing is found and the line begins at 0.
        const size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        const std::string line = err.substr(last == std::string::npos ? 0 : last + 1);
        // Being the last line, the reason has to be an error (3); earlier lines may have other
        // priorities, which the final check still requires to be present.
        EXPECT_EQ(line.rfind("<3>zelvo-hub: ", 0), 0u) << err;
        EXPECT_NE(line.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(EveryLineHasAPriority(err)) << err;
    }
}

}  // namespace
