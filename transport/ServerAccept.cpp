// Accepting connections and handing them to the I/O loops (CLinuxIpcServer::Impl).
//
// Loop 0 accepts: it reads the peer's credentials, applies the uid list and the socket
// group (a refused peer is told why in one REFUSED frame), the connection
// limit and the fair shares (counted at once under m_mutexShares, so that a burst of
// connects from one peer meets its cap exactly), and gives the connection to the loop with
// the fewest connections (its own weighted, below). It does so for a batch of the connections
// waiting; then those of other loops go on their loops' adoption lists, one hold of each list, and
// each loop whose list was empty is woken; then loop 0 adopts its own, as a single loop does. In a
// storm the other loops thus serve their share while loop 0 serves its own, and are woken once per
// batch instead of once per connection. The adopting loop registers the descriptor in its own epoll
// set and reads it right away: a client usually sends its HELLO with its connect. Until then the
// connection is in no table, so no writer and no epoll event can reach it.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "transport/ServerImpl.h"

using ipcserver::CSpinLock;
using ipcserver::enDeadline;
using ipcserver::NowMs;
using ipcserver::stConn;
using ipcserver::stIoLoop;

namespace {

// Connections accepted per listener readiness before other events get their turn.
constexpr int kAcceptsPerEvent = 512;
// Connections admitted before any of them is adopted or handed over.
constexpr size_t kAcceptBatch = 32;

// The accepting loop admits every connection besides serving its own, so it counts each
// of its connections as kAcceptingLoopWeight quarters and is given fewer: in a storm of
// connects (accept, credentials and hand-over about 6 us per connection here, adoption with
// the HELLO and the WELCOME about 20 us) the loops then finish about together, where an
// even spread left the accepting loop the last by a third.
constexpr size_t kAcceptingLoopWeight = 7;

// A loop's connections as PickLoop weighs them, in quarters.
size_t LoopLoad(const stIoLoop& loop) {
    const size_t conns = loop.nConns.load(std::memory_order_relaxed);
    return conns * (loop.nIndex == 0 ? kAcceptingLoopWeight : 4);
}

// Whether the uid may use the server: root, the server's own user, or a listed one.
bool UidAllowed(uid_t uid, const std::vector<uid_t>& allowed) {
    if (uid == 0 || uid == geteuid()) return true;
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

// Whether the peer of fd belongs to group: its primary gid, or one of the supplementary
// groups the kernel recorded when it connected (SO_PEERGROUPS; unlike the process's status
// file, these cannot change or belong to another process by the time they are read).
bool PeerInGroup(int fd, gid_t primary, gid_t group) {
    if (group == (gid_t)-1) return false;
    if (primary == group) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        // ERANGE: len now holds the size the list needs (bounded by NGROUPS_MAX).
        if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) return false;
        groups.resize(len / sizeof(gid_t));
    }
}

// Tells a refused peer why, before the close: one REFUSED frame, {"refused":"uid","uid":N}.
// The socket is new and empty, so the frame fits its buffer; were it not taken at once it
// is not sent at all (the peer then sees the close alone, as with other refusals).
void SendUidRefusal(int fd, uid_t uid) {
    const std::string body = "{\"refused\":\"uid\",\"uid\":" + std::to_string(uid) + "}";
    char frame[ipcframe::kHeaderSize + wire::kMaxRefusedPayload];
    ipcframe::EncodeFrameHeader(wire::eKindRefused, static_cast<uint32_t>(body.size()), frame);
    std::memcpy(frame + ipcframe::kHeaderSize, body.data(), body.size());
    (void)!send(fd, frame, ipcframe::kHeaderSize + body.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void CLinuxIpcServer::Impl::AcceptAll(stIoLoop& loop) {
    // A batch: what is waiting in the listener's queue, at most kAcceptBatch. The other
    // loops get their share of it before this loop reads its own, so they serve in parallel
    // and are woken once per batch, not once per connection.
    std::shared_ptr<stConn> own[kAcceptBatch];
    std::shared_ptr<stConn> others[kAcceptBatch];
    for (int taken = 0; taken < kAcceptsPerEvent;) {
        size_t nOwn = 0, nOthers = 0;
        bool drained = false;
        while (nOwn + nOthers < kAcceptBatch && taken < kAcceptsPerEvent) {
            const int fd = m_listener.Accept();
            if (fd == ipcserver::CListener::kStop) {
                drained = true;
                break;
            }
            ++taken;
            if (fd < 0) continue;
            std::shared_ptr<stConn> conn = Admit(fd);
            if (!conn) continue;
            if (conn->pLoop == &loop) {
                own[nOwn++] = std::move(conn);
            } else {
                others[nOthers++] = std::move(conn);
            }
        }
        if (nOthers != 0) HandOver(others, nOthers);
        for (size_t i = 0; i < nOwn; ++i) {
            Adopt(own[i]);
            own[i].reset();
        }
        if (drained) return;
    }
}

std::shared_ptr<stConn> CLinuxIpcServer::Impl::Admit(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A refused peer's connect has succeeded; it sees the stream end (or reset, when it has
    // sent bytes already) without a WELCOME.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        m_logRefusedUid.Log("connection refused: cannot read peer credentials: %s",
                            std::strerror(errno));
        close(fd);
        return nullptr;
    }
    if (!UidAllowed(cred.uid, m_settings.vecAllowedUids) &&
        !PeerInGroup(fd, cred.gid, m_settings.nSocketGroup)) {
        m_logRefusedUid.Log("connection refused: peer pid %d uid %u is not allowed",
                            static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
        SendUidRefusal(fd, cred.uid);
        close(fd);
        return nullptr;
    }
    size_t open = 0;
    const char* cap = nullptr;
    {
        ovx::CMutexLockUtil lock(&m_mutexShares);
        open = m_nOpenConns;
        if (open < m_settings.nMaxConnections) {
            cap = ShareExceeded(cred.pid, cred.uid);
            if (cap == nullptr) CountShares(cred.pid, cred.uid, 1);
        }
    }
    if (open >= m_settings.nMaxConnections) {
        m_logRefusedLimit.Log("connection refused: peer pid %d uid %u: %zu connections open",
                              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), open);
        close(fd);
        return nullptr;
    }
    if (cap != nullptr) {
        m_nConnRefusedByShare.fetch_add(1, std::memory_order_relaxed);
        m_logRefusedShare.Log("connection refused: peer pid %d uid %u is at %s",
                              static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), cap);
        close(fd);
        return nullptr;
    }
    stIoLoop& target = PickLoop();
    // One id of each block of m_vecLoops.size() is used: the one that names the loop
    // (LoopIndexOfId), so a poster finds a handle's loop without touching its connection.
    const uint64_t id = m_nNextId.fetch_add(m_vecLoops.size()) + target.nIndex;
    return std::make_shared<stConn>(id, fd, cred.pid, cred.uid, cred.gid, &target);
}

void CLinuxIpcServer::Impl::HandOver(std::shared_ptr<stConn>* conns, size_t count) {
    // conns[0, left) are those not yet handed; each pass hands one loop's and keeps the
    // order of the rest.
    size_t left = count;
    while (left > 0) {
        stIoLoop& target = *conns[0]->pLoop;
        size_t kept = 0;
        bool wake = false;
        {
            ovx::CMutexLockUtil lock(&target.mutexAdopt);
            wake = target.vecAdopt.empty();
            for (size_t i = 0; i < left; ++i) {
                if (conns[i]->pLoop == &target) {
                    target.vecAdopt.push_back(std::move(conns[i]));
                } else {
                    if (kept != i) conns[kept] = std::move(conns[i]);
                    ++kept;
                }
            }
        }
        if (wake) target.Wake();
        left = kept;
    }
}

stIoLoop& CLinuxIpcServer::Impl::PickLoop() {
    const size_t count = m_vecLoops.size();
    stIoLoop* best = m_vecLoops[m_nNextLoop % count].get();
    for (size_t i = 1; i < count; ++i) {
        stIoLoop* other = m_vecLoops[(m_nNextLoop + i) % count].get();
        if (LoopLoad(*other) < LoopLoad(*best)) best = other;
    }
    m_nNextLoop = (best->nIndex + 1) % count;
    best->nConns.fetch_add(1, std::memory_order_relaxed);
    return *best;
}

void CLinuxIpcServer::Impl::Adopt(const std::shared_ptr<stConn>& conn) {
    stIoLoop& loop = *conn->pLoop;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = conn->nId;
    if (epoll_ctl(loop.nEpollFd, EPOLL_CTL_ADD, conn->IoFd(), &ev) != 0) {
        m_logRefusedLimit.Log("connection refused: peer pid %d uid %u: epoll_ctl: %s",
                              static_cast<int>(conn->nPid), static_cast<unsigned>(conn->nUid),
                              std::strerror(errno));
        DropUnadopted(conn);
        return;
    }
    m_table.Insert(conn);
    if (m_settings.nHelloTimeoutMs > 0) {
        SetDeadline(*conn, enDeadline::eHello, NowMs() + m_settings.nHelloTimeoutMs);
    }
    // A client usually sends its HELLO right after connecting: take it now rather than
    // after another round of epoll_wait. Its log line then names the peer too.
    OnReadable(conn);
    if (!conn->bAcceptLogged && m_table.Contains(conn->nId)) LogAccepted(*conn, false);
}

void CLinuxIpcServer::Impl::AdoptHanded(stIoLoop& loop) {
    std::vector<std::shared_ptr<stConn>> handed;
    {
        ovx::CMutexLockUtil lock(&loop.mutexAdopt);
        handed.swap(loop.vecAdopt);
    }
    for (const std::shared_ptr<stConn>& conn : handed) Adopt(conn);
}

void CLinuxIpcServer::Impl::DropUnadopted(const std::shared_ptr<stConn>& conn) {
    {
        CSpinLock lock(&conn->mutex);
        conn->bClosed = true;
        if (conn->nFd >= 0) close(conn->nFd);
        conn->nFd = -1;
    }
    conn->pLoop->nConns.fetch_sub(1, std::memory_order_relaxed);
    ovx::CMutexLockUtil shares(&m_mutexShares);
    CountShares(conn->nPid, conn->nUid, -1);
}

void CLinuxIpcServer::Impl::DropHandedOver() {
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        std::vector<std::shared_ptr<stConn>> handed;
        {
            ovx::CMutexLockUtil lock(&loop->mutexAdopt);
            handed.swap(loop->vecAdopt);
        }
        for (const std::shared_ptr<stConn>& conn : handed) DropUnadopted(conn);
    }
}

void CLinuxIpcServer::Impl::LogAccepted(stConn& conn, bool withHello) {
    conn.bAcceptLogged = true;
    m_logAccepted.Log("connection %llu accepted: peer pid %d uid %u gid %u%s%s",
                      static_cast<unsigned long long>(conn.nId), static_cast<int>(conn.nPid),
                      static_cast<unsigned>(conn.nUid), static_cast<unsigned>(conn.nGid),
                      withHello ? ", HELLO with the name " : "",
                      withHello ? conn.strShownName.c_str() : "");
}
