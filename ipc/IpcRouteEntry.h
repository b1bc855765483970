// One client record as the dispatcher reads it: the routing digest's entry, which the
// dispatch index lists and the dispatcher is handed for each client it serves.
#pragma once

#include <cstdint>

#include "ipc/IpcRecords.h"

// True for a client process whose deliveries need nothing but its handle: no rate limit,
// and a name that the delivery rules treat like any other. Such clients are delivered to
// from their digest entry alone. Defined with those rules (IpcRouting.cpp).
bool IsPlainClientProcess(const CIpcClientPriIntf& client);

struct stRouteEntry {
    enum : uint32_t {
        eOffered = 1u,  // a broker-owned client whose receive mask lets the dispatcher offer
        eLive = 2u,     // a host-owned client: name and receive mask are read from the object
        ePlain = 4u,    // IsPlainClientProcess held when the entry was made
    };
    // The record in the client list (list nodes do not move); its pClient is read only for
    // entries that are neither plain nor broker-owned.
    const stIpcClientInfo* pRecord = nullptr;
    void* pHandle = nullptr;  // the client's handle when the entry was made
    uint32_t nNameId = 0;     // number of the client's name
    // Index of the record's sets among the profiles (far fewer than 2^29: a digest with
    // more profiles than twice its clients and a margin is rebuilt; kNoProfile for a record
    // without a client object), and the flags above; one word, so that an entry takes 24
    // bytes.
    uint32_t nProfile : 29;
    uint32_t nFlags : 3;
    static constexpr uint32_t kNoProfile = (1u << 29) - 1;
    stRouteEntry() : nProfile(kNoProfile), nFlags(0) {}
};
