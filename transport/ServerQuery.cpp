// Queries: the QUERY frame's answer and the per-connection facts the answer is built from.
//
// A QUERY is taken by the I/O thread that reads the asking connection, after every packet
// that connection sent before it was delivered; the permission check and the refusals are
// answered there, the handler runs on the query thread (transport/QueryWorker.h), which
// may take long over a large listing without holding up any connection. A connection has
// at most kMaxQueriesPerConn queries outstanding; one more is answered at once with
// {"error":"too many queries"}. The reply is appended to the connection's output chain
// under its mutex, like any queued packet: it keeps its place behind the packets already
// queued, counts against nMaxOutputBytes, and is sent by the connection's I/O thread (or
// on EPOLLOUT when the socket is full). The peer's uid
// is the one SO_PEERCRED gave at accept (stConn::nUid), which is what the socket would say
// now: the credentials of a stream socket are those of its connect().
#include <unistd.h>

#include <cstring>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"

using ipcserver::CSpinLock;
using ipcserver::enOut;
using ipcserver::LogLine;
using ipcserver::stConn;

namespace {

constexpr char kDenied[] = "{\"error\":\"permission denied\"}";
constexpr char kNotSupported[] = "{\"error\":\"not supported\"}";
constexpr char kTooLarge[] = "{\"error\":\"reply too large\"}";
constexpr char kTooMany[] = "{\"error\":\"too many queries\"}";

// Whether a peer may ask: root or the server's own user. The extra uids a server admits as
// clients (vecAllowedUids) may send packets but not look inside.
bool MayQuery(uid_t uid) { return uid == 0 || uid == geteuid(); }

}  // namespace

void CLinuxIpcServer::SetQueryHandler(QueryHandler handler) {
    std::shared_ptr<const QueryHandler> next;
    if (handler) next = std::make_shared<const QueryHandler>(std::move(handler));
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexQuery);
    m_pImpl->m_pQueryHandler = std::move(next);
}

bool CLinuxIpcServer::GetPeerInfo(void* handle, stIpcPeerInfo* out) {
    if (handle == nullptr || out == nullptr) return false;
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    std::shared_ptr<stConn> conn = m_pImpl->m_table.Find(id);
    if (!conn) return false;
    stIpcPeerInfo info;
    info.nPid = conn->nPid;
    info.nUid = conn->nUid;
    info.nAcceptedMs = conn->nAcceptedMs;
    {
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) return false;
        info.nPendingBytes = conn->chain.Queued();
    }
    *out = info;
    return true;
}

bool CLinuxIpcServer::Impl::AnswerQuery(const std::shared_ptr<stConn>& conn) {
    if (!MayQuery(conn->nUid)) {
        QueueReply(conn, kDenied);
        return true;
    }
    std::shared_ptr<const CLinuxIpcServer::QueryHandler> handler;
    {
        ovx::CMutexLockUtil lock(&m_mutexQuery);
        handler = m_pQueryHandler;
    }
    if (handler == nullptr) {
        QueueReply(conn, kNotSupported);
        return true;
    }
    // The handler runs on the query thread: this loop goes on reading and sending.
    const ipcframe::CIpcFrameDecoder& dec = conn->decoder;
    std::string request(dec.Payload(), dec.PayloadSize());
    auto job = [this, conn, handler = std::move(handler), request = std::move(request)] {
        std::string reply = (*handler)(conn->Handle(), request);
        QueueReply(conn, reply.empty() ? std::string(kNotSupported) : std::move(reply));
    };
    switch (m_queryWorker.Submit(conn->nId, std::move(job))) {
        case ipcserver::CQueryWorker::enSubmit::eQueued:
            break;
        case ipcserver::CQueryWorker::enSubmit::eTooMany:
            // A refusal that does not fit the output is dropped without a line: it floods.
            QueueReply(conn, kTooMany, false);
            break;
        case ipcserver::CQueryWorker::enSubmit::eStopped:
            break;  // the server is stopping: the connection closes unanswered
    }
    return true;
}

void CLinuxIpcServer::Impl::QueueReply(const std::shared_ptr<stConn>& conn, std::string reply,
                                       bool logDrop) {
    if (reply.size() > UINT32_MAX) reply = kTooLarge;
    bool push = false;
    {
        CSpinLock lock(&conn->mutex);
        if (conn->bClosed) return;
        // A reply keeps within the connection's bound even into an empty buffer (only
        // packets get the largest-deliverable allowance).
        const auto fits = [&](size_t bytes) REQUIRES(conn->mutex) {
            return conn->chain.Queued() + conn->nReserved + bytes <= m_settings.nMaxOutputBytes;
        };
        size_t frame = ipcframe::kHeaderSize + reply.size();
        if (!fits(frame)) {
            // Too large for the connection's bound (or the output is full): a short error
            // keeps the asker from waiting in vain, when even that fits.
            reply = kTooLarge;
            frame = ipcframe::kHeaderSize + reply.size();
            if (!fits(frame)) {
                if (logDrop)
                    m_logReplyDropped.Log("connection %llu: reply to a query dropped: output buffer "
                                      "full",
                                      static_cast<unsigned long long>(conn->nId));
                return;
            }
        }
        // Counted in the output budget like every packet.
        const size_t plan = conn->chain.PlanCopy(frame);
        if (!m_budget.TryTake(plan)) {
            m_nOutputBudgetRefused.fetch_add(1, std::memory_order_relaxed);
            if (logDrop)
                m_logReplyDropped.Log(
                    "connection %llu: reply to a query dropped: output budget spent",
                    static_cast<unsigned long long>(conn->nId));
            return;
        }
        char header[ipcframe::kHeaderSize];
        ipcframe::EncodeFrameHeader(ipcframe::eKindReply, static_cast<uint32_t>(reply.size()),
                                    header);
        const iovec parts[2] = {{header, sizeof(header)}, {reply.data(), reply.size()}};
        conn->chain.AppendFrame(parts, 2, true, &m_budget, plan);
        if (conn->eOut == enOut::eIdle) {
            conn->eOut = enOut::eDirty;
            push = true;
        }
    }
    // The connection's loop sends it: at the end of this turn when it is the caller, else
    // once woken.
    if (push && PushDirty(conn)) Wake(*conn);
}
