// Writes of one payload shared by many connections: the entry points through which the
// broker hands the same envelope to every receiver of a message without a copy per
// receiver on its side.
//
// For now both forward to WriteData, which copies the bytes into each connection's output
// buffer; the transport replaces them with versions whose output references the payload.

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "transport/LinuxIpcServer.h"

namespace {

// A payload that WriteData can take at all: not null, not empty, within an int's length.
int CheckPayload(const std::shared_ptr<const std::string>& payload) {
    if (payload == nullptr || payload->empty()) {
        errno = EINVAL;
        return -1;
    }
    if (payload->size() > static_cast<size_t>(INT_MAX)) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

}  // namespace

// Until the server counts its refusals and discards, it reports none.
stIpcServerCounters CLinuxIpcServer::GetCounters() { return stIpcServerCounters{}; }

int CLinuxIpcServer::WriteShared(void* handle, std::shared_ptr<const std::string> payload) {
    if (CheckPayload(payload) != 0) return -1;
    return WriteData(handle, payload->data(), static_cast<int>(payload->size()));
}

int CLinuxIpcServer::WriteSharedAll(const std::vector<void*>& handles,
                                    std::shared_ptr<const std::string> payload) {
    if (CheckPayload(payload) != 0) return -1;
    // Best effort, not yet all or none: a connection that refuses does not undo the writes
    // to the connections before it. The transport replaces this with a version that
    // reserves room on every connection before it writes to any.
    int refusal = 0;
    size_t closed = 0;
    for (void* handle : handles) {
        if (WriteData(handle, payload->data(), static_cast<int>(payload->size())) == 0) continue;
        if (errno == ENOTCONN) {
            ++closed;
        } else if (refusal == 0) {
            refusal = errno;
        }
    }
    if (refusal != 0) {
        errno = refusal;
        return -1;
    }
    if (closed == handles.size()) {
        errno = ENOTCONN;
        return -1;
    }
    return 0;
}
