#include "host/OnlineClientConf.h"

#include <atomic>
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
    if (end == text || *end != '\0' || !Acceptable(value)) return 1.0;
    return value;
}

// A trivially destructible atomic: queue sizes may still be asked for at exit.
std::atomic<double>& Ratio() {
    static std::atomic<double> ratio{InitialRatio()};
    return ratio;
}

}  // namespace

uint64_t COnlineClientConf::CalcMaxCountWithQueueSizeRatio(uint64_t base) {
    const double ratio = Ratio().load(std::memory_order_relaxed);
    if (!(ratio > 0.0) || base == 0) return 0;
    // long double holds every 64-bit base exactly; the product is capped before the
    // conversion, which is undefined for values out of range.
    const long double scaled = static_cast<long double>(base) * static_cast<long double>(ratio);
    const long double limit = 18446744073709551616.0L;  // 2^64
    if (!(scaled < limit)) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(scaled));
}

bool COnlineClientConf::SetQueueSizeRatio(double ratio) {
    if (!Acceptable(ratio)) return false;
    Ratio().store(ratio, std::memory_order_relaxed);
    return true;
}

double COnlineClientConf::GetQueueSizeRatio() { return Ratio().load(std::memory_order_relaxed); }
