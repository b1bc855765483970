#include "ipc/IpcRouteIndex.h"

#include <algorithm>

namespace {

// Below this many slots a list keeps its capacity: shrinking would cost more than it saves.
constexpr size_t kKeepCapacity = 16;

}  // namespace

CIpcRouteIndex::Slots& CIpcRouteIndex::At(std::vector<Slots>& lists, uint32_t id) {
    if (id >= lists.size()) lists.resize(static_cast<size_t>(id) + 1);
    return lists[id];
}

namespace {

// Slots below this many: a removal erases at once, as a mark would save nothing.
constexpr size_t kEraseBelow = 64;

}  // namespace

void CIpcRouteIndex::Put(Slots& list, uint64_t order, const stRouteEntry& entry) {
    // Records join at the end of the client list, so a new entry's number is the largest;
    // only a changed entry goes back to its place in the middle, where its removed slot may
    // still hold the number.
    std::vector<stSlot>& slots = list.vecSlots;
    if (slots.empty() || slots.back().nOrder < order) {
        slots.push_back({order, entry});
        return;
    }
    const auto at =
        std::lower_bound(slots.begin(), slots.end(), order,
                         [](const stSlot& slot, uint64_t o) { return slot.nOrder < o; });
    if (at != slots.end() && at->nOrder == order) {
        if (Removed(*at)) --list.nRemoved;
        at->entry = entry;
        return;
    }
    slots.insert(at, {order, entry});
}

void CIpcRouteIndex::Take(Slots& list, uint64_t order) {
    std::vector<stSlot>& slots = list.vecSlots;
    const auto at =
        std::lower_bound(slots.begin(), slots.end(), order,
                         [](const stSlot& slot, uint64_t o) { return slot.nOrder < o; });
    if (at == slots.end() || at->nOrder != order || Removed(*at)) return;
    if (slots.size() < kEraseBelow) {
        slots.erase(at);
    } else {
        at->entry = stRouteEntry();
        if (++list.nRemoved <= slots.size() / 4) return;
        slots.erase(std::remove_if(slots.begin(), slots.end(), Removed), slots.end());
        list.nRemoved = 0;
    }
    if (slots.capacity() > kKeepCapacity && slots.size() < slots.capacity() / 4) {
        std::vector<stSlot>(slots.begin(), slots.end()).swap(slots);
    }
}

void CIpcRouteIndex::Insert(const stRouteKeys& keys, uint64_t order, const stRouteEntry& entry) {
    if (keys.bLive) {
        Put(m_live, order, entry);
    } else if (keys.nName != UINT32_MAX) {
        Put(At(m_byName, keys.nName), order, entry);
    }
    if (keys.pWhiteTypes->empty() && keys.pWhiteSenders->empty()) {
        Put(m_open, order, entry);
        return;
    }
    for (uint32_t type : *keys.pWhiteTypes) Put(At(m_byWhiteType, type), order, entry);
    for (uint32_t sender : *keys.pWhiteSenders) Put(At(m_byWhiteSender, sender), order, entry);
}

void CIpcRouteIndex::Erase(const stRouteKeys& keys, uint64_t order) {
    if (keys.bLive) {
        Take(m_live, order);
    } else if (keys.nName < m_byName.size()) {
        Take(m_byName[keys.nName], order);
    }
    if (keys.pWhiteTypes->empty() && keys.pWhiteSenders->empty()) {
        Take(m_open, order);
        return;
    }
    for (uint32_t type : *keys.pWhiteTypes) {
        if (type < m_byWhiteType.size()) Take(m_byWhiteType[type], order);
    }
    for (uint32_t sender : *keys.pWhiteSenders) {
        if (sender < m_byWhiteSender.size()) Take(m_byWhiteSender[sender], order);
    }
}
