#include "tests/support/HubProcess.h"

#include "wire/WireFormat.h"

namespace testsupport {

namespace {

std::vector<std::string> HubArgv(const std::string& hubPath, const std::string& dir,
                                 const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {hubPath, "--install-dir", dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The hub names its socket by the directory without trailing slashes.
std::string SocketIn(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? dir + wire::kEndpointName : dir + "/" + wire::kEndpointName;
}

stChildOptions HubOptions(long nNoFile) {
    stChildOptions options;
    options.nNoFile = nNoFile;
    // The listening line goes to standard error, the statistics lines to standard output.
    options.bMergeErr = true;
    return options;
}

}  // namespace

CHubProcess::CHubProcess(const std::string& hubPath, const std::string& dir,
                         const std::vector<std::string>& extra, long nNoFile)
    : CChildProcess(HubArgv(hubPath, dir, extra), HubOptions(nNoFile)),
      m_strSocket(SocketIn(dir)) {}

bool CHubProcess::WaitListening(int timeoutMs) {
    return WaitFor("listening on " + m_strSocket, timeoutMs);
}

int CHubProcess::Stop(int sig, int timeoutMs) {
    Signal(sig);
    return Wait(timeoutMs);
}

}  // namespace testsupport
