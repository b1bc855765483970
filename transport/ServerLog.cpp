/*
 * Formats log lines on the calling thread's stack and passes each, on that same thread, to one
 * host callback. LogAt and LogLine both go through Write, which reloads the process-wide callback
 * pointers for every line, so they can change while other threads log. ShownName separately
 * escapes names for such lines.
 */
#include "transport/ServerLog.h"

#include <atomic>
#include <cstdarg>

#include "transport/LinuxIpcServer.h"

namespace ipcserver {
namespace {

std::atomic<void (*)(const char*)> g_pfnLog{nullptr};
std::atomic<void (*)(int, const char*)> g_pfnLogLeveled{nullptr};

void Write(int level, const char* format, va_list args) {
    void (*leveled)(int, const char*) = g_pfnLogLeveled.load(std::memory_order_acquire);
    void (*text)(const char*) = leveled ? nullptr : g_pfnLog.load(std::memory_order_acquire);
    if (leveled == nullptr && text == nullptr) return;
    char line[1024];
    int n = std::snprintf(line, sizeof(line), "ipc transport: ");
    // The prefix takes 15 bytes, leaving 1008 for the message and one for the terminator.
    std::vsnprintf(line + n, sizeof(line) - n, format, args);
    if (leveled != nullptr) {
        leveled(level, line);
    } else {
        text(line);
    }
}

}  // namespace

void LogAt(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(level, format, args);
    va_end(args);
}

void LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(eLogInfo, format, args);
    va_end(args);
}

std::string ShownName(const char* name, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    const size_t shown = length < kShownNameBytes ? length : kShownNameBytes;
    std::string out = "\"";
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, since a negative char would index kHex out of bounds below; byte 0x0a becomes
        // \x0a.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out += '"';
    if (shown < length) out += "... (" + std::to_string(length) + " bytes)";
    return out;
}

}  // namespace ipcserver

void SetServerLogCallback(void (*callback)(const char* text)) {
    // A thread that already loaded the old pointer may still call it after this returns.
    ipcserver::g_pfnLog.store(callback, std::memory_order_release);
}

void SetServerLogCallbackLeveled(void (*callback)(int level, const char* text)) {
    ipcserver::g_pfnLogLeveled.store(callback, std::memory_order_release);
}
