#include "transport/OutputChain.h"

namespace ipcserver {

// Constant-initialised and never destroyed: connections held by thread-local write caches
// may give their blocks back while the process ends.
COutBlockPool g_outBlockPool;

size_t COutBlockPool::Size() {
    CSpinLock lock(&m_mutex);
    return m_nFree;
}

void COutBlockPool::FreeAll() {
    CSpinLock lock(&m_mutex);
    while (stOutBlock* b = m_pFree) {
        m_pFree = b->pNext;
        b->~stOutBlock();
        ::operator delete(b);
    }
    m_nFree = 0;
}

void COutputChain::Clear() {
    while (m_pHead != nullptr) {
        stOutBlock* next = m_pHead->pNext;
        m_pPool->Delete(m_pHead);
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_nQueued = 0;
}

}  // namespace ipcserver
