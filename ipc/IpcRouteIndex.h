// The dispatch index: the digest entries that a message can be offered to, found from the
// message's type and sender instead of a walk of every client.
//
// An entry whose white sets name types or senders is listed under each of them; an entry
// with both white sets empty, which the rule offers everything its black sets allow, is in
// the open list. A message without a target can be offered only to entries listed under its
// type, under its sender, or open: the union of those lists is its candidates. A message with
// a target is offered by name alone, so its candidates are the client processes listed under
// the target's name and every in-process client (the host may rename its objects without
// telling the broker, so they are never listed by name).
//
// The index only narrows the walk: every candidate still goes through the whole delivery
// rule, so a candidate too many costs one test and never a delivery. Each list is kept in
// client-list order by the order number the entry got when it joined the end of the list
// (numbers only grow, and records join only at the end); merging a message's lists by that
// number yields its candidates in delivery order, each once.
//
// Removal: a disconnect among very many clients must not move megabytes under the
// exclusive client-list lock, so a long list only marks the slot removed (its order number
// stays, so the list stays sorted) and the walks skip it; the list is compacted, live slots
// in their order, when more than a quarter of it is removed. Each compaction thus follows at
// least a quarter of its length in removals, and a walk reads at most a third more slots
// than there are live ones.
//
// Memory: one slot (order number and entry, 32 bytes) per white-set member of each entry,
// or one in the open list; one name slot per client process, one live slot per in-process
// client; an empty list header per string number seen; removed slots up to a quarter of a
// list. A list that falls to a quarter of its capacity gives the rest back.
//
// Thread safety: none of its own; its owner (CIpcRouteDigest) keeps it under its mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "ipc/IpcRouteEntry.h"

// The keys under which one digest entry is listed.
struct stRouteKeys {
    const std::vector<uint32_t>* pWhiteTypes = nullptr;    // sorted numbers; may be empty
    const std::vector<uint32_t>* pWhiteSenders = nullptr;  // sorted numbers; may be empty
    bool bLive = false;           // an in-process client: in the live list, never under a name
    uint32_t nName = UINT32_MAX;  // a client process's name number
};

class CIpcRouteIndex {
  public:
    // Lists entry under keys with its order number, which no other listed entry has.
    void Insert(const stRouteKeys& keys, uint64_t order, const stRouteEntry& entry);
    // Unlists the entry of order; keys must be those it was inserted with.
    void Erase(const stRouteKeys& keys, uint64_t order);
    void Clear() { *this = CIpcRouteIndex(); }

    // Calls visit(entry) for each candidate of a message without a target whose sender and
    // type have the numbers given (UINT32_MAX: no number), in client-list order, each once.
    template <class Visit>
    void ForUnaddressed(uint32_t sender, uint32_t type, Visit&& visit) const {
        Merge(Under(m_byWhiteType, type), Under(m_byWhiteSender, sender), &m_open, visit);
    }
    // The same for a message addressed to the name numbered target.
    template <class Visit>
    void ForAddressed(uint32_t target, Visit&& visit) const {
        Merge(Under(m_byName, target), &m_live, nullptr, visit);
    }

  private:
    struct stSlot {
        uint64_t nOrder;
        stRouteEntry entry;
    };
    // Slots sorted by order number; a removed slot has a null entry.pRecord.
    struct Slots {
        std::vector<stSlot> vecSlots;
        size_t nRemoved = 0;  // slots marked removed
    };

    static bool Removed(const stSlot& slot) { return slot.entry.pRecord == nullptr; }
    static const Slots* Under(const std::vector<Slots>& lists, uint32_t id) {
        return id < lists.size() ? &lists[id] : nullptr;
    }
    static Slots& At(std::vector<Slots>& lists, uint32_t id);
    static void Put(Slots& list, uint64_t order, const stRouteEntry& entry);
    static void Take(Slots& list, uint64_t order);

    // Visits the union of up to three lists sorted by order number, each number once.
    template <class Visit>
    static void Merge(const Slots* a, const Slots* b, const Slots* c, Visit& visit) {
        const stSlot* pos[3];
        const stSlot* end[3];
        int n = 0;
        for (const Slots* list : {a, b, c}) {
            if (list == nullptr || list->vecSlots.size() == list->nRemoved) continue;
            pos[n] = list->vecSlots.data();
            end[n] = list->vecSlots.data() + list->vecSlots.size();
            ++n;
        }
        if (n == 1) {
            for (const stSlot* p = pos[0]; p != end[0]; ++p) {
                if (!Removed(*p)) visit(p->entry);
            }
            return;
        }
        for (;;) {
            const stSlot* next = nullptr;
            for (int i = 0; i < n; ++i) {
                while (pos[i] != end[i] && Removed(*pos[i])) ++pos[i];
                if (pos[i] != end[i] && (next == nullptr || pos[i]->nOrder < next->nOrder)) {
                    next = pos[i];
                }
            }
            if (next == nullptr) return;
            const uint64_t order = next->nOrder;
            visit(next->entry);
            for (int i = 0; i < n; ++i) {
                if (pos[i] != end[i] && pos[i]->nOrder == order) ++pos[i];
            }
        }
    }

    std::vector<Slots> m_byWhiteType, m_byWhiteSender, m_byName;  // by string number
    Slots m_open, m_live;
};
