/*
 * Holds the process-wide queue limits as atomics that setters replace and getters read without a
 * lock. The ratio and the two queue byte budgets take their first value from the environment,
 * once, when first used; the subscription and connection bounds start from constants. Loads and
 * stores are relaxed, so each value is whole by itself, but a reader may see one half of a pair
 * updated before the other.
 */
#include "host/OnlineClientConf.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

bool Acceptable(double ratio) { return std::isfinite(ratio) && ratio >= 0.0; }

double InitialRatio() {
    const char* text = getenv("ZELVO_QUEUE_SIZE_RATIO");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = strtod(text, &end);
    // The whole text must be a number: "1.5x" stops at the x and gives 1.0. strtod also parses
    // "inf" and "nan", which Acceptable turns away.
    if (end == text || *end != '\0' || !Acceptable(value)) return 1.0;
    return value;
}

// A trivially destructible atomic: queue sizes may still be asked for at exit.
std::atomic<double>& Ratio() {
    static std::atomic<double> ratio{InitialRatio()};
    return ratio;
}

constexpr uint64_t kDefaultQueueBytes = 64ull << 20;

// A positive decimal integer that fits 64 bits, or the default.
uint64_t InitialBytes(const char* variable) {
    const char* text = getenv(variable);
    // Requiring a leading digit shuts out the blanks and signs strtoull would accept; "-1" would
    // otherwise wrap to the largest 64-bit value.
    if (text == nullptr || *text < '0' || *text > '9') return kDefaultQueueBytes;
    // strtoull leaves errno alone on success, so a stale value would make a good number look out
    // of range.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return kDefaultQueueBytes;
    return static_cast<uint64_t>(value);
}

std::atomic<uint64_t>& RawQueueBytes() {
    static std::atomic<uint64_t> bytes{InitialBytes("ZELVO_RAW_QUEUE_BYTES")};
    return bytes;
}

std::atomic<uint64_t>& SendQueueBytes() {
    static std::atomic<uint64_t> bytes{InitialBytes("ZELVO_SEND_QUEUE_BYTES")};
    return bytes;
}

// Constant-initialised, so these are usable even from other static initialisers.
std::atomic<uint64_t> g_nMaxSubscriptionEntries{4096};
std::atomic<uint64_t> g_nMaxSubscriptionBytes{1u << 20};
std::atomic<uint64_t> g_nConnRawSharePackets{64};
std::atomic<uint64_t> g_nConnRawShareBytes{4u << 20};

}  // namespace

uint64_t COnlineClientConf::CalcMaxCountWithQueueSizeRatio(uint64_t base) {
    const double ratio = Ratio().load(std::memory_order_relaxed);
    if (!(ratio > 0.0) || base == 0) return 0;
    // long double holds every 64-bit base exactly; the product is capped before the
    // conversion, which is undefined for values out of range.
    const long double scaled = static_cast<long double>(base) * static_cast<long double>(ratio);
    const long double limit = 18446744073709551616.0L;  // 2^64
    // With base 2^63 and ratio 2.0 the product is exactly 2^64, one past the largest result, so it
    // is capped. Base 5 at ratio 0.5 passes and floors 2.5 to 2.
    if (!(scaled < limit)) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(scaled));
}

bool COnlineClientConf::SetQueueSizeRatio(double ratio) {
    if (!Acceptable(ratio)) return false;
    Ratio().store(ratio, std::memory_order_relaxed);
    return true;
}

double COnlineClientConf::GetQueueSizeRatio() { return Ratio().load(std::memory_order_relaxed); }

bool COnlineClientConf::SetQueueByteBudgets(uint64_t rawQueueBytes, uint64_t sendQueueBytes) {
    // Both are checked before either is stored, so a refusal leaves the pair untouched.
    if (rawQueueBytes == 0 || sendQueueBytes == 0) return false;
    RawQueueBytes().store(rawQueueBytes, std::memory_order_relaxed);
    SendQueueBytes().store(sendQueueBytes, std::memory_order_relaxed);
    return true;
}

uint64_t COnlineClientConf::GetRawQueueMaxBytes() {
    return RawQueueBytes().load(std::memory_order_relaxed);
}

uint64_t COnlineClientConf::GetSendQueueMaxBytes() {
    return SendQueueBytes().load(std::memory_order_relaxed);
}

// Unlike the other pair setters this one accepts 0 and has no failure result.
void COnlineClientConf::SetSubscriptionBounds(uint64_t maxEntries, uint64_t maxBytes) {
    g_nMaxSubscriptionEntries.store(maxEntries, std::memory_order_relaxed);
    g_nMaxSubscriptionBytes.store(maxBytes, std::memory_order_relaxed);
}

uint64_t COnlineClientConf::GetMaxSubscriptionEntries() {
    return g_nMaxSubscriptionEntries.load(std::memory_order_relaxed);
}

uint64_t COnlineClientConf::GetMaxSubscriptionBytes() {
    return g_nMaxSubscriptionBytes.load(std::memory_order_relaxed);
}

bool COnlineClientConf::SetConnRawShare(uint64_t packets, uint64_t bytes) {
    if (packets == 0 || bytes == 0) return false;
    g_nConnRawSharePackets.store(packets, std::memory_order_relaxed);
    g_nConnRawShareBytes.store(bytes, std::memory_order_relaxed);
    return true;
}

uint64_t COnlineClientConf::GetConnRawSharePackets() {
    return g_nConnRawSharePackets.load(std::memory_order_relaxed);
}

uint64_t COnlineClientConf::GetConnRawShareBytes() {
    return g_nConnRawShareBytes.load(std::memory_order_relaxed);
}
