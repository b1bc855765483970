// A minimal host: starts the hub in a given installation directory, takes part with one
// in-process client, publishes a message to itself through a second in-process client,
// and stops again.
//
//   example-host DIR     (the socket is created in DIR)
#include <cstdio>
#include <string>

#include "host/OvxDir.h"
#include "ipc/IpcFacade.h"

namespace {

class CPrinter : public CIpcClientPriIntf {
public:
    CPrinter() { m_strName = "example-printer"; }
    void IpcRecvMsg(const IpcMsgInfo& info) override {
        std::printf("received type=%s sender=%s data=%s\n", info.strType.c_str(),
                    info.strSender.c_str(), info.strData.c_str());
        ++m_nReceived;
    }
    int m_nReceived = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: example-host DIR\n");
        return 2;
    }
    // The endpoint is placed in the parent of the application directory.
    ovx::CToolUtil::SetApplicationDirPath(std::string(argv[1]) + "/bin");

    CIpc ipc;
    if (!ipc.StartIPCServer()) {
        std::fprintf(stderr, "example-host: the hub did not start\n");
        ipc.StopIPCServer();
        return 1;
    }
    CPrinter printer;
    ipc.RegVirtualClient(&printer);
    ipc.RegClientMsg(&printer, {"T_EXAMPLE"}, {}, true, false);

    ipc.SendIpcMsg("example-host", "T_EXAMPLE", "hello from the host");
    for (int i = 0; i < 200 && printer.m_nReceived == 0; ++i) ovx::CToolUtil::msleep(10);

    ipc.StopIPCServer();  // before the client object and the facade go
    return printer.m_nReceived == 1 ? 0 : 1;
}
