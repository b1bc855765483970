// Receive rates of the client libraries: the C++ client (CIpcClient::Receive) and the
// Python package's asyncio and blocking clients, each one process reading the host's
// direct writes of 1 KiB, measured in the same rounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct ReaderRates {
    double cxx = 0, pyAsync = 0, pyBlocking = 0;  // packets per second, medians of rounds
    std::string error;                            // why a Python figure is missing
};
ReaderRates ClientReaderRates(int rounds, uint64_t calls);

// The child role "ipcreader": <socket> <name>, the protocol of ReaderRate.
int ChildIpcReader(const std::vector<std::string>& args);

}  // namespace bench
