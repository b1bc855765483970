// What the transport server admits on its inbound side (CLinuxIpcServer::Impl): fair shares
// of connections per peer process and per uid (the accepting loop counts in, every loop
// counts out, under m_mutexShares), the names a HELLO may claim (the connection's loop),
// and the budget of bytes held in unfinished frames across all connections: one atomic
// count of all loops; each loop stalls and resumes its own connections, and a loop that
// frees the budget wakes the loops with stalled connections.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>

#include "transport/ServerImpl.h"

using ipcserver::stConn;
using ipcserver::stIoLoop;

const char* CLinuxIpcServer::Impl::ShareExceeded(pid_t pid, uid_t uid) const {
    const size_t perPeer = m_settings.nMaxConnsPerPeer;
    if (perPeer != 0) {
        auto it = m_mapConnsPerPid.find(pid);
        if (it != m_mapConnsPerPid.end() && it->second >= perPeer) {
            return "its share of connections per process";
        }
    }
    // The server's own user and root are trusted with the whole server.
    const size_t perUid = m_settings.nMaxConnsPerUid;
    if (perUid != 0 && uid != 0 && uid != geteuid()) {
        auto it = m_mapConnsPerUid.find(uid);
        if (it != m_mapConnsPerUid.end() && it->second >= perUid) {
            return "its share of connections per uid";
        }
    }
    return nullptr;
}

void CLinuxIpcServer::Impl::CountShares(pid_t pid, uid_t uid, int delta) {
    // Entries of 0 are dropped, so the maps hold only the peers that hold connections.
    auto count = [delta](auto& map, auto key) {
        auto it = map.emplace(key, 0).first;
        it->second += static_cast<size_t>(delta);
        if (it->second == 0) map.erase(it);
    };
    count(m_mapConnsPerPid, pid);
    count(m_mapConnsPerUid, uid);
    m_nOpenConns += static_cast<size_t>(delta);
}

bool CLinuxIpcServer::Impl::AdmitName(const std::shared_ptr<stConn>& conn, const char* name,
                                      int length) {
    if (!m_settings.fnAdmitName) return true;
    bool admitted = false;
    try {
        admitted = m_settings.fnAdmitName(std::string(name, static_cast<size_t>(length)),
                                          conn->nUid, conn->nPid);
    } catch (const std::exception&) {
        admitted = false;  // a policy that cannot answer admits nothing
    }
    if (admitted) return true;
    m_nNameRefused.fetch_add(1, std::memory_order_relaxed);
    m_logRefusedName.Log("connection %llu refused: peer pid %d uid %u may not use the name %s",
                         static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
                         static_cast<unsigned>(conn->nUid), conn->strShownName.c_str());
    CloseConn(conn, "name refused");  // before WELCOME: the peer sees the stream end
    return false;
}

size_t CLinuxIpcServer::Impl::InboundBudget() const {
    // One connection alone can always complete a frame at the size limit: its buffer then
    // holds at most that much, and it is stalled only at the budget.
    const size_t budget = m_settings.nInboundBudgetBytes;
    if (budget == 0) return 0;
    return std::max(budget, ipcframe::kMaxPacketPayload + kReadBufferSize);
}

void CLinuxIpcServer::Impl::AccountInbound(stConn& conn) {
    // The buffer's capacity is what the frame costs; a buffer kept between frames is not
    // counted (the decoder keeps at most 64 KiB).
    size_t held = conn.decoder.InFrame() ? conn.decoder.BufferCapacity() : 0;
    // The bytes a held-back connection read past its last packet are held as well.
    const auto kept = conn.pLoop->mapHeld.find(conn.nId);
    if (kept != conn.pLoop->mapHeld.end()) held += kept->second.capacity();
    if (held == conn.nInboundHeld) return;
    ChangeInbound(conn.nInboundHeld, held);
    conn.nInboundHeld = held;
}

void CLinuxIpcServer::Impl::ChangeInbound(size_t before, size_t after) {
    if (after >= before) {
        m_nInboundHeld.fetch_add(after - before);
        return;
    }
    const size_t was = m_nInboundHeld.fetch_sub(before - after);
    const size_t budget = InboundBudget();
    if (budget == 0 || was < budget || was - (before - after) >= budget) return;
    // Below the bound again. A loop that stalled a connection set its flag before it
    // looked at the count (both sequentially consistent), so either it saw this change
    // and resumes by itself, or its flag is seen here.
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        if (loop->bStalledAny.load()) loop->Wake();
    }
}

void CLinuxIpcServer::Impl::Stall(const std::shared_ptr<stConn>& conn, uint32_t ev) {
    const int fd = conn->IoFd();
    stIoLoop& loop = *conn->pLoop;
    if (fd < 0 || conn->bOffEpoll) return;
    if (!conn->bStalled) {
        conn->bStalled = true;
        loop.vecStalled.push_back(conn);
        loop.bStalledAny.store(true);
        m_logStalled.Log(
            "connection %llu: peer pid %d uid %u not read: %zu bytes of unfinished "
            "frames held (budget %zu)",
            static_cast<unsigned long long>(conn->nId), static_cast<int>(conn->nPid),
            static_cast<unsigned>(conn->nUid), m_nInboundHeld.load(), InboundBudget());
    }
    DropReadInterest(conn, ev);
}

void CLinuxIpcServer::Impl::DropReadInterest(const std::shared_ptr<stConn>& conn, uint32_t ev) {
    const int fd = conn->IoFd();
    stIoLoop& loop = *conn->pLoop;
    if (fd < 0 || conn->bOffEpoll) return;
    if (ev & (EPOLLHUP | EPOLLERR)) {
        // Reported whatever the registration asks for: out of the set until it is read
        // again, or a deadline closes it.
        epoll_ctl(loop.nEpollFd, EPOLL_CTL_DEL, fd, nullptr);
        conn->bOffEpoll = true;
        conn->bWantOut = false;
        return;
    }
    epoll_event change{};
    change.events = conn->bWantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u;
    change.data.u64 = conn->nId;
    epoll_ctl(loop.nEpollFd, EPOLL_CTL_MOD, fd, &change);
}

void CLinuxIpcServer::Impl::RestoreReadInterest(const std::shared_ptr<stConn>& conn) {
    const int fd = conn->IoFd();
    if (fd < 0 || conn->bStalled || conn->pLoop->IsHeld(conn->nId) ||
        DrainReadDone(*conn->pLoop, conn->nId)) {
        return;
    }
    epoll_event change{};
    change.events = EPOLLIN | EPOLLRDHUP | (conn->bWantOut ? EPOLLOUT : 0u);
    change.data.u64 = conn->nId;
    // Level-triggered: what waits in the socket is reported at the next epoll_wait.
    epoll_ctl(conn->pLoop->nEpollFd, conn->bOffEpoll ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &change);
    conn->bOffEpoll = false;
}

void CLinuxIpcServer::Impl::ReleaseInbound(const std::shared_ptr<stConn>& conn) {
    if (conn->nInboundHeld != 0) ChangeInbound(conn->nInboundHeld, 0);
    conn->nInboundHeld = 0;
    conn->pLoop->mapHeld.erase(conn->nId);
    conn->pLoop->mapDrainLeft.erase(conn->nId);
    if (!conn->bStalled) return;
    conn->bStalled = false;
    std::vector<std::shared_ptr<stConn>>& stalled = conn->pLoop->vecStalled;
    stalled.erase(std::remove(stalled.begin(), stalled.end(), conn), stalled.end());
    if (stalled.empty()) conn->pLoop->bStalledAny.store(false);
}

void CLinuxIpcServer::Impl::ResumeStalled(stIoLoop& loop) {
    const size_t budget = InboundBudget();
    if (loop.vecStalled.empty() || (budget != 0 && m_nInboundHeld.load() >= budget)) return;
    std::vector<std::shared_ptr<stConn>> stalled;
    stalled.swap(loop.vecStalled);
    loop.bStalledAny.store(false);
    for (const std::shared_ptr<stConn>& conn : stalled) {
        if (conn->IoFd() < 0) continue;
        conn->bStalled = false;
        RestoreReadInterest(conn);
    }
}

std::array<ipcserver::CRateLimitedLog*, 9> CLinuxIpcServer::Impl::EventLogs() {
    return {&m_logRefusedLimit, &m_logRefusedUid, &m_logRefusedShare,
            &m_logRefusedName,  &m_logViolation,  &m_logAccepted,
            &m_logClosed,       &m_logStalled,    &m_logReplyDropped};
}

// Every loop looks at every log (any loop may have written the line that was left out);
// the first to flush sums it up, the others then find nothing pending.
bool CLinuxIpcServer::Impl::LogsPending(const stIoLoop& loop) {
    for (ipcserver::CRateLimitedLog* log : EventLogs()) {
        if (log->Pending()) return true;
    }
    return loop.nIndex == 0 && m_listener.LogPending();
}

void CLinuxIpcServer::Impl::FlushLogs(stIoLoop& loop, int64_t now) {
    if (now - loop.nLogFlushedAt < 1000) return;
    loop.nLogFlushedAt = now;
    for (ipcserver::CRateLimitedLog* log : EventLogs()) log->Flush();
    if (loop.nIndex == 0) m_listener.FlushLog();
}
