#include "transport/ServerLog.h"

#include <atomic>
#include <cstdarg>

#include "transport/LinuxIpcServer.h"

namespace ipcserver {
namespace {

std::atomic<void (*)(const char*)> g_pfnLog{nullptr};

}  // namespace

void LogLine(const char* format, ...) {
    void (*log)(const char*) = g_pfnLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char line[1024];
    int n = std::snprintf(line, sizeof(line), "ipc transport: ");
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof(line) - n, format, args);
    va_end(args);
    log(line);
}

}  // namespace ipcserver

void SetServerLogCallback(void (*callback)(const char* text)) {
    ipcserver::g_pfnLog.store(callback, std::memory_order_release);
}
