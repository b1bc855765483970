// Locks of the host runtime and their scoped guards.
//
// The broker relies on: CMutexUtil gives exclusive ownership from guard construction to
// guard destruction; CReadWriteLockUtil admits many readers or one writer. Neither is
// recursive. The read/write lock prefers writers, so a stream of readers cannot starve a
// thread that waits to write; a thread must therefore never take the read side twice.
#pragma once

#include <pthread.h>

#include <mutex>

#include "host/ThreadAnnotations.h"

namespace ovx {

class CAPABILITY("mutex") CMutexUtil {
public:
    CMutexUtil() = default;
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // The mutex itself, for a condition variable's wait (which releases and retakes it
    // while the analysis still counts it held).
    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil* mutex) ACQUIRE(mutex) : m_pMutex(mutex) { m_pMutex->lock(); }
    ~CMutexLockUtil() RELEASE() { m_pMutex->unlock(); }
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    CMutexUtil* m_pMutex;
};

class CAPABILITY("rwlock") CReadWriteLockUtil {
public:
    CReadWriteLockUtil() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~CReadWriteLockUtil() { pthread_rwlock_destroy(&m_lock); }
    CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
    CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

    void lockRead() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&m_lock); }
    void lockWrite() ACQUIRE() { pthread_rwlock_wrlock(&m_lock); }
    // Releases whichever side this thread holds.
    void unlock() RELEASE_GENERIC() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

// Holds the lock shared for the guard's lifetime.
class SCOPED_CAPABILITY CReadLockUtil {
public:
    explicit CReadLockUtil(CReadWriteLockUtil* lock) ACQUIRE_SHARED(lock) : m_pLock(lock) {
        m_pLock->lockRead();
    }
    ~CReadLockUtil() RELEASE() { m_pLock->unlock(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

// Holds the lock exclusively for the guard's lifetime.
class SCOPED_CAPABILITY CWriteLockUtil {
public:
    explicit CWriteLockUtil(CReadWriteLockUtil* lock) ACQUIRE(lock) : m_pLock(lock) {
        m_pLock->lockWrite();
    }
    ~CWriteLockUtil() RELEASE() { m_pLock->unlock(); }
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

}  // namespace ovx
