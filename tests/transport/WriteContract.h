// The documented write results of CLinuxIpcServer (transport/LinuxIpcServer.h), checked by
// one test source (WriteContractTest.cpp) against each implementation: the real server and
// the in-memory one of the broker's tests. A backend makes the situations the results speak
// of in its own terms: an open connection, one that closed, a handle never given out, and a
// connection whose peer stopped reading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/LinuxIpcServer.h"

namespace contract {

class CWriteBackend {
  public:
    virtual ~CWriteBackend() = default;
    // A server serving with settings; it lives as long as the backend.
    virtual CLinuxIpcServer& Start(const stIpcServerSettings& settings) = 0;
    // The handle of a new open connection whose peer reads what it is sent.
    virtual void* Open(const std::string& name) = 0;
    // handle's connection closes (its peer goes); returns once the server has seen it.
    virtual void Close(void* handle) = 0;
    // A handle the server never gave out.
    virtual void* Unknown() = 0;
    // handle's peer stops reading: its output fills up from now on.
    virtual void StopReading(void* handle) = 0;
    // The packets handle's peer has received since the last call, in order.
    virtual std::vector<std::string> Received(void* handle) = 0;
};

// The backend of this test binary (WriteContractReal.cpp or WriteContractFake.cpp).
std::unique_ptr<CWriteBackend> MakeWriteBackend();

}  // namespace contract
