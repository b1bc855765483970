/*
 * Opens Unix stream sockets and moves length-prefixed frames over them for tests. RawHello chains
 * the rest: RawConnect, SendAll of a built frame, then ReadFrame for the answer. ReadFrame and
 * WaitPeerClosed both fix one deadline at entry and loop over ReadSome, so repeated short reads
 * cannot stretch the timeout. Bytes of an unfinished frame live in the caller's pending string,
 * which has to stay with its socket.
 */
#include "tests/support/RawFrames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/WaitUntil.h"
#include "wire/WireFormat.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to become readable and reads what is there (MSG_DONTWAIT). The recv result,
// or -2 on timeout; EINTR and a spurious wake come back as -1 with errno EAGAIN or EINTR.
ssize_t ReadSome(int fd, char* buf, size_t size, Clock::time_point deadline) {
    const int left = MsUntil(deadline);
    // Zero still polls once without waiting, so a timeoutMs of 0 can take bytes that have already
    // arrived.
    if (left < 0) return -2;
    pollfd pfd = {fd, POLLIN, 0};
    const int r = poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) return -1;
    if (r <= 0) return -2;
    // MSG_DONTWAIT keeps a blocking socket from hanging here, past the deadline, when poll woke
    // without data.
    return recv(fd, buf, size, MSG_DONTWAIT);
}

}  // namespace

std::string FrameHeader(uint32_t length, uint8_t kind) {
    std::string header(wire::kHeaderSize, '\0');
    wire::EncodeFrameHeader(kind, length, &header[0]);
    return header;
}

std::string Frame(uint8_t kind, const std::string& payload) {
    return FrameHeader(static_cast<uint32_t>(payload.size()), kind) + payload;
}

int32_t I32At(const std::string& bytes, size_t offset) {
    return static_cast<int32_t>(wire::GetU32LE(bytes.data() + offset));
}

int RawConnect(const std::string& path, bool nonBlocking) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its NUL: with a 108-byte sun_path, 107 characters is the longest
    // accepted.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd =
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, and the caller is promised connect's.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop resumes at done. On a non-blocking
        // socket a full buffer ends it with false, possibly after part was sent.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadFrame(int fd, uint8_t& kind, std::string& payload, int timeoutMs, std::string& pending) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        // Never more than the rest of this frame is read, so the socket keeps the next one
        // and the caller's buffers stay as small as one frame.
        size_t want = wire::kHeaderSize - std::min(pending.size(), wire::kHeaderSize);
        // First the header is completed, then the payload. With 3 bytes pending, want is 5; once
        // the 8 header bytes announce a length of 10, it is 10, and with 12 bytes pending it is 6.
        // An empty payload returns without another read.
        if (want == 0) {
            const size_t length = wire::GetU32LE(pending.data());
            if (pending.size() >= wire::kHeaderSize + length) {
                kind = static_cast<uint8_t>(pending[4]);
                payload = pending.substr(wire::kHeaderSize, length);
                pending.erase(0, wire::kHeaderSize + length);
                return true;
            }
            want = wire::kHeaderSize + length - pending.size();
        }
        // A frame larger than buf arrives over several rounds, each adding to pending.
        const ssize_t n = ReadSome(fd, buf, std::min(want, sizeof buf), deadline);
        if (n == 0 || n == -2) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

bool WaitPeerClosed(int fd, int timeoutMs, std::string* got) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        const ssize_t n = ReadSome(fd, buf, sizeof buf, deadline);
        if (n == 0) return true;
        if (n == -2) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return true;  // ECONNRESET and the like: closed as well
        }
        if (got) got->append(buf, static_cast<size_t>(n));
    }
}

int RawHello(const std::string& path, const std::string& name, int timeoutMs) {
    const int fd = RawConnect(path);
    if (fd < 0) return -1;
    std::string pending, payload;
    uint8_t kind = 0;
    // pending can be dropped on return: ReadFrame takes nothing past the WELCOME, so later frames
    // are still in the socket for the caller.
    if (!SendAll(fd, Frame(wire::eKindHello, name)) ||
        !ReadFrame(fd, kind, payload, timeoutMs, pending) || kind != wire::eKindWelcome) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testsupport
