// A tool run as a child process for the tests: standard output and standard error read
// separately, line by line, with extra environment variables.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

class CToolProcess {
  public:
    CToolProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        m_stream[0].fd = out[0];
        m_stream[1].fd = err[0];
    }
    ~CToolProcess() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait(5000);
        }
        for (auto& s : m_stream) {
            if (s.fd >= 0) close(s.fd);
        }
    }
    CToolProcess(const CToolProcess&) = delete;
    CToolProcess& operator=(const CToolProcess&) = delete;

    // The next line of standard output (or error), false after timeoutMs or at its end.
    bool OutLine(std::string& line, int timeoutMs) {
        return ReadLine(m_stream[0], line, timeoutMs);
    }
    bool ErrLine(std::string& line, int timeoutMs) {
        return ReadLine(m_stream[1], line, timeoutMs);
    }
    // Reads standard error until a line holds text; every line read is kept in Err().
    bool WaitErr(const std::string& text, int timeoutMs) {
        if (m_strErr.find(text) != std::string::npos) return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (Clock::now() < deadline) {
            if (!ErrLine(line, Left(deadline))) return m_strErr.find(text) != std::string::npos;
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    const std::string& Err() const { return m_strErr; }
    // Everything left on standard error after the process ended.
    std::string RestOfErr() {
        std::string line;
        while (ErrLine(line, 5000)) {
        }
        return m_strErr;
    }
    // The exit status (128 + signal when killed), or -1 when it did not end in time.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_bReaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }

  private:
    using Clock = std::chrono::steady_clock;
    struct stStream {
        int fd = -1;
        std::string buffer;
    };
    static int Left(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool ReadLine(stStream& s, std::string& line, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = s.buffer.find('\n');
            if (nl != std::string::npos) {
                line = s.buffer.substr(0, nl);
                s.buffer.erase(0, nl + 1);
                if (&s == &m_stream[1]) m_strErr += line + '\n';
                return true;
            }
            const int left = Left(deadline);
            if (left <= 0 || s.fd < 0) return false;
            pollfd pfd = {s.fd, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(s.fd, buf, sizeof buf);
            if (n <= 0) return false;
            s.buffer.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    bool m_bReaped = false;
    stStream m_stream[2];
    std::string m_strErr;
};

}  // namespace tooltest
