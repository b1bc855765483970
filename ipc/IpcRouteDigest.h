// The routing digest: a contiguous copy of what the dispatcher's delivery test reads from
// the client list, so that a queued message is matched against every client without
// visiting list nodes, client objects or set nodes.
//
// Every string that the test compares (client names, members of the four subscription
// sets) is given a number; two strings have the same number exactly when they are equal,
// and a string without a number is in no set and names no client. The four sets of a record
// become a profile of sorted numbers, shared by every record with the same sets. A message's
// sender, type and target are looked up once; each profile used is then decided once per
// message, and each client by a few integer compares on one 24-byte entry.
//
// Beside the entries the digest keeps the dispatch index (IpcRouteIndex.h), which lists
// each entry under the white-set members and the name that can make it a candidate, so
// that a message is tested against its candidates only: its cost follows the clients that
// may receive it, not the number of clients. Every candidate passes the same whole rule as
// in the walk of all entries (SelectByScan), which stays as the reference.
//
// Only what the broker itself writes is copied. Client objects of client processes are
// created by the broker, which alone sets their name, receive mask and rate limit, so their
// entries carry those facts. An in-process client belongs to the host, which may clear its
// receive mask at any time: its entry is marked live and its name and mask are read from the
// object for every message, as the plain rule does.
//
// Thread safety: the digest has its own mutex (a leaf: nothing is taken under it, and no
// client code runs while it is held). Every method is passed the client list and expects its
// caller to hold the broker's client-list lock: exclusively for the changes (Added, Removing,
// Changed, Invalidate), at least shared for Select. Changes made to the list without telling
// the digest are noticed only when they change its length; anything else must call
// Invalidate (CIpcClientRegistry::AllChanged).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/FlatSet.h"
#include "host/OvxLock.h"
#include "ipc/IpcRecords.h"
#include "ipc/IpcRouteEntry.h"
#include "ipc/IpcRouteIndex.h"

class CIpcRouteDigest {
  public:
    using ClientList = std::list<stIpcClientInfo>;

    // Appends to out, in client-list order, the entry of every client that the plain rule
    // (the receive mask, the own-name rule, the target, the black and then the white sets)
    // offers msg. Rebuilds the digest first when it is out of step. Caller holds the
    // client-list lock at least shared.
    // Const, so that a shared hold of the client-list lock is enough for the compiler: the
    // digest's own state changes under its mutex.
    void Select(const ClientList& clients, const stIpcClientMsg& msg,
                std::vector<stRouteEntry>& out) const EXCLUDES(m_mutex);
    // The same choice by a walk of every entry instead of the index; for tests and for the
    // check that SetVerify turns on.
    void SelectByScan(const ClientList& clients, const stIpcClientMsg& msg,
                      std::vector<stRouteEntry>& out) const EXCLUDES(m_mutex);

    // The record just appended at the end of clients. Caller holds the lock exclusively.
    void Added(const ClientList& clients, const stIpcClientInfo& info) EXCLUDES(m_mutex);
    // info is about to leave clients.
    void Removing(const ClientList& clients, const stIpcClientInfo& info) EXCLUDES(m_mutex);
    // The sets of info, or its client's name, receive mask or rate limit, changed.
    void Changed(const ClientList& clients, const stIpcClientInfo& info) EXCLUDES(m_mutex);
    // Anything else changed: the next Select rebuilds the digest.
    void Invalidate() EXCLUDES(m_mutex);

    // When on, every Select also builds a fresh digest from the list and compares it with the
    // one kept, and compares the index's choice with the walk of all entries; a difference is
    // counted and the fresh digest and the walk's choice are used. For tests, which thus
    // learn of a change that reached the list without reaching the digest or its index.
    void SetVerify(bool on) { m_bVerify = on; }
    uint64_t VerifyFailures() const { return m_nVerifyFailures.load(); }

  private:
    // The sorted numbers of one record's four sets.
    struct stProfile {
        std::vector<uint32_t> vecWhiteTypes, vecWhiteSenders, vecBlackTypes, vecBlackSenders;
        bool operator==(const stProfile& other) const;
    };
    // A number in the table of numbers, with the hash of its string (for growth).
    struct stIdSlot {
        uint32_t nId = UINT32_MAX;  // UINT32_MAX: a free slot
        uint32_t nHash = 0;
    };
    struct stByHash {
        static bool IsEmpty(const stIdSlot& slot) { return slot.nId == UINT32_MAX; }
        static size_t Hash(const stIdSlot& slot) { return slot.nHash; }
    };
    // The state that Select reads; rebuilt whole or changed one entry at a time.
    struct stTables {
        // The numbered strings, each stored once: one after another in strText, number n
        // ending at vecEnds[n]; setIds finds a string's number.
        std::string strText;
        std::vector<uint32_t> vecEnds;
        ovx::CFlatSet<stIdSlot, stByHash> setIds;
        std::vector<stProfile> vecProfiles;
        std::unordered_multimap<uint64_t, uint32_t> mapProfileByHash;
        std::vector<stRouteEntry> vecEntries;  // one per record, in list order
        // Per entry, its order number in the index; ascending, as records join at the end.
        std::vector<uint64_t> vecOrders;
        uint64_t nNextOrder = 0;
        CIpcRouteIndex index;
        // Per profile: the message it was last decided for (nStamp) times two, plus one when
        // that message passed its sets.
        std::vector<uint32_t> vecVerdicts;
        uint32_t nStamp = 0;  // below 2^31
        // Sizes when last rebuilt; growth far past them (numbers and profiles of departed
        // clients are not reclaimed one by one) brings a rebuild.
        size_t nStringsAtBuild = 0;
        size_t nProfilesAtBuild = 0;

        struct stTextIs;
        uint32_t Intern(std::string_view text);
        uint32_t Find(std::string_view text) const;
        std::string_view Text(uint32_t id) const {
            const uint32_t begin = id == 0 ? 0 : vecEnds[id - 1];
            return std::string_view(strText.data() + begin, vecEnds[id] - begin);
        }
        uint32_t InternProfile(const stIpcClientInfo& info);
        stRouteEntry MakeEntry(const stIpcClientInfo& info);
        void Build(const ClientList& clients);
        bool Overgrown() const;
        // Whether the sets of profile pass the message of sender and type; decided once per
        // message (Decide) and then read from vecVerdicts.
        bool Passes(uint32_t profile, uint32_t sender, uint32_t type) {
            const uint32_t verdict = vecVerdicts[profile];
            if ((verdict >> 1) == nStamp) return (verdict & 1u) != 0;
            return Decide(profile, sender, type);
        }
        bool Decide(uint32_t profile, uint32_t sender, uint32_t type);
        // A message's numbers and names, looked up once for all its candidates.
        struct stMsgKeys {
            const std::string& senderName;
            const std::string& targetName;
            bool bAddressed;
            uint32_t nSender, nType, nTarget;
        };
        stMsgKeys KeysOf(const stIpcClientMsg& msg) const;
        // The whole rule for one entry: receive mask, own name, target, then the sets.
        bool Offers(const stRouteEntry& entry, const stMsgKeys& keys);
        // Where the index lists entry; false for one it does not list (no client object).
        bool ListedUnder(const stRouteEntry& entry, stRouteKeys& keys) const;
        void Index(size_t i);
        void Unindex(size_t i);
        void SelectIndexed(const stIpcClientMsg& msg, std::vector<stRouteEntry>& out);
        void SelectScan(const stIpcClientMsg& msg, std::vector<stRouteEntry>& out);
        // Whether entry i says what a fresh digest's entry j says.
        bool SameEntry(size_t i, const stTables& fresh, size_t j) const;
        std::vector<std::string> Names(const std::vector<uint32_t>& ids) const;
    };

    bool Current(const ClientList& clients) const REQUIRES(m_mutex);
    // Index of the entry of record, or the entry count when it has none.
    size_t IndexOf(const stIpcClientInfo* record) const REQUIRES(m_mutex);
    // Index of info's entry when the digest is in step and has one; otherwise marks the
    // digest stale (the index returned is then meaningless).
    size_t Locate(const ClientList& clients, const stIpcClientInfo& info) const REQUIRES(m_mutex);
    void VerifyAgainst(const ClientList& clients) const REQUIRES(m_mutex);
    // Brings the digest in step with clients and opens a new message's verdicts.
    void Prepare(const ClientList& clients, bool verify) const REQUIRES(m_mutex);

    mutable ovx::CMutexUtil m_mutex;
    mutable stTables m_tables GUARDED_BY(m_mutex);
    mutable bool m_bStale GUARDED_BY(m_mutex) = true;
    std::atomic<bool> m_bVerify{false};
    mutable std::atomic<uint64_t> m_nVerifyFailures{0};
};
