// The broker's event counters: 64-bit values changed with atomic read-modify-write steps,
// read by the statistics report without any lock.
#pragma once

#include <atomic>

// Atomic 64-bit counter. Add and Sub return the value before, Increase the value after.
template <typename T>
class CAtomicInt64 {
  public:
    T Get() const { return m_value.load(); }
    T Set(T v) { return m_value.exchange(v); }
    T Add(T v) { return m_value.fetch_add(v); }
    T Sub(T v) { return m_value.fetch_sub(v); }
    T Increase() { return m_value.fetch_add(1) + 1; }

  private:
    static_assert(sizeof(T) == 8, "a 64-bit counter");
    std::atomic<T> m_value{0};
};
