// The transport server's drain (CLinuxIpcServer::Impl): a stop that loses nothing the
// server accepted. Once it begins, the accepting loop takes no more connections, and each
// connection is read only up to what its socket held then, so a peer that keeps sending
// cannot keep the server from stopping; what was read goes to the callbacks as ever, and
// output is still sent. Each loop sets and counts its own connections' limits on its own
// thread; the output still queued is counted on the asking thread, connection by
// connection under each one's mutex.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>

#include "transport/ServerImpl.h"

using ipcserver::CSpinLock;
using ipcserver::stConn;
using ipcserver::stIoLoop;

namespace {

// A draining loop's turns are at most this far apart, so its count stays fresh.
constexpr int kDrainTurnMs = 10;

}  // namespace

void CLinuxIpcServer::BeginDrain() { m_pImpl->BeginDrain(); }

CLinuxIpcServer::stDrainPending CLinuxIpcServer::DrainPending() { return m_pImpl->DrainPending(); }

void CLinuxIpcServer::Impl::BeginDrain() {
    // Counted as pending until each loop has set its limits and counted.
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) loop->nDrainReading.store(1);
    if (m_bDraining.exchange(true)) return;
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) loop->Wake();
}

CLinuxIpcServer::stDrainPending CLinuxIpcServer::Impl::DrainPending() {
    stDrainPending pending;
    if (!m_bDraining.load()) return pending;
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        pending.nReading += loop->nDrainReading.load();
        // Posts and dirty connections not yet taken by the loop.
        if (loop->bDirtyAny.load(std::memory_order_relaxed)) ++pending.nSending;
        for (const std::shared_ptr<stConn>& conn : m_table.OfLoop(loop.get())) {
            CSpinLock lock(&conn->mutex);
            if (!conn->bClosed && (conn->chain.Queued() != 0 || conn->nReserved != 0)) {
                ++pending.nSending;
            }
        }
    }
    return pending;
}

int CLinuxIpcServer::Impl::DrainTimeoutMs(int timeout) const {
    if (!m_bDraining.load(std::memory_order_relaxed)) return timeout;
    return timeout < 0 || timeout > kDrainTurnMs ? kDrainTurnMs : timeout;
}

void CLinuxIpcServer::Impl::DrainStep(stIoLoop& loop) {
    if (!m_bDraining.load(std::memory_order_relaxed)) return;
    const std::vector<std::shared_ptr<stConn>> conns = m_table.OfLoop(&loop);
    if (!loop.bDrainStarted) {
        loop.bDrainStarted = true;
        if (loop.nIndex == 0) m_listener.StopAccepting();
        for (const std::shared_ptr<stConn>& conn : conns) SetDrainLimit(conn);
    }
    size_t reading = 0;
    for (const std::shared_ptr<stConn>& conn : conns) {
        const auto left = loop.mapDrainLeft.find(conn->nId);
        if ((left != loop.mapDrainLeft.end() && left->second != 0) || loop.IsHeld(conn->nId)) {
            ++reading;
        }
    }
    // Connections handed over and not yet adopted are read at their adoption.
    {
        ovx::CMutexLockUtil lock(&loop.mutexAdopt);
        reading += loop.vecAdopt.size();
    }
    loop.nDrainReading.store(reading);
}

void CLinuxIpcServer::Impl::SetDrainLimit(const std::shared_ptr<stConn>& conn) {
    int queued = 0;
    const int fd = conn->IoFd();
    if (fd < 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    conn->pLoop->mapDrainLeft[conn->nId] = static_cast<size_t>(queued);
    if (queued == 0) DropReadInterest(conn, 0);
}

size_t CLinuxIpcServer::Impl::DrainReadLeft(const std::shared_ptr<stConn>& conn) {
    stIoLoop& loop = *conn->pLoop;
    if (!loop.bDrainStarted) return SIZE_MAX;
    auto left = loop.mapDrainLeft.find(conn->nId);
    if (left == loop.mapDrainLeft.end()) {
        SetDrainLimit(conn);  // adopted since the drain began
        left = loop.mapDrainLeft.find(conn->nId);
    }
    return left->second;
}

bool CLinuxIpcServer::Impl::DrainReadDone(const stIoLoop& loop, uint64_t id) const {
    if (!loop.bDrainStarted) return false;
    const auto left = loop.mapDrainLeft.find(id);
    return left != loop.mapDrainLeft.end() && left->second == 0;
}

void CLinuxIpcServer::Impl::CountUndrained(stIoLoop& loop) {
    if (!m_bDraining.load() || !loop.bDrainStarted) return;
    uint64_t packets = 0;
    // Each connection's own decoder continues where its stream stands: the bytes held back
    // first, then what the socket holds.
    const auto count = [&packets](stConn& conn, const char* p, size_t left) {
        while (left > 0) {
            const size_t took = conn.decoder.Consume(p, left);
            p += took;
            left -= took;
            if (conn.decoder.Failed()) return false;
            if (!conn.decoder.HasFrame()) continue;
            const uint8_t kind = conn.decoder.Kind();
            if (kind == ipcframe::eKindData || kind == ipcframe::eKindDataEx) ++packets;
            conn.decoder.NextFrame();
        }
        return true;
    };
    for (const std::shared_ptr<stConn>& conn : m_table.OfLoop(&loop)) {
        const auto held = loop.mapHeld.find(conn->nId);
        if (held != loop.mapHeld.end() && !count(*conn, held->second.data(), held->second.size())) {
            continue;
        }
        // Everything the socket holds, also what came after the drain began: the peer's
        // writes of it succeeded, so it is counted rather than lost without a trace. Shut
        // for reading first, so the peer's later writes fail (EPIPE) instead of landing
        // after the count; what is queued stays readable.
        if (conn->IoFd() < 0) continue;
        shutdown(conn->IoFd(), SHUT_RD);
        for (;;) {
            const ssize_t n = recv(conn->IoFd(), loop.pReadBuf, kReadBufferSize, MSG_DONTWAIT);
            if (n <= 0) break;
            if (!count(*conn, loop.pReadBuf, static_cast<size_t>(n))) break;
        }
    }
    if (packets != 0) m_nInboundDiscarded.fetch_add(packets);
}
