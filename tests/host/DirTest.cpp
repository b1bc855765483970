/*
 * Exercises path resolution, the process-wide application directory and the millisecond sleep,
 * against values worked out by hand or read from the kernel. The path table runs each start
 * directory through a list of moves, and none of those directories needs to exist on disk. The
 * application directory is shared by the whole process, so the tests that override it reset it
 * before they end. The sleep tests check only a lower bound, since a scheduler may oversleep.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "host/OvxDir.h"

namespace {

using ovx::CDirCom;
using ovx::CToolUtil;

std::string Cwd() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

TEST(DirComTest, ResolvesLexically) {
    const std::string cwd = Cwd();
    ASSERT_FALSE(cwd.empty());
    struct Case {
        std::string start;
        std::vector<std::string> moves;
        std::string absolute;
    };
    // Only whole components count as dots: "..x" is an ordinary name. From /opt/x the move
    // a/../../b goes through /opt/x/a, /opt/x and /opt to /opt/b. Moves above the root stay at the
    // root, and a relative or empty start counts from cwd.
    const Case cases[] = {
        {"/opt/x/bin", {"../../"}, "/opt"},
        {"/opt/x/bin/", {"../../"}, "/opt"},
        {"/opt/x/bin", {"../.."}, "/opt"},
        {"/opt/x/bin", {"../"}, "/opt/x"},
        {"/opt/x/bin", {"../", "../"}, "/opt"},
        {"/opt/x/bin", {"../../../../.."}, "/"},
        {"/opt/x/bin", {"."}, "/opt/x/bin"},
        {"/opt/x/bin", {"./lib//plugins/"}, "/opt/x/bin/lib/plugins"},
        {"/opt/x/bin", {"/etc/zelvo"}, "/etc/zelvo"},
        {"/opt/x/bin", {""}, "/opt/x/bin"},
        {"/opt//x///bin//", {}, "/opt/x/bin"},
        {"/opt/./x/../y", {}, "/opt/y"},
        {"/", {}, "/"},
        {"/", {".."}, "/"},
        {"//", {}, "/"},
        {"/opt/x", {"a/../../b"}, "/opt/b"},
        {"/opt/..x/bin", {".."}, "/opt/..x"},
        {".", {}, cwd},
        {"", {}, cwd},
        {"rel/dir", {}, cwd == "/" ? "/rel/dir" : cwd + "/rel/dir"},
        {"rel/dir", {"../.."}, cwd},
        {"", {"sub"}, cwd == "/" ? "/sub" : cwd + "/sub"},
    };
    for (const Case& c : cases) {
        std::string trace = "start '" + c.start + "' then";
        for (const auto& m : c.moves) trace += " cd('" + m + "')";
        SCOPED_TRACE(trace);
        CDirCom dir;
        dir.setPath(c.start);
        for (const std::string& move : c.moves) EXPECT_TRUE(dir.cd(move));
        EXPECT_EQ(dir.absolutePath(), c.absolute);
    }
    EXPECT_EQ(CDirCom("/a/b/").absolutePath(), "/a/b");
}

// The test binary's own directory, as the kernel gives it.
std::string BinaryDir() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    const std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

TEST(ToolUtilTest, ApplicationDirIsTheBinarysDirectoryUnlessOverridden) {
    const std::string binaryDir = BinaryDir();
    ASSERT_FALSE(binaryDir.empty());
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), binaryDir);
    // The directory a host derives its installation from: two levels up.
    CDirCom up(CToolUtil::GetApplicationDirPath());
    up.cd("../../");
    EXPECT_EQ(up.absolutePath(), CDirCom(binaryDir + "/../..").absolutePath());

    CToolUtil::SetApplicationDirPath("/opt/zelvo/bin/");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), "/opt/zelvo/bin");
    CToolUtil::SetApplicationDirPath("");
    EXPECT_EQ(CToolUtil::GetApplicationDirPath(), binaryDir);
}

TEST(ToolUtilTest, ApplicationDirIsSafeAcrossThreads) {
    const std::string binaryDir = BinaryDir();
    std::vector<std::thread> readers;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string d = CToolUtil::GetApplicationDirPath();
                // A reader may see either setting, but a mix of the two or a half-written string
                // is a failure.
                if (d != binaryDir && d != "/srv/other") bad = true;
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        // Even steps reset and odd steps override; the last, i = 499, is odd and leaves /srv/other
        // set, hence the reset after the join.
        CToolUtil::SetApplicationDirPath(i % 2 ? "/srv/other" : "");
    }
    for (auto& r : readers) r.join();
    CToolUtil::SetApplicationDirPath("");
    EXPECT_FALSE(bad.load());
}

TEST(ToolUtilTest, MsleepSleepsAtLeastThatLong) {
    for (unsigned ms : {0u, 1u, 15u}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        CToolUtil::msleep(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// Empty on purpose: the default action of SIGUSR1 would end the process, and an ignored signal
// would not interrupt the sleep.
void IgnoreSignal(int) {}

// A signal that interrupts the sleep does not shorten it.
TEST(ToolUtilTest, MsleepOutlastsSignals) {
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    // Taken here because pthread_self inside the lambda would name the signalling thread.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    CToolUtil::msleep(60);
    const auto slept = std::chrono::steady_clock::now() - start;
    // Must precede the join, or the signaller would loop forever.
    done = true;
    signaller.join();
    // Restored only after the join, so that no late signal meets the old action.
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(60));
}

}  // namespace
