// The files zelvo-hub writes besides its socket -- the log file and the metrics file -- on
// paths that another local user could redirect: a hard link to a file elsewhere, a
// directory of another user on the way or swapped for a symlink, a metrics directory
// swapped while the hub runs. Each is refused with one line that names the path and the
// reason, and no file outside the hub's own directories is written, created or removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

constexpr int kWait = 10000;
constexpr uid_t kOther = 65534;  // another local user (nobody)

// A hub serving in the test's directory, with the given arguments.
class CHub : public tooltest::CTool {
  public:
    explicit CHub(std::vector<std::string> args) : CTool(tooltest::Hub(std::move(args))) {}
};

class HubFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        // A root-only directory elsewhere, holding a file that is not the hub's to touch.
        ASSERT_EQ(mkdir(At("private").c_str(), 0700), 0);
        ASSERT_TRUE(m_dir.Write("private/victim", "root's own\n", 0600));
        ASSERT_EQ(mkdir(At("serve").c_str(), 0700), 0);
    }
    std::string At(const std::string& rel) const { return m_dir.File(rel); }
    // A directory with exactly mode, given to owner when that is not -1.
    void Dir(const std::string& rel, mode_t mode, uid_t owner = (uid_t)-1) {
        ASSERT_EQ(mkdir(At(rel).c_str(), 0700), 0) << rel;
        ASSERT_EQ(chmod(At(rel).c_str(), mode), 0) << rel;
        if (owner != (uid_t)-1) {
            ASSERT_EQ(lchown(At(rel).c_str(), owner, owner), 0) << rel;
        }
    }
    void Link(const std::string& rel, const std::string& target, uid_t owner = (uid_t)-1) {
        ASSERT_EQ(symlink(target.c_str(), At(rel).c_str()), 0) << rel;
        if (owner != (uid_t)-1) {
            ASSERT_EQ(lchown(At(rel).c_str(), owner, owner), 0) << rel;
        }
    }
    // The private directory as it was made: only the victim, unchanged.
    void ExpectPrivateUntouched() {
        EXPECT_EQ(m_dir.Read("private/victim"), "root's own\n");
        struct stat st;
        ASSERT_EQ(stat(At("private/victim").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "a link to the victim is left";
        EXPECT_NE(stat(At("private/hub.log").c_str(), &st), 0) << "a log file was created there";
        EXPECT_NE(stat(At("private/zelvo.prom").c_str(), &st), 0) << "metrics were written there";
    }
    // Runs a hub with the file option; expects the refusal: exit status 1 and standard
    // error one line naming the path and holding reason.
    void ExpectRefused(const std::string& option, const std::string& path, const std::string& what,
                       const std::string& reason) {
        SCOPED_TRACE(option + " " + path);
        CHub hub({"--install-dir", At("serve"), "--stats-interval", "0", option, path});
        EXPECT_EQ(hub.Wait(kWait), 1);
        const std::string err = hub.Err();
        EXPECT_EQ(err.rfind("zelvo-hub: cannot use " + what + " " + path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    static bool IsRoot() { return geteuid() == 0; }

    testsupport::CTempDir m_dir{"zelvo-hubfiles-"};
};

TEST_F(HubFiles, AHardLinkedLogFileIsRefused) {
    Dir("logs", 0755);
    ASSERT_EQ(link(At("private/victim").c_str(), At("logs/hub.log").c_str()), 0);
    ExpectRefused("--log-file", At("logs/hub.log"), "log file", "it has 2 links");
    unlink(At("logs/hub.log").c_str());
    ExpectPrivateUntouched();
}

TEST_F(HubFiles, ALogDirectoryAnotherUserCouldSwapIsRefused) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to give files to uid " << kOther;
    // "shared" belongs to another user, who can rename what is in it: "logs" is that
    // user's directory, or already swapped for that user's symlink to the private one.
    Dir("shared", 0755, kOther);
    Dir("shared/logs", 0755, kOther);
    ExpectRefused("--log-file", At("shared/logs/hub.log"), "log file",
                  "directory " + At("shared") + " is owned by uid 65534");
    Dir("mine", 0755);
    Link("mine/logs", At("private"), kOther);
    ExpectRefused("--log-file", At("mine/logs/hub.log"), "log file",
                  At("mine/logs") + " is a symlink owned by uid 65534");
    Dir("theirs", 0755);
    Dir("theirs/logs", 0755, kOther);
    ExpectRefused("--log-file", At("theirs/logs/hub.log"), "log file",
                  "directory " + At("theirs/logs") + " is owned by uid 65534");
    ExpectPrivateUntouched();
}

TEST_F(HubFiles, ALogDirectorySwappedBeforeSighupIsRefusedThenAndTheOldFileKept) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to give files to uid " << kOther;
    Dir("shared", 0755);
    Dir("shared/logs", 0755);
    CHub hub({"--install-dir", At("serve"), "--stats-interval", "0", "--log-file",
              At("shared/logs/hub.log")});
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    // Another user gets the directory above and swaps the log directory for a symlink.
    ASSERT_EQ(lchown(At("shared").c_str(), kOther, kOther), 0);
    ASSERT_EQ(rename(At("shared/logs").c_str(), At("shared/old").c_str()), 0);
    Link("shared/logs", At("private"), kOther);
    hub.Signal(SIGHUP);
    std::string log;
    for (int i = 0; i < 500 && log.find("cannot reopen log file") == std::string::npos; ++i) {
        usleep(10000);
        log = m_dir.Read("shared/old/hub.log");
    }
    EXPECT_NE(log.find("cannot reopen log file " + At("shared/logs/hub.log") + ": directory " +
                       At("shared") + " is owned by uid 65534; still writing to the old one"),
              std::string::npos)
        << log;
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
    ExpectPrivateUntouched();
}

TEST_F(HubFiles, AMetricsDirectoryAnotherUserCouldSwapIsRefused) {
    // A textfile collector's directory that its own user owns, or that user's symlink to
    // a root-only directory that holds a file of the same name.
    if (!IsRoot()) GTEST_SKIP() << "needs root to give files to uid " << kOther;
    Dir("textfile", 0755, kOther);
    ExpectRefused("--metrics-file", At("textfile/zelvo.prom"), "metrics file",
                  "directory " + At("textfile") + " is owned by uid 65534");
    ASSERT_TRUE(m_dir.Write("private/zelvo.prom", "root's own\n", 0600));
    Link("swapped", At("private"), kOther);
    ExpectRefused("--metrics-file", At("swapped/zelvo.prom"), "metrics file",
                  At("swapped") + " is a symlink owned by uid 65534");
    EXPECT_EQ(m_dir.Read("private/zelvo.prom"), "root's own\n");
    unlink(At("private/zelvo.prom").c_str());
    ASSERT_EQ(link(At("private/victim").c_str(), At("serve/zelvo.prom").c_str()), 0);
    ExpectRefused("--metrics-file", At("serve/zelvo.prom"), "metrics file", "it has 2 links");
    unlink(At("serve/zelvo.prom").c_str());
    ExpectPrivateUntouched();
}

TEST_F(HubFiles, AMetricsDirectorySwappedWhileTheHubRunsLeadsNowhereElse) {
    // The directory is opened once; writes and the removal at stop stay in it, wherever its
    // path leads later.
    Dir("metrics", 0755);
    ASSERT_TRUE(m_dir.Write("private/zelvo.prom", "root's own\n", 0600));
    CHub hub({"--install-dir", At("serve"), "--stats-interval", "0", "--metrics-file",
              At("metrics/zelvo.prom")});
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    ASSERT_EQ(rename(At("metrics").c_str(), At("metrics.old").c_str()), 0);
    Link("metrics", At("private"), IsRoot() ? kOther : (uid_t)-1);
    hub.Signal(SIGUSR1);
    std::string line;
    ASSERT_TRUE(hub.ReadLine(line, kWait)) << hub.Err();
    EXPECT_NE(m_dir.Read("metrics.old/zelvo.prom").find("zelvo_ipc_sent_packets_total"),
              std::string::npos);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
    EXPECT_EQ(m_dir.Read("private/zelvo.prom"), "root's own\n") << "neither replaced nor removed";
    struct stat st;
    EXPECT_NE(stat(At("metrics.old/zelvo.prom").c_str(), &st), 0) << "removed where written";
    EXPECT_EQ(hub.Err().find("metrics"), std::string::npos) << hub.Err();
}

TEST_F(HubFiles, TheMetricsFileIsReadableByTheGivenGroupOnly) {
    const gid_t group = IsRoot() ? 65534 : getegid();
    CHub hub({"--install-dir", At("serve"), "--stats-interval", "0", "--metrics-file",
              At("serve/zelvo.prom"), "--metrics-group", std::to_string(group)});
    ASSERT_TRUE(hub.WaitErr("zelvo-hub listening on", kWait)) << hub.Err();
    struct stat st;
    ASSERT_EQ(stat(At("serve/zelvo.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(kWait), 0);
}

}  // namespace
