// Value records passed around the broker, and the client object class.
//
// Every record has value semantics: queues hold copies, and no record owns the client
// object it points to. IpcMsgInfo and CIpcClientPriIntf are compiled into hosts, so their
// fields keep their order and widths.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ipc/IpcExport.h"
#include "ipc/IpcStringSet.h"

// The message as an in-process client receives it.
struct ZELVO_IPC_API IpcMsgInfo {
    bool bDataEx = false;   // read from an extended packet
    int32_t nPrio = 2;      // carried to in-process clients, never used for ordering
    std::string strSender;  // client name of the sending process, or the host's sender name
    std::string strType;
    std::string strData;
    std::string strObjId;
};

// One message in the send queue.
struct ZELVO_IPC_API stIpcClientMsg {
    stIpcClientMsg() { msgInfo.nPrio = 2; }

    IpcMsgInfo msgInfo;
    // When not empty: written to client processes byte for byte without an envelope, and
    // what an in-process client's IpcRecvData receives.
    std::string strRawData;
    // When not empty: only clients of exactly this name are offered the message.
    std::string strTarget;
    // 2: in-process clients get IpcRecvMsg(msgInfo); other values: IpcRecvData(nDataType,
    // strRawData).
    uint32_t nDataType = 2;
    bool bIpcMsg = false;        // true: handed to no in-process client
    bool bSkipQpsLimit = false;  // true: exempt from the per-client rate limit
};

enum enIpcRawMsgType : int32_t {
    eRawMsgData = 0,    // plain JSON data packet
    eRawMsgDataEx = 3,  // extended data packet
    // A client process left; strClientName is its name, strData is empty. It travels behind
    // that client's packets and becomes its disconnection notice when the worker takes it.
    eRawMsgDisconnect = 4,
};

// One inbound packet in the raw inbound queue.
struct ZELVO_IPC_API stIpcRawMsg {
    std::string strData;
    void* pHandle = nullptr;  // the connection's transport handle
    enIpcRawMsgType enType = eRawMsgData;
    std::string strClientName;  // the sender's name, taken when the packet arrived
};

class CIpcClientPriIntf;

// The subscription record of one client; does not own pClient.
struct ZELVO_IPC_API stIpcClientInfo {
    CIpcClientPriIntf* pClient = nullptr;
    CIpcStringSet setWhiteTypes;
    CIpcStringSet setWhiteSenders;
    CIpcStringSet setBlackTypes;
    CIpcStringSet setBlackSenders;
};

// One packet prepared for one client process. The bytes are shared: every client process
// that receives the same message in the same form holds the same string, which is built
// once per message and never copied per receiver. Null: no packet could be built (nothing
// is written).
struct ZELVO_IPC_API SerializeIpcMsgInfo {
    explicit SerializeIpcMsgInfo(void* handle) : pHandle(handle) {}
    void* pHandle;
    std::shared_ptr<const std::string> pPacket;
};

// Base class of every client object. The host derives its in-process clients from it
// (m_pHandle stays null); the broker creates plain ones for client processes and owns
// those (m_bRealClient set). Objects are not copied.
//
// IpcRecvMsg and IpcRecvData run on the broker's worker thread, or on a host thread doing a
// direct write, while the broker holds its client-list lock shared. A handler may publish
// (SendIpcMsg, BroadcastIpcMsg, the four-argument WriteToClient) but must not register,
// unregister, change subscriptions or make a direct write, and should return quickly. The
// references and pointers passed are valid only during the call.
class ZELVO_IPC_API CIpcClientPriIntf {
public:
    CIpcClientPriIntf() = default;
    virtual ~CIpcClientPriIntf() = default;
    CIpcClientPriIntf(const CIpcClientPriIntf&) = delete;
    CIpcClientPriIntf& operator=(const CIpcClientPriIntf&) = delete;

    virtual void IpcRecvMsg(const IpcMsgInfo& info) { (void)info; }
    // data is followed by a zero byte that length does not count.
    virtual void IpcRecvData(unsigned int dataType, const char* data, int length) {
        (void)dataType;
        (void)data;
        (void)length;
    }

    void* m_pHandle = nullptr;  // null: in-process client; else the connection's handle
    uint32_t m_nRecvMask = 3;   // bit value 2 set: the dispatcher offers messages
    bool m_bRealClient = false;  // created (and owned) by the broker for a client process
    std::string m_strName;
    // Rate limit: at most m_nQpsLimit deliveries per window of 100 worker iterations; zero
    // or less means no limit. The window state is changed only under the broker's rate
    // lock (see CIpcPrivate::IsLimitMsgToRealClient).
    int32_t m_nQpsLimit = 0;
    int32_t m_nQpsCount = 0;
    int32_t m_nQpsWindowStart = 0;  // low 32 bits of the loop counter when the window opened
};
