// The transport server's public class and its lifecycle: Init, Listen, StartWork and
// ShutDown, the default settings. The threads and the locks are described in
// transport/ServerImpl.h.
#include "transport/LinuxIpcServer.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/IpcFrameCodec.h"
#include "transport/ServerImpl.h"
#include "transport/ServerInitData.h"

using ipcserver::CSpinLock;
using ipcserver::LogAt;
using ipcserver::stConn;
using ipcserver::stIoLoop;

namespace {

ovx::CMutexUtil g_mutexDefaults;  // never held with another lock
stIpcServerSettings g_defaultSettings GUARDED_BY(g_mutexDefaults);

// Server objects are told apart by a serial that is never reused (an address may be).
std::atomic<uint64_t> g_nNextServerSerial{1};

std::vector<std::unique_ptr<stIoLoop>> MakeLoops(unsigned setting) {
    std::vector<std::unique_ptr<stIoLoop>> loops;
    const unsigned count = ipcserver::IoThreadCount(setting);
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<stIoLoop>(i));
    return loops;
}

}  // namespace

CLinuxIpcServer::Impl::Impl(const stIpcServerSettings& settings)
    : m_settings(settings),
      m_nSerial(g_nNextServerSerial.fetch_add(1)),
      m_vecLoops(MakeLoops(settings.nIoThreads)),
      m_budget(settings.nOutputBudgetBytes) {}

CLinuxIpcServer::Impl::~Impl() {
    // Posts made while no loop ran hold parts of m_budget, which goes before the loops.
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) DropPosts(*loop);
}

bool CLinuxIpcServer::Impl::Listen(const std::string& path) {
    ovx::CMutexLockUtil lock(&m_mutexLife);
    if (m_bListening) {
        m_strListenError = "already listening on " + m_listener.Path();
        LogAt(ipcserver::eLogError, "listen on %s refused: %s", path.c_str(),
              m_strListenError.c_str());
        return false;
    }
    if (!m_listener.Open(path, m_settings.nSocketMode, m_settings.nSocketGroup,
                         &m_strListenError)) {
        return false;
    }
    m_bListening = true;
    return true;
}

bool CLinuxIpcServer::Impl::StartWork() {
    ovx::CMutexLockUtil lock(&m_mutexLife);
    if (!m_bListening || m_bWorking) {
        LogAt(ipcserver::eLogError, "start refused: %s",
              m_bWorking ? "already working" : "not listening");
        return false;
    }
    m_bDraining.store(false);  // a drain ends with the ShutDown before this start
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        loop->nEpollFd = epoll_create1(EPOLL_CLOEXEC);
        if (loop->nEpollFd < 0 || !loop->MakeWakeFd()) {
            LogAt(ipcserver::eLogError, "start failed: %s", std::strerror(errno));
            CloseFds();
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagWake;
        epoll_ctl(loop->nEpollFd, EPOLL_CTL_ADD, loop->nWakeFd, &ev);
        CSpinLock dirty(&loop->mutexDirty);
        loop->bWakePending = false;
    }
    if (!m_listener.Attach(m_vecLoops[0]->nEpollFd, kTagListener)) {
        LogAt(ipcserver::eLogError, "start failed: epoll_ctl: %s", std::strerror(errno));
        CloseFds();
        return false;
    }
    m_bStop.store(false);
    if (!m_queryWorker.Start()) {
        LogAt(ipcserver::eLogError, "start failed: cannot start the query thread");
        CloseFds();
        return false;
    }
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        stIoLoop* one = loop.get();
        try {
            m_vecThreads.emplace_back([this, one] { Run(*one); });
        } catch (const std::exception& e) {
            LogAt(ipcserver::eLogError, "start failed: cannot start an I/O thread: %s", e.what());
            // The threads already started close what they hold before they end.
            m_bStop.store(true);
            m_queryWorker.Stop();
            for (const std::unique_ptr<stIoLoop>& started : m_vecLoops) started->Wake();
            for (std::thread& t : m_vecThreads) t.join();
            m_vecThreads.clear();
            DropHandedOver();
            CloseFds();
            return false;
        }
    }
    m_bWorking = true;
    return true;
}

void CLinuxIpcServer::Impl::CloseFds() {
    for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) {
        if (loop->nEpollFd >= 0) close(loop->nEpollFd);
        loop->nEpollFd = -1;
    }
    m_listener.Detach();
}

void CLinuxIpcServer::Impl::Wake(const stConn& conn) { conn.pLoop->Wake(); }

void CLinuxIpcServer::Impl::ShutDown() {
    std::vector<std::thread> workers;
    {
        ovx::CMutexLockUtil lock(&m_mutexLife);
        for (const std::thread& t : m_vecThreads) {
            if (t.get_id() == std::this_thread::get_id()) {
                // Joining itself would never return; the owner must stop from its own thread.
                LogAt(ipcserver::eLogError,
                      "shutdown refused: called from one of the server's own threads");
                return;
            }
        }
        workers.swap(m_vecThreads);
        if (!workers.empty()) {
            m_bStop.store(true);
            for (const std::unique_ptr<stIoLoop>& loop : m_vecLoops) loop->Wake();
        }
    }
    // Joined without the lifecycle lock, so a callback that asks IsListen cannot stall it.
    // The query thread ends first (queries not begun are dropped; the loops it may wake are
    // still there); each I/O thread closes its connections (disconnect callbacks included)
    // before it ends.
    m_queryWorker.Stop();
    for (std::thread& t : workers) t.join();
    ovx::CMutexLockUtil lock(&m_mutexLife);
    DropHandedOver();
    CloseFds();
    m_bWorking = false;
    m_listener.Close();
    m_bListening = false;
}

CLinuxIpcServer::CLinuxIpcServer() : m_pImpl(new Impl(GetDefaultSettings())) {}

CLinuxIpcServer::~CLinuxIpcServer() { ShutDown(); }

int CLinuxIpcServer::Init(_stServerInitData* data) {
    if (data == nullptr || data->nSize != sizeof(_stServerInitData)) {
        LogAt(ipcserver::eLogError, "init refused: %s",
              data == nullptr ? "no init record" : "init record size");
        errno = EINVAL;
        return 1;
    }
    m_pImpl->m_pfnConnect.store(data->pfnClientConnectNotify, std::memory_order_release);
    m_pImpl->m_pfnData.store(data->pfnRecvClientDataNotify, std::memory_order_release);
    m_pImpl->m_pfnReg.store(data->pfnRecvRegClientMsgNotify, std::memory_order_release);
    m_pImpl->m_pfnDataEx.store(data->pfnRecvClientDataExNotify, std::memory_order_release);
    m_pImpl->m_bLowQps.store(data->bLowQps != 0);
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexVersion);
    m_pImpl->m_strVersion = data->strVersion;
    return 0;
}

bool CLinuxIpcServer::IsListen() {
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexLife);
    return m_pImpl->m_bListening;
}

bool CLinuxIpcServer::Listen(const std::string& path) { return m_pImpl->Listen(path); }

std::string CLinuxIpcServer::LastListenError() {
    ovx::CMutexLockUtil lock(&m_pImpl->m_mutexLife);
    return m_pImpl->m_strListenError;
}

bool CLinuxIpcServer::StartWork() { return m_pImpl->StartWork(); }

void CLinuxIpcServer::ShutDown() { m_pImpl->ShutDown(); }

int CLinuxIpcServer::WriteData(void* handle, const char* data, int length) {
    return m_pImpl->WriteData(handle, data, length);
}

void CLinuxIpcServer::SetDefaultSettings(const stIpcServerSettings& settings) {
    ovx::CMutexLockUtil lock(&g_mutexDefaults);
    g_defaultSettings = settings;
}

stIpcServerSettings CLinuxIpcServer::GetDefaultSettings() {
    ovx::CMutexLockUtil lock(&g_mutexDefaults);
    return g_defaultSettings;
}

size_t CLinuxIpcServer::GetConnectionCount() { return m_pImpl->m_table.Count(); }
