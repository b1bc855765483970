/*
 * Drives the process-wide logger through its two entry points and checks both places a line ends
 * up: the log file, read back from disk, and the in-memory capture. The fixture points the logger
 * at a temporary file, sets the threshold to INFO and turns capture on; teardown undoes this,
 * because the logger outlives each test. ParseLine strips the prefix from file lines, while
 * captured lines carry level, source and text as separate fields. Files are read right after the
 * calls, so a line must be in the file when its log call returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/OvxLog.h"
#include "host/OvxThread.h"

namespace {

using ovx::CLogMessage;

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Each test logs into its own file, with capture on, and leaves the log as it found it.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the first assertion: TearDown runs even when SetUp fails, and it uses both
        // the pointer and the saved level.
        m_pLog = CLogMessage::GetInstance();
        m_nSavedLevel = m_pLog->GetLevel();
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char dir[] = "/tmp/zelvo-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_strDir = dir;
        m_strFile = m_strDir + "/log.txt";
        ASSERT_TRUE(m_pLog->SetLogFile(m_strFile));
        m_pLog->SetLevel(ovx::OVX_LOG_INFO);
        m_pLog->StartCapture();
    }
    void TearDown() override {
        m_pLog->StopCapture();
        m_pLog->SetLevel(m_nSavedLevel);
        m_pLog->SetLogFile("");
        unlink(m_strFile.c_str());
        // rmdir removes only an empty directory, so a test that adds files here must delete them
        // itself.
        rmdir(m_strDir.c_str());
    }
    std::vector<std::string> FileLines() const { return ReadLines(m_strFile); }
    // Drains the capture: a second call returns only lines logged since the first.
    std::vector<ovx::stCapturedLogLine> Captured() { return m_pLog->TakeCaptured(); }

    CLogMessage* m_pLog = nullptr;
    int m_nSavedLevel = 0;
    std::string m_strDir;
    std::string m_strFile;
};

struct ParsedLine {
    char level = 0;
    std::string tid;
    std::string rest;  // after "] "
};

// Checks the "YYYY-MM-DD HH:MM:SS.mmm L [tid] " prefix and splits the line.
bool ParseLine(const std::string& line, ParsedLine& out) {
    // A d stands for a digit and every other character for itself; value ranges are not checked,
    // so month 13 would pass.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
    // The five extra characters are the level, a space, the two brackets and the space after them,
    // so the reads up to the thread id stay in range.
    if (line.size() < shape.size() + 5) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    size_t pos = shape.size();
    out.level = line[pos++];
    if (std::string("FEWID").find(out.level) == std::string::npos) return false;
    if (line.compare(pos, 2, " [") != 0) return false;
    pos += 2;
    const size_t close = line.find("] ", pos);
    if (close == std::string::npos || close == pos) return false;
    out.tid = line.substr(pos, close - pos);
    if (out.tid.find_first_not_of("0123456789") != std::string::npos) return false;
    // A line ending in "I [42] x:1 hi" gives level I, tid 42 and rest "x:1 hi".
    out.rest = line.substr(close + 2);
    return true;
}

TEST_F(LogTest, LinesHaveTimeLevelThreadAndSource) {
    CLogMessage::log(ovx::OVX_LOG_INFO, "IpcPrivate", 42, "Server_Init: %d", 0);
    CLogMessage::WriteLogMessage("zelvoIpc::run Enter", ovx::OVX_LOG_WARN);
    CLogMessage::log(ovx::OVX_LOG_ERROR, "x.cpp", 7, "%s=%u", "drops", 3u);
    CLogMessage::log(ovx::OVX_LOG_FATAL, "f", 1, "fatal");

    const std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string tid = std::to_string(ovx::CThreadUtil::GetCurrentThreadId());
    const struct {
        std::string level, rest;
    } expected[] = {
        {"I", "IpcPrivate:42 Server_Init: 0"},
        {"W", "zelvoIpc::run Enter"},
        {"E", "x.cpp:7 drops=3"},
        {"F", "f:1 fatal"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ParsedLine parsed;
        ASSERT_TRUE(ParseLine(lines[i], parsed));
        EXPECT_EQ(std::string(1, parsed.level), expected[i].level);
        EXPECT_EQ(parsed.tid, tid);
        EXPECT_EQ(parsed.rest, expected[i].rest);
    }

    const auto captured = Captured();
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[0].nLevel, ovx::OVX_LOG_INFO);
    EXPECT_EQ(captured[0].strFile, "IpcPrivate");
    // The capture holds the bare text; the source name is a separate field, and only the file line
    // joins them.
    EXPECT_EQ(captured[0].strText, "Server_Init: 0");
    EXPECT_EQ(captured[1].nLevel, ovx::OVX_LOG_WARN);
    EXPECT_EQ(captured[1].strFile, "");
    EXPECT_EQ(captured[1].strText, "zelvoIpc::run Enter");
    EXPECT_EQ(captured[2].strText, "drops=3");
    EXPECT_TRUE(Captured().empty()) << "TakeCaptured hands each line out once";
}

TEST_F(LogTest, ThresholdDropsLessSevereLines) {
    for (int threshold = ovx::OVX_LOG_FATAL; threshold <= ovx::OVX_LOG_DEBUG; ++threshold) {
        SCOPED_TRACE(threshold);
        m_pLog->SetLevel(threshold);
        EXPECT_EQ(m_pLog->GetLevel(), threshold);
        for (int level = ovx::OVX_LOG_FATAL; level <= ovx::OVX_LOG_DEBUG; ++level) {
            CLogMessage::log(static_cast<ovx::OvxLogLevel>(level), "t", level, "l%d", level);
            CLogMessage::WriteLogMessage("w" + std::to_string(level),
                                         static_cast<ovx::OvxLogLevel>(level));
        }
        const auto captured = Captured();
        // Levels are numbered from 1, the most severe, and each passing level logs twice:
        // threshold 3 lets levels 1 to 3 through, which makes 6 lines.
        ASSERT_EQ(captured.size(), static_cast<size_t>(2 * threshold));
        for (const auto& line : captured) EXPECT_LE(line.nLevel, threshold) << line.strText;
    }
    // The file is not drained between rounds, so it holds the sum, 30 lines.
    EXPECT_EQ(FileLines().size(), static_cast<size_t>(2 * (1 + 2 + 3 + 4 + 5)));
}

TEST_F(LogTest, TextLongerThanAnyBufferIsKeptWhole) {
    // With the angle brackets the texts are 512, 513, 514 and 100002 characters long; the closing
    // bracket shows that the tail was not cut.
    for (size_t size : {size_t{510}, size_t{511}, size_t{512}, size_t{100000}}) {
        SCOPED_TRACE(size);
        const std::string text(size, 'x');
        CLogMessage::log(ovx::OVX_LOG_INFO, "big", 1, "<%s>", text.c_str());
        const auto captured = Captured();
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].strText, "<" + text + ">");
    }
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].substr(lines[3].size() - 100002), "<" + std::string(100000, 'x') + ">");
}

// A line break in the text cannot split or forge lines in the sink; the capture keeps the
// text as given.
TEST_F(LogTest, LineBreaksInTextStayInsideTheLine) {
    CLogMessage::log(ovx::OVX_LOG_INFO, "nl", 1, "one\ntwo\r\n");
    CLogMessage::WriteLogMessage("a\n2024-01-01 00:00:00.000 E [1] forged", ovx::OVX_LOG_INFO);
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("nl:1 one\\ntwo"), std::string::npos) << lines[0];
    // The line ends in the o of "two": trailing breaks are dropped, while one inside the text
    // becomes a backslash and an n.
    EXPECT_EQ(lines[0].back(), 'o') << lines[0];
    EXPECT_NE(lines[1].find("a\\n2024"), std::string::npos) << lines[1];
    const auto captured = Captured();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].strText, "one\ntwo\r\n");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long enough that a torn write would show.
            const std::string payload(300 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i) {
                CLogMessage::log(ovx::OVX_LOG_INFO, "mt", t, "%d %d %s", t, i, payload.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();

    // Expects "t i payload" and uses next to hold the index due from each thread; a missing entry
    // starts at 0, so a thread's first line must be number 0.
    const auto check = [](const std::string& text, std::map<int, int>& next) {
        std::istringstream in(text);
        int t = -1, i = -1;
        std::string payload;
        in >> t >> i >> payload;
        // Checked first, because t sizes the string that the payload is compared with.
        if (t < 0 || t >= kThreads) return false;
        if (payload != std::string(300 + t * 50, static_cast<char>('a' + t))) return false;
        // One thread's lines keep their order.
        if (i != next[t]) return false;
        ++next[t];
        return true;
    };

    const auto captured = Captured();
    ASSERT_EQ(captured.size(), static_cast<size_t>(kThreads * kPerThread));
    std::map<int, int> next;
    for (const auto& line : captured) ASSERT_TRUE(check(line.strText, next)) << line.strText;

    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // The file is a second record of the same lines, so the counting starts over.
    next.clear();
    for (const std::string& line : lines) {
        ParsedLine parsed;
        ASSERT_TRUE(ParseLine(line, parsed)) << line.substr(0, 120);
        const std::string& rest = parsed.rest;
        const size_t space = rest.find(' ');
        ASSERT_NE(space, std::string::npos) << line.substr(0, 120);
        // rest looks like "mt:3 3 0 ddd..."; cutting at the first space drops the source and
        // leaves the form that check reads.
        ASSERT_TRUE(check(rest.substr(space + 1), next)) << line.substr(0, 120);
    }
}

TEST_F(LogTest, FileThatCannotBeOpenedKeepsTheCurrentOne) {
    EXPECT_FALSE(m_pLog->SetLogFile(m_strDir + "/no/such/dir/log.txt"));
    CLogMessage::WriteLogMessage("still here", ovx::OVX_LOG_INFO);
    const auto lines = FileLines();
    // The failed switch itself logs a line to the file still in use, so there are two.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("cannot open log file"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("still here"), std::string::npos) << lines[1];
}

TEST_F(LogTest, SwitchingFilesAppendsAndMovesTheOutput) {
    const std::string second = m_strDir + "/second.txt";
    {
        std::ofstream out(second);
        out << "earlier line\n";
    }
    CLogMessage::WriteLogMessage("to the first", ovx::OVX_LOG_INFO);
    ASSERT_TRUE(m_pLog->SetLogFile(second));
    CLogMessage::WriteLogMessage("to the second", ovx::OVX_LOG_INFO);
    // Reopening the first file must append too: its one line is still there afterwards.
    ASSERT_TRUE(m_pLog->SetLogFile(m_strFile));
    const auto first = FileLines();
    const auto other = ReadLines(second);
    // Deleted before the assertions, which could return early and leave a file that blocks the
    // rmdir in TearDown.
    unlink(second.c_str());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("to the first"), std::string::npos);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0], "earlier line");
    EXPECT_NE(other[1].find("to the second"), std::string::npos);
}

TEST_F(LogTest, StopCaptureKeepsNothing) {
    m_pLog->StopCapture();
    CLogMessage::WriteLogMessage("not kept", ovx::OVX_LOG_INFO);
    EXPECT_TRUE(Captured().empty());
    m_pLog->StartCapture();
    CLogMessage::WriteLogMessage("kept", ovx::OVX_LOG_INFO);
    ASSERT_EQ(Captured().size(), 1u);
}

// The environment is read when the instance is first used, so this runs in a fresh child
// process.
TEST(LogEnvironmentTest, FileAndThresholdComeFromTheEnvironment) {
    // This style re-executes the test binary for the child, so the child creates its own logger; a
    // plain fork would inherit an instance the parent had already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from its start: it finds the parent's directory in
    // the environment that it inherits.
    std::string dir;
    if (const char* inherited = getenv("ZELVO_LOG_ENV_TEST_DIR")) {
        dir = inherited;
    } else {
        char made[] = "/tmp/zelvo-log-env-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        dir = made;
        setenv("ZELVO_LOG_ENV_TEST_DIR", made, 1);
    }
    const std::string file = dir + "/env.txt";
    // Only the child runs the statement, so its log settings never touch the parent's environment.
    // _exit skips the usual exit handlers and stream flushes, so the line must already be in the
    // file.
    EXPECT_EXIT(
        {
            setenv("ZELVO_LOG_FILE", file.c_str(), 1);
            setenv("ZELVO_LOG_LEVEL", "3", 1);
            CLogMessage::WriteLogMessage("warn kept", ovx::OVX_LOG_WARN);
            CLogMessage::WriteLogMessage("info dropped", ovx::OVX_LOG_INFO);
            _exit(CLogMessage::GetInstance()->GetLevel() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = ReadLines(file);
    unlink(file.c_str());
    rmdir(dir.c_str());
    // Otherwise a repeated run in this process would reuse the deleted directory.
    unsetenv("ZELVO_LOG_ENV_TEST_DIR");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" W ["), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("warn kept"), std::string::npos) << lines[0];
}

}  // namespace
