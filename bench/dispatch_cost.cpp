// Cost of one dispatch (CIpcPrivate::HandleSendMsg) against a client list of N client
// processes. The clients are plain records whose handles point nowhere; the in-memory
// transport takes the writes, so no sockets are involved. Run under callgrind with
// --collect-atstart=no: only the dispatch calls are counted (client requests toggle the
// collection around each call).
//
// Usage: zelvo-bench-dispatch <clients> <calls>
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <clients> <calls>\n", argv[0]);
        return 2;
    }
    const long clients = std::strtol(argv[1], nullptr, 10);
    const long calls = std::strtol(argv[2], nullptr, 10);
    if (clients <= 0 || calls <= 0) return 2;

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
            BrokerAccess::Clients(broker).push_back(info);
        }
    }

    // A typed 1 KiB message that every client's default subscription selects. The stand-in
    // transport only counts the writes: keeping a copy of each would be its own cost, not
    // the dispatcher's.
    fakeipc::Update([](fakeipc::stFakeState& s) { s.bRecordWrites = false; });
    const std::string data(1024, 'x');
    long delivered = 0;
    for (long i = 0; i <= calls; ++i) {
        broker->SendIpcMsg("bench", "T_MSG_IPC_NETWORK_NOTIFY", data);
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
    return delivered == clients * calls ? 0 : 1;
}
