// A child process for tests: started with execve, its standard output read line by line (or
// as a whole), its standard error collected or inherited, waited for with a timeout, and
// killed at destruction when it is still running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct stChildOptions {
    // The child's environment is the test's own, less vecUnsetEnv's names, plus vecSetEnv's
    // "NAME=VALUE" entries (which replace the test's values of those names).
    std::vector<std::string> vecSetEnv;
    std::vector<std::string> vecUnsetEnv;
    long nNoFile = 0;  // RLIMIT_NOFILE set in the child when > 0
    // Standard error kept in Err() when set; the test's own otherwise.
    bool bCaptureErr = false;
    // Standard error written into the standard output pipe, so lines of both are read in
    // the order the child wrote them (bCaptureErr is then ignored).
    bool bMergeErr = false;
};

class CChildProcess {
  public:
    // Starts argv[0] (a path) with argv. A failed start shows as exit status 127.
    explicit CChildProcess(const std::vector<std::string>& argv,
                           const stChildOptions& options = stChildOptions());
    // A child still running is killed (SIGKILL) and reaped.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // The next whole line of standard output (without its newline), or false after
    // timeoutMs or at the end of output.
    bool ReadLine(std::string& line, int timeoutMs);
    // Reads lines until one contains text; every line read by this call goes to *seen when
    // given. Lines an earlier call read without a match are looked at first (and taken
    // when they match).
    bool WaitFor(const std::string& text, int timeoutMs, std::vector<std::string>* seen = nullptr);
    // Waits until the collected standard error holds text (bCaptureErr only).
    bool WaitErr(const std::string& text, int timeoutMs);

    // Collects output until the process ends: its exit status (128 + signal for a signal),
    // or -1 when it did not end within timeoutMs. Once reaped, every call gives the status.
    int Wait(int timeoutMs);
    // Sends sig while the process has not been reaped.
    void Signal(int sig);
    // SIGKILL and reap; the exit status as Wait gives it.
    int Kill(int timeoutMs = 5000);
    pid_t Pid() const { return m_pid; }

    // Every byte of standard output / error read so far (ReadLine takes lines from the
    // same bytes without removing them here).
    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

  private:
    // Reads what the pipes hold, waiting up to waitMs for something to arrive; false when
    // nothing was ready. A pipe at its end is closed, so later polls skip it.
    bool Drain(int waitMs);
    bool Reap();

    pid_t m_pid = -1;
    int m_nOutFd = -1;
    int m_nErrFd = -1;
    bool m_bReaped = false;
    int m_nStatus = -1;
    std::string m_strOut;
    size_t m_nOutPos = 0;  // start of the first line ReadLine has not returned
    std::string m_strErr;
    std::vector<std::string> m_vecPending;  // lines read by WaitFor but not yet matched
};

}  // namespace testsupport
