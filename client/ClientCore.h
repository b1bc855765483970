// The state behind one CIpcClient: the connection, the receive thread and their locks.
// CIpcClient forwards every call here; the contracts are in client/ZelvoIpcClient.h.
//
// Lock order (the only one; clang's -Wthread-safety checks the annotations below):
//   m_mutexLife -> m_mutexConn
//   m_mutexLife -> a connection's send lock or its receive lock (never both at once)
//               -> that connection's reason lock
// m_mutexConn and the reason lock are innermost: nothing is taken while either is held,
// and m_mutexConn is never held while waiting. The send and receive locks are never held
// while a callback runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ZelvoIpcClient.h"
#include "host/OvxLock.h"

namespace zelvo {

class CClientCore {
  public:
    using PacketCallback = CIpcClient::PacketCallback;
    using ClosedCallback = CIpcClient::ClosedCallback;

    CClientCore() = default;
    ~CClientCore();  // Close()
    CClientCore(const CClientCore&) = delete;
    CClientCore& operator=(const CClientCore&) = delete;

    Result Connect(const std::string& path, const std::string& name, int timeoutMs,
                   std::string* version) EXCLUDES(m_mutexLife, m_mutexConn);
    Result Reconnect(int timeoutMs, std::string* version) EXCLUDES(m_mutexLife, m_mutexConn);
    void Close() EXCLUDES(m_mutexLife, m_mutexConn);
    bool IsConnected() const;
    std::string Path() const EXCLUDES(m_mutexConn);
    std::string Name() const EXCLUDES(m_mutexConn);
    std::string Version() const;

    Result Register(const RegRequest& request);
    Result RegisterTypes(const std::vector<std::string>& types, bool isReg, bool isBlack);
    Result RegisterSenders(const std::vector<std::string>& senders, bool isReg, bool isBlack);
    Result SendJson(const std::string& text);
    Result SendEx(const std::string& type, const std::string& payload, const ExOptions& options);
    void SetSendTimeout(int timeoutMs);
    void SetExpectedServerUid(uid_t uid);
    Result Receive(std::string& packet, int timeoutMs);
    Result Query(const std::string& request, std::string& reply, int timeoutMs);

    Result SetCallback(PacketCallback onPacket, ClosedCallback onClosed)
        EXCLUDES(m_mutexLife, m_mutexConn);

  private:
    struct Conn;
    struct ThreadCtl;
    Result ConnectLocked(const std::string& path, const std::string& name, int timeoutMs,
                         std::string* version) REQUIRES(m_mutexLife) EXCLUDES(m_mutexConn);
    void CloseLocked() REQUIRES(m_mutexLife) EXCLUDES(m_mutexConn);
    void StopThreadLocked() REQUIRES(m_mutexLife);
    void StartThreadLocked() REQUIRES(m_mutexLife) EXCLUDES(m_mutexConn);
    static void ThreadMain(const void* owner, std::shared_ptr<Conn> conn,
                           std::shared_ptr<ThreadCtl> ctl, PacketCallback onPacket,
                           ClosedCallback onClosed);
    std::shared_ptr<Conn> Current() const EXCLUDES(m_mutexConn);
    bool OnCallbackThread() const;
    Result SendFrame(FrameKind kind, const std::string& payload) EXCLUDES(m_mutexConn);

    // Serialises Connect, Reconnect, Close and SetCallback; guards the members below it.
    ovx::CMutexUtil m_mutexLife;
    PacketCallback m_fnPacket GUARDED_BY(m_mutexLife);
    ClosedCallback m_fnClosed GUARDED_BY(m_mutexLife);
    std::thread m_thread GUARDED_BY(m_mutexLife);
    // The running thread's stop flag and wake fd.
    std::shared_ptr<ThreadCtl> m_pThreadCtl GUARDED_BY(m_mutexLife);
    // A packet callback is set; written under m_mutexLife, read by Receive without it.
    std::atomic<bool> m_bCallbackMode{false};

    // Guards m_pConn (the pointer only; the connection has its own locks), m_strPath and
    // m_strName. Never held while waiting.
    mutable ovx::CMutexUtil m_mutexConn ACQUIRED_AFTER(m_mutexLife);
    std::shared_ptr<Conn> m_pConn GUARDED_BY(m_mutexConn);
    std::string m_strPath GUARDED_BY(m_mutexConn);
    std::string m_strName GUARDED_BY(m_mutexConn);
    std::atomic<int> m_nSendTimeoutMs{10000};
    std::atomic<int64_t> m_nExpectedServerUid{-1};  // -1: not set (the environment decides)
};

}  // namespace zelvo
