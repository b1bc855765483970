/*
 * Runs a small hub on a Unix socket for tests: one thread polls, accepts, reads and splits the
 * input into frames, while test threads wait on a condition variable for what it records or send
 * bytes themselves. Connections are numbered by accept order and stay in the list until
 * destruction, so a number keeps its meaning after the peer has gone. Shared state is guarded by
 * one mutex; a second one keeps writes whole and is taken only after the first is released.
 */
#include "tests/client/FakeHub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/RawFrames.h"

namespace zelvo::testing {

using testsupport::Frame;

namespace {

constexpr size_t kHeader = 8;

std::chrono::steady_clock::time_point In(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

CFakeHub::CFakeHub(const std::string& file, const std::string& dir) {
    if (dir.empty()) {
        char tmpl[] = "/tmp/zelvo-client-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_strDir = tmpl;
        m_bOwnDir = true;
    } else {
        m_strDir = dir;
    }
    m_strPath = m_strDir + "/" + file;
    m_nListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed addr supplies; a path
    // exactly as long as sun_path is refused.
    if (m_strPath.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
    std::memcpy(addr.sun_path, m_strPath.c_str(), m_strPath.size());
    if (::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_nListenFd, 64) != 0) {
        throw std::runtime_error("bind/listen failed: " + std::string(std::strerror(errno)));
    }
    m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because Run uses both descriptors at once.
    m_thread = std::thread(&CFakeHub::Run, this);
}

CFakeHub::~CFakeHub() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    const uint64_t one = 1;
    (void)!::write(m_nWakeFd, &one, sizeof one);
    // The thread still uses the descriptors and the connection list, so nothing may be closed
    // before it has ended; afterwards no lock is needed.
    m_thread.join();
    for (auto& conn : m_vecConns) {
        if (conn->nFd >= 0) ::close(conn->nFd);
    }
    ::close(m_nListenFd);
    ::close(m_nWakeFd);
    ::unlink(m_strPath.c_str());
    // rmdir only removes an empty directory, so the socket file has to be unlinked first.
    if (m_bOwnDir) ::rmdir(m_strDir.c_str());
}

// The mode is read when a HELLO is parsed, so it also affects a connection already accepted whose
// HELLO has not been handled yet.
void CFakeHub::SetWelcome(Welcome mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eWelcome = mode;
}

void CFakeHub::RefuseAtAccept(const std::string& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRefuse = true;
    m_strRefusal = payload;
}

void CFakeHub::Run() {
    for (;;) {
        // Rebuilt on each pass: slots 0 and 1 are fixed and slot k + 2 belongs to connection
        // index[k], since closed connections are left out.
        std::vector<pollfd> fds = {{m_nWakeFd, POLLIN, 0}, {m_nListenFd, POLLIN, 0}};
        std::vector<size_t> index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop) return;
            for (size_t i = 0; i < m_vecConns.size(); ++i) {
                if (m_vecConns[i]->bOpen) {
                    fds.push_back({m_vecConns[i]->nFd, POLLIN, 0});
                    index.push_back(i);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                auto conn = std::make_unique<stConn>();
                conn->nFd = fd;
                std::string refusal;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // A refused connection is listed as already closed: it counts for
                    // WaitConnections, satisfies WaitClosed and is never polled.
                    conn->bOpen = !m_bRefuse;
                    refusal = m_strRefusal;
                }
                if (!conn->bOpen) {
                    // No write lock is needed, as other threads cannot reach this descriptor until
                    // it is in the list.
                    WriteAll(fd, Frame(0x84, refusal));
                    ::shutdown(fd, SHUT_RDWR);
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecConns.push_back(std::move(conn));
                m_cond.notify_all();
            }
        }
        for (size_t k = 0; k < index.size(); ++k) {
            // Any event counts, including a hang-up or error, because recv then reports the end.
            if (fds[k + 2].revents != 0) OnReadable(index[k]);
        }
    }
}

void CFakeHub::OnReadable(size_t i) {
    char buf[65536];
    std::unique_lock<std::mutex> lock(m_mutex);
    stConn& conn = *m_vecConns[i];
    const ssize_t n = ::recv(conn.nFd, buf, sizeof buf, MSG_DONTWAIT);
    // The descriptor stays open until the destructor, so its number cannot be reused while SendRaw
    // holds a copy.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        conn.bOpen = false;
        m_cond.notify_all();
        return;
    }
    if (n < 0) return;
    conn.strAll.append(buf, static_cast<size_t>(n));
    conn.strInput.append(buf, static_cast<size_t>(n));
    std::string reply;
    while (conn.strInput.size() >= kHeader) {
        const auto* h = reinterpret_cast<const unsigned char*>(conn.strInput.data());
        // Little-endian payload length without the header: bytes 05 01 00 00 give 5 + 256 = 261,
        // so the frame is complete at 269 bytes. The cast keeps a high top byte from becoming a
        // negative int.
        const size_t len = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<size_t>(h[3]) << 24);
        if (conn.strInput.size() < kHeader + len) break;
        stFrame frame;
        frame.nKind = h[4];
        frame.strReserved = conn.strInput.substr(5, 3);
        frame.strPayload = conn.strInput.substr(kHeader, len);
        conn.strInput.erase(0, kHeader + len);
        // Only the first HELLO is answered; a repeated one is just recorded.
        if (frame.nKind == 0x01 && !conn.bHelloSeen) {
            conn.bHelloSeen = true;
            switch (m_eWelcome) {
                case Welcome::kSend:
                    reply += Frame(0x81, "{\"version\":1}");
                    break;
                case Welcome::kPacketFirst:
                    reply += Frame(0x82, "early");
                    break;
                case Welcome::kCloseInstead:
                    ::shutdown(conn.nFd, SHUT_RDWR);
                    break;
                case Welcome::kWithhold:
                    break;
            }
        }
        conn.vecFrames.push_back(std::move(frame));
    }
    // Waiters are woken before the reply is written, so WaitFrames can return before the client
    // has its WELCOME.
    m_cond.notify_all();
    const int fd = conn.nFd;
    // Writing can block for seconds on a full socket, and must not hold up the waits and getters
    // meanwhile.
    lock.unlock();
    if (!reply.empty()) {
        std::lock_guard<std::mutex> write(m_mutexWrite);
        WriteAll(fd, reply);
    }
}

// Retries partial writes; the deadline is checked only when a send makes no progress. On false,
// part of the bytes may already have gone out.
bool CFakeHub::WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    const auto deadline = In(5000);
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
    }
    return true;
}

bool CFakeHub::WaitConnections(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_until(lock, In(timeoutMs), [&] { return m_vecConns.size() >= n; });
}

bool CFakeHub::WaitFrames(size_t conn, size_t n, int timeoutMs, std::vector<stFrame>* out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool ok = m_cond.wait_until(lock, In(timeoutMs), [&] {
        return m_vecConns.size() > conn && m_vecConns[conn]->vecFrames.size() >= n;
    });
    // Filled on a timeout too, so a failing test can show what did arrive.
    if (out != nullptr && m_vecConns.size() > conn) *out = m_vecConns[conn]->vecFrames;
    return ok;
}

bool CFakeHub::WaitClosed(size_t conn, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_until(lock, In(timeoutMs),
                             [&] { return m_vecConns.size() > conn && !m_vecConns[conn]->bOpen; });
}

std::vector<stFrame> CFakeHub::Frames(size_t conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_vecConns.size() ? m_vecConns[conn]->vecFrames : std::vector<stFrame>();
}

std::string CFakeHub::Bytes(size_t conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return conn < m_vecConns.size() ? m_vecConns[conn]->strAll : std::string();
}

bool CFakeHub::SendRaw(size_t conn, const std::string& bytes) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (conn >= m_vecConns.size()) return false;
        fd = m_vecConns[conn]->nFd;
    }
    std::lock_guard<std::mutex> write(m_mutexWrite);
    return WriteAll(fd, bytes);
}

bool CFakeHub::SendPacket(size_t conn, const std::string& payload) {
    return SendRaw(conn, Frame(0x82, payload));
}

void CFakeHub::CloseConnection(size_t conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shutdown ends the stream but keeps the descriptor; the hub thread then reads the end and
    // marks the connection closed, so WaitClosed also succeeds after this call.
    if (conn < m_vecConns.size()) ::shutdown(m_vecConns[conn]->nFd, SHUT_RDWR);
}

}  // namespace zelvo::testing
