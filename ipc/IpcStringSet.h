// An ordered set of byte strings kept in one sorted array: the type of the four subscription
// sets of a client record.
//
// Every client process's record carries its default subscriptions, so with thousands of
// connections these sets are a large part of the hub's memory per connection. A tree set
// costs a node of 80 bytes per member and 48 bytes per empty set; this one costs the
// strings themselves, in one block per set that holds any, and 24 bytes per set.
//
// Members are compared bytewise (as std::string compares) and iterate in ascending order.
// Lookups are binary searches. Inserting or erasing one member moves the members after it,
// so many at once go through Union and Diff, which take time linear in both sets.
//
// A value type: not thread-safe, its owner guards it; iterators and references are valid
// until the next change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/IpcExport.h"

class ZELVO_IPC_API CIpcStringSet {
  public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;

    CIpcStringSet() = default;
    CIpcStringSet(std::initializer_list<std::string> members) {
        Assign(members.begin(), members.end());
    }
    // From the sets that hosts and parsers build.
    CIpcStringSet(const std::set<std::string>& members)  // NOLINT: converts like a set copy
        : m_vecMembers(members.begin(), members.end()) {}
    template <class It>
    CIpcStringSet(It first, It last) {
        Assign(first, last);
    }

    const_iterator begin() const { return m_vecMembers.begin(); }
    const_iterator end() const { return m_vecMembers.end(); }
    size_t size() const { return m_vecMembers.size(); }
    bool empty() const { return m_vecMembers.empty(); }
    void clear() { m_vecMembers.clear(); }

    bool Contains(std::string_view text) const {
        const auto it = LowerBound(text);
        return it != m_vecMembers.end() && std::string_view(*it) == text;
    }
    // 1 when text is a member, else 0 (as a set's count).
    size_t count(std::string_view text) const { return Contains(text) ? 1 : 0; }

    // Adds text; false when it was a member already.
    bool insert(std::string text);
    // Adds every member of [first, last), each convertible to std::string.
    template <class It>
    void insert(It first, It last) {
        Union(CIpcStringSet(first, last));
    }
    // Removes text; the number removed (0 or 1).
    size_t erase(std::string_view text);

    // This set becomes its union with other, or loses every member of other.
    void Union(const CIpcStringSet& other);
    void Union(const std::set<std::string>& other);
    void Diff(const CIpcStringSet& other);
    void Diff(const std::set<std::string>& other);

    std::set<std::string> ToSet() const { return {m_vecMembers.begin(), m_vecMembers.end()}; }

    friend bool operator==(const CIpcStringSet& a, const CIpcStringSet& b) {
        return a.m_vecMembers == b.m_vecMembers;
    }
    friend bool operator!=(const CIpcStringSet& a, const CIpcStringSet& b) { return !(a == b); }

  private:
    template <class It>
    void Assign(It first, It last) {
        m_vecMembers.assign(first, last);
        std::sort(m_vecMembers.begin(), m_vecMembers.end());
        m_vecMembers.erase(std::unique(m_vecMembers.begin(), m_vecMembers.end()),
                           m_vecMembers.end());
    }
    std::vector<std::string>::const_iterator LowerBound(std::string_view text) const {
        return std::lower_bound(m_vecMembers.begin(), m_vecMembers.end(), text,
                                [](const std::string& member, std::string_view key) {
                                    return std::string_view(member) < key;
                                });
    }
    template <class Range>
    void MergeIn(const Range& other);
    template <class Range>
    void RemoveAll(const Range& other);

    std::vector<std::string> m_vecMembers;  // ascending, no two equal
};
