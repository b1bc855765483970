/*
 * Changes a sorted, duplicate-free string array while keeping it sorted. Single inserts and erases
 * find their place by binary search, whereas Union and Diff walk both ascending ranges once. Two
 * templates do that walk for either kind of argument set, and both rely on the argument iterating
 * in the same bytewise order.
 */
#include "ipc/IpcStringSet.h"

#include <iterator>
#include <utility>

bool CIpcStringSet::insert(std::string text) {
    const auto it = LowerBound(text);
    if (it != m_vecMembers.end() && *it == text) return false;
    m_vecMembers.insert(it, std::move(text));
    return true;
}

size_t CIpcStringSet::erase(std::string_view text) {
    const auto it = LowerBound(text);
    if (it == m_vecMembers.end() || std::string_view(*it) != text) return 0;
    m_vecMembers.erase(it);
    return 1;
}

// Both ranges ascend without repeats, so one merge makes the union: linear in both, however
// many members a registration brings. A block exactly as large as the union is allocated only
// when something is added.
template <class Range>
void CIpcStringSet::MergeIn(const Range& other) {
    if (other.size() == 0) return;
    if (m_vecMembers.empty()) {
        m_vecMembers.assign(other.begin(), other.end());
        return;
    }
    // Counts before touching anything, so a union that adds nothing leaves the array and its
    // iterators as they were. For {a, c} with {b, c}, only b counts: added is 1 and 3 slots are
    // reserved.
    size_t added = 0;
    {
        auto a = m_vecMembers.cbegin();
        for (auto b = other.begin(); b != other.end(); ++b) {
            while (a != m_vecMembers.cend() && *a < *b) ++a;
            if (a == m_vecMembers.cend() || *b < *a) ++added;
        }
    }
    if (added == 0) return;
    std::vector<std::string> merged;
    merged.reserve(m_vecMembers.size() + added);
    auto a = std::make_move_iterator(m_vecMembers.begin());
    const auto aEnd = std::make_move_iterator(m_vecMembers.end());
    auto b = other.begin();
    while (a != aEnd && b != other.end()) {
        // base() compares without moving; only *a++ gives up the string.
        if (*a.base() < *b) {
            merged.push_back(*a++);
        } else if (*b < *a.base()) {
            merged.push_back(*b++);
        } else {
            merged.push_back(*a++);
            ++b;
        }
    }
    merged.insert(merged.end(), a, aEnd);
    merged.insert(merged.end(), b, other.end());
    m_vecMembers = std::move(merged);
}

template <class Range>
void CIpcStringSet::RemoveAll(const Range& other) {
    if (m_vecMembers.empty() || other.size() == 0) return;
    // Keeps, in place and in order, the members that other does not hold.
    auto b = other.begin();
    // out marks the next slot to keep. Removing {b, d} from {a, b, c, d} leaves a, moves c into
    // slot 1 and cuts the tail from slot 2.
    auto out = m_vecMembers.begin();
    for (auto a = m_vecMembers.begin(); a != m_vecMembers.end(); ++a) {
        while (b != other.end() && *b < *a) ++b;
        if (b != other.end() && *b == *a) continue;
        // Skips moving a string onto itself while nothing has been removed yet.
        if (out != a) *out = std::move(*a);
        ++out;
    }
    m_vecMembers.erase(out, m_vecMembers.end());
    // erase keeps the capacity, so an emptied set asks for its block to be released.
    if (m_vecMembers.empty()) m_vecMembers.shrink_to_fit();
}

void CIpcStringSet::Union(const CIpcStringSet& other) {
    if (&other != this) MergeIn(other);
}
void CIpcStringSet::Union(const std::set<std::string>& other) { MergeIn(other); }
void CIpcStringSet::Diff(const CIpcStringSet& other) {
    if (&other == this) {
        clear();
        m_vecMembers.shrink_to_fit();
        return;
    }
    RemoveAll(other);
}
void CIpcStringSet::Diff(const std::set<std::string>& other) { RemoveAll(other); }
