// The record through which a host hands the transport server its callbacks: the one
// contract between the broker's shim and the server (transport/LinuxIpcServer.h).
//
// The four callbacks run on the server's threads; the pointers handed to them are valid
// only for the call. A handle is the server's opaque name of one connection, the same for
// every event of it, compared and passed back by the broker, never dereferenced.
#pragma once

#include <cstdint>
#include <string>

// Handed to the server's Init, which copies what it needs; lives on the caller's stack.
// Field order as agreed with the server. The version text is a std::string object, so the
// record keeps natural alignment (a packed record would place that object at an odd
// address); nSize holds the record's real size, sizeof(_stServerInitData).
struct _stServerInitData {
    uint16_t nSize;
    uint8_t bLowQps;          // 1: the server runs in low-rate mode
    std::string strVersion;   // the greeting's version text
    void (*pfnClientConnectNotify)(void* handle, bool connected, const char* data, int length);
    void (*pfnRecvClientDataNotify)(void* handle, const char* data, int length);
    void (*pfnRecvRegClientMsgNotify)(void* handle, const char* data, int length);
    void (*pfnRecvClientDataExNotify)(void* handle, const char* data, int length);
};
