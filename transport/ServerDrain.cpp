// The transport server's drain (CLinuxIpcServer::Impl): a stop that loses nothing the
// server accepted. Once it begins, the accepting loop takes no more connections, and each
// connection is read only up to what its socket held then, so a peer that keeps sending
// cannot keep the server from stopping; what was read goes to the callbacks as ever, and
// output is still sent. Each loop sets and counts its own connections' limits on its own
// thread; the output still queued is counted on the asking thread, connection by
// connection under each one's mutex.
#include <sys/epoll.h>
#include <sys/ioctl.h>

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
