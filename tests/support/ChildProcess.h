// A child process for tests: started with execve, its standard output read line by line (or
// as a whole), its standard error collected or inherited, waited for with a timeout, and
// killed at destruction when it is still running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/OvxLock.h"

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
    // The pipes are read from the start by a thread of the process object, so a child that
    // writes much (periodic statistics) never stalls on a full pipe and Out(), Err() and
    // OutLines() are current while the test does other work. Without it, output is read
    // only inside the calls that wait (ReadLine, WaitFor, WaitOut, WaitErr, Wait).
    bool bReadInBackground = false;
};

// One test thread drives the object; with bReadInBackground the reader thread only hands
// bytes over through m_incoming, under m_mutex.
class CChildProcess {
  public:
    // Starts argv[0] (a path) with argv. A failed start shows as exit status 127.
    explicit CChildProcess(const std::vector<std::string>& argv,
                           const stChildOptions& options = stChildOptions());
    // A child still running is killed (SIGKILL) and reaped; the reader thread is joined.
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
    // Waits until all standard output collected so far holds text anywhere (across lines,
    // whatever ReadLine took); timeoutMs 0 looks once.
    bool WaitOut(const std::string& text, int timeoutMs);
    // Waits until the collected standard error holds text (bCaptureErr only).
    bool WaitErr(const std::string& text, int timeoutMs);

    // Collects output until the process ends: its exit status (128 + signal for a signal),
    // or -1 when it did not end within timeoutMs. Once reaped, every call gives the status.
    // When it returns a status, what the child wrote before its end has been collected.
    int Wait(int timeoutMs);
    // True while the child runs: started and not yet ended (an ended child is reaped here).
    bool Running();
    // Sends sig while the process has not been reaped.
    void Signal(int sig);
    // SIGKILL and reap; the exit status as Wait gives it.
    int Kill(int timeoutMs = 5000);
    pid_t Pid() const { return m_pid; }

    // Every byte of standard output / error read so far (ReadLine takes lines from the
    // same bytes without removing them here). With bReadInBackground the bytes the reader
    // thread took since the last call are added first, and the reference holds until the
    // next call on the object.
    const std::string& Out() const;
    const std::string& Err() const;
    // The whole lines of standard output read so far, without their newlines (a last line
    // not yet ended is left out); independent of ReadLine.
    std::vector<std::string> OutLines() const;

  private:
    // What ReadPipes took and Sync has not yet moved into m_strOut / m_strErr.
    struct stIncoming {
        std::string strOut;
        std::string strErr;
        bool bOutOpen = false;  // the pipe has not reached its end
        bool bErrOpen = false;
        uint64_t nEvents = 0;  // bytes arrived or a pipe ended
    };

    // Reads what the pipes hold into m_incoming, waiting up to waitMs (-1: without end) for
    // something to arrive; false when nothing was ready. A pipe at its end is closed, so
    // later polls skip it. Only one thread calls it: the test's, or the reader thread with
    // bReadInBackground (which a byte on the wake pipe ends).
    bool ReadPipes(int waitMs);
    // Waits up to waitMs for more output (reading it, or waiting for the reader thread),
    // then Syncs. False when nothing new came (no bytes, no pipe at its end).
    bool Drain(int waitMs);
    void ReaderLoop();
    // Moves m_incoming's bytes to the end of m_strOut / m_strErr and takes its pipe states
    // with them: once a pipe is seen at its end, every byte it gave is in place.
    void Sync() const;
    bool WaitText(bool bErr, const std::string& text, int timeoutMs);
    bool Reap();

    pid_t m_pid = -1;
    // Pipe ends of standard output and error, -1 once at their end; used by the one thread
    // that calls ReadPipes.
    int m_nOutFd = -1;
    int m_nErrFd = -1;
    bool m_bBackground = false;
    int m_nWakeFds[2] = {-1, -1};  // ends the reader thread's poll
    std::atomic<bool> m_bStopReader{false};
    std::thread m_reader;
    bool m_bReaped = false;
    int m_nStatus = -1;

    mutable ovx::CMutexUtil m_mutex;
    std::condition_variable m_cvOutput;  // signalled with m_mutex when nEvents grows
    mutable stIncoming m_incoming GUARDED_BY(m_mutex);

    // The test's thread only (Sync fills them from const accessors too).
    mutable std::string m_strOut;
    mutable std::string m_strErr;
    mutable bool m_bOutOpen = false;
    mutable bool m_bErrOpen = false;
    size_t m_nOutPos = 0;                   // start of the first line ReadLine has not returned
    std::vector<std::string> m_vecPending;  // lines read by WaitFor but not yet matched
};

}  // namespace testsupport
