// The socket I/O of a client connection: frames written whole or the stream broken, frames
// read into a buffer that holds at most one frame and one chunk, and the peer-credential
// check made before the first byte is sent.
#include "client/ClientConn.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/ClientEncoding.h"
#include "wire/WireFormat.h"

namespace zelvo {

namespace {

// Moves whole frames between memory and a stream socket, replacing blocking I/O with poll() waits
// bounded by the deadline of the call. When the stream cannot go on, WriteFrame and ReadFrame call
// Break, which stores the cause, clears alive and shuts the socket down; later calls answer from
// that stored cause through Reason or NotConnected. A timeout while reading, or before the first
// byte of a frame is written, leaves the connection usable. The helpers in clientio build
// deadlines and error texts and decide whether the uid of the peer is acceptable.
constexpr size_t kRecvChunk = 64 * 1024;

}  // namespace

namespace clientio {

std::string SysError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string ConnectError(const std::string& path, int err) {
    std::string text = SysError("cannot connect to " + path, err);
    if (err == ENOENT) {
        text += " (no socket there: is the hub running, and serving in that directory?)";
    } else if (err == ECONNREFUSED) {
        // connect() gives the same error for a file that is no socket at all.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            const char* kind = S_ISDIR(st.st_mode)   ? "a directory"
                               : S_ISREG(st.st_mode) ? "a regular file"
                                                     : "another kind of file";
            return "cannot connect to " + path + ": not a socket but " + kind +
                   " (a hub's socket is named " + wire::kEndpointName + ")";
        }
        text += " (the socket file is there but no hub accepts on it: the hub has stopped)";
    } else if (err == EACCES || err == EPERM) {
        text += " (the socket or its directory is not open to this user)";
    }
    return text;
}

int MsLeft(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // The cast drops fractions: 2.7 ms left gives 2, returned as 3, while 0.7 ms gives 0 and
    // counts as expired.
    if (left.count() <= 0) return 0;
    // Round up so that a wait never ends just before the deadline.
    return static_cast<int>(left.count()) + 1;
}

std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
    // A timeout of 0 is a deadline of now, so the caller makes one attempt and does not wait.
    if (timeoutMs < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

std::optional<uid_t> ParseUid(const char* text) {
    uint64_t value = 0;
    size_t digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        // Signs, spaces and an eleventh digit are refused; ten digits cannot overflow the 64-bit
        // value.
        if (text[digits] < '0' || text[digits] > '9' || digits >= 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    }
    // Refuses the empty string and anything from 4294967295 up, before the cast to uid_t could
    // wrap it to another user.
    if (digits == 0 || value >= static_cast<uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

// SO_PEERCRED gives the credentials the server had when it called listen().
Result CheckServerUid(int fd, const std::string& path, std::optional<uid_t> extra) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return Result::Fail(ErrorCode::kSystem,
                            SysError("cannot read the credentials of the hub at " + path, errno));
    }
    std::vector<uid_t> trusted = {0};
    // A missing extra becomes 0, which is already listed, so it adds nobody. With euid 1000 and no
    // extra the list is 0, 1000.
    for (uid_t uid : {::geteuid(), extra.value_or(0)}) {
        if (std::find(trusted.begin(), trusted.end(), uid) == trusted.end()) trusted.push_back(uid);
    }
    if (std::find(trusted.begin(), trusted.end(), cred.uid) != trusted.end()) return Result::Ok();
    std::string expected = "uid " + std::to_string(trusted[0]);
    // Joins the list for the message: 0, 1000, 1001 reads "uid 0, 1000 or 1001".
    for (size_t i = 1; i < trusted.size(); ++i) {
        expected += (i + 1 == trusted.size() ? " or " : ", ") + std::to_string(trusted[i]);
    }
    return Result::Fail(
        ErrorCode::kUntrustedHub,
        "hub at " + path + " runs as uid " + std::to_string(cred.uid) + ", expected " + expected);
}

}  // namespace clientio

using clientio::Clock;
using clientio::DeadlineIn;
using clientio::MsLeft;
using clientio::SysError;
using wire::GetU32LE;

CClientCore::Conn::~Conn() {
    if (fd >= 0) ::close(fd);
}

void CClientCore::Conn::Break(ErrorCode code, const std::string& why) {
    {
        ovx::CMutexLockUtil lock(&mutexReason);
        if (!alive.load()) return;
        reason = Result::Fail(code, why);
        alive.store(false);
    }
    ::shutdown(fd, SHUT_RDWR);
}

Result CClientCore::Conn::Reason() const {
    ovx::CMutexLockUtil lock(&mutexReason);
    return reason;
}

Result CClientCore::Conn::WriteFrame(FrameKind kind, const std::string& payload, int timeoutMs) {
    if (!alive.load()) return NotConnected();
    char header[kFrameHeaderSize];
    clientio::EncodeHeader(header, kind, payload.size());
    const size_t total = kFrameHeaderSize + payload.size();
    size_t done = 0;
    const auto deadline = DeadlineIn(timeoutMs);
    while (done < total) {
        iovec iov[2];
        int count = 0;
        if (done < kFrameHeaderSize) {
            iov[count++] = {header + done, kFrameHeaderSize - done};
            if (!payload.empty()) {
                iov[count++] = {const_cast<char*>(payload.data()), payload.size()};
            }
        } else {
            const size_t off = done - kFrameHeaderSize;
            iov[count++] = {const_cast<char*>(payload.data()) + off, payload.size() - off};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const int wait = MsLeft(deadline);
            if (wait == 0) {
                if (done == 0) {
                    return Result::Fail(ErrorCode::kTimeout,
                                        "the hub did not take the packet within " +
                                            std::to_string(timeoutMs) + " ms");
                }
                // Part of a frame is on the wire: the stream can no longer be framed.
                Break(ErrorCode::kClosed, "a packet could not be written within " +
                                              std::to_string(timeoutMs) + " ms; connection closed");
                return Reason();
            }
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, wait);
            continue;
        }
        if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
            Break(ErrorCode::kClosed, "the hub closed the connection");
        } else {
            Break(ErrorCode::kSystem, SysError("write to the hub failed", err));
        }
        return Reason();
    }
    return Result::Ok();
}

Result CClientCore::Conn::NotConnected() const {
    if (closedLocally.load()) {
        return Result::Fail(ErrorCode::kNotConnected, "not connected (closed)");
    }
    return Result::Fail(ErrorCode::kNotConnected, "not connected: " + Reason().error);
}

Result CClientCore::Conn::ReadFrame(const std::optional<Clock::time_point>& deadline, int wakeFd,
                                   uint8_t& kind, std::string& payload) {
    for (;;) {
        const size_t avail = inbuf.size() - inPos;
        if (avail >= kFrameHeaderSize) {
            const char* head = inbuf.data() + inPos;
            const uint32_t length = GetU32LE(head);
            if (head[5] != 0 || head[6] != 0 || head[7] != 0) {
                Break(ErrorCode::kProtocol,
                      "protocol error: a frame from the hub has non-zero reserved bytes");
                return Reason();
            }
            if (length > kMaxInboundBytes) {
                Break(ErrorCode::kProtocol, "protocol error: the hub announced a frame of " +
                                                std::to_string(length) + " bytes (at most " +
                                                std::to_string(kMaxInboundBytes) + " accepted)");
                return Reason();
            }
            if (avail >= kFrameHeaderSize + length) {
                kind = static_cast<uint8_t>(head[4]);
                payload.assign(head + kFrameHeaderSize, length);
                inPos += kFrameHeaderSize + length;
                if (inPos == inbuf.size()) {
                    inbuf.clear();
                    inPos = 0;
                }
                return Result::Ok();
            }
        }
        if (!alive.load()) {
            return closedLocally.load() ? NotConnected() : Reason();
        }
        // Compact before growing so the buffer holds at most one frame and one chunk.
        if (inPos > 0) {
            inbuf.erase(0, inPos);
            inPos = 0;
        }
        pollfd pfd[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int wait = MsLeft(deadline);
        const int rc = ::poll(pfd, wakeFd >= 0 ? 2 : 1, wait);
        if (rc < 0) {
            if (errno == EINTR) {
                if (MsLeft(deadline) == 0) return TimedOut();
                continue;
            }
            Break(ErrorCode::kSystem, SysError("poll failed", errno));
            return Reason();
        }
        if (wakeFd >= 0 && (pfd[1].revents & POLLIN) != 0) {
            return Result::Fail(ErrorCode::kWrongMode, "receive stopped");
        }
        if (rc == 0) {
            if (wait == 0 || MsLeft(deadline) == 0) return TimedOut();
            continue;
        }
        const size_t old = inbuf.size();
        inbuf.resize(old + kRecvChunk);
        const ssize_t n = ::recv(fd, &inbuf[old], kRecvChunk, MSG_DONTWAIT);
        inbuf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) continue;
        if (n == 0) {
            Break(ErrorCode::kClosed, avail > 0
                                          ? "the hub closed the connection in the middle of a frame"
                                          : "the hub closed the connection");
            continue;
        }
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
        if (err == ECONNRESET) {
            Break(ErrorCode::kClosed, "the hub closed the connection");
        } else {
            Break(ErrorCode::kSystem, SysError("read from the hub failed", err));
        }
    }
}

bool CClientCore::Conn::PendingRefusal(std::string& payload) const {
    char frame[kFrameHeaderSize + wire::kMaxRefusedPayload];
    const ssize_t n = ::recv(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_PEEK);
    if (n < static_cast<ssize_t>(kFrameHeaderSize)) return false;
    const uint32_t length = GetU32LE(frame);
    if (static_cast<uint8_t>(frame[4]) != wire::eKindRefused || length > wire::kMaxRefusedPayload ||
        kFrameHeaderSize + length > static_cast<size_t>(n)) {
        return false;
    }
    payload.assign(frame + kFrameHeaderSize, length);
    return true;
}

Result CClientCore::Conn::TimedOut() {
    return Result::Fail(ErrorCode::kTimeout, "no packet before the timeout");
}

}  // namespace zelvo
