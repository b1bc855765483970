// Cost of one dispatch (CIpcPrivate::HandleSendMsg) against a client list of N client
// processes. The clients are plain records whose handles point nowhere; the in-memory
// transport takes the writes, so no sockets are involved. Run under callgrind with
// --collect-atstart=no: only the dispatch calls are counted (client requests toggle the
// collection around each call).
//
// Usage: zelvo-bench-dispatch <clients> <calls> [<subscribers>]
//   without subscribers: every client's default subscription selects the message;
//   with it: that many clients, spread over the list, also subscribe to the message's type,
//   which no other client's subscription names.
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/OvxLog.h"
#include "ipc/IpcFacade.h"
#include "ipc/IpcPrivate.h"
#include "ipc/IpcTransport.h"
#include "tests/ipc/IpcPrivateTestAccess.h"
#include "transport/testing/FakeIpcServer.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <clients> <calls> [<subscribers>]\n", argv[0]);
        return 2;
    }
    const long clients = std::strtol(argv[1], nullptr, 10);
    const long calls = std::strtol(argv[2], nullptr, 10);
    const long subscribers = argc == 4 ? std::strtol(argv[3], nullptr, 10) : clients;
    if (clients <= 0 || calls <= 0 || subscribers <= 0 || subscribers > clients) return 2;
    const bool everyone = argc == 3;
    const long every = clients / subscribers;  // every such client subscribes
    const std::string type = everyone ? "T_MSG_IPC_NETWORK_NOTIFY" : "T_MSG_BENCH_SELECTED";

    // Only failures would be logged; none are expected, and logging must not be measured.
    ovx::CLogMessage::GetInstance()->SetLevel(ovx::OVX_LOG_ERROR);

    CIpc facade;
    CIpcPrivate* broker = CSingleton<CIpcPrivate>::GetInstance();
    if (broker == nullptr) return 1;

    // A server object in the shim's slot, so that writes reach the in-memory transport.
    _stServerInitData init{};
    init.nSize = sizeof(init);
    if (IpcIntfInitServer(&init) != 0) return 1;

    {
        ovx::CWriteLockUtil lock(&BrokerAccess::ClientLock(broker));
        for (long i = 0; i < clients; ++i) {
            auto* client = new CIpcClientPriIntf();
            client->m_pHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000 + i * 16));
            client->m_bRealClient = true;
            client->m_strName = "client-" + std::to_string(i);
            stIpcClientInfo info;
            info.pClient = client;
            info.setWhiteTypes = {"T_MSG_IPC_NETWORK_NOTIFY", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"};
            info.setWhiteSenders = {"protocol_ipc_client"};
            if (!everyone && i % every == 0 && i / every < subscribers)
                info.setWhiteTypes.insert(type);
            BrokerAccess::Clients(broker).push_back(info);
        }
    }

    // A typed 1 KiB message that the chosen clients' subscriptions select. The stand-in
    // transport only counts the writes: keeping a copy of each would be its own cost, not
    // the dispatcher's.
    fakeipc::Update([](fakeipc::stFakeState& s) { s.bRecordWrites = false; });
    const std::string data(1024, 'x');
    long delivered = 0;
    for (long i = 0; i <= calls; ++i) {
        broker->SendIpcMsg("bench", type, data);
        const uint64_t before = fakeipc::State().nWriteCount;
        // Call 0 warms the allocator and the caches and is not counted.
        if (i > 0) CALLGRIND_TOGGLE_COLLECT;
        broker->HandleSendMsg();
        if (i > 0) CALLGRIND_TOGGLE_COLLECT;
        if (i > 0) delivered += static_cast<long>(fakeipc::State().nWriteCount - before);
    }
    std::printf("clients=%ld calls=%ld writes=%ld\n", clients, calls, delivered);

    broker->StopIPCServer();
    IpcIntfFreeServer();
    return delivered == subscribers * calls ? 0 : 1;
}
