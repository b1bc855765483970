// The init record a transport test hands its server: the callbacks it records with, the
// version text "{"version":1}", normal rate. Registration and extended packets go to
// onData unless the test gives callbacks of their own.
#pragma once

#include "transport/ServerInitData.h"

namespace testsupport {

using ConnectNotify = void (*)(void* handle, bool connected, const char* data, int length);
using DataNotify = void (*)(void* handle, const char* data, int length);

inline _stServerInitData TestInitRecord(ConnectNotify onConnect, DataNotify onData,
                                        DataNotify onReg = nullptr,
                                        DataNotify onDataEx = nullptr) {
    _stServerInitData init;
    init.nSize = sizeof(_stServerInitData);
    init.bLowQps = 0;
    init.strVersion = "{\"version\":1}";
    init.pfnClientConnectNotify = onConnect;
    init.pfnRecvClientDataNotify = onData;
    init.pfnRecvRegClientMsgNotify = onReg != nullptr ? onReg : onData;
    init.pfnRecvClientDataExNotify = onDataEx != nullptr ? onDataEx : onData;
    return init;
}

}  // namespace testsupport
