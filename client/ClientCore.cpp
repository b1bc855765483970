// CClientCore: the lifecycle of its connection (Connect, Reconnect, Close), the sends, Receive
// and Query, and the receive thread of a callback. The connection's socket I/O is
// ClientConn.cpp; the encoders and socket paths are ClientEncoding.cpp.
#include "client/ClientCore.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/ClientConn.h"
#include "client/ClientEncoding.h"

namespace zelvo {

const char kServerUidEnv[] = "ZELVO_IPC_SERVER_UID";

namespace {

using clientio::CheckServerUid;
using clientio::ConnectError;
using clientio::DeadlineIn;
using clientio::MsLeft;
using clientio::ParseUid;
using clientio::SysError;

constexpr int kDefaultConnectTimeoutMs = 5000;

// The client whose receive thread this is (compared only, never dereferenced); set by the
// thread itself, so a callback that runs at once already sees it.
thread_local const void* tlCallbackOwner = nullptr;

std::string KindText(uint8_t kind) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", kind);
    return text;
}

}  // namespace

// Stop flag and wake-up descriptor of one receive thread. Shared with the thread so that it
// never touches the client object itself (which its callback may destroy).
struct CClientCore::ThreadCtl {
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

CClientCore::~CClientCore() {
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

bool CClientCore::OnCallbackThread() const { return tlCallbackOwner == this; }

std::shared_ptr<CClientCore::Conn> CClientCore::Current() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_pConn;
}

Result CClientCore::Connect(const std::string& path, const std::string& name, int timeoutMs,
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

Result CClientCore::Reconnect(int timeoutMs, std::string* version) {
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

Result CClientCore::ConnectLocked(const std::string& path, const std::string& name, int timeoutMs,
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
        // A hub that refuses this user says so and closes, possibly before the HELLO.
        if (std::string refusal; !sent && conn->PendingRefusal(refusal)) {
            return Result::Fail(ErrorCode::kClosed, clientio::RefusalText(refusal));
        }
        if (!sent) return Result::Fail(sent.code, "sending HELLO failed: " + sent.error);
    }
    {
        ovx::CMutexLockUtil recvLock(&conn->mutexRecv);
        uint8_t kind = 0;
        std::string payload;
        Result got = conn->ReadFrame(deadline, -1, kind, payload);
        if (got && kind == static_cast<uint8_t>(FrameKind::kRefused)) {
            return Result::Fail(ErrorCode::kClosed, clientio::RefusalText(payload));
        }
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

void CClientCore::Close() {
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

void CClientCore::CloseLocked() {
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

void CClientCore::StopThreadLocked() {
    if (m_pThreadCtl) m_pThreadCtl->Wake();
    if (m_thread.joinable()) m_thread.join();
    m_pThreadCtl.reset();
}

bool CClientCore::IsConnected() const {
    auto conn = Current();
    return conn && conn->alive.load();
}

std::string CClientCore::Path() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_strPath;
}

std::string CClientCore::Name() const {
    ovx::CMutexLockUtil lock(&m_mutexConn);
    return m_strName;
}

std::string CClientCore::Version() const {
    auto conn = Current();
    return conn ? conn->version : std::string();
}

void CClientCore::SetSendTimeout(int timeoutMs) { m_nSendTimeoutMs.store(timeoutMs); }

void CClientCore::SetExpectedServerUid(uid_t uid) { m_nExpectedServerUid.store(uid); }

Result CClientCore::SendFrame(FrameKind kind, const std::string& payload) {
    auto conn = Current();
    if (!conn) return Result::Fail(ErrorCode::kNotConnected, "not connected");
    ovx::CMutexLockUtil lock(&conn->mutexSend);
    return conn->WriteFrame(kind, payload, m_nSendTimeoutMs.load());
}

Result CClientCore::Register(const RegRequest& request) {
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

Result CClientCore::RegisterTypes(const std::vector<std::string>& types, bool isReg, bool isBlack) {
    RegRequest request;
    request.types = types;
    request.isReg = isReg;
    request.isBlack = isBlack;
    return Register(request);
}

Result CClientCore::RegisterSenders(const std::vector<std::string>& senders, bool isReg,
                                   bool isBlack) {
    RegRequest request;
    request.senders = senders;
    request.isReg = isReg;
    request.isBlack = isBlack;
    return Register(request);
}

Result CClientCore::SendJson(const std::string& text) {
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

Result CClientCore::SendEx(const std::string& type, const std::string& payload,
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

Result CClientCore::Receive(std::string& packet, int timeoutMs) {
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

Result CClientCore::Query(const std::string& request, std::string& reply, int timeoutMs) {
    if (m_bCallbackMode.load()) {
        return Result::Fail(ErrorCode::kWrongMode, "a query cannot wait while a callback receives");
    }
    if (request.empty() || request.size() > kMaxQueryBytes) {
        return Result::Fail(ErrorCode::kInvalidArgument,
                            "the query has " + std::to_string(request.size()) + " bytes (1 to " +
                                std::to_string(kMaxQueryBytes) + ")");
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

Result CClientCore::SetCallback(PacketCallback onPacket, ClosedCallback onClosed) {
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

void CClientCore::StartThreadLocked() {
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
    m_thread = std::thread(&CClientCore::ThreadMain, this, conn, ctl, m_fnPacket, m_fnClosed);
}

void CClientCore::ThreadMain(const void* owner, std::shared_ptr<Conn> conn,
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
