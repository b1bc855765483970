#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "tests/support/WaitUntil.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

// How long Wait gives the reader thread, once the child has ended, to reach the end of the
// pipes.
constexpr int kEndReadMs = 1000;

// The name part of a "NAME=VALUE" entry.
std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the test's own without the names unset or set anew, then the
// entries set.
std::vector<std::string> ChildEnvironment(const stChildOptions& options) {
    std::vector<std::string> dropped = options.vecUnsetEnv;
    for (const auto& entry : options.vecSetEnv) dropped.push_back(EnvName(entry));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (std::find(dropped.begin(), dropped.end(), EnvName(entry)) == dropped.end()) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), options.vecSetEnv.begin(), options.vecSetEnv.end());
    return env;
}

}  // namespace

CChildProcess::CChildProcess(const std::vector<std::string>& argv, const stChildOptions& options) {
    // Until the fork succeeds, the process counts as one that could not be started.
    m_bReaped = true;
    m_nStatus = 127;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (options.bCaptureErr && pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // Everything the child needs is built before fork: the tests run threads, so after it
    // only async-signal-safe calls may run.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], 1);
        if (options.bMergeErr)
            dup2(out[1], 2);
        else if (options.bCaptureErr)
            dup2(err[1], 2);
        if (options.nNoFile > 0) {
            const rlimit lim = {static_cast<rlim_t>(options.nNoFile),
                                static_cast<rlim_t>(options.nNoFile)};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (args[0] != nullptr) execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    m_nOutFd = out[0];
    if (options.bCaptureErr) {
        close(err[1]);
        m_nErrFd = err[0];
    }
    {
        ovx::CMutexLockUtil lock(&m_mutex);
        m_incoming.bOutOpen = m_nOutFd >= 0;
        m_incoming.bErrOpen = m_nErrFd >= 0;
    }
    Sync();
    if (m_pid > 0) {
        m_bReaped = false;
        m_nStatus = -1;
    }
    // Without a wake pipe the reader thread could not be ended: output is then read in the
    // waiting calls, as without the option.
    if (options.bReadInBackground && pipe2(m_nWakeFds, O_CLOEXEC) == 0) {
        m_bBackground = true;
        m_reader = std::thread([this]() { ReaderLoop(); });
    }
}

CChildProcess::~CChildProcess() {
    if (m_pid > 0 && !m_bReaped) Kill();
    if (m_reader.joinable()) {
        m_bStopReader = true;
        const char wake = 1;
        while (write(m_nWakeFds[1], &wake, 1) < 0 && errno == EINTR) {
        }
        m_reader.join();
    }
    for (const int fd : {m_nOutFd, m_nErrFd, m_nWakeFds[0], m_nWakeFds[1]}) {
        if (fd >= 0) close(fd);
    }
}

bool CChildProcess::ReadPipes(int waitMs) {
    if (m_nOutFd < 0 && m_nErrFd < 0) {
        if (waitMs > 0) usleep(static_cast<useconds_t>(waitMs) * 1000);
        return false;
    }
    pollfd fds[3] = {{m_nOutFd, POLLIN, 0}, {m_nErrFd, POLLIN, 0}, {m_nWakeFds[0], POLLIN, 0}};
    const int r = poll(fds, 3, waitMs);
    if (r <= 0) return false;
    char buf[4096];
    bool changed = false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        const int error = errno;
        ovx::CMutexLockUtil lock(&m_mutex);
        if (n > 0) {
            (i == 0 ? m_incoming.strOut : m_incoming.strErr).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (error != EINTR && error != EAGAIN)) {
            close(fds[i].fd);
            (i == 0 ? m_nOutFd : m_nErrFd) = -1;
            (i == 0 ? m_incoming.bOutOpen : m_incoming.bErrOpen) = false;
        } else {
            continue;
        }
        ++m_incoming.nEvents;
        changed = true;
    }
    if (changed) m_cvOutput.notify_all();
    return true;
}

void CChildProcess::ReaderLoop() {
    while (!m_bStopReader && (m_nOutFd >= 0 || m_nErrFd >= 0)) ReadPipes(-1);
}

bool CChildProcess::Drain(int waitMs) {
    bool changed = false;
    if (!m_bBackground) {
        changed = ReadPipes(waitMs);
    } else {
        ovx::CMutexLockUtil lock(&m_mutex);
        const uint64_t before = m_incoming.nEvents;
        if (waitMs > 0) {
            // The guard keeps the mutex; the wait releases and retakes it underneath. With
            // every pipe at its end nothing comes, so the call sleeps waitMs like ReadPipes.
            std::unique_lock<std::mutex> wait(m_mutex.native(), std::adopt_lock);
            m_cvOutput.wait_for(wait, std::chrono::milliseconds(waitMs),
                                [this, before]() NO_THREAD_SAFETY_ANALYSIS {
                                    return m_incoming.nEvents != before;
                                });
            wait.release();
        }
        changed = m_incoming.nEvents != before;
    }
    Sync();
    return changed;
}

void CChildProcess::Sync() const {
    ovx::CMutexLockUtil lock(&m_mutex);
    m_strOut += m_incoming.strOut;
    m_strErr += m_incoming.strErr;
    m_incoming.strOut.clear();
    m_incoming.strErr.clear();
    m_bOutOpen = m_incoming.bOutOpen;
    m_bErrOpen = m_incoming.bErrOpen;
}

bool CChildProcess::ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Sync();
        const size_t nl = m_strOut.find('\n', m_nOutPos);
        if (nl != std::string::npos) {
            line = m_strOut.substr(m_nOutPos, nl - m_nOutPos);
            m_nOutPos = nl + 1;
            return true;
        }
        const int left = MsUntil(deadline);
        if (left <= 0 || !m_bOutOpen) return false;
        Drain(left);
    }
}

bool CChildProcess::WaitFor(const std::string& text, int timeoutMs,
                            std::vector<std::string>* seen) {
    for (auto it = m_vecPending.begin(); it != m_vecPending.end(); ++it) {
        if (it->find(text) != std::string::npos) {
            if (seen) seen->push_back(*it);
            m_vecPending.erase(it);
            return true;
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (Clock::now() < deadline) {
        if (!ReadLine(line, MsUntil(deadline))) return false;
        if (seen) seen->push_back(line);
        if (line.find(text) != std::string::npos) return true;
        m_vecPending.push_back(line);
    }
    return false;
}

bool CChildProcess::WaitText(bool bErr, const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Sync();
        if ((bErr ? m_strErr : m_strOut).find(text) != std::string::npos) return true;
        const int left = MsUntil(deadline);
        if (left <= 0) return false;
        Drain(std::min(left, 20));
    }
}

bool CChildProcess::WaitOut(const std::string& text, int timeoutMs) {
    return WaitText(false, text, timeoutMs);
}

bool CChildProcess::WaitErr(const std::string& text, int timeoutMs) {
    return WaitText(true, text, timeoutMs);
}

bool CChildProcess::Reap() {
    if (m_bReaped) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_bReaped = true;
    m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int CChildProcess::Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Output is collected meanwhile, so a child that writes much is never stuck on a full
    // pipe while the test waits for it to end.
    while (!Reap()) {
        const int left = MsUntil(deadline);
        if (left <= 0) return -1;
        Drain(std::min(left, 2));
    }
    // What the child wrote just before its end. Read here: until the first empty poll;
    // by the reader thread: until the pipes end, for a short while at most. Either way a
    // grandchild that keeps the pipe open cannot hold the test here.
    if (m_bBackground) {
        const auto until = Clock::now() + std::chrono::milliseconds(kEndReadMs);
        Sync();
        while ((m_bOutOpen || m_bErrOpen) && MsUntil(until) > 0) Drain(MsUntil(until));
    } else {
        while (Drain(0)) {
        }
    }
    return m_nStatus;
}

bool CChildProcess::Running() { return !Reap(); }

void CChildProcess::Signal(int sig) {
    if (m_pid > 0 && !m_bReaped) kill(m_pid, sig);
}

int CChildProcess::Kill(int timeoutMs) {
    Signal(SIGKILL);
    return Wait(timeoutMs);
}

const std::string& CChildProcess::Out() const {
    Sync();
    return m_strOut;
}

const std::string& CChildProcess::Err() const {
    Sync();
    return m_strErr;
}

std::vector<std::string> CChildProcess::OutLines() const {
    const std::string& text = Out();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

}  // namespace testsupport
