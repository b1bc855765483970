// Locks of the host runtime and their scoped guards.
//
// The broker relies on: CMutexUtil gives exclusive ownership from guard construction to
// guard destruction; CReadWriteLockUtil admits many readers or one writer. Neither is
// recursive. The read/write lock prefers writers, so a stream of readers cannot starve a
// thread that waits to write; a thread must therefore never take the read side twice.
#pragma once

#include <pthread.h>

#include <mutex>

namespace ovx {

class CMutexUtil {
public:
    CMutexUtil() = default;
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

class CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil* mutex) : m_pMutex(mutex) { m_pMutex->lock(); }
    ~CMutexLockUtil() { m_pMutex->unlock(); }
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    CMutexUtil* m_pMutex;
};

class CReadWriteLockUtil {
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

    void lockRead() { pthread_rwlock_rdlock(&m_lock); }
    void lockWrite() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

// Holds the lock shared for the guard's lifetime.
class CReadLockUtil {
public:
    explicit CReadLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->lockRead(); }
    ~CReadLockUtil() { m_pLock->unlock(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

// Holds the lock exclusively for the guard's lifetime.
class CWriteLockUtil {
public:
    explicit CWriteLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->lockWrite(); }
    ~CWriteLockUtil() { m_pLock->unlock(); }
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

private:
    CReadWriteLockUtil* m_pLock;
};

}  // namespace ovx
