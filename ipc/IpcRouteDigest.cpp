/*
 * Picks the clients a queued message is offered to, using numbered strings and shared set profiles
 * kept in step with the client list. A selection first runs Prepare, which rebuilds the tables if
 * needed and opens a new stamp. KeysOf then turns the message's strings into numbers, and the
 * index or a full walk supplies entries for Offers to test. Added, Removing and Changed patch a
 * single entry. When they cannot match the list to the tables they only mark the digest stale, and
 * the next selection rebuilds it.
 */
#include "ipc/IpcRouteDigest.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipc/IpcRules.h"

namespace {

// The number of a string that has none: equal to no name and a member of no set.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Numbers and profiles are not reclaimed one by one when clients leave or change their sets;
// once either table holds this many more than twice what the last rebuild made, the next
// Select rebuilds it, so the digest stays within a few times what the list needs.
constexpr size_t kGrowthAllowance = 1024;
// The walk of a message reads little more than its entries: 24 bytes each, under half a
// cache line.
static_assert(sizeof(stRouteEntry) <= 24, "a digest entry takes 24 bytes");

// ids must be ascending for the binary search; InternProfile sorts every set before storing it.
inline bool Has(const std::vector<uint32_t>& ids, uint32_t id) {
    return id != kNone && std::binary_search(ids.begin(), ids.end(), id);
}

// The running hash is shifted into each step, so the result depends on the order of the values as
// well as on the values themselves.
uint64_t Mix(uint64_t hash, uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    return hash;
}

// The size goes in first so that the border between chained sets counts: {1},{2} feeds 1,1,1,2
// while {1,2},{} feeds 2,1,2,0.
uint64_t HashIds(uint64_t hash, const std::vector<uint32_t>& ids) {
    hash = Mix(hash, ids.size());
    for (uint32_t id : ids) hash = Mix(hash, id);
    return hash;
}

}  // namespace

// Compares element by element, so it means "same sets" only because both sides are sorted and
// numbered by the same tables.
bool CIpcRouteDigest::stProfile::operator==(const stProfile& other) const {
    return vecWhiteTypes == other.vecWhiteTypes && vecWhiteSenders == other.vecWhiteSenders &&
           vecBlackTypes == other.vecBlackTypes && vecBlackSenders == other.vecBlackSenders;
}

namespace {

// The cast may drop hash bits; two strings that then collide are still told apart by the text
// compare in stTextIs.
uint32_t HashText(std::string_view text) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(text));
}

}  // namespace

// Whether a slot holds the number of text.
struct CIpcRouteDigest::stTables::stTextIs {
    const stTables& tables;
    std::string_view text;
    uint32_t nHash;
    bool operator()(const stIdSlot& slot) const {
        // The stored hash is compared first, so the text is read only for a likely match.
        return slot.nHash == nHash && tables.Text(slot.nId) == text;
    }
};

// Returns the number of text, giving it the next one if it is new. Numbers are dense: the count of
// strings so far is the next number.
uint32_t CIpcRouteDigest::stTables::Intern(std::string_view text) {
    const uint32_t hash = HashText(text);
    const uint32_t next = static_cast<uint32_t>(vecEnds.size());
    const auto [slot, inserted] =
        setIds.Insert(hash, stIdSlot{next, hash}, stTextIs{*this, text, hash});
    if (inserted) {
        // Text and end offset are added together, as Text(n) reads from the end of n-1 to the end
        // of n. After "ab" and "cde", strText is "abcde" and vecEnds is {2, 5}, so number 1 starts
        // at 2 and has length 3.
        strText.append(text);
        vecEnds.push_back(static_cast<uint32_t>(strText.size()));
    }
    return slot->nId;
}

// Unlike Intern this adds nothing, so unknown names in messages do not make the tables grow.
uint32_t CIpcRouteDigest::stTables::Find(std::string_view text) const {
    const uint32_t hash = HashText(text);
    const stIdSlot* slot = setIds.Find(hash, stTextIs{*this, text, hash});
    return slot == nullptr ? kNone : slot->nId;
}

// Returns the index of the profile equal to info's four sets, adding it if there is none. Records
// with equal sets thereby share one index and one verdict per message.
uint32_t CIpcRouteDigest::stTables::InternProfile(const stIpcClientInfo& info) {
    stProfile profile;
    const auto numbers = [this](const CIpcStringSet& set, std::vector<uint32_t>& out) {
        out.reserve(set.size());
        for (const std::string& member : set) out.push_back(Intern(member));
        // The set is walked in its own order, not by number. Sorting gives equal sets equal
        // vectors and lets Has search them.
        std::sort(out.begin(), out.end());
    };
    numbers(info.setWhiteTypes, profile.vecWhiteTypes);
    numbers(info.setWhiteSenders, profile.vecWhiteSenders);
    numbers(info.setBlackTypes, profile.vecBlackTypes);
    numbers(info.setBlackSenders, profile.vecBlackSenders);
    uint64_t hash = HashIds(0, profile.vecWhiteTypes);
    hash = HashIds(hash, profile.vecWhiteSenders);
    hash = HashIds(hash, profile.vecBlackTypes);
    hash = HashIds(hash, profile.vecBlackSenders);

    const auto range = mapProfileByHash.equal_range(hash);
    // Different profiles may share a hash, so each one under it is compared in full.
    for (auto it = range.first; it != range.second; ++it) {
        if (vecProfiles[it->second] == profile) return it->second;
    }
    const uint32_t index = static_cast<uint32_t>(vecProfiles.size());
    vecProfiles.push_back(std::move(profile));
    // Keeps vecVerdicts parallel to vecProfiles. Zero carries stamp 0, which no message uses, so a
    // new profile counts as undecided.
    vecVerdicts.push_back(0);
    mapProfileByHash.emplace(hash, index);
    return index;
}

// Condenses a record into an entry. The sets are interned for in-process clients too, since only
// their name and mask are read afresh for each message.
stRouteEntry CIpcRouteDigest::stTables::MakeEntry(const stIpcClientInfo& info) {
    stRouteEntry entry;
    entry.pRecord = &info;
    const CIpcClientPriIntf* client = info.pClient;
    if (client == nullptr) return entry;  // offered nothing
    entry.nProfile = InternProfile(info);
    if (!client->m_bRealClient) {
        // The name number stays unset here; Offers compares the object's own string for a live
        // entry.
        entry.nFlags = stRouteEntry::eLive;
        return entry;
    }
    entry.pHandle = client->m_pHandle;
    entry.nNameId = Intern(client->m_strName);
    if ((client->m_nRecvMask & kRecvMaskOffered) != 0) entry.nFlags |= stRouteEntry::eOffered;
    if (IsPlainClientProcess(*client)) entry.nFlags |= stRouteEntry::ePlain;
    return entry;
}

// Starts from empty tables, so numbers, order numbers and the stamp all begin again; nothing taken
// from the old tables may be used afterwards.
void CIpcRouteDigest::stTables::Build(const ClientList& clients) {
    *this = stTables();
    vecEntries.reserve(clients.size());
    vecOrders.reserve(clients.size());
    for (const stIpcClientInfo& info : clients) {
        vecEntries.push_back(MakeEntry(info));
        vecOrders.push_back(nNextOrder++);
        // Index reads both the entry and its order number, so it comes after both appends.
        Index(vecEntries.size() - 1);
    }
    nStringsAtBuild = vecEnds.size();
    nProfilesAtBuild = vecProfiles.size();
}

// With 100 strings at the last build, the limit is 2 * 100 + 1024 = 1224, and the 1225th string
// brings a rebuild.
bool CIpcRouteDigest::stTables::Overgrown() const {
    return vecEnds.size() > 2 * nStringsAtBuild + kGrowthAllowance ||
           vecProfiles.size() > 2 * nProfilesAtBuild + kGrowthAllowance;
}

bool CIpcRouteDigest::stTables::Decide(uint32_t profile, uint32_t sender, uint32_t type) {
    // The sets' part of the rule depends on the message alone, so each profile is decided
    // once per message, however many clients share it.
    const stProfile& p = vecProfiles[profile];
    bool pass;
    // Black sets are tested first, so a black match wins over any white one.
    if (Has(p.vecBlackSenders, sender) || Has(p.vecBlackTypes, type)) {
        pass = false;
    } else if (p.vecWhiteSenders.empty() && p.vecWhiteTypes.empty()) {
        pass = true;
    } else {
        // One white match is enough: with white types {3} and no white senders, type 3 passes from
        // any sender that is not black, and type 4 fails.
        pass = Has(p.vecWhiteSenders, sender) || Has(p.vecWhiteTypes, type);
    }
    // Packs stamp and result for Passes: stamp 5 with a pass is stored as 11, and 11 >> 1 gives 5
    // again while the low bit gives the pass.
    vecVerdicts[profile] = (nStamp << 1) | (pass ? 1u : 0u);
    return pass;
}

// Two tables may number the same string differently, so SameEntry compares sets as sorted text
// rather than by number.
std::vector<std::string> CIpcRouteDigest::stTables::Names(const std::vector<uint32_t>& ids) const {
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (uint32_t id : ids) names.emplace_back(Text(id));
    std::sort(names.begin(), names.end());
    return names;
}

bool CIpcRouteDigest::stTables::SameEntry(size_t i, const stTables& fresh, size_t j) const {
    const stRouteEntry& a = vecEntries[i];
    const stRouteEntry& b = fresh.vecEntries[j];
    if (a.pRecord != b.pRecord || a.nFlags != b.nFlags || a.pHandle != b.pHandle) return false;
    // Without a profile there are no sets to look up, so the entries agree only if both lack one.
    if (a.nProfile == stRouteEntry::kNoProfile || b.nProfile == stRouteEntry::kNoProfile) {
        return a.nProfile == b.nProfile;
    }
    if (a.nFlags & stRouteEntry::eLive) {
        // Name and mask are read from the object; only the sets are copied.
    } else if (Text(a.nNameId) != fresh.Text(b.nNameId)) {
        return false;
    }
    const stProfile& pa = vecProfiles[a.nProfile];
    const stProfile& pb = fresh.vecProfiles[b.nProfile];
    return Names(pa.vecWhiteTypes) == fresh.Names(pb.vecWhiteTypes) &&
           Names(pa.vecWhiteSenders) == fresh.Names(pb.vecWhiteSenders) &&
           Names(pa.vecBlackTypes) == fresh.Names(pb.vecBlackTypes) &&
           Names(pa.vecBlackSenders) == fresh.Names(pb.vecBlackSenders);
}

bool CIpcRouteDigest::Current(const ClientList& clients) const {
    return !m_bStale && m_tables.vecEntries.size() == clients.size();
}

size_t CIpcRouteDigest::IndexOf(const stIpcClientInfo* record) const {
    // A walk of the contiguous entries: far cheaper than the walk of list nodes it replaces.
    const std::vector<stRouteEntry>& entries = m_tables.vecEntries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].pRecord == record) return i;
    }
    return entries.size();
}

// Compares position by position, so a changed order in the list counts as a difference too. One or
// many differing entries add a single failure.
void CIpcRouteDigest::VerifyAgainst(const ClientList& clients) const {
    stTables fresh;
    fresh.Build(clients);
    bool same = fresh.vecEntries.size() == m_tables.vecEntries.size();
    for (size_t i = 0; same && i < fresh.vecEntries.size(); ++i) {
        same = m_tables.SameEntry(i, fresh, i);
    }
    if (same) return;
    ++m_nVerifyFailures;
    // Replaces index and verdicts along with the entries. The fresh stamp is 0, which Prepare
    // raises before anything is decided.
    m_tables = std::move(fresh);
}

// The result holds references into msg, so msg must outlive it. A sender never interned gets
// kNone, yet its message can still pass a profile with empty white sets.
CIpcRouteDigest::stTables::stMsgKeys CIpcRouteDigest::stTables::KeysOf(
    const stIpcClientMsg& msg) const {
    const bool addressed = !msg.strTarget.empty();
    return stMsgKeys{msg.msgInfo.strSender,
                     msg.strTarget,
                     addressed,
                     Find(msg.msgInfo.strSender),
                     Find(msg.msgInfo.strType),
                     addressed ? Find(msg.strTarget) : kNone};
}

inline bool CIpcRouteDigest::stTables::Offers(const stRouteEntry& entry, const stMsgKeys& keys) {
    // The plain rule, in its order: receive mask, own name, target, then the sets. A name
    // compare of numbers is exact: sender and target without a number (kNone) equal no
    // client's name.
    if (entry.nFlags & stRouteEntry::eLive) {
        // pClient is not null here, because MakeEntry sets eLive only after its null check.
        const CIpcClientPriIntf* client = entry.pRecord->pClient;
        if ((client->m_nRecvMask & kRecvMaskOffered) == 0) return false;
        if (client->m_strName == keys.senderName) return false;
        if (keys.bAddressed) return client->m_strName == keys.targetName;
    } else {
        if ((entry.nFlags & stRouteEntry::eOffered) == 0) return false;
        if (entry.nNameId == keys.nSender) return false;
        // For an addressed message the name alone decides; the black and white sets are not
        // consulted.
        if (keys.bAddressed) return entry.nNameId == keys.nTarget;
    }
    return Passes(entry.nProfile, keys.nSender, keys.nType);
}

// The pointers put in keys lead into vecProfiles and may dangle once another profile is added, so
// Index and Unindex use them at once.
bool CIpcRouteDigest::stTables::ListedUnder(const stRouteEntry& entry, stRouteKeys& keys) const {
    if (entry.nProfile == stRouteEntry::kNoProfile) return false;
    const stProfile& profile = vecProfiles[entry.nProfile];
    keys.pWhiteTypes = &profile.vecWhiteTypes;
    keys.pWhiteSenders = &profile.vecWhiteSenders;
    keys.bLive = (entry.nFlags & stRouteEntry::eLive) != 0;
    // A live client's name may differ from one message to the next, so the index is given no name
    // for it.
    keys.nName = keys.bLive ? kNone : entry.nNameId;
    return true;
}

void CIpcRouteDigest::stTables::Index(size_t i) {
    stRouteKeys keys;
    if (ListedUnder(vecEntries[i], keys)) index.Insert(keys, vecOrders[i], vecEntries[i]);
}

// Must run while entry i still holds the sets and name it was listed under, since the keys to
// erase are worked out from them.
void CIpcRouteDigest::stTables::Unindex(size_t i) {
    stRouteKeys keys;
    if (ListedUnder(vecEntries[i], keys)) index.Erase(keys, vecOrders[i]);
}

void CIpcRouteDigest::stTables::SelectIndexed(const stIpcClientMsg& msg,
                                              std::vector<stRouteEntry>& out) {
    const stMsgKeys keys = KeysOf(msg);
    const auto visit = [&](const stRouteEntry& entry) {
        // Being a candidate is not enough: mask, own name and black sets are still checked here.
        if (Offers(entry, keys)) out.push_back(entry);
    };
    if (keys.bAddressed) {
        index.ForAddressed(keys.nTarget, visit);
    } else {
        index.ForUnaddressed(keys.nSender, keys.nType, visit);
    }
}

void CIpcRouteDigest::stTables::SelectScan(const stIpcClientMsg& msg,
                                           std::vector<stRouteEntry>& out) {
    const stMsgKeys keys = KeysOf(msg);
    for (const stRouteEntry& entry : vecEntries) {
        if (Offers(entry, keys)) out.push_back(entry);
    }
}

// Runs once per message, before any entry is tested; the new stamp is what makes the verdicts of
// the previous message void.
void CIpcRouteDigest::Prepare(const ClientList& clients, bool verify) const {
    if (!Current(clients) || m_tables.Overgrown()) {
        m_tables.Build(clients);
        m_bStale = false;
    } else if (verify) {
        VerifyAgainst(clients);
    }
    stTables& t = m_tables;
    // A verdict keeps the stamp in its upper 31 bits, and 2^31 shifted left by one would be lost.
    // At that point all verdicts are cleared and counting restarts at 1, so no old verdict can
    // match.
    if (++t.nStamp >= (1u << 31)) {
        std::fill(t.vecVerdicts.begin(), t.vecVerdicts.end(), 0);
        t.nStamp = 1;
    }
}

void CIpcRouteDigest::Select(const ClientList& clients, const stIpcClientMsg& msg,
                             std::vector<stRouteEntry>& out) const {
    ovx::CMutexLockUtil lock(&m_mutex);
    // Read once, so that a switch during the call cannot make Prepare and the check below
    // disagree.
    const bool verify = m_bVerify;
    Prepare(clients, verify);
    if (!verify) {
        m_tables.SelectIndexed(msg, out);
        return;
    }
    // out may already hold entries from the caller; only those from first onward belong to this
    // message.
    const size_t first = out.size();
    m_tables.SelectIndexed(msg, out);
    std::vector<stRouteEntry> scanned;
    // Runs under the same stamp, so it reuses the set verdicts the indexed pass has already made.
    m_tables.SelectScan(msg, scanned);
    const bool same =
        out.size() - first == scanned.size() &&
        std::equal(
            scanned.begin(), scanned.end(), out.begin() + static_cast<ptrdiff_t>(first),
            [](const stRouteEntry& a, const stRouteEntry& b) { return a.pRecord == b.pRecord; });
    if (same) return;
    ++m_nVerifyFailures;
    // Drops only the index's choice and keeps what the caller had in out before.
    out.resize(first);
    out.insert(out.end(), scanned.begin(), scanned.end());
}

void CIpcRouteDigest::SelectByScan(const ClientList& clients, const stIpcClientMsg& msg,
                                   std::vector<stRouteEntry>& out) const {
    ovx::CMutexLockUtil lock(&m_mutex);
    Prepare(clients, false);
    m_tables.SelectScan(msg, out);
}

void CIpcRouteDigest::Added(const ClientList& clients, const stIpcClientInfo& info) {
    ovx::CMutexLockUtil lock(&m_mutex);
    // In step before the append means one entry short now, and the record is the last.
    if (m_bStale || m_tables.vecEntries.size() + 1 != clients.size() || &clients.back() != &info) {
        m_bStale = true;
        return;
    }
    m_tables.vecEntries.push_back(m_tables.MakeEntry(info));
    // The new number is higher than all earlier ones, which keeps vecOrders ascending and the
    // record last in the index order.
    m_tables.vecOrders.push_back(m_tables.nNextOrder++);
    m_tables.Index(m_tables.vecEntries.size() - 1);
}

size_t CIpcRouteDigest::Locate(const ClientList& clients, const stIpcClientInfo& info) const {
    // The entry count doubles as "not found", so a digest out of step and a missing record take
    // the same path.
    const size_t index = Current(clients) ? IndexOf(&info) : m_tables.vecEntries.size();
    if (index == m_tables.vecEntries.size()) m_bStale = true;
    return index;
}

// Must be called while the record is still in clients: Current compares lengths, and after the
// erase the list would be one short and the digest would go stale.
void CIpcRouteDigest::Removing(const ClientList& clients, const stIpcClientInfo& info) {
    ovx::CMutexLockUtil lock(&m_mutex);
    const size_t index = Locate(clients, info);
    if (m_bStale) return;
    // Comes before the erases, as it reads both the entry and its order number.
    m_tables.Unindex(index);
    const auto at = static_cast<ptrdiff_t>(index);
    m_tables.vecEntries.erase(m_tables.vecEntries.begin() + at);
    // The gap is harmless: {0, 1, 2} without its middle is {0, 2}, still ascending, and later
    // records take higher numbers.
    m_tables.vecOrders.erase(m_tables.vecOrders.begin() + at);
}

void CIpcRouteDigest::Changed(const ClientList& clients, const stIpcClientInfo& info) {
    ovx::CMutexLockUtil lock(&m_mutex);
    const size_t index = Locate(clients, info);
    if (m_bStale) return;
    // Listed again under the new sets and name, at the same place in the order.
    m_tables.Unindex(index);
    // vecOrders[index] is left as it was, which keeps the client's place. The old profile stays in
    // the tables until a rebuild, as other entries may share it.
    m_tables.vecEntries[index] = m_tables.MakeEntry(info);
    m_tables.Index(index);
}

void CIpcRouteDigest::Invalidate() {
    ovx::CMutexLockUtil lock(&m_mutex);
    // Until the rebuild, Added, Removing and Changed return without touching the entries.
    m_bStale = true;
}
