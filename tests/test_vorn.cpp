// test_vorn.cpp: the locality-aware index: construction, the finder's
// candidate orders, placement on real LSH values, and the searches.
#include "vorn.h"
#include "engine_ptr.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
// Exhausted memory must come back as null, as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// A key whose bucket in table t is buckets[t]: the stub hash functions read
// it, so a test decides every bucket.
struct StubKey {
    uint32_t buckets[4];
};

int32_t stubHash(void* data, int32_t index) {
    return static_cast<int32_t>(static_cast<const StubKey*>(data)->buckets[index]);
}

// Release callbacks that record what they were given.
std::vector<void*> released;
void recordAndFree(void* value) {
    released.push_back(value);
    std::free(value);
}
void freeVector(void* value) { std::free(value); }

struct Slot {
    int32_t table;
    int32_t pos;
};

// Publishes a parameter set that holds only a configuration (all the index
// reads besides the hash functions) and builds indexes whose hash functions
// are replaced by stubHash.
class VornTest : public testing::Test {
protected:
    void SetUp() override {
        srandom(1);
        released.clear();
        global_lsh_param = &param_;
    }
    void TearDown() override {
        vorn_.reset();  // releases the tables before their pointer array
        std::free(tables_);
        global_lsh_param = nullptr;
    }

    // L tables of size slots under an index with stub hashes. Every slot's
    // kick_count is set to 100 x table + position, so that a record shows
    // whose count it carries.
    CuckooHash* build(int32_t l, int32_t size, int32_t offset, ReleaseFunc data_release = nullptr) {
        conf_.l = l;
        conf_.size = size;
        conf_.offset = offset;
        conf_.max_steps = 10;
        tables_ = hashTablesCreate(data_release, nullptr);
        if (tables_ == nullptr) return nullptr;
        vorn_.reset(vornCreate(tables_));
        if (!vorn_) return nullptr;
        for (int32_t t = 0; t < l; ++t) {
            vorn_->hash_funcs[t] = stubHash;
            for (int32_t p = 0; p < size; ++p) tables_[t]->slots[p].kick_count = 100 * t + p;
        }
        return vorn_.get();
    }

    void occupy(Slot slot, void* data, int32_t info = 0) {
        ASSERT_NE(tableInsert(tables_[slot.table], static_cast<uint32_t>(slot.pos), data, info),
                  nullptr);
    }

    LshConf conf_{};
    LshParam param_{.conf = &conf_, .hash_family = nullptr, .hash_values = nullptr};
    HashTable** tables_ = nullptr;
    VornPtr vorn_;
    int filler_ = 0;  // stands for any stored item
};

// ---------------------------------------------------------------------------
// The finder

struct FinderCase {
    const char* name;
    int32_t l;
    int32_t size;
    int32_t offset;
    StubKey key;
    std::vector<Slot> occupied;
    int32_t result;
    std::vector<Slot> records;  // the first |result| records, in order
    friend void PrintTo(const FinderCase& c, std::ostream* os) { *os << c.name; }
};

class VornFinderTest : public VornTest, public testing::WithParamInterface<FinderCase> {};

// The engine draws among the records by index, so their order is behaviour;
// each record must also carry the kick_count of its own slot.
TEST_P(VornFinderTest, ReportsTheCandidatesInOrder) {
    const FinderCase& c = GetParam();
    CuckooHash* vorn = build(c.l, c.size, c.offset);
    ASSERT_NE(vorn, nullptr);
    for (const Slot& slot : c.occupied) occupy(slot, &filler_);
    StubKey key = c.key;

    const int32_t n = vornFindOptPos(vorn, vorn->candidates, &key);

    ASSERT_EQ(n, c.result);
    const auto count = static_cast<int32_t>(c.records.size());
    ASSERT_EQ(count, n > 0 ? n : -n);
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const CandidatePos& record = vorn->candidates[i];
        const Slot& expected = c.records[static_cast<size_t>(i)];
        EXPECT_EQ(record.table_index, expected.table);
        EXPECT_EQ(record.pos, expected.pos);
        EXPECT_EQ(record.hash_index, record.table_index);
        EXPECT_EQ(record.kick_count, 100 * expected.table + expected.pos);
    }
    uint32_t used = 0;
    for (int32_t t = 0; t < c.l; ++t) used += tables_[t]->used;
    EXPECT_EQ(used, c.occupied.size());  // the finder changes no table
}

INSTANTIATE_TEST_SUITE_P(
    Orders, VornFinderTest,
    testing::Values(
        FinderCase{"AllBucketsFreeInTableOrder", 3, 10, 1, {{4, 7, 2}}, {}, 3,
                   {{0, 4}, {1, 7}, {2, 2}}},
        // Free neighbours of the occupied bucket are not looked at.
        FinderCase{"OnlyTheFreeBucketsWhenSomeAre", 3, 10, 1, {{4, 7, 2}},
                   {{1, 7}}, 2, {{0, 4}, {2, 2}}},
        FinderCase{"FreeNeighboursWhenAllBucketsAreTaken", 2, 10, 1, {{4, 6}},
                   {{0, 4}, {0, 3}, {1, 6}, {1, 7}}, 2, {{0, 5}, {1, 5}}},
        FinderCase{"FreeNeighboursAscendingWithinEachTable", 2, 10, 2, {{4, 6}},
                   {{0, 4}, {0, 5}, {1, 6}, {1, 4}}, 6,
                   {{0, 2}, {0, 3}, {0, 6}, {1, 5}, {1, 7}, {1, 8}}},
        FinderCase{"FreeNeighboursClippedAtBothEnds", 2, 10, 2, {{0, 9}},
                   {{0, 0}, {1, 9}}, 4, {{0, 1}, {0, 2}, {1, 7}, {1, 8}}},
        FinderCase{"OccupiedNeighboursClippedAtBothEnds", 2, 10, 2, {{0, 9}},
                   {{0, 0}, {0, 1}, {0, 2}, {1, 9}, {1, 8}, {1, 7}}, -6,
                   {{1, 9}, {0, 0}, {1, 8}, {1, 7}, {0, 2}, {0, 1}}},
        FinderCase{"TableOfOneSlotHasNoNeighbours", 3, 1, 2, {{5, 6, 7}},
                   {{0, 0}, {1, 0}, {2, 0}}, -3, {{2, 0}, {1, 0}, {0, 0}}},
        FinderCase{"OffsetZeroGivesTheBucketsInDescendingTableOrder", 3, 10, 0, {{4, 7, 2}},
                   {{0, 4}, {1, 7}, {2, 2}}, -3, {{2, 2}, {1, 7}, {0, 4}}},
        FinderCase{"EverythingTakenGivesBucketsThenNeighbours", 2, 10, 1, {{4, 6}},
                   {{0, 3}, {0, 4}, {0, 5}, {1, 5}, {1, 6}, {1, 7}}, -6,
                   {{1, 6}, {0, 4}, {1, 7}, {1, 5}, {0, 5}, {0, 3}}},
        // The bucket is reduced as an unsigned value: 2^32 - 1 is slot 5 of 10.
        FinderCase{"BucketOfANegativeHashIsItsUnsignedRemainder", 1, 10, 1, {{4294967295u}},
                   {}, 1, {{0, 5}}}),
    [](const testing::TestParamInfo<FinderCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Placement on real LSH values

struct PlacementCase {
    int32_t l;
    int32_t k;
    int32_t max_steps;
    bool optimize;
    float spread;  // the cluster centres lie in [0, spread) in every dimension
    friend void PrintTo(const PlacementCase& c, std::ostream* os) {
        *os << "l " << c.l << ", k " << c.k << ", max_steps " << c.max_steps
            << (c.optimize ? ", optimized" : "") << ", spread " << c.spread;
    }
};

// A deterministic generator of its own, so that the vectors do not depend
// on how many draws the hash families took.
class Lcg {
public:
    float next(float range) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(static_cast<double>(state_ >> 40) / 16777216.0) * range;
    }

private:
    uint64_t state_ = 1;
};

class VornPlacementTest : public testing::TestWithParam<PlacementCase> {
protected:
    static constexpr int32_t kDimension = 5;
    static constexpr int32_t kClusters = 300;
    static constexpr int32_t kPerCluster = 10;
    static constexpr int32_t kSize = 3200;
    static constexpr int32_t kOffset = 2;

    void SetUp() override {
        srandom(1);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorn-placement-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        vorn_.reset();
        std::free(tables_);
        if (global_lsh_param != nullptr) freeVornParam();
        global_lsh_param = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    HashTable** tables_ = nullptr;
    VornPtr vorn_;
};

// Catches any slot the finder offers outside an item's own window, and any
// query region that misses a stored vector.
TEST_P(VornPlacementTest, EveryStoredVectorLiesNearItsBucketAndIsFound) {
    const PlacementCase c = GetParam();
    const std::filesystem::path conf_path = dir_ / "vorn.conf";
    std::ofstream(conf_path) << "r=1\nw=4\nk=" << c.k << "\nl=" << c.l << "\nsize=" << kSize
                             << "\ndimension=" << kDimension << "\noffset=" << kOffset
                             << "\nmax_steps=" << c.max_steps
                             << "\nlsh_type=e\noptimize_kickout=" << (c.optimize ? "on" : "off")
                             << "\n";
    testing::internal::CaptureStdout();  // the configuration echo
    const int32_t init = initVornParam(conf_path.c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(init, 1);
    tables_ = hashTablesCreate(freeVector, nullptr);
    ASSERT_NE(tables_, nullptr);
    vorn_.reset(vornCreate(tables_));
    ASSERT_NE(vorn_, nullptr);

    // Clusters of ten near-identical vectors share most of their buckets, so
    // their windows fill up and insertions have to kick.
    Lcg lcg;
    int32_t dropped = 0;
    for (int32_t cluster = 0; cluster < kClusters; ++cluster) {
        float centre[kDimension];
        for (float& x : centre) x = lcg.next(c.spread);
        for (int32_t member = 0; member < kPerCluster; ++member) {
            auto* v = static_cast<float*>(std::malloc(kDimension * sizeof(float)));
            ASSERT_NE(v, nullptr);
            for (int32_t e = 0; e < kDimension; ++e) v[e] = centre[e] + lcg.next(0.01F);
            if (vornInsertItem(vorn_.get(), v, cluster) == nullptr) {
                // The item left in hand is in no table: it is ours to release.
                std::free(vorn_->dropped_data);
                ++dropped;
            }
        }
    }
    EXPECT_GT(vorn_->kick_total, 0);

    std::set<void*> stored;
    int32_t outside = 0;
    uint32_t used = 0;
    for (int32_t t = 0; t < c.l; ++t) {
        used += tables_[t]->used;
        for (int32_t p = 0; p < kSize; ++p) {
            const TableItem& slot = tables_[t]->slots[p];
            if (slot.flag != 1) continue;
            stored.insert(slot.data);
            const auto bucket =
                static_cast<int32_t>(static_cast<uint32_t>(computeLsh(slot.data, t)) % kSize);
            if (p < bucket - kOffset || p > bucket + kOffset) ++outside;
        }
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(used, static_cast<uint32_t>(kClusters * kPerCluster - dropped));
    EXPECT_EQ(stored.size(), used);  // no vector in two slots

    int32_t missed = 0;
    for (void* v : stored) {
        NNPtr result{vornGetNN(vorn_.get(), v)};
        ASSERT_NE(result, nullptr);
        bool listed = false;
        for (int32_t i = 0; i < result->num; ++i) listed = listed || result->data[i] == v;
        if (!listed) ++missed;
    }
    EXPECT_EQ(missed, 0);
}

// Kick-outs with and without failed insertions, with and without the sorted choice.
INSTANTIATE_TEST_SUITE_P(Configurations, VornPlacementTest,
                         testing::Values(PlacementCase{4, 4, 20, false, 20.0F},
                                         PlacementCase{4, 4, 20, false, 10.0F},
                                         PlacementCase{8, 6, 50, true, 5.0F},
                                         PlacementCase{5, 8, 30, false, 6.0F}));

// ---------------------------------------------------------------------------
// Query, lookup and removal

TEST_F(VornTest, QueryListsTableZeroFirstAndEachTableFromTheTop) {
    CuckooHash* vorn = build(2, 10, 2);
    ASSERT_NE(vorn, nullptr);
    // Window 2..6 in table 0 and 4..8 in table 1; 1, 7, 3 and 9 lie outside.
    const std::vector<Slot> inside = {{0, 6}, {0, 3}, {0, 2}, {1, 8}, {1, 5}, {1, 4}};
    const std::vector<Slot> outside = {{0, 7}, {0, 1}, {1, 3}, {1, 9}};
    int items[6] = {};
    for (size_t i = 0; i < inside.size(); ++i) {
        occupy(inside[i], &items[i], static_cast<int32_t>(10 + i));
    }
    for (const Slot& slot : outside) occupy(slot, &filler_, -1);
    StubKey key{{4, 6}};

    NNPtr result{vornGetNN(vorn, &key)};

    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->num, 6);
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(result->data[i], &items[i]) << "entry " << i;
        EXPECT_EQ(result->info[i], 10 + i) << "entry " << i;
    }
}

TEST_F(VornTest, QueryWindowStopsAtTheTableEnds) {
    struct WindowCase {
        int32_t offset;
        uint32_t bucket;
        std::vector<int32_t> positions;
    };
    const WindowCase cases[] = {{2, 0, {2, 1, 0}}, {1, 9, {9, 8}}, {0, 5, {5}}};
    for (const WindowCase& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", bucket " + std::to_string(c.bucket));
        vorn_.reset();
        std::free(tables_);
        CuckooHash* vorn = build(1, 10, c.offset);
        ASSERT_NE(vorn, nullptr);
        int items[10] = {};
        for (int32_t p = 0; p < 10; ++p) occupy({0, p}, &items[p], p);
        StubKey key{{c.bucket}};

        NNPtr result{vornGetNN(vorn, &key)};

        ASSERT_NE(result, nullptr);
        ASSERT_EQ(result->num, static_cast<int32_t>(c.positions.size()));
        for (size_t i = 0; i < c.positions.size(); ++i) {
            EXPECT_EQ(result->data[i], &items[c.positions[i]]);
            EXPECT_EQ(result->info[i], c.positions[i]);
        }
    }
}

TEST_F(VornTest, QueryOnAnEmptyIndexStillAllocatesItsArrays) {
    CuckooHash* vorn = build(2, 10, 1);
    ASSERT_NE(vorn, nullptr);
    StubKey key{{3, 3}};
    NNPtr result{vornGetNN(vorn, &key)};
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->num, 0);
    EXPECT_NE(result->data, nullptr);
    EXPECT_NE(result->info, nullptr);
    freeNNResult(nullptr);  // ignored
}

// The arrays are sized hash_count x (2 x offset + 1): a product that does
// not fit 32 bits must not wrap into a small array the scan then overruns.
TEST_F(VornTest, QueryRefusesAnOffsetWhoseCapacityOverflows) {
    CuckooHash* vorn = build(4, 10, 1);
    ASSERT_NE(vorn, nullptr);
    conf_.offset = 1 << 29;  // 4 x (2^30 + 1) wraps to 4 in 32 bits
    StubKey key{{3, 3, 3, 3}};
    EXPECT_EQ(vornGetNN(vorn, &key), nullptr);
}

// Compares by identity and counts the calls; accepts only `wanted`.
struct Comparison {
    static inline int calls = 0;
    static inline void* wanted = nullptr;
    static inline void* last_key = nullptr;
    static int32_t accept(void* key, void* data) {
        ++calls;
        last_key = key;
        return data == wanted ? 1 : 0;
    }
};

class VornSearchTest : public VornTest {
protected:
    void SetUp() override {
        VornTest::SetUp();
        Comparison::calls = 0;
        Comparison::wanted = nullptr;
        Comparison::last_key = nullptr;
    }
    // Three items in the key's region, in scan order: table 0 at 5 and 4,
    // then table 1 at 6. Each is its own allocation, released by the table.
    CuckooHash* buildThree() {
        CuckooHash* vorn = build(2, 10, 1, recordAndFree);
        if (vorn == nullptr) return nullptr;
        const Slot slots[3] = {{0, 5}, {0, 4}, {1, 6}};
        for (int i = 0; i < 3; ++i) {
            items_[i] = std::malloc(4);
            occupy(slots[i], items_[i]);
        }
        return vorn;
    }
    StubKey key_{{4, 6}};
    void* items_[3] = {};
};

TEST_F(VornSearchTest, GetItemPassesOverRejectedItems) {
    CuckooHash* vorn = buildThree();
    ASSERT_NE(vorn, nullptr);
    Comparison::wanted = items_[2];
    EXPECT_EQ(vornGetItem(vorn, &key_, Comparison::accept), items_[2]);
    EXPECT_EQ(Comparison::calls, 3);
    EXPECT_EQ(Comparison::last_key, &key_);

    Comparison::calls = 0;
    Comparison::wanted = &filler_;  // nobody
    EXPECT_EQ(vornGetItem(vorn, &key_, Comparison::accept), nullptr);
    EXPECT_EQ(Comparison::calls, 3);
    EXPECT_EQ(vornGetItem(vorn, &key_, nullptr), nullptr);
}

TEST_F(VornSearchTest, RemoveDecidesOnTheFirstOccupiedSlotOnly) {
    CuckooHash* vorn = buildThree();
    ASSERT_NE(vorn, nullptr);
    Comparison::wanted = items_[2];

    EXPECT_EQ(vornRemoveItem(vorn, &key_, Comparison::accept), vorn);

    EXPECT_EQ(Comparison::calls, 1);
    EXPECT_EQ(tables_[0]->used, 2u);
    EXPECT_EQ(tables_[1]->used, 1u);
    EXPECT_TRUE(released.empty());
}

TEST_F(VornSearchTest, RemoveReleasesAnAcceptedItem) {
    CuckooHash* vorn = buildThree();
    ASSERT_NE(vorn, nullptr);
    Comparison::wanted = items_[0];

    EXPECT_EQ(vornRemoveItem(vorn, &key_, Comparison::accept), vorn);

    EXPECT_EQ(Comparison::calls, 1);
    EXPECT_EQ(tables_[0]->slots[5].flag, 0);
    EXPECT_EQ(tables_[0]->slots[5].data, nullptr);
    EXPECT_EQ(tables_[0]->used, 1u);
    EXPECT_EQ(released, std::vector<void*>{items_[0]});
    // The next removal sees the next item first.
    Comparison::wanted = items_[1];
    EXPECT_EQ(vornRemoveItem(vorn, &key_, Comparison::accept), vorn);
    EXPECT_EQ(tables_[0]->used, 0u);
}

TEST_F(VornSearchTest, RemoveWithoutAnOccupiedSlotOrComparisonGivesNull) {
    CuckooHash* vorn = buildThree();
    ASSERT_NE(vorn, nullptr);
    Comparison::wanted = items_[0];
    StubKey far{{0, 9}};  // windows 0..1 and 8..9 hold nothing

    EXPECT_EQ(vornRemoveItem(vorn, &far, Comparison::accept), nullptr);
    EXPECT_EQ(Comparison::calls, 0);
    EXPECT_EQ(vornRemoveItem(vorn, &key_, nullptr), nullptr);
    EXPECT_EQ(tables_[0]->used + tables_[1]->used, 3u);
    EXPECT_TRUE(released.empty());
}

// ---------------------------------------------------------------------------
// Construction, report and teardown

TEST_F(VornTest, TablesCarryTheCallbacksAndTheIndexReleasesTheVectors) {
    conf_.l = 3;
    conf_.size = 5;
    conf_.offset = 2;
    conf_.max_steps = 7;
    tables_ = hashTablesCreate(recordAndFree, nullptr);
    ASSERT_NE(tables_, nullptr);
    for (int32_t t = 0; t < 3; ++t) {
        EXPECT_EQ(tables_[t]->size, 5u);
        EXPECT_EQ(tables_[t]->used, 0u);
        EXPECT_EQ(tables_[t]->data_release, recordAndFree);
        EXPECT_EQ(tables_[t]->info_release, nullptr);
    }
    CuckooHash* vorn = vornCreate(tables_);
    ASSERT_NE(vorn, nullptr);
    EXPECT_EQ(vorn->tables, tables_);
    EXPECT_EQ(vorn->table_count, 3);
    EXPECT_EQ(vorn->hash_count, 3);
    EXPECT_EQ(vorn->max_steps, 7);
    EXPECT_EQ(vorn->candidate_capacity, 15);
    EXPECT_EQ(vorn->find_pos, vornFindOptPos);
    EXPECT_EQ(vorn->kick_total, 0);
    for (int32_t t = 0; t < 3; ++t) EXPECT_EQ(vorn->hash_funcs[t], computeLsh);

    std::set<void*> vectors;
    for (int32_t t = 0; t < 3; ++t) {
        void* v = std::malloc(sizeof(float));
        vectors.insert(v);
        ASSERT_NE(tableInsert(tables_[t], static_cast<uint32_t>(t), v, 0), nullptr);
    }
    vornDestroy(vorn);
    EXPECT_EQ(std::set<void*>(released.begin(), released.end()), vectors);
    EXPECT_EQ(released.size(), 3u);
}

TEST_F(VornTest, TablesAreRefusedWithoutATableOrASlot) {
    const int32_t shapes[][2] = {{0, 10}, {2, 0}, {-1, 10}, {2, -5}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE("l " + std::to_string(shape[0]) + ", size " + std::to_string(shape[1]));
        conf_.l = shape[0];
        conf_.size = shape[1];
        testing::internal::CaptureStderr();
        EXPECT_EQ(hashTablesCreate(nullptr, nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "create hash tables failed.\n");
    }
}

// A capacity of L x (2 x offset + 1) that does not fit 32 bits must fail,
// not wrap to a small scratch array the finder would overrun.
TEST_F(VornTest, IndexIsRefusedWhenTheCapacityOverflows) {
    struct Shape {
        int32_t l;
        int32_t offset;
    };
    const Shape shapes[] = {
        {4, 1 << 29},                                  // wraps to 4
        {2, std::numeric_limits<int32_t>::max() / 2},  // 2 x (2^31 - 1)
        {1, std::numeric_limits<int32_t>::max()},      // 2 x offset + 1 alone overflows
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("l " + std::to_string(shape.l) + ", offset " + std::to_string(shape.offset));
        conf_.l = shape.l;
        conf_.size = 4;
        conf_.offset = 0;
        HashTable** tables = hashTablesCreate(nullptr, nullptr);
        ASSERT_NE(tables, nullptr);
        conf_.offset = shape.offset;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vornCreate(tables), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "create vorn failed.\n");
        for (int32_t t = 0; t < shape.l; ++t) tableRelease(tables[t]);  // still ours
        std::free(tables);
    }
}

TEST_F(VornTest, ReportOfAnEmptyIndexStartsWithTheSkipLine) {
    CuckooHash* vorn = build(2, 10, 1);
    ASSERT_NE(vorn, nullptr);
    testing::internal::CaptureStdout();
    cuckooReport(vorn);
    const std::string engine_report = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    vornReport(vorn);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "total 0 data skiped.\n" + engine_report);
    EXPECT_NE(engine_report.find("table1\t10\t0\t"), std::string::npos);
}

class VornParamTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-param-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        global_lsh_param = &previous_;
    }
    void TearDown() override {
        global_lsh_param = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string write(const std::string& text) {
        const std::filesystem::path path = dir_ / "vorn.conf";
        std::ofstream(path) << text;
        return path.string();
    }
    // Runs initVornParam, keeping its messages.
    int32_t init(const std::string& path) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int32_t result = initVornParam(path.c_str());
        err_ = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return result;
    }

    std::filesystem::path dir_;
    LshConf previous_conf_{};
    LshParam previous_{.conf = &previous_conf_, .hash_family = nullptr, .hash_values = nullptr};
    std::string err_;
};

TEST_F(VornParamTest, BuildsAndPublishesTheParameterSet) {
    const std::string path =
        write("r=1\nw=4\nk=3\nl=2\nsize=50\ndimension=5\noffset=1\nmax_steps=9\nlsh_type=e\n");
    ASSERT_EQ(init(path), 1);
    ASSERT_NE(global_lsh_param, &previous_);
    ASSERT_NE(global_lsh_param, nullptr);
    EXPECT_EQ(global_lsh_param->conf->l, 2);
    EXPECT_EQ(global_lsh_param->conf->size, 50);
    EXPECT_EQ(err_, "");
    freeVornParam();
}

// Without these keys the buckets would be a remainder by 0, or the index
// would have no table; each missing key is named once.
TEST_F(VornParamTest, RefusesAConfigurationWithoutTablesSlotsOrDimension) {
    struct MissingCase {
        const char* text;
        std::vector<std::string> keys;
    };
    const MissingCase cases[] = {
        {"r=1\nw=4\nk=3\nl=2\ndimension=5\n", {"size"}},
        {"r=1\nw=4\nk=3\nl=2\nsize=50\n", {"dimension"}},
        {"r=1\nw=4\nk=3\nl=2\n", {"size", "dimension"}},
        {"r=1\nw=4\nk=3\nsize=50\ndimension=5\n", {"l"}},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write(c.text);
        EXPECT_EQ(init(path), -1);
        EXPECT_EQ(global_lsh_param, &previous_);
        std::string expected;
        for (const std::string& key : c.keys) {
            expected += "param " + key + " is missing from " + path + ": it must be 1 or more.\n";
        }
        EXPECT_EQ(err_, expected);
    }
}

TEST_F(VornParamTest, PassesOnTheLoaderFailure) {
    EXPECT_EQ(init((dir_ / "absent.conf").string()), -1);
    EXPECT_EQ(global_lsh_param, &previous_);
    EXPECT_NE(err_.find("can't read configration file: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Death tests

TEST(VornDestroyDeathTest, AbortsOnANullIndex) {
    EXPECT_DEATH(vornDestroy(nullptr),
                 "src/vorn.cpp:[0-9]+: vornDestroy: Assertion `vorn != \\(\\(void \\*\\)0\\)' "
                 "failed");
}

using VornTablesDeathTest = VornTest;

// Reads the size of the address space now in use.
rlim_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// With room for two tables only, the third of five cannot be made: the two
// made before are released and the failure is reported once.
TEST_F(VornTablesDeathTest, TableFailingPartWayReleasesTheEarlierOnes) {
    constexpr int32_t kSlots = 1 << 24;
    constexpr rlim_t kTableBytes = static_cast<rlim_t>(kSlots) * sizeof(TableItem);
    conf_.l = 5;
    conf_.size = kSlots;
    auto makeTables = [] {
        const rlim_t limit = addressSpaceInUse() + 2 * kTableBytes + kTableBytes / 2;
        const rlimit bounds{.rlim_cur = limit, .rlim_max = limit};
        if (setrlimit(RLIMIT_AS, &bounds) != 0) std::exit(2);
        if (hashTablesCreate(nullptr, nullptr) != nullptr) std::exit(3);
#ifndef __SANITIZE_ADDRESS__
        // Had tables 0 and 1 stayed, there would be no room for two more.
        void* room = std::calloc(2, static_cast<size_t>(kTableBytes));
        if (room == nullptr) std::exit(4);
        std::free(room);
#endif
        std::exit(0);
    };
    EXPECT_EXIT(makeTables(), testing::ExitedWithCode(0),
                "^memory allocates failed, [^\n]*:[0-9]+create hash tables failed\\.\n$");
}

}  // namespace
