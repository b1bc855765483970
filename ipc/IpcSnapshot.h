// A look inside the hub: the documents with which it answers a QUERY (docs/protocol.md,
// "Queries") and which the host gets through CIpc::GetClientsSnapshotJson and
// CIpc::GetStatisticsJson. The builders are members of CIpcPrivate (IpcSnapshot.cpp); this
// header holds what they share with the rest of the broker.
#pragma once

#include <cstdint>
#include <string>

// What was dropped for one client process since its connection: deliveries its rate limit
// refused, and writes to it that the transport refused (a full output buffer, a closed
// connection). Guarded by CIpcPrivate::m_mutexDrops.
struct stIpcClientDrops {
    uint64_t nRateLimited = 0;
    uint64_t nWriteFailed = 0;
};

// The query handler the broker gives its transport server: CIpcPrivate::AnswerQuery of the
// process's broker, or {"error":"not supported"} when there is none. The handle is the
// asker's; the answer is the same for every permitted asker.
std::string AnswerIpcQuery(void* handle, const std::string& request);
