// zelvo-hub as a child process of a test, serving an installation directory the test owns.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace testsupport {

class CHubProcess : public CChildProcess {
  public:
    // Starts hubPath --install-dir dir, then the extra arguments. The directory must exist
    // and outlive the process. nNoFile > 0 sets RLIMIT_NOFILE in the hub. Its standard
    // error is merged into the standard output that ReadLine and WaitFor read.
    CHubProcess(const std::string& hubPath, const std::string& dir,
                const std::vector<std::string>& extra = {}, long nNoFile = 0);
    // A hub still running at destruction is killed (CChildProcess).

    // The hub's socket in dir (named, as the hub names it, without dir's trailing slashes).
    const std::string& SocketPath() const { return m_strSocket; }
    // Waits for the "listening on <socket>" line; false when the hub ended or timeoutMs
    // passed first.
    bool WaitListening(int timeoutMs = 10000);
    // Sends sig (SIGTERM unless told) and waits for the end: the exit status, or -1.
    int Stop(int sig = SIGTERM, int timeoutMs = 10000);

  private:
    std::string m_strSocket;
};

}  // namespace testsupport
