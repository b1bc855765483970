#include "client/ZelvoIpcClient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "wire/SimpleSerialization.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace zelvo {

const char kSocketEnv[] = "ZELVO_IPC_SOCKET";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultConnectTimeoutMs = 5000;
constexpr size_t kRecvChunk = 64 * 1024;

std::string SysError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// "cannot connect" with what the error means for a person looking for the hub.
std::string ConnectError(const std::string& path, int err) {
    std::string text = SysError("cannot connect to " + path, err);
    if (err == ENOENT) {
        text += " (no socket there: is the hub running, and serving in that directory?)";
    } else if (err == ECONNREFUSED) {
        text += " (the socket file is there but no hub accepts on it: the hub has stopped)";
    } else if (err == EACCES || err == EPERM) {
        text += " (the socket or its directory is not open to this user)";
    }
    return text;
}

using wire::GetU32LE;

void PutI32(std::string& out, int32_t value) {
    char bytes[4];
    wire::PutU32LE(static_cast<uint32_t>(value), bytes);
    out.append(bytes, 4);
}

void EncodeHeader(char* header, FrameKind kind, size_t length) {
    wire::EncodeFrameHeader(static_cast<uint8_t>(kind), static_cast<uint32_t>(length), header);
}

// Milliseconds left until deadline for poll(): -1 waits forever, 0 does not wait.
int MsLeft(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Round up so that a wait never ends just before the deadline.
    return static_cast<int>(left.count()) + 1;
}

std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// The client whose receive thread this is (compared only, never dereferenced); set by the
// thread itself, so a callback that runs at once already sees it.
thread_local const void* tlCallbackOwner = nullptr;

std::string KindText(uint8_t kind) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", kind);
    return text;
}

}  // namespace

std::string SocketPathInDir(const std::string& installDir) {
    if (installDir.empty()) return kEndpointName;
    if (installDir.back() == '/') return installDir + kEndpointName;
    return installDir + "/" + kEndpointName;
}

std::string DefaultSocketPath(const std::string& installDir) {
    const char* env = std::getenv(kSocketEnv);
    if (env != nullptr && env[0] != '\0') return env;
    if (!installDir.empty()) return SocketPathInDir(installDir);
    // The runtime directory, where zelvo-hub serves without --install-dir.
    const char* own = std::getenv("ZELVO_RUNTIME_DIR");
    if (own != nullptr && own[0] != '\0') return SocketPathInDir(own);
    if (geteuid() == 0) return SocketPathInDir("/run/zelvo");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return SocketPathInDir(std::string(xdg) + "/zelvo");
    return SocketPathInDir("/run/user/" + std::to_string(geteuid()) + "/zelvo");
}

std::string EncodeFrame(FrameKind kind, const std::string& payload) {
    std::string frame(kFrameHeaderSize, '\0');
    EncodeHeader(&frame[0], kind, payload.size());
    frame += payload;
    return frame;
}

std::string EncodeRegJson(const RegRequest& request) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto writeList = [&writer](const char* key, const std::vector<std::string>& list) {
        writer.Key(key);
        writer.StartArray();
        for (const std::string& entry : list) {
            writer.String(entry.data(), static_cast<rapidjson::SizeType>(entry.size()));
        }
        writer.EndArray();
    };
    writer.StartObject();
    writeList("type_list", request.types);
    writeList("client_list", request.senders);
    writer.Key("is_reg");
    writer.Int(request.isReg ? 1 : 0);
    writer.Key("is_black");
    writer.Int(request.isBlack ? 1 : 0);
    if (request.qps) {
        writer.Key("qps");
        writer.Int(*request.qps);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string EncodeDataEx(const std::string& type, const std::string& payload,
                         const ExOptions& options) {
    CSimpleSerialization block;
    block.AddString("type", type);
    if (options.ipcMsg) block.AddInteger("ipc_msg", *options.ipcMsg ? 1 : 0, 1);
    if (options.prio) block.AddInteger("prio", *options.prio, 4);
    if (options.objId) block.AddString("obj_id", *options.objId);
    const std::string encoded = block.Serialization();

    std::string packet;
    packet.reserve(kDataExHeaderSize + encoded.size() + payload.size());
    PutI32(packet, 1);
    PutI32(packet, static_cast<int32_t>(encoded.size()));
    PutI32(packet, payload.empty() ? 1 : static_cast<int32_t>(payload.size()));
    PutI32(packet, 0);
    packet += encoded;
    packet += payload;
    return packet;
}

const char kServerUidEnv[] = "ZELVO_IPC_SERVER_UID";

namespace {

// A uid in decimal; (uid_t)-1 is no user and is refused.
std::optional<uid_t> ParseUid(const char* text) {
    uint64_t value = 0;
    size_t digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        if (text[digits] < '0' || text[digits] > '9' || digits >= 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    }
    if (digits == 0 || value >= static_cast<uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

// Whoever can bind the socket's path first is the "hub" a client talks to, so a client
// checks who that is before it sends its name: root, its own user, or the one it was told.
// SO_PEERCRED gives the credentials the server had when it called listen().
Result CheckServerUid(int fd, const std::string& path, std::optional<uid_t> extra) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return Result::Fail(ErrorCode::kSystem,
                            SysError("cannot read the credentials of the hub at " + path, errno));
    }
    std::vector<uid_t> trusted = {0};
    for (uid_t uid : {::geteuid(), extra.value_or(0)}) {
        if (std::find(trusted.begin(), trusted.end(), uid) == trusted.end()) trusted.push_back(uid);
    }
    if (std::find(trusted.begin(), trusted.end(), cred.uid) != trusted.end()) return Result::Ok();
    std::string expected = "uid " + std::to_string(trusted[0]);
    for (size_t i = 1; i < trusted.size(); ++i) {
        expected += (i + 1 == trusted.size() ? " or " : ", ") + std::to_string(trusted[i]);
    }
    return Result::Fail(
        ErrorCode::kUntrustedHub,
        "hub at " + path + " runs as uid " + std::to_string(cred.uid) + ", expected " + expected);
}

}  // namespace

// One connection. The descriptor stays open as long as any thread holds the object, so a
// reader or sender never touches a descriptor number that was closed and reused; ending the
// connection is shutdown(), which wakes every waiting reader and fails every later write.
struct CIpcClient::Conn {
    int fd = -1;
    std::string version;  // written before the object is published, then read-only

    ovx::CMutexUtil mutexSend;  // held around every whole frame written

    ovx::CMutexUtil mutexRecv;                // one reader at a time
    std::string inbuf GUARDED_BY(mutexRecv);  // received bytes; the unread ones start at inPos
    size_t inPos GUARDED_BY(mutexRecv) = 0;
    // PACKETs that came while Query waited for its REPLY, for Receive; their bytes in total.
    std::deque<std::string> held GUARDED_BY(mutexRecv);
    size_t heldBytes GUARDED_BY(mutexRecv) = 0;

    std::atomic<bool> alive{true};
    std::atomic<bool> closedLocally{false};
    // Innermost: taken under mutexSend or mutexRecv (Break), never the other way round.
    mutable ovx::CMutexUtil mutexReason ACQUIRED_AFTER(mutexSend, mutexRecv);
    Result reason GUARDED_BY(mutexReason);  // why the connection ended (first cause wins)

    ~Conn() {
        if (fd >= 0) ::close(fd);
    }

    void Break(ErrorCode code, const std::string& why) EXCLUDES(mutexReason) {
        {
            ovx::CMutexLockUtil lock(&mutexReason);
            if (!alive.load()) return;
            reason = Result::Fail(code, why);
            alive.store(false);
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    Result Reason() const EXCLUDES(mutexReason) {
        ovx::CMutexLockUtil lock(&mutexReason);
        return reason;
    }

    // Writes one whole frame. The caller holds mutexSend.
    Result WriteFrame(FrameKind kind, const std::string& payload, int timeoutMs)
        REQUIRES(mutexSend) {
        if (!alive.load()) return NotConnected();
        char header[kFrameHeaderSize];
        EncodeHeader(header, kind, payload.size());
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
                                                  std::to_string(timeoutMs) +
                                                  " ms; connection closed");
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

    Result NotConnected() const EXCLUDES(mutexReason) {
        if (closedLocally.load()) {
            return Result::Fail(ErrorCode::kNotConnected, "not connected (closed)");
        }
        return Result::Fail(ErrorCode::kNotConnected, "not connected: " + Reason().error);
    }

    // Reads one frame. The caller holds mutexRecv. wakeFd (when >= 0) readable ends the wait
    // with kWrongMode.
    Result ReadFrame(const std::optional<Clock::time_point>& deadline, int wakeFd, uint8_t& kind,
                     std::string& payload) REQUIRES(mutexRecv) {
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
                    Break(ErrorCode::kProtocol,
                          "protocol error: the hub announced a frame of " + std::to_string(length) +
                              " bytes (at most " + std::to_string(kMaxInboundBytes) + " accepted)");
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
                Break(ErrorCode::kClosed,
                      avail > 0 ? "the hub closed the connection in the middle of a frame"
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

    static Result TimedOut() {
        return Result::Fail(ErrorCode::kTimeout, "no packet before the timeout");
    }
};

// Stop flag and wake-up descriptor of one receive thread. Shared with the thread so that it
// never touches the client object itself (which its callback may destroy).
struct CIpcClient::ThreadCtl {
    std::atomic<bool> stop{false};
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~ThreadCtl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    void Wake() {
        stop.store(true);
        const uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    }
};

CIpcClient::CIpcClient() = default;

CIpcClient::~CIpcClient() {
    if (OnCallbackThread()) {
        // Destroyed from its own callback: the thread cannot join itself; it ends as soon as
        // the callback returns and touches only what it shares.
        if (auto conn = Current()) {
            conn->closedLocally.store(true);
            conn->Break(ErrorCode::kNotConnected, "closed");
        }
        if (m_pThreadCtl) m_pThreadCtl->Wake();
        m_thread.detach();
        return;
    }
    Close();
}

bool CIpcClient::OnCallbackThread() const { return tlCallbackOwner == this; }

std::shared_ptr<CIpcClient::Conn> CIpcClient::Current() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_pConn;
}

Result CIpcClient::Connect(const std::string& path, const std::string& name, int timeoutMs,
                           std::string* version) {
    if (OnCallbackThread()) {
        return Result::Fail(ErrorCode::kWrongMode, "Connect called from the receive callback");
    }
    ovx::CMutexLockUtil lock(&m_mutexLife);
    {
        ovx::CMutexLockUtil connLock(&m_mutexConn);
        m_strPath = path;
        m_strName = name;
    }
    return ConnectLocked(path, name, timeoutMs, version);
}

Result CIpcClient::Reconnect(int timeoutMs, std::string* version) {
    if (OnCallbackThread()) {
        return Result::Fail(ErrorCode::kWrongMode, "Reconnect called from the receive callback");
    }
    ovx::CMutexLockUtil lock(&m_mutexLife);
    std::string path, name;
    {
        ovx::CMutexLockUtil connLock(&m_mutexConn);
        path = m_strPath;
        name = m_strName;
    }
    if (path.empty()) {
        return Result::Fail(ErrorCode::kNotConnected, "Reconnect without an earlier Connect");
    }
    return ConnectLocked(path, name, timeoutMs, version);
}

Result CIpcClient::ConnectLocked(const std::string& path, const std::string& name, int timeoutMs,
                                 std::string* version) {
    CloseLocked();
    if (name.empty()) {
        return Result::Fail(ErrorCode::kInvalidArgument, "the client name must not be empty");
    }
    if (name.size() > kMaxNameBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the client name has " + std::to_string(name.size()) +
                                " bytes (at most " + std::to_string(kMaxNameBytes) + ")");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) {
        return Result::Fail(ErrorCode::kInvalidArgument, "the socket path is empty");
    }
    if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the socket path " + path + " is not usable (" +
                                std::to_string(path.size()) + " bytes, at most " +
                                std::to_string(sizeof(addr.sun_path) - 1) + ")");
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    std::optional<uid_t> trustedUid;
    if (const int64_t set = m_nExpectedServerUid.load(); set >= 0) {
        trustedUid = static_cast<uid_t>(set);
    } else if (const char* env = std::getenv(kServerUidEnv); env != nullptr && env[0] != '\0') {
        trustedUid = ParseUid(env);
        if (!trustedUid) {
            return Result::Fail(ErrorCode::kInvalidArgument,
                                std::string(kServerUidEnv) +
                                    " is not a uid (a decimal number from 0 to 4294967294)");
        }
    }
    if (timeoutMs <= 0) timeoutMs = kDefaultConnectTimeoutMs;
    const auto deadline = DeadlineIn(timeoutMs);

    auto conn = std::make_shared<Conn>();
    conn->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (conn->fd < 0) return Result::Fail(ErrorCode::kSystem, SysError("socket", errno));

    for (;;) {
        if (::connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            // The hub's listen backlog is full: retry until the deadline.
            if (MsLeft(deadline) == 0) {
                return Result::Fail(ErrorCode::kTimeout,
                                    "cannot connect to " + path + ": the hub accepted no " +
                                        "connection within " + std::to_string(timeoutMs) + " ms");
            }
            ::usleep(10 * 1000);
            continue;
        }
        if (err == EINPROGRESS) {
            pollfd pfd{conn->fd, POLLOUT, 0};
            if (::poll(&pfd, 1, MsLeft(deadline)) <= 0) {
                return Result::Fail(ErrorCode::kTimeout, "cannot connect to " + path +
                                                             ": timed out after " +
                                                             std::to_string(timeoutMs) + " ms");
            }
            int soErr = 0;
            socklen_t len = sizeof soErr;
            ::getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            if (soErr == 0) break;
            return Result::Fail(ErrorCode::kSystem, ConnectError(path, soErr));
        }
        return Result::Fail(ErrorCode::kSystem, ConnectError(path, err));
    }

    if (Result trusted = CheckServerUid(conn->fd, path, trustedUid); !trusted) return trusted;
    {
        ovx::CMutexLockUtil sendLock(&conn->mutexSend);
        Result sent = conn->WriteFrame(FrameKind::kHello, name, timeoutMs);
        if (!sent) return Result::Fail(sent.code, "sending HELLO failed: " + sent.error);
    }
    {
        ovx::CMutexLockUtil recvLock(&conn->mutexRecv);
        uint8_t kind = 0;
        std::string payload;
        Result got = conn->ReadFrame(deadline, -1, kind, payload);
        if (!got) {
            if (got.code == ErrorCode::kTimeout) {
                return Result::Fail(ErrorCode::kTimeout, "no WELCOME from the hub at " + path +
                                                             " within " +
                                                             std::to_string(timeoutMs) + " ms");
            }
            return Result::Fail(got.code, "no WELCOME from the hub at " + path + ": " + got.error);
        }
        if (kind != static_cast<uint8_t>(FrameKind::kWelcome)) {
            return Result::Fail(ErrorCode::kProtocol, "protocol error: the hub at " + path +
                                                          " sent a frame of kind " +
                                                          KindText(kind) + " before WELCOME");
        }
        conn->version = payload;
    }
    if (version != nullptr) *version = conn->version;
    {
        ovx::CMutexLockUtil connLock(&m_mutexConn);
        m_pConn = conn;
    }
    if (m_fnPacket) StartThreadLocked();
    return Result::Ok();
}

void CIpcClient::Close() {
    if (OnCallbackThread()) {
        // From the callback: end the connection now; the thread, which cannot join itself,
        // is joined by the next call that takes m_mutexLife.
        if (auto conn = Current()) {
            conn->closedLocally.store(true);
            conn->Break(ErrorCode::kNotConnected, "closed");
        }
        return;
    }
    ovx::CMutexLockUtil lock(&m_mutexLife);
    CloseLocked();
}

void CIpcClient::CloseLocked() {
    std::shared_ptr<Conn> conn;
    {
        ovx::CMutexLockUtil connLock(&m_mutexConn);
        conn.swap(m_pConn);
    }
    if (conn) {
        conn->closedLocally.store(true);
        conn->Break(ErrorCode::kNotConnected, "closed");
    }
    StopThreadLocked();
}

void CIpcClient::StopThreadLocked() {
    if (m_pThreadCtl) m_pThreadCtl->Wake();
    if (m_thread.joinable()) m_thread.join();
    m_pThreadCtl.reset();
}

bool CIpcClient::IsConnected() const {
    auto conn = Current();
    return conn && conn->alive.load();
}

std::string CIpcClient::Path() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_strPath;
}

std::string CIpcClient::Name() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_strName;
}

std::string CIpcClient::Version() const {
    auto conn = Current();
    return conn ? conn->version : std::string();
}

void CIpcClient::SetSendTimeout(int timeoutMs) { m_nSendTimeoutMs.store(timeoutMs); }

void CIpcClient::SetExpectedServerUid(uid_t uid) { m_nExpectedServerUid.store(uid); }

Result CIpcClient::SendFrame(FrameKind kind, const std::string& payload) {
    auto conn = Current();
    if (!conn) return Result::Fail(ErrorCode::kNotConnected, "not connected");
    ovx::CMutexLockUtil lock(&conn->mutexSend);
    return conn->WriteFrame(kind, payload, m_nSendTimeoutMs.load());
}

Result CIpcClient::Register(const RegRequest& request) {
    if (request.qps && *request.qps < 0) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "qps must be 0 or more (got " + std::to_string(*request.qps) + ")");
    }
    const std::string json = EncodeRegJson(request);
    if (json.size() > kMaxPacketBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the registration packet has " + std::to_string(json.size()) +
                                " bytes (at most " + std::to_string(kMaxPacketBytes) + ")");
    }
    return SendFrame(FrameKind::kReg, json);
}

Result CIpcClient::RegisterTypes(const std::vector<std::string>& types, bool isReg, bool isBlack) {
    RegRequest request;
    request.types = types;
    request.isReg = isReg;
    request.isBlack = isBlack;
    return Register(request);
}

Result CIpcClient::RegisterSenders(const std::vector<std::string>& senders, bool isReg,
                                   bool isBlack) {
    RegRequest request;
    request.senders = senders;
    request.isReg = isReg;
    request.isBlack = isBlack;
    return Register(request);
}

Result CIpcClient::SendJson(const std::string& text) {
    if (text.empty()) {
        // The hub drops an empty data packet; refuse it here so the loss is not silent.
        return Result::Fail(ErrorCode::kInvalidArgument, "the packet is empty");
    }
    if (text.size() > kMaxPacketBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the packet has " + std::to_string(text.size()) + " bytes (at most " +
                                std::to_string(kMaxPacketBytes) + ")");
    }
    return SendFrame(FrameKind::kData, text);
}

Result CIpcClient::SendEx(const std::string& type, const std::string& payload,
                          const ExOptions& options) {
    if (type.empty()) {
        return Result::Fail(ErrorCode::kInvalidArgument, "the message type must not be empty");
    }
    if (payload.size() + type.size() > kMaxPacketBytes) {
        return Result::Fail(
            ErrorCode::kInvalidArgument,
            "the extended packet would exceed " + std::to_string(kMaxPacketBytes) + " bytes");
    }
    const std::string packet = EncodeDataEx(type, payload, options);
    if (packet.size() > kMaxPacketBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the extended packet has " + std::to_string(packet.size()) +
                                " bytes (at most " + std::to_string(kMaxPacketBytes) + ")");
    }
    return SendFrame(FrameKind::kDataEx, packet);
}

Result CIpcClient::Receive(std::string& packet, int timeoutMs) {
    if (m_bCallbackMode.load()) {
        return Result::Fail(ErrorCode::kWrongMode, "packets go to the receive callback");
    }
    auto conn = Current();
    if (!conn) return Result::Fail(ErrorCode::kNotConnected, "not connected");
    ovx::CMutexLockUtil lock(&conn->mutexRecv);
    if (!conn->held.empty()) {
        packet = std::move(conn->held.front());
        conn->held.pop_front();
        conn->heldBytes -= packet.size();
        return Result::Ok();
    }
    const auto deadline = DeadlineIn(timeoutMs);
    for (;;) {
        uint8_t kind = 0;
        Result got = conn->ReadFrame(deadline, -1, kind, packet);
        if (!got) return got;
        if (kind == static_cast<uint8_t>(FrameKind::kPacket)) return Result::Ok();
        conn->Break(ErrorCode::kProtocol,
                    "protocol error: unexpected frame of kind " + KindText(kind) + " from the hub");
        return conn->Reason();
    }
}

Result CIpcClient::Query(const std::string& request, std::string& reply, int timeoutMs) {
    if (m_bCallbackMode.load()) {
        return Result::Fail(ErrorCode::kWrongMode, "a query cannot wait while a callback receives");
    }
    if (request.empty() || request.size() > kMaxQueryBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the query has " + std::to_string(request.size()) +
                                " bytes (1 to " + std::to_string(kMaxQueryBytes) + ")");
    }
    auto conn = Current();
    if (!conn) return Result::Fail(ErrorCode::kNotConnected, "not connected");
    // The receive lock first: no other reader can take the REPLY between the send and the
    // read.
    ovx::CMutexLockUtil lock(&conn->mutexRecv);
    {
        ovx::CMutexLockUtil send(&conn->mutexSend);
        Result sent = conn->WriteFrame(FrameKind::kQuery, request, m_nSendTimeoutMs.load());
        if (!sent) return sent;
    }
    const auto deadline = DeadlineIn(timeoutMs);
    for (;;) {
        uint8_t kind = 0;
        std::string payload;
        Result got = conn->ReadFrame(deadline, -1, kind, payload);
        if (!got) {
            if (got.code == ErrorCode::kTimeout) got.error = "no reply before the timeout";
            return got;
        }
        if (kind == static_cast<uint8_t>(FrameKind::kReply)) {
            reply = std::move(payload);
            return Result::Ok();
        }
        if (kind != static_cast<uint8_t>(FrameKind::kPacket)) {
            conn->Break(ErrorCode::kProtocol, "protocol error: unexpected frame of kind " +
                                                  KindText(kind) + " from the hub");
            return conn->Reason();
        }
        if (conn->heldBytes + payload.size() <= kMaxInboundBytes) {
            conn->heldBytes += payload.size();
            conn->held.push_back(std::move(payload));
        }
    }
}

Result CIpcClient::SetCallback(PacketCallback onPacket, ClosedCallback onClosed) {
    if (OnCallbackThread()) {
        return Result::Fail(ErrorCode::kWrongMode, "SetCallback called from the receive callback");
    }
    ovx::CMutexLockUtil lock(&m_mutexLife);
    StopThreadLocked();
    m_fnPacket = std::move(onPacket);
    m_fnClosed = std::move(onClosed);
    m_bCallbackMode.store(static_cast<bool>(m_fnPacket));
    if (m_fnPacket) StartThreadLocked();
    return Result::Ok();
}

void CIpcClient::StartThreadLocked() {
    auto conn = Current();
    if (!conn || !conn->alive.load()) return;
    auto ctl = std::make_shared<ThreadCtl>();
    if (ctl->wakeFd < 0) {
        // Without a wake-up descriptor the thread could only be stopped by closing the
        // connection; treat it like a lost connection so the failure is visible.
        conn->Break(ErrorCode::kSystem, SysError("eventfd for the receive thread", errno));
        return;
    }
    m_pThreadCtl = ctl;
    m_thread = std::thread(&CIpcClient::ThreadMain, this, conn, ctl, m_fnPacket, m_fnClosed);
}

void CIpcClient::ThreadMain(const void* owner, std::shared_ptr<Conn> conn,
                            std::shared_ptr<ThreadCtl> ctl, PacketCallback onPacket,
                            ClosedCallback onClosed) {
    tlCallbackOwner = owner;
    for (;;) {
        uint8_t kind = 0;
        std::string packet;
        Result got;
        {
            ovx::CMutexLockUtil lock(&conn->mutexRecv);
            got = conn->ReadFrame(std::nullopt, ctl->wakeFd, kind, packet);
            if (got && kind != static_cast<uint8_t>(FrameKind::kPacket)) {
                conn->Break(ErrorCode::kProtocol, "protocol error: unexpected frame of kind " +
                                                      KindText(kind) + " from the hub");
                got = conn->Reason();
            }
        }
        if (ctl->stop.load()) return;
        if (got) {
            onPacket(packet);
            continue;
        }
        if (!conn->closedLocally.load() && onClosed) onClosed(got);
        return;
    }
}

}  // namespace zelvo
