// The broker's fixed rules: special client names and types, flag values and log cadences
// that several of its files apply. Each is named once here, with the reason it is so.
//
// The public records (IpcRecords.h) keep their own literal defaults, since hosts compile
// against that header alone; they match kDefaultPrio, kDataTypeMessage and the receive
// mask below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The file name of every broker log line; the host's log filters select on it.
constexpr const char* kIpcLogFile = "IpcPrivate";

// A client process of this name only sends: it reads nothing, so the dispatcher never
// writes to it (it would fill its connection's output buffer).
constexpr std::string_view kNoWriteClientName = "Brisvane";
// This client process reads local scan results in the net-format envelope; every other
// client, and every other type, gets the JSON envelope.
constexpr std::string_view kNetFormatClientName = "Tollamere";
constexpr std::string_view kNetFormatType = "T_MSG_LOCAL_SCAN";

// stIpcClientMsg::nDataType of a typed message: in-process clients get IpcRecvMsg. Any
// other value hands them IpcRecvData(nDataType, strRawData) instead.
constexpr uint32_t kDataTypeMessage = 2;
// nDataType of a disconnection notice: the departed client's name as raw data.
constexpr uint32_t kDataTypeNotice = 0;
// IpcMsgInfo::nPrio of every message: carried to in-process clients, never used for order.
constexpr int32_t kDefaultPrio = 2;

// The bit of CIpcClientPriIntf::m_nRecvMask without which the dispatcher offers a client
// nothing; the direct write, which selects by name alone, ignores it.
constexpr uint32_t kRecvMaskOffered = 2u;

// Nominal queue lengths, scaled by the host's queue-size ratio
// (COnlineClientConf::CalcMaxCountWithQueueSizeRatio).
constexpr uint64_t kSendQueueBase = 5000;
constexpr uint64_t kRawQueueBase = 3000;

// Length of one rate window, in worker-loop iterations (about a second at the normal
// pause): a client's qps limit counts deliveries per window.
constexpr uint32_t kQpsWindowIterations = 100;

// Queue overflows are logged for the 1st, 1001st, 2001st... drop of a count, so a flood
// writes one line per thousand drops and the first drop is always seen.
constexpr uint64_t kDropLogEvery = 1000;
constexpr bool IsLoggedDrop(uint64_t dropCount) { return dropCount % kDropLogEvery == 1; }

// The host registry's event key of a registration packet refused because it would take
// its client past a subscription bound (COnlineClientConf::SetSubscriptionBounds).
constexpr const char* kRegRefusedKey = "ipc_reg_refused";

// The client listing of a query (and of CIpc::GetClientsSnapshotJson) holds at most this
// many rows, and stops before a row that would take it past this many bytes: it then says
// "truncated" with the rows listed and the clients there are. It thus fits the default
// per-connection output bound (4 MiB) with room to spare, and its build holds the
// client-list lock only for as many records.
constexpr size_t kMaxClientRows = 1000;
constexpr size_t kMaxClientListingBytes = 1u << 20;
