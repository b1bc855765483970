// A look inside the hub: the documents with which it answers a QUERY (docs/protocol.md,
// "Queries") and which the host gets through CIpc::GetClientsSnapshotJson and
// CIpc::GetStatisticsJson. The builders are members of CIpcPrivate (IpcSnapshot.cpp); this
// header holds the handler the transport server is given.
#pragma once

#include <string>

// The query handler the broker gives its transport server: CIpcPrivate::AnswerQuery of the
// process's broker, or {"error":"not supported"} when there is none. The handle is the
// asker's; the answer is the same for every permitted asker.
std::string AnswerIpcQuery(void* handle, const std::string& request);
