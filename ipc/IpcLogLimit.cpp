// The broker's per-kind log limits. Each kind's figures: the level its lines are written
// at (the summary goes at the same level), how many it admits per second, and its format
// for the summary line. Lines that follow a client's or the host's own pace get room for
// ordinary bursts (a connection storm, a registration of many types); drops and refusals,
// which an outside flood produces, get less.

#include "ipc/IpcLogLimit.h"

#include "ipc/IpcRules.h"

namespace {

struct stKindInfo {
    ovx::OvxLogLevel nLevel;
    uint32_t nPerSecond;
    const char* pszLine;
};

const stKindInfo kKinds[eLogKindCount] = {
    {ovx::OVX_LOG_WARN, 20, "receive invalid ipc message null pointer data:%p client:%p"},
    {ovx::OVX_LOG_WARN, 20, "receive invalid ipc message size:%d"},
    {ovx::OVX_LOG_WARN, 20, "ipc message too large:%d max:%d"},
    {ovx::OVX_LOG_WARN, 20, "cant not find client name for ipc %p"},
    {ovx::OVX_LOG_WARN, 20, "drop raw ipc message %u"},
    {ovx::OVX_LOG_WARN, 20, "Discard ipc msg:%llu"},
    {ovx::OVX_LOG_WARN, 20, "packed ipc message is empty, message type is %s"},
    {ovx::OVX_LOG_WARN, 20, "send ipc message to client %p fail, ret is %d, error is %d"},
    {ovx::OVX_LOG_INFO, 100, "New ClientConnectNotify : %s, id is %p"},
    {ovx::OVX_LOG_WARN, 20, "remove repeat ipc %s, id is %p"},
    {ovx::OVX_LOG_INFO, 100, "ClientDisConnectNotify : %s, id is %p"},
    {ovx::OVX_LOG_INFO, 200, "ipc client:%s %s msg_type:%s on %s"},
    {ovx::OVX_LOG_WARN, 20, "ipc client:%s not found."},
    {ovx::OVX_LOG_ERROR, 20, "pClient is NULL."},
    {ovx::OVX_LOG_WARN, 20, "ipc client:%s registration refused: %s"},
};

}  // namespace

CIpcLogLimit::CIpcLogLimit() {
    for (unsigned kind = 0; kind < eLogKindCount; ++kind) {
        m_arrThrottle[kind] = std::make_unique<ovx::CLogThrottle>(kKinds[kind].nPerSecond);
    }
}

uint32_t CIpcLogLimit::PerSecond(enIpcLogKind kind) { return kKinds[kind].nPerSecond; }

bool CIpcLogLimit::Admit(enIpcLogKind kind) {
    uint64_t suppressed = 0;
    if (!m_arrThrottle[kind]->Admit(&suppressed)) return false;
    if (suppressed != 0) WriteSummary(kind, suppressed);
    return true;
}

void CIpcLogLimit::FlushSuppressed() {
    for (unsigned kind = 0; kind < eLogKindCount; ++kind) {
        const uint64_t suppressed = m_arrThrottle[kind]->TakeSuppressed();
        if (suppressed != 0) WriteSummary(static_cast<enIpcLogKind>(kind), suppressed);
    }
}

void CIpcLogLimit::WriteSummary(enIpcLogKind kind, uint64_t suppressed) {
    ovx::CLogMessage::log(kKinds[kind].nLevel, kIpcLogFile, __LINE__,
                          "%llu similar lines suppressed: %s",
                          static_cast<unsigned long long>(suppressed), kKinds[kind].pszLine);
}
