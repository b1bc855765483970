// A hash set kept in one array of elements (open addressing, linear probing): no node per
// element and no bucket array, for tables with an entry per connection or per client, where
// a node-based map costs several times the element itself.
//
// The element type T says itself whether a slot is free: a value-initialised T is the free
// slot, and Traits::IsEmpty(const T&) is true for it and for no element stored. Traits::Hash
// (const T&) gives the hash of a stored element; callers pass that same hash with each
// lookup, together with a predicate that tells whether an element is the one sought, so that
// a key may live in or behind the element (a connection's id, a string kept elsewhere).
//
// Not thread-safe: its owner guards it. Pointers to elements are valid until the next Insert
// or Erase (either may move elements). At most three quarters of the slots are used; erasing
// shifts the following elements back, so no tombstones build up, and a table that fell below
// an eighth of its slots shrinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace ovx {

template <class T, class Traits>
class CFlatSet {
  public:
    CFlatSet() = default;
    CFlatSet(CFlatSet&& other) noexcept { Swap(other); }
    CFlatSet& operator=(CFlatSet&& other) noexcept {
        CFlatSet moved(std::move(other));
        Swap(moved);
        return *this;
    }
    CFlatSet(const CFlatSet&) = delete;
    CFlatSet& operator=(const CFlatSet&) = delete;

    size_t Size() const { return m_nSize; }
    bool Empty() const { return m_nSize == 0; }
    size_t Capacity() const { return m_nCap; }

    // The element with this hash that match accepts, or null.
    template <class Match>
    T* Find(size_t hash, Match match) {
        if (m_nSize == 0) return nullptr;
        for (size_t i = Home(hash);; i = Next(i)) {
            T& slot = m_pSlots[i];
            if (Traits::IsEmpty(slot)) return nullptr;
            if (match(static_cast<const T&>(slot))) return &slot;
        }
    }
    template <class Match>
    const T* Find(size_t hash, Match match) const {
        return const_cast<CFlatSet*>(this)->Find(hash, match);
    }

    // Stores value (not empty; its Traits::Hash is hash) unless an element that match
    // accepts is there; answers the element kept and whether value was stored.
    template <class Match>
    std::pair<T*, bool> Insert(size_t hash, T value, Match match) {
        if (T* found = Find(hash, match)) return {found, false};
        if ((m_nSize + 1) * 4 > m_nCap * 3) Rehash(m_nCap == 0 ? kMinCap : m_nCap * 2);
        T* slot = Place(hash, std::move(value));
        ++m_nSize;
        return {slot, true};
    }

    // Removes the element with this hash that match accepts; false when there is none.
    template <class Match>
    bool Erase(size_t hash, Match match) {
        T* found = Find(hash, match);
        if (found == nullptr) return false;
        size_t hole = static_cast<size_t>(found - m_pSlots.get());
        m_pSlots[hole] = T();
        // Every element after the hole up to the next free slot must stay reachable from its
        // home slot: one whose home is not cyclically in (hole, j] moves into the hole.
        for (size_t j = Next(hole); !Traits::IsEmpty(m_pSlots[j]); j = Next(j)) {
            const size_t home = Home(Traits::Hash(m_pSlots[j]));
            if (((j - home) & Mask()) >= ((j - hole) & Mask())) {
                m_pSlots[hole] = std::move(m_pSlots[j]);
                m_pSlots[j] = T();
                hole = j;
            }
        }
        --m_nSize;
        if (m_nCap > kMinCap && m_nSize * 8 < m_nCap) Rehash(FitFor(m_nSize));
        return true;
    }

    // Drops every element and frees the slots.
    void Clear() {
        m_pSlots.reset();
        m_nCap = 0;
        m_nSize = 0;
    }

    // Makes room for count elements without a rehash on the way.
    void Reserve(size_t count) {
        if (count * 4 > m_nCap * 3) Rehash(FitFor(count));
    }

    // Calls f(const T&) for every element, in no particular order; f must not change the set.
    template <class F>
    void ForEach(F f) const {
        for (size_t i = 0; i < m_nCap; ++i) {
            if (!Traits::IsEmpty(m_pSlots[i])) f(static_cast<const T&>(m_pSlots[i]));
        }
    }

    // Some element, or null when the set is empty (for draining it).
    const T* Any() const {
        for (size_t i = 0; i < m_nCap; ++i) {
            if (!Traits::IsEmpty(m_pSlots[i])) return &m_pSlots[i];
        }
        return nullptr;
    }

  private:
    static constexpr size_t kMinCap = 8;

    size_t Mask() const { return m_nCap - 1; }
    size_t Next(size_t i) const { return (i + 1) & Mask(); }
    // Fibonacci hashing: the high bits of the product, so that keys differing in their high
    // bits only, or consecutive ones, still spread.
    size_t Home(size_t hash) const {
        return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ull) >>
                                   (64 - m_nBits)) &
               Mask();
    }
    // The smallest power of two that holds count elements at most half full.
    static size_t FitFor(size_t count) {
        size_t cap = kMinCap;
        while (cap < count * 2) cap *= 2;
        return cap;
    }

    T* Place(size_t hash, T value) {
        size_t i = Home(hash);
        while (!Traits::IsEmpty(m_pSlots[i])) i = Next(i);
        m_pSlots[i] = std::move(value);
        return &m_pSlots[i];
    }

    void Rehash(size_t cap) {
        std::unique_ptr<T[]> old = std::move(m_pSlots);
        const size_t oldCap = m_nCap;
        m_pSlots.reset(new T[cap]());
        m_nCap = cap;
        m_nBits = 0;
        while ((size_t{1} << m_nBits) < cap) ++m_nBits;
        for (size_t i = 0; i < oldCap; ++i) {
            if (Traits::IsEmpty(old[i])) continue;
            // The hash before the move: a moved-from element may be empty.
            const size_t hash = Traits::Hash(old[i]);
            Place(hash, std::move(old[i]));
        }
    }

    void Swap(CFlatSet& other) noexcept {
        std::swap(m_pSlots, other.m_pSlots);
        std::swap(m_nCap, other.m_nCap);
        std::swap(m_nBits, other.m_nBits);
        std::swap(m_nSize, other.m_nSize);
    }

    std::unique_ptr<T[]> m_pSlots;
    size_t m_nCap = 0;  // 0 or a power of two, at least kMinCap
    unsigned m_nBits = 0;  // log2 of m_nCap
    size_t m_nSize = 0;
};

// Values by a non-null pointer key (a handle), in a CFlatSet of (key, value) pairs. Same
// contract as CFlatSet: not thread-safe, pointers valid until the next Insert or Erase.
template <class V>
class CFlatPtrMap {
  public:
    // The value of key, or null (also for a null key).
    V* Find(const void* key) {
        stSlot* slot = key == nullptr ? nullptr : m_set.Find(HashOf(key), stKeyIs{key});
        return slot == nullptr ? nullptr : &slot->value;
    }
    const V* Find(const void* key) const { return const_cast<CFlatPtrMap*>(this)->Find(key); }
    // Stores value for key (not null) unless key has one; false then (it is kept).
    bool Insert(const void* key, V value) {
        return m_set.Insert(HashOf(key), stSlot{key, std::move(value)}, stKeyIs{key}).second;
    }
    // false when key had no value.
    bool Erase(const void* key) { return m_set.Erase(HashOf(key), stKeyIs{key}); }
    void Clear() { m_set.Clear(); }
    void Reserve(size_t count) { m_set.Reserve(count); }
    size_t Size() const { return m_set.Size(); }

  private:
    struct stSlot {
        const void* pKey = nullptr;  // null: a free slot
        V value{};
    };
    struct stByKey {
        static bool IsEmpty(const stSlot& slot) { return slot.pKey == nullptr; }
        static size_t Hash(const stSlot& slot) { return HashOf(slot.pKey); }
    };
    struct stKeyIs {
        const void* pKey;
        bool operator()(const stSlot& slot) const { return slot.pKey == pKey; }
    };
    static size_t HashOf(const void* key) { return reinterpret_cast<uintptr_t>(key); }

    CFlatSet<stSlot, stByKey> m_set;
};

}  // namespace ovx
