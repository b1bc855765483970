// Process-wide instance slot with a reference count.
//
// CSingleton<T> keeps one pointer and one count per T for the whole process. The class
// template is exported and its static members are defined here with vague linkage, so the
// library, the host program and every other module that uses the same T resolve to one
// object at run time (the dynamic linker unifies the instantiations).
//
// Not thread-safe: facades are created and destroyed by one host thread at a time, never
// while another thread is inside the broker (see IpcFacade.h).
#pragma once

#include <cstdint>

#include "host/Export.h"

template <typename T>
class ZELVO_HOST_API CSingleton {
public:
    // Registers this object as the instance as soon as the base part is built. The T part
    // does not exist yet, so the address is taken without a downcast (which would name an
    // object that is not a T yet); every T derives from CSingleton<T> first, non-virtually,
    // so both parts start at the same address.
    CSingleton() { m_pInstance = static_cast<T*>(static_cast<void*>(this)); }
    // Does not touch the slot: whoever deletes the instance clears it (RemoveInstance).
    virtual ~CSingleton() {}

    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    // The registered instance, or null.
    static T* GetInstance() { return m_pInstance; }

    // Creates the instance when there is none, then counts one more reference. An exception
    // from new or from T's constructor propagates; the slot is null afterwards and nothing
    // was counted.
    static T* NewInstance() {
        if (m_pInstance == nullptr) {
            try {
                m_pInstance = new T();
            } catch (...) {
                m_pInstance = nullptr;
                throw;
            }
        }
        ++m_nRef;
        return m_pInstance;
    }

    // Drops one reference; the last one deletes the instance and clears the slot. A count
    // that is already 0 still deletes. Without an instance nothing happens.
    static void RemoveInstance() {
        if (m_pInstance == nullptr) return;
        if (m_nRef != 0) --m_nRef;
        if (m_nRef == 0) {
            T* p = m_pInstance;
            m_pInstance = nullptr;
            delete p;
        }
    }

    static T* m_pInstance;
    static int32_t m_nRef;
};

template <typename T>
T* CSingleton<T>::m_pInstance = nullptr;
template <typename T>
int32_t CSingleton<T>::m_nRef = 0;
