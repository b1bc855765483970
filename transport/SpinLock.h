// A mutex that spins before it sleeps, and its scoped guards.
//
// The sections it guards are a copy of one packet or a few pointer updates; with a plain
// mutex, two host threads writing to one connection put each other to sleep in the kernel on
// nearly every packet (a futex call each way). Not recursive. lock() and unlock() keep errno:
// callers set errno inside their locked sections.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "host/ThreadAnnotations.h"

namespace ipcserver {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// State: 0 free, 1 locked, 2 locked and a thread may sleep on it.
class CAPABILITY("mutex") CSpinMutex {
  public:
    constexpr CSpinMutex() = default;
    CSpinMutex(const CSpinMutex&) = delete;
    CSpinMutex& operator=(const CSpinMutex&) = delete;

    void lock() ACQUIRE() {
        uint32_t c = 0;
        if (m_nState.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        for (int i = 0; i < kSpins; ++i) {
            CpuRelax();
            c = m_nState.load(std::memory_order_relaxed);
            if (c == 0 && m_nState.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
        }
        if (c != 2) c = m_nState.exchange(2, std::memory_order_acquire);
        if (c == 0) return;
        int saved = errno;
        while (c != 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nState), FUTEX_WAIT_PRIVATE, 2,
                    nullptr, nullptr, 0);
            c = m_nState.exchange(2, std::memory_order_acquire);
        }
        errno = saved;
    }
    void unlock() RELEASE() {
        if (m_nState.exchange(0, std::memory_order_release) == 2) {
            int saved = errno;
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_nState), FUTEX_WAKE_PRIVATE, 1,
                    nullptr, nullptr, 0);
            errno = saved;
        }
    }
    // Takes the lock only when it is free; never spins or sleeps. true: taken.
    bool tryLock() TRY_ACQUIRE(true) {
        uint32_t c = 0;
        return m_nState.compare_exchange_strong(c, 1, std::memory_order_acquire);
    }

  private:
    static constexpr int kSpins = 2000;
    std::atomic<uint32_t> m_nState{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
};

// Holds the lock from construction to destruction.
class SCOPED_CAPABILITY CSpinLock {
  public:
    explicit CSpinLock(CSpinMutex* mutex) ACQUIRE(mutex) : m_pMutex(mutex) { m_pMutex->lock(); }
    ~CSpinLock() RELEASE() { m_pMutex->unlock(); }
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

  private:
    CSpinMutex* m_pMutex;
};

// Holds the lock from construction to destruction, except between Unlock() and Lock().
class SCOPED_CAPABILITY CSpinUniqueLock {
  public:
    explicit CSpinUniqueLock(CSpinMutex* mutex) ACQUIRE(mutex) : m_pMutex(mutex) {
        m_pMutex->lock();
    }
    ~CSpinUniqueLock() RELEASE() {
        if (m_bLocked) m_pMutex->unlock();
    }
    CSpinUniqueLock(const CSpinUniqueLock&) = delete;
    CSpinUniqueLock& operator=(const CSpinUniqueLock&) = delete;

    void Unlock() RELEASE() {
        m_pMutex->unlock();
        m_bLocked = false;
    }
    void Lock() ACQUIRE() {
        m_pMutex->lock();
        m_bLocked = true;
    }

  private:
    CSpinMutex* m_pMutex;
    bool m_bLocked = true;
};

}  // namespace ipcserver
