// The transport server's read path (CLinuxIpcServer::Impl, on the connection's own I/O
// thread, into that loop's read buffer): reading a readable connection within its turn
// and the inbound budget, decoding its frames and handing each whole one to its callback
// (HELLO admits the name and queues the WELCOME).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"

using ipcframe::CIpcFrameDecoder;
using ipcserver::CSpinLock;
using ipcserver::enDeadline;
using ipcserver::enOut;
using ipcserver::NowMs;
using ipcserver::stConn;

namespace {

// Reads while the inbound budget is spent, from connections that hold no unfinished frame:
// a HELLO whole; a frame begun in them holds little (the decoder reserves what arrived).
constexpr size_t kReadOverBudget = ipcframe::kHeaderSize + ipcframe::kMaxHelloPayload;
// Reads per connection and readiness before others get their turn.
constexpr int kReadsPerEvent = 4;
constexpr int kReadsPerEventLowQps = 16;

}  // namespace

// Bytes of one read counted in m_nInboundHeld ahead of it; given back when the read's
// frames are accounted (the guard's end).
struct CLinuxIpcServer::Impl::stReadReservation {
    explicit stReadReservation(Impl* impl) : pImpl(impl) {}
    ~stReadReservation() {
        if (nBytes != 0) pImpl->ChangeInbound(nBytes, 0);
    }
    stReadReservation(const stReadReservation&) = delete;
    stReadReservation& operator=(const stReadReservation&) = delete;
    // false (nothing taken) when the count is at the budget already.
    bool Take(size_t bytes, size_t budget) {
        if (pImpl->m_nInboundHeld.fetch_add(bytes) >= budget) {
            // Given back as any change is: another loop's release may have counted on it.
            pImpl->ChangeInbound(bytes, 0);
            return false;
        }
        nBytes = bytes;
        return true;
    }
    Impl* const pImpl;
    size_t nBytes = 0;
};

void CLinuxIpcServer::Impl::OnReadable(const std::shared_ptr<stConn>& conn) {
    int reads = m_bLowQps.load(std::memory_order_relaxed) ? kReadsPerEventLowQps : kReadsPerEvent;
    char reason[160];
    const size_t budget = InboundBudget();
    // Draining: no more than what the socket held when the drain began.
    size_t drainLeft = DrainReadLeft(conn);
    for (int r = 0; r < reads; ++r) {
        if (drainLeft == 0) {
            DropReadInterest(conn, 0);
            break;
        }
        // Past the budget a connection holding an unfinished frame is not read (its frame
        // deadline still runs); the others are, with a small read. A full read reserves its
        // size in the count first, so that loops reading at the same time cross the budget
        // by one read between them, as one loop alone does.
        stReadReservation reservation(this);
        const bool spent = budget != 0 && !reservation.Take(kReadBufferSize, budget);
        if (spent && conn->nInboundHeld > 0) {
            Stall(conn);
            break;
        }
        const size_t size = std::min(drainLeft, spent ? kReadOverBudget : kReadBufferSize);
        char* const buf = conn->pLoop->pReadBuf;
        ssize_t n = recv(conn->IoFd(), buf, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            const char* what = n == 0                ? "peer closed the connection"
                               : errno == ECONNRESET ? "peer reset the connection"
                                                     : nullptr;
            if (what == nullptr) {
                std::snprintf(reason, sizeof(reason), "receive failed: %s", std::strerror(errno));
            } else {
                std::snprintf(reason, sizeof(reason), "%s%s", what,
                              conn->decoder.InFrame() ? " in the middle of a frame" : "");
            }
            CloseConn(conn, reason);
            return;
        }
        if (drainLeft != SIZE_MAX) {
            drainLeft -= static_cast<size_t>(n);
            conn->pLoop->mapDrainLeft[conn->nId] = drainLeft;
        }
        size_t used = 0;
        const enFeed fed = FeedFrames(conn, buf, static_cast<size_t>(n), &used);
        if (fed == enFeed::eClosed) return;
        if (fed == enFeed::eHeld) {
            HoldBack(conn, buf + used, static_cast<size_t>(n) - used);
        }
        AccountInbound(*conn);
        if (conn->bWelcomePending) {
            conn->bWelcomePending = false;
            // Under the mutex: a client that has read its WELCOME finds its output empty.
            if (!FlushConn(conn, /*exact=*/true)) return;
        }
        if (fed == enFeed::eHeld) break;
        if (static_cast<size_t>(n) < size) break;  // the socket is drained
    }
    UpdateFrameDeadline(*conn, NowMs());
}

CLinuxIpcServer::Impl::enFeed CLinuxIpcServer::Impl::FeedFrames(const std::shared_ptr<stConn>& conn,
                                                                const char* data, size_t size,
                                                                size_t* used) {
    char reason[160];
    const char* p = data;
    size_t left = size;
    while (left > 0) {
        const size_t took = conn->decoder.Consume(p, left);
        p += took;
        left -= took;
        if (conn->decoder.Failed()) {
            std::snprintf(reason, sizeof(reason), "%s (kind 0x%02x, length %u)",
                          ipcframe::FrameErrorText(conn->decoder.Error()),
                          conn->decoder.HeaderKind(), conn->decoder.DeclaredSize());
            conn->bViolation = true;
            CloseConn(conn, reason);
            return enFeed::eClosed;
        }
        if (!conn->decoder.HasFrame()) continue;
        const uint8_t kind = conn->decoder.Kind();
        if (!Deliver(conn)) return enFeed::eClosed;
        conn->decoder.NextFrame();
        if (kind != ipcframe::eKindData && kind != ipcframe::eKindDataEx) continue;
        const ReadGate gate = m_pfnReadGate.load(std::memory_order_acquire);
        if (gate != nullptr && gate(conn->Handle())) {
            *used = size - left;
            return enFeed::eHeld;
        }
    }
    *used = size;
    return enFeed::eAll;
}

void CLinuxIpcServer::Impl::HoldBack(const std::shared_ptr<stConn>& conn, const char* rest,
                                     size_t size) {
    conn->pLoop->mapHeld[conn->nId].assign(rest, size);
    DropReadInterest(conn, 0);
}

void CLinuxIpcServer::Impl::ResumeReading(void* handle) {
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if (id == 0) return;
    std::shared_ptr<stConn> conn = m_table.Find(id);
    if (conn == nullptr) return;
    stIoLoop& loop = *conn->pLoop;
    bool wake;
    {
        ovx::CMutexLockUtil lock(&loop.mutexResume);
        wake = loop.vecResume.empty();
        loop.vecResume.push_back(id);
    }
    if (wake) loop.Wake();
}

void CLinuxIpcServer::Impl::ResumeHeld(stIoLoop& loop) {
    std::vector<uint64_t> ids;
    {
        ovx::CMutexLockUtil lock(&loop.mutexResume);
        ids.swap(loop.vecResume);
    }
    const ReadGate gate = m_pfnReadGate.load(std::memory_order_acquire);
    for (uint64_t id : ids) {
        std::shared_ptr<stConn> conn = m_table.Find(id);
        const auto held = loop.mapHeld.find(id);
        if (conn == nullptr || held == loop.mapHeld.end()) continue;
        // The broker may have held it again since it asked (a resumption it asks then
        // comes later in the list, or in the next wakeup).
        if (gate != nullptr && gate(conn->Handle())) continue;
        std::string rest;
        rest.swap(held->second);
        loop.mapHeld.erase(held);
        size_t used = 0;
        const enFeed fed = FeedFrames(conn, rest.data(), rest.size(), &used);
        if (fed == enFeed::eClosed) continue;
        if (fed == enFeed::eHeld) {
            HoldBack(conn, rest.data() + used, rest.size() - used);
        } else {
            RestoreReadInterest(conn);
        }
        AccountInbound(*conn);
        if (conn->bWelcomePending) {
            conn->bWelcomePending = false;
            if (!FlushConn(conn, /*exact=*/true)) continue;
        }
        UpdateFrameDeadline(*conn, NowMs());
    }
}

bool CLinuxIpcServer::Impl::Deliver(const std::shared_ptr<stConn>& conn) {
    CIpcFrameDecoder& dec = conn->decoder;
    const char* data = dec.Payload();
    int length = static_cast<int>(dec.PayloadSize());
    void* handle = conn->Handle();
    switch (dec.Kind()) {
        case ipcframe::eKindHello: {
            SetDeadline(*conn, enDeadline::eNone, 0);
            conn->strShownName = ipcserver::ShownName(data, static_cast<size_t>(length));
            if (!AdmitName(conn, data, length)) return false;
            {
                // WELCOME goes first in the output; it leaves once the client is registered.
                ovx::CMutexLockUtil versionLock(&m_mutexVersion);
                CSpinLock lock(&conn->mutex);
                char header[ipcframe::kHeaderSize];
                ipcframe::EncodeFrameHeader(ipcframe::eKindWelcome,
                                            static_cast<uint32_t>(m_strVersion.size()), header);
                size_t frame = sizeof(header) + m_strVersion.size();
                conn->chain.Append(header, sizeof(header), frame);
                conn->chain.Append(m_strVersion.data(), m_strVersion.size(), frame);
            }
            if (conn->bAcceptLogged) {
                m_logAccepted.Log("connection %llu: HELLO from pid %d uid %u, name %s",
                                  static_cast<unsigned long long>(conn->nId),
                                  static_cast<int>(conn->nPid), static_cast<unsigned>(conn->nUid),
                                  conn->strShownName.c_str());
            } else {
                LogAccepted(*conn, true);  // one line for the accept and the HELLO
            }
            conn->bConnectNotified = true;
            if (auto cb = m_pfnConnect.load(std::memory_order_acquire)) {
                cb(handle, true, data, length);
            }
            {
                CSpinLock lock(&conn->mutex);
                conn->eOut = enOut::eDirty;  // this thread sends what was held
            }
            // Sent after the frames that came in the same read: a client that sent its
            // packets and left at once must not lose them to the failed WELCOME.
            conn->bWelcomePending = true;
            return true;
        }
        case ipcframe::eKindData:
            if (auto cb = m_pfnData.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        case ipcframe::eKindDataEx:
            if (auto cb = m_pfnDataEx.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        case ipcframe::eKindReg:
            if (auto cb = m_pfnReg.load(std::memory_order_acquire)) cb(handle, data, length);
            return true;
        case ipcframe::eKindQuery:
            return AnswerQuery(conn);
        default:
            return true;  // the decoder lets no other kind through
    }
}

void CLinuxIpcServer::SetReadGate(ReadGate gate) {
    m_pImpl->m_pfnReadGate.store(gate, std::memory_order_release);
}

void CLinuxIpcServer::ResumeReading(void* handle) { m_pImpl->ResumeReading(handle); }
