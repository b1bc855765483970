/*
 * Tests a hash set and a pointer-keyed map by comparing them with std::unordered_map and by
 * pinning the capacities at which the table grows and shrinks. The caller passes the set a hash
 * and a match predicate, while the traits tell a free slot from a used one and give the hash of a
 * stored element. Both sources must agree on the hash of a key, or a rehash would put elements
 * where lookups do not search. The random mixes use fixed seeds, so a failing step can be
 * reproduced.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/FlatSet.h"

namespace {

// Key 0 marks the free slot.
struct stItem {
    uint64_t nKey = 0;
    int nValue = 0;
};

struct ByKey {
    static bool IsEmpty(const stItem& item) { return item.nKey == 0; }
    static size_t Hash(const stItem& item) { return static_cast<size_t>(item.nKey); }
};
// Every key on one of three homes: long runs to probe and shift back through.
struct FewHomes {
    static bool IsEmpty(const stItem& item) { return item.nKey == 0; }
    static size_t Hash(const stItem& item) { return static_cast<size_t>(item.nKey % 3); }
};

template <class Traits>
class CTestSet {
  public:
    using Set = ovx::CFlatSet<stItem, Traits>;
    // The hash and the predicate are built from the same key, so they cannot disagree. The result
    // is true only when the key was new.
    bool Insert(uint64_t key, int value) {
        return m_set.Insert(HashOf(key), stItem{key, value}, Is(key)).second;
    }
    bool Erase(uint64_t key) { return m_set.Erase(HashOf(key), Is(key)); }
    const stItem* Find(uint64_t key) const { return m_set.Find(HashOf(key), Is(key)); }
    Set& Raw() { return m_set; }

  private:
    static size_t HashOf(uint64_t key) { return Traits::Hash(stItem{key, 0}); }
    static auto Is(uint64_t key) {
        return [key](const stItem& item) { return item.nKey == key; };
    }
    Set m_set;
};

// The set against a std::unordered_map after every step of a random mix of operations.
template <class Traits>
void CheckMix(const char* name, uint64_t keySpace, uint64_t keyStride, int steps, int eraseEvery,
              unsigned seed) {
    SCOPED_TRACE(name);
    CTestSet<Traits> set;
    std::unordered_map<uint64_t, int> model;
    std::mt19937_64 random(seed);
    for (int step = 0; step < steps; ++step) {
        // Adding one before scaling keeps the key off 0, the free-slot mark: with stride 64 the
        // keys run from 64 to 64 * keySpace.
        const uint64_t key = (random() % keySpace + 1) * keyStride;
        // One step in eraseEvery is an erase on average, so 2 gives an even mix and 8 lets the set
        // grow.
        if (static_cast<int>(random() % eraseEvery) == 0) {
            ASSERT_EQ(set.Erase(key), model.erase(key) == 1) << "step " << step << " erase " << key;
        } else {
            // emplace leaves an existing value alone, so the model keeps the first value of a key
            // just as Insert must.
            const bool fresh = model.emplace(key, step).second;
            ASSERT_EQ(set.Insert(key, step), fresh) << "step " << step << " insert " << key;
        }
        ASSERT_EQ(set.Raw().Size(), model.size()) << "step " << step;
        // Load of at most three quarters, in whole numbers: 6 of 8 gives 24 <= 24, while 7 of 8
        // would give 28 > 24.
        ASSERT_LE(set.Raw().Size() * 4, set.Raw().Capacity() * 3) << "step " << step;
        // The sweep looks up the whole key space, absent keys included, so it runs only every 64
        // steps and after the last.
        if (step % 64 == 0 || step == steps - 1) {
            for (uint64_t k = 1; k <= keySpace; ++k) {
                const auto it = model.find(k * keyStride);
                const stItem* found = set.Find(k * keyStride);
                ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step << " key " << k;
                if (found != nullptr) {
                    ASSERT_EQ(found->nValue, it->second) << "key " << k;
                }
            }
            size_t visited = 0;
            set.Raw().ForEach([&](const stItem& item) {
                ++visited;
                EXPECT_EQ(model.count(item.nKey), 1u) << item.nKey;
            });
            // The count exposes a skipped or repeated visit, which the membership check alone
            // would not.
            ASSERT_EQ(visited, model.size());
        }
    }
}

TEST(FlatSetTest, MixesOfInsertEraseFindAgreeWithAMap) {
    struct Case {
        const char* name;
        uint64_t keySpace, keyStride;
        int steps, eraseEvery;
        bool fewHomes;
    };
    // A stride of 2^32 leaves the low 32 bits of each key zero and a stride of 64 the low six, so
    // a table index taken from the low hash bits alone would crowd the elements together.
    const Case cases[] = {
        {"few keys, much churn", 10, 1, 2000, 2, false},
        {"growth, rare erases", 5000, 1, 8000, 8, false},
        {"keys apart by 2^32", 300, uint64_t{1} << 32, 3000, 3, false},
        {"pointer-like keys", 2000, 64, 6000, 3, false},
        {"runs over three homes", 60, 1, 3000, 2, true},
        {"grow then drain", 400, 1, 6000, 1, false},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        if (c.fewHomes) {
            CheckMix<FewHomes>(c.name, c.keySpace, c.keyStride, c.steps, c.eraseEvery, ++seed);
        } else {
            CheckMix<ByKey>(c.name, c.keySpace, c.keyStride, c.steps, c.eraseEvery, ++seed);
        }
    }
}

TEST(FlatSetTest, GrowsPastThreeQuartersAndShrinksBelowAnEighth) {
    CTestSet<ByKey> set;
    EXPECT_EQ(set.Raw().Capacity(), 0u);
    EXPECT_EQ(set.Find(1), nullptr);
    EXPECT_FALSE(set.Erase(1));
    for (uint64_t k = 1; k <= 6; ++k) ASSERT_TRUE(set.Insert(k, 0));
    EXPECT_EQ(set.Raw().Capacity(), 8u) << "six of eight slots is the limit";
    ASSERT_TRUE(set.Insert(7, 0));
    EXPECT_EQ(set.Raw().Capacity(), 16u) << "the seventh grows the table";
    for (uint64_t k = 8; k <= 100; ++k) ASSERT_TRUE(set.Insert(k, 0));
    // 100 elements need more than 128 slots, because three quarters of 128 is 96.
    const size_t grown = set.Raw().Capacity();
    EXPECT_EQ(grown, 256u);
    for (uint64_t k = 100; k > 32; --k) ASSERT_TRUE(set.Erase(k));
    EXPECT_EQ(set.Raw().Capacity(), grown) << "32 of 256 is not below an eighth";
    // 31 * 8 = 248 is below 256, so this erase shrinks the table; twice 31 is 62, and the next
    // power of two is 64.
    ASSERT_TRUE(set.Erase(32));
    EXPECT_EQ(set.Raw().Capacity(), 64u) << "31 of 256 shrinks to twice the elements";
    for (uint64_t k = 1; k <= 31; ++k) ASSERT_NE(set.Find(k), nullptr) << k;
    for (uint64_t k = 31; k >= 1; --k) ASSERT_TRUE(set.Erase(k));
    EXPECT_TRUE(set.Raw().Empty());
    EXPECT_EQ(set.Raw().Capacity(), 8u) << "never below the smallest table";
}

TEST(FlatSetTest, InsertKeepsTheFirstElementOfAKey) {
    CTestSet<ByKey> set;
    ASSERT_TRUE(set.Insert(5, 1));
    EXPECT_FALSE(set.Insert(5, 2));
    ASSERT_NE(set.Find(5), nullptr);
    EXPECT_EQ(set.Find(5)->nValue, 1);
}

TEST(FlatSetTest, ClearReserveMoveAndAny) {
    CTestSet<ByKey> set;
    set.Raw().Reserve(100);
    const size_t reserved = set.Raw().Capacity();
    // 100 elements at three quarters load need at least 134 slots.
    EXPECT_GE(reserved * 3, 100u * 4);
    for (uint64_t k = 1; k <= 100; ++k) ASSERT_TRUE(set.Insert(k, static_cast<int>(k)));
    EXPECT_EQ(set.Raw().Capacity(), reserved) << "no rehash within the reserve";

    ovx::CFlatSet<stItem, ByKey> moved(std::move(set.Raw()));
    EXPECT_EQ(moved.Size(), 100u);
    // The moved-from set must act as an empty one and still answer lookups.
    EXPECT_TRUE(set.Raw().Empty());
    EXPECT_EQ(set.Find(1), nullptr);

    size_t drained = 0;
    while (const stItem* any = moved.Any()) {
        // Copied out first, since any points into the table and Erase may overwrite or move that
        // slot.
        const uint64_t key = any->nKey;
        ASSERT_TRUE(moved.Erase(ByKey::Hash(*any), [key](const stItem& i) { return i.nKey == key; }));
        ++drained;
    }
    EXPECT_EQ(drained, 100u);
    moved.Clear();
    EXPECT_EQ(moved.Capacity(), 0u);
    EXPECT_EQ(moved.Any(), nullptr);
}

// Elements that own their key and are emptied by a move, as shared pointers are: growth,
// shrinking and the shifts of erase must read a key before they move its element.
struct ByOwnedKey {
    static bool IsEmpty(const std::unique_ptr<uint64_t>& item) { return item == nullptr; }
    // Dereferences the element, so hashing a free slot or one already moved from would read
    // through null.
    static size_t Hash(const std::unique_ptr<uint64_t>& item) { return static_cast<size_t>(*item); }
};

TEST(FlatSetTest, ElementsEmptiedByAMoveSurviveGrowthShiftsAndShrinking) {
    ovx::CFlatSet<std::unique_ptr<uint64_t>, ByOwnedKey> set;
    const auto is = [](uint64_t key) {
        return [key](const std::unique_ptr<uint64_t>& item) { return *item == key; };
    };
    // Key 0 is allowed here: a free slot is a null pointer, not a key value.
    for (uint64_t k = 0; k < 7; ++k) {
        ASSERT_TRUE(set.Insert(k, std::make_unique<uint64_t>(k), is(k)).second) << k;
    }
    for (uint64_t k = 1; k <= 500; ++k) {
        ASSERT_TRUE(set.Insert(k * 1000, std::make_unique<uint64_t>(k * 1000), is(k * 1000)).second)
            << k;
    }
    EXPECT_EQ(set.Size(), 507u);
    // Erasing each odd k opens gaps among the 507 elements, and the even ones must stay reachable
    // afterwards.
    for (uint64_t k = 1; k <= 500; k += 2) ASSERT_TRUE(set.Erase(k * 1000, is(k * 1000))) << k;
    for (uint64_t k = 1; k <= 500; ++k) {
        const std::unique_ptr<uint64_t>* found = set.Find(k * 1000, is(k * 1000));
        ASSERT_EQ(found != nullptr, k % 2 == 0) << k;
        if (found != nullptr) {
            ASSERT_EQ(**found, k * 1000);
        }
    }
    for (uint64_t k = 2; k <= 500; k += 2) ASSERT_TRUE(set.Erase(k * 1000, is(k * 1000))) << k;
    EXPECT_EQ(set.Size(), 7u);
    // Seven elements are below an eighth of 64 slots (56 < 64), and twice seven rounds up to 16.
    EXPECT_LE(set.Capacity(), 16u);
    for (uint64_t k = 0; k < 7; ++k) ASSERT_NE(set.Find(k, is(k)), nullptr) << k;
}

TEST(FlatPtrMapTest, ValuesByPointerKeyAgreeWithAMap) {
    ovx::CFlatPtrMap<int> map;
    std::unordered_map<const void*, int> model;
    // Supplies 3000 distinct addresses as keys; the vector is never resized, so they stay valid.
    std::vector<char> objects(3000);
    std::mt19937 random(7);
    EXPECT_EQ(map.Find(nullptr), nullptr) << "a null key has no value";
    EXPECT_FALSE(map.Erase(&objects[0]));
    for (int step = 0; step < 20000; ++step) {
        const void* key = &objects[random() % objects.size()];
        if (random() % 3 == 0) {
            ASSERT_EQ(map.Erase(key), model.erase(key) == 1) << "step " << step;
        } else {
            const bool fresh = model.emplace(key, step).second;
            ASSERT_EQ(map.Insert(key, step), fresh) << "step " << step;
        }
        // Each step looks up the key it touched, which covers a hit, a miss after an erase and a
        // duplicate insert.
        const int* found = map.Find(key);
        const auto it = model.find(key);
        ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step;
        if (found != nullptr) {
            ASSERT_EQ(*found, it->second) << "step " << step << ": the first value stays";
        }
        ASSERT_EQ(map.Size(), model.size()) << "step " << step;
    }
    map.Clear();
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(map.Find(&objects[1]), nullptr);
}

}  // namespace
