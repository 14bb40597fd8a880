// test_index.cpp: vorn::Index through its public header, against the
// C-style path of the programs (vornCreate, vornInsertItem, vornGetNN on the
// process-wide parameter set) where the two must agree.
#include <vorn/index.h>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "distance.h"
#include "program_runner.h"
#include "vorn.h"
#include "engine_ptr.h"

#ifdef __SANITIZE_ADDRESS__
// A failed allocation must come back as null, as it does without the
// sanitizer; the size cap makes an oversized slot array fail at once.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=4096";
}
#endif

namespace {

// n vectors of dimension floats in clusters of ten around random centres,
// the same for the same seed.
std::vector<float> clustered(std::size_t n, int dimension, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> centre(0.0F, 100.0F);
    std::normal_distribution<float> spread(0.0F, 1.5F);
    std::vector<float> data(n * static_cast<std::size_t>(dimension));
    std::vector<float> c(static_cast<std::size_t>(dimension));
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 == 0) {
            for (float& x : c) x = centre(generator);
        }
        for (int e = 0; e < dimension; ++e) {
            data[i * static_cast<std::size_t>(dimension) + static_cast<std::size_t>(e)] =
                c[static_cast<std::size_t>(e)] + spread(generator);
        }
    }
    return data;
}

std::string e2lshConfig(int size, int offset, int max_steps, bool optimize) {
    return "r=1\nw=24\nk=3\nl=4\nsize=" + std::to_string(size) + "\ndimension=8\noffset=" +
           std::to_string(offset) + "\nmax_steps=" + std::to_string(max_steps) +
           "\nlsh_type=e\noptimize_kickout=" + (optimize ? "on" : "off") + "\n";
}

std::span<const float> rowOf(const std::vector<float>& data, std::size_t i, int dimension) {
    return {data.data() + i * static_cast<std::size_t>(dimension), static_cast<std::size_t>(dimension)};
}

// The C-style index, built exactly as vorn_test builds it from a
// configuration file, with the test owning the vectors.
class ProgramPath : public ProgramTest {
protected:
    void TearDown() override {
        releaseProgramIndex();
        ProgramTest::TearDown();
    }

    // Builds the C-style index from config (vorn.conf in the test's
    // directory) on a generator restarted at its never-seeded state, and
    // loads data into it in order until an insertion fails or n are in.
    // Returns how many it stored.
    std::size_t buildProgramIndex(const std::string& config, const std::vector<float>& data, std::size_t n) {
        releaseProgramIndex();
        writeFile(path("vorn.conf"), config);
        srandom(1);
        testing::internal::CaptureStdout();  // the configuration echo
        const int32_t built = initVornParam(path("vorn.conf").c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(built, 1);
        tables_ = hashTablesCreate(nullptr, nullptr);
        vorn_.reset(vornCreate(tables_));
        dimension_ = global_lsh_param->conf->dimension;
        for (std::size_t i = 0; i < n; ++i) {
            if (vornInsertItem(vorn_.get(), const_cast<float*>(rowOf(data, i, dimension_).data()), 0) == nullptr) {
                return i;
            }
        }
        return n;
    }

    void releaseProgramIndex() {
        vorn_.reset();
        std::free(tables_);
        tables_ = nullptr;
        if (global_lsh_param != nullptr) freeVornParam();
        global_lsh_param = nullptr;
    }

    // Both indexes from config with the vectors the C-style one takes before
    // its first failure (a failed insertion there moves and drops items,
    // which the index undoes); the index is then offered the vector that
    // failed, which it must refuse. Returns how many both stored.
    std::size_t buildBoth(const std::string& config, const std::vector<float>& data, std::size_t n) {
        const std::size_t fits = buildProgramIndex(config, data, n);
        buildProgramIndex(config, data, fits);
        index_ = std::make_unique<vorn::Index>(vorn::Params::fromFile(path("vorn.conf").string()));
        for (std::size_t i = 0; i < fits; ++i) EXPECT_TRUE(index_->add(i, rowOf(data, i, dimension_))) << i;
        if (fits < n) {
            EXPECT_FALSE(index_->add(fits, rowOf(data, fits, dimension_))) << "vector " << fits;
        }
        return fits;
    }

    // The id of the vector a C-style slot holds (its row in data).
    std::uint64_t rowId(const std::vector<float>& data, const void* vector) const {
        return static_cast<std::uint64_t>(static_cast<const float*>(vector) - data.data()) /
               static_cast<std::uint64_t>(dimension_);
    }

    HashTable** tables_ = nullptr;
    VornPtr vorn_;
    std::unique_ptr<vorn::Index> index_;
    int dimension_ = 0;
};

struct ContractCase {
    const char* name;
    std::string config;
    std::size_t vectors;
    friend void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }
};

class SameAsContractTest : public ProgramPath, public testing::WithParamInterface<ContractCase> {};

// With seed 1 the index must draw the families vorn_test draws (equal
// buckets for every vector) and continue the same generator stream for its
// kick-out choices (equal slots, and the first failure at the same vector,
// after which the index is as the C-style one was before it).
TEST_P(SameAsContractTest, SeedOneGivesTheContractsBucketsAndSlots) {
    const ContractCase& c = GetParam();
    const std::vector<float> data = clustered(c.vectors, 8, 7);
    const std::size_t own = buildBoth(c.config, data, c.vectors);
    ASSERT_GT(own, 0u);
    for (std::size_t i = 0; i < c.vectors; ++i) {
        const std::vector<std::uint32_t> buckets = index_->buckets(rowOf(data, i, dimension_));
        for (int32_t t = 0; t < global_lsh_param->conf->l; ++t) {
            const uint32_t expected = static_cast<uint32_t>(computeLsh(const_cast<float*>(rowOf(data, i, dimension_).data()), t)) %
                                      tables_[t]->size;
            ASSERT_EQ(buckets[static_cast<std::size_t>(t)], expected) << "vector " << i << ", table " << t;
        }
    }
    std::size_t checked = 0;
    for (int32_t t = 0; t < global_lsh_param->conf->l; ++t) {
        for (uint32_t p = 0; p < tables_[t]->size; ++p) {
            const TableItem& slot = tables_[t]->slots[p];
            if (slot.flag != 1) continue;
            const std::uint64_t id = rowId(data, slot.data);
            ASSERT_EQ(index_->slotOf(id), (vorn::SlotPosition{.table = t, .position = static_cast<int32_t>(p)}))
                << "vector " << id;
            ++checked;
        }
    }
    EXPECT_EQ(checked, own);
    EXPECT_EQ(index_->size(), own);
}

INSTANTIATE_TEST_SUITE_P(Configs, SameAsContractTest, testing::Values(
    ContractCase{"e2lsh_random_kicks", e2lshConfig(97, 1, 30, false), 360},
    ContractCase{"e2lsh_least_kicked", e2lshConfig(97, 1, 30, true), 360},
    ContractCase{"e2lsh_no_window", "r=1\nw=2\nk=3\nl=4\nsize=61\ndimension=8\noffset=0\nmax_steps=12\n"
                                    "lsh_type=e\noptimize_kickout=off\n", 230},
    ContractCase{"hamming", "r=4\nk=5\nl=3\nsize=83\ndimension=8\noffset=2\nmax_steps=25\np=1.5\nlsh_type=h\n"
                            "optimize_kickout=on\n", 300}),
    [](const testing::TestParamInfo<ContractCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(ProgramPath, OneProbeListsExactlyWhatVornGetNNLists) {
    const std::vector<float> data = clustered(300, 8, 11);
    ASSERT_GT(buildBoth(e2lshConfig(127, 2, 40, false), data, 300), 0u);
    const std::vector<float> queries = clustered(40, 8, 12);
    for (std::size_t q = 0; q < 80; ++q) {
        // Half the queries are stored vectors, half are new.
        const std::span<const float> query = q < 40 ? rowOf(queries, q, 8) : rowOf(data, q * 3, 8);
        NNPtr listed{vornGetNN(vorn_.get(), const_cast<float*>(query.data()))};
        ASSERT_NE(listed, nullptr);
        std::vector<std::uint64_t> expected;
        for (int32_t i = 0; i < listed->num; ++i) expected.push_back(rowId(data, listed->data[i]));
        EXPECT_EQ(index_->candidates(query), expected) << "query " << q;
    }
}

class IndexTest : public testing::Test {
protected:
    // extra: further lines, such as "placement=robust\n".
    static vorn::Params smallParams(int size, int offset, int max_steps, const std::string& extra = "") {
        return vorn::Params::fromString(e2lshConfig(size, offset, max_steps, false) + extra);
    }
    // Both placements: the engine's own choice of table and the deepest cell.
    static constexpr const char* kPlacements[] = {"", "placement=robust\n"};
};

// A failed add must undo its whole kick-out chain and rewind the generator:
// afterwards the index behaves as one that never saw the vector.
TEST_F(IndexTest, FailedAddLeavesTheIndexAsItWas) {
    for (const std::string placement : kPlacements) {
        SCOPED_TRACE(placement);
        const std::vector<float> data = clustered(400, 8, 3);
        vorn::Index index(smallParams(31, 1, 8, placement));
        vorn::Index twin(smallParams(31, 1, 8, placement));
        std::size_t failed_at = 0;
        for (std::size_t i = 0; i < 400; ++i) {
            std::vector<vorn::SlotPosition> before;
            for (std::size_t j = 0; j < i; ++j) {
                if (index.contains(j)) before.push_back(*index.slotOf(j));
            }
            const std::int64_t kicks = index.stats().kick_total;
            if (index.add(i, rowOf(data, i, 8))) {
                ASSERT_TRUE(twin.add(i, rowOf(data, i, 8)));
                continue;
            }
            failed_at = i;
            EXPECT_FALSE(index.contains(i));
            EXPECT_EQ(index.stats().kick_total, kicks);
            std::size_t k = 0;
            for (std::size_t j = 0; j < i; ++j) {
                if (!index.contains(j)) continue;
                EXPECT_EQ(*index.slotOf(j), before[k++]) << "id " << j;
                const std::span<const float> stored = index.vector(j);
                EXPECT_TRUE(std::equal(stored.begin(), stored.end(), rowOf(data, j, 8).begin())) << "id " << j;
            }
            break;
        }
        ASSERT_GT(failed_at, 0u) << "the tables never filled up";
        EXPECT_EQ(index.size(), failed_at);
        // The same later adds give the same slots in both.
        for (std::size_t i = failed_at + 1; i < std::min<std::size_t>(failed_at + 30, 400); ++i) {
            const bool a = index.add(i, rowOf(data, i, 8));
            ASSERT_EQ(a, twin.add(i, rowOf(data, i, 8))) << "id " << i;
            if (a) {
                EXPECT_EQ(index.slotOf(i), twin.slotOf(i)) << "id " << i;
            }
        }
    }
}

// With the window as wide as a table, every stored vector is a candidate,
// so the answer must be the brute-force one, ties by id (the data repeats
// every vector once, under two ids).
TEST_F(IndexTest, SearchEqualsBruteForceWhenEveryVectorIsACandidate) {
    for (const std::string placement : kPlacements) {
        SCOPED_TRACE(placement);
        const std::vector<float> base = clustered(60, 8, 5);
        vorn::Index index(smallParams(64, 64, 50, placement));
        for (std::size_t i = 0; i < 120; ++i) ASSERT_TRUE(index.add(i, rowOf(base, i % 60, 8)));
        const std::vector<float> queries = clustered(20, 8, 6);
        for (std::size_t q = 0; q < 20; ++q) {
            const std::span<const float> query = rowOf(queries, q, 8);
            std::vector<vorn::Neighbor> expected;
            for (std::size_t i = 0; i < 120; ++i) {
                float d = 0.0F;
                const std::span<const float> v = index.vector(i);
                for (std::size_t e = 0; e < 8; ++e) d += (query[e] - v[e]) * (query[e] - v[e]);
                expected.push_back({i, d});
            }
            std::sort(expected.begin(), expected.end(), [](const vorn::Neighbor& a, const vorn::Neighbor& b) {
                return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
            });
            const std::vector<vorn::Neighbor> found = index.search(query, 10);
            ASSERT_EQ(found.size(), 10u);
            for (std::size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(found[i].id, expected[i].id) << "query " << q << ", rank " << i;
                EXPECT_NEAR(found[i].distance, expected[i].distance, 1e-3F * (1.0F + expected[i].distance));
            }
        }
        // More than there are: every vector once, then nothing.
        const std::vector<vorn::Neighbor> all = index.search(rowOf(queries, 0, 8), 500);
        EXPECT_EQ(all.size(), 120u);
        std::set<std::uint64_t> ids;
        for (const vorn::Neighbor& n : all) ids.insert(n.id);
        EXPECT_EQ(ids.size(), 120u);
    }
}

// Ranking stops a candidate's distance early once it cannot enter the k
// best; the answer must still be the k first of all candidates sorted by
// whole distance, then id. Long vectors, so that distances do stop early;
// every vector under three ids, the largest added first, so that ties
// come in the order that must be undone; and stored vectors as queries,
// three ids at distance 0.
TEST_F(IndexTest, SearchIsTheFullSortOfItsCandidates) {
    constexpr int kDimension = 300;
    const std::vector<float> base = clustered(60, kDimension, 91);
    vorn::Index index(vorn::Params::fromString("r=1\nw=400\nk=3\nl=4\nsize=64\ndimension=300\noffset=64\n"
                                               "max_steps=50\nlsh_type=e\n"));
    for (std::size_t i = 0; i < 60; ++i) {
        for (const std::uint64_t id : {2000 + i, 1000 + i, i}) ASSERT_TRUE(index.add(id, rowOf(base, i, kDimension)));
    }
    std::vector<float> queries = clustered(10, kDimension, 92);
    for (const std::size_t i : {0, 17, 59}) {
        const std::span<const float> stored = rowOf(base, i, kDimension);
        queries.insert(queries.end(), stored.begin(), stored.end());
    }
    const std::size_t nq = queries.size() / kDimension;
    for (const int k : {1, 3, 10, 200}) {
        const vorn::SearchResults batch = index.searchBatch(nq, queries.data(), k, {}, 2);
        for (std::size_t q = 0; q < nq; ++q) {
            SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k));
            const std::span<const float> query = rowOf(queries, q, kDimension);
            std::vector<std::pair<float, std::uint64_t>> all;
            for (const std::uint64_t id : index.candidates(query)) {
                all.emplace_back(vorn::l2Squared(query.data(), index.vector(id).data(), kDimension), id);
            }
            ASSERT_EQ(all.size(), 180u);
            std::sort(all.begin(), all.end());
            all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(k)));
            const std::vector<vorn::Neighbor> found = index.search(query, k);
            ASSERT_EQ(found.size(), all.size());
            for (std::size_t i = 0; i < all.size(); ++i) {
                EXPECT_EQ(found[i].id, all[i].second) << "rank " << i;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(found[i].distance), std::bit_cast<std::uint32_t>(all[i].first))
                    << "rank " << i;
                EXPECT_EQ(batch.ids[q * static_cast<std::size_t>(k) + i], found[i].id) << "rank " << i;
                EXPECT_EQ(batch.distances[q * static_cast<std::size_t>(k) + i], found[i].distance) << "rank " << i;
            }
            if (q >= 10) {
                EXPECT_EQ(found[0].distance, 0.0F);
            }
        }
    }
}

// A vector and twice it: their distance is exactly the bound that the norms
// of their parts give, so only the bound's allowance for rounding keeps
// the copies of 2q from being passed over as beyond the first one found.
// Four copies under ids 9, 7, 3 and 5: whichever comes first, id 3 must win.
TEST_F(IndexTest, CopiesAtTheNormBoundAreStillRanked) {
    constexpr int kDimension = 100;
    std::mt19937 generator(93);
    std::uniform_real_distribution<float> value(-3.0F, 3.0F);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<float> query(kDimension);
        for (float& x : query) x = value(generator);
        std::vector<float> twice(kDimension);
        std::vector<float> far(kDimension);
        for (std::size_t e = 0; e < query.size(); ++e) {
            twice[e] = 2.0F * query[e];
            far[e] = 5.0F * query[e] + 1.0F;
        }
        vorn::Index index(vorn::Params::fromString("r=1\nw=40\nk=2\nl=2\nsize=16\ndimension=100\noffset=16\n"
                                                   "max_steps=20\nlsh_type=e\n"));
        for (const std::uint64_t id : {9, 7, 3, 5}) ASSERT_TRUE(index.add(id, twice));
        ASSERT_TRUE(index.add(1, far));
        ASSERT_EQ(index.candidates(query).size(), 5u);
        const float expected = vorn::l2Squared(query.data(), twice.data(), kDimension);
        for (const int k : {1, 2}) {
            const std::vector<vorn::Neighbor> found = index.search(query, k);
            ASSERT_EQ(found.size(), static_cast<std::size_t>(k));
            EXPECT_EQ(found[0], (vorn::Neighbor{.id = 3, .distance = expected}));
            if (k == 2) {
                EXPECT_EQ(found[1], (vorn::Neighbor{.id = 5, .distance = expected}));
            }
        }
    }
}

TEST_F(IndexTest, EightThreadsAnswerAsOneThread) {
    const std::vector<float> base = clustered(2000, 8, 21);
    vorn::Index index(vorn::Params::fromString(
        "r=1\nw=16\nk=4\nl=6\nsize=700\ndimension=8\noffset=3\nmax_steps=60\nlsh_type=e\n"));
    std::vector<std::uint64_t> ids(2000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + 7 * i;
    ASSERT_EQ(index.addBatch(2000, ids.data(), base.data(), 8), 2000u);
    const std::vector<float> queries = clustered(200, 8, 22);
    const vorn::SearchParams probes{.probes = 6, .max_candidates = 0};
    const vorn::SearchResults one = index.searchBatch(200, queries.data(), 10, probes, 1);
    const vorn::SearchResults eight = index.searchBatch(200, queries.data(), 10, probes, 8);
    EXPECT_EQ(one.ids, eight.ids);
    EXPECT_EQ(one.distances, eight.distances);
    EXPECT_EQ(one.candidates, eight.candidates);
    // search itself from eight threads at once.
    std::vector<std::vector<vorn::Neighbor>> answers(200);
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t q = static_cast<std::size_t>(w); q < 200; q += 8) {
                answers[q] = index.search(rowOf(queries, q, 8), 10, probes);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t q = 0; q < 200; ++q) {
        ASSERT_EQ(answers[q].size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(answers[q][i].id, one.ids[q * 10 + i]);
            EXPECT_EQ(answers[q][i].distance, one.distances[q * 10 + i]);
        }
    }
}

// The batch hashes on several threads but must place as single adds do.
TEST_F(IndexTest, AddBatchPlacesAsAddsInOrderOnAnyThreadCount) {
    for (const std::string placement : kPlacements) {
        SCOPED_TRACE(placement);
        const std::vector<float> base = clustered(500, 8, 31);
        std::vector<std::uint64_t> ids(500);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 3 * i + 1;
        vorn::Index single(smallParams(151, 2, 40, placement));
        std::size_t added = 0;
        while (added < 500 && single.add(ids[added], rowOf(base, added, 8))) ++added;
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            vorn::Index batch(smallParams(151, 2, 40, placement));
            EXPECT_EQ(batch.addBatch(500, ids.data(), base.data(), threads), added);
            EXPECT_EQ(batch.size(), added);
            for (std::size_t i = 0; i < added; ++i) ASSERT_EQ(batch.slotOf(ids[i]), single.slotOf(ids[i])) << i;
        }
    }
}

// Batch after batch of uneven sizes grows the storage as it goes; the rows
// stored before a growth must keep their vectors and slots.
TEST_F(IndexTest, SmallBatchesOneAfterAnotherPlaceAsOneBatch) {
    const std::vector<float> base = clustered(500, 8, 37);
    std::vector<std::uint64_t> ids(500);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 5 * i + 2;
    vorn::Index whole(smallParams(151, 2, 40));
    const std::size_t added = whole.addBatch(500, ids.data(), base.data(), 1);
    vorn::Index pieces(smallParams(151, 2, 40));
    std::size_t offered = 0;
    for (std::size_t n = 1; offered < added; n = n % 13 + 1) {
        const std::size_t take = std::min(n, added - offered);
        ASSERT_EQ(pieces.addBatch(take, ids.data() + offered, base.data() + offered * 8, 1), take);
        offered += take;
    }
    ASSERT_EQ(pieces.size(), added);
    for (std::size_t i = 0; i < added; ++i) {
        ASSERT_EQ(pieces.slotOf(ids[i]), whole.slotOf(ids[i])) << i;
        const std::span<const float> stored = pieces.vector(ids[i]);
        const std::span<const float> given = rowOf(base, i, 8);
        ASSERT_TRUE(std::equal(stored.begin(), stored.end(), given.begin(), given.end())) << i;
    }
}

// A batch ends at its first row that finds no slot; batches and single
// adds after it go on from the next row. Since a failed add leaves nothing
// behind, every stored vector and slot must be those of single adds that
// skip the same rows.
TEST_F(IndexTest, BatchesAfterAFailedRowPlaceAsAddsThatSkipIt) {
    const std::vector<float> base = clustered(600, 8, 43);
    std::vector<std::uint64_t> ids(600);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 7 * i + 3;
    vorn::Index single(smallParams(151, 2, 40));
    std::vector<bool> kept(600);
    for (std::size_t i = 0; i < 600; ++i) kept[i] = single.add(ids[i], rowOf(base, i, 8));
    ASSERT_LT(single.size(), 590u) << "the tables should refuse some rows";

    vorn::Index batched(smallParams(151, 2, 40));
    std::size_t offered = 0;
    std::size_t failed = 0;
    while (offered < 600) {
        const std::size_t n = std::min<std::size_t>(offered % 2 == 0 ? 64 : 5, 600 - offered);
        const std::size_t stored = batched.addBatch(n, ids.data() + offered, base.data() + offered * 8, 3);
        offered += stored;
        if (stored < n) {
            ASSERT_FALSE(kept[offered]) << offered;
            ++failed;
            ++offered;
            if (offered < 600) {
                EXPECT_EQ(batched.add(ids[offered], rowOf(base, offered, 8)), kept[offered]) << offered;
                ++offered;
            }
        }
    }
    ASSERT_GT(failed, 0u);
    ASSERT_EQ(batched.size(), single.size());
    EXPECT_EQ(batched.stats().kick_total, single.stats().kick_total);
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(batched.slotOf(ids[i]), single.slotOf(ids[i])) << i;
        if (!kept[i]) continue;
        const std::span<const float> stored = batched.vector(ids[i]);
        const std::span<const float> given = rowOf(base, i, 8);
        ASSERT_TRUE(std::equal(stored.begin(), stored.end(), given.begin(), given.end())) << i;
    }
}

// Room reserved up front, too much or too little, changes no slot and no
// stored vector.
TEST_F(IndexTest, ReserveChangesNoSlot) {
    const std::vector<float> base = clustered(500, 8, 41);
    std::vector<std::uint64_t> ids(500);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 3 * i + 1;
    vorn::Index plain(smallParams(151, 2, 40));
    const std::size_t added = plain.addBatch(500, ids.data(), base.data(), 1);
    for (const std::size_t room : {std::size_t{0}, std::size_t{100}, std::size_t{500}, std::size_t{5000}}) {
        vorn::Index reserved(smallParams(151, 2, 40));
        reserved.reserve(room);
        const std::size_t half = added / 2;
        ASSERT_EQ(reserved.addBatch(half, ids.data(), base.data(), 1), half) << room;
        reserved.reserve(room / 2);  // less than it holds: nothing happens
        ASSERT_EQ(reserved.addBatch(added - half, ids.data() + half, base.data() + half * 8, 1), added - half);
        ASSERT_EQ(reserved.size(), added);
        for (std::size_t i = 0; i < added; ++i) {
            ASSERT_EQ(reserved.slotOf(ids[i]), plain.slotOf(ids[i])) << room << " " << i;
            const std::span<const float> stored = reserved.vector(ids[i]);
            const std::span<const float> given = rowOf(base, i, 8);
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), given.begin(), given.end())) << i;
        }
    }
}

TEST_F(IndexTest, MoreProbesListEveryCandidateOfFewerAndFindMore) {
    const std::vector<float> base = clustered(3000, 8, 41);
    vorn::Index index(vorn::Params::fromString(
        "r=1\nw=8\nk=6\nl=4\nsize=1600\ndimension=8\noffset=1\nmax_steps=80\nlsh_type=e\n"));
    std::vector<std::uint64_t> ids(3000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    const std::size_t stored = index.addBatch(3000, ids.data(), base.data());
    ASSERT_GT(stored, 2000u);
    const std::vector<float> queries = clustered(50, 8, 42);
    std::size_t fewer_total = 0;
    std::size_t more_total = 0;
    for (std::size_t q = 0; q < 50; ++q) {
        const std::vector<std::uint64_t> one = index.candidates(rowOf(queries, q, 8), {.probes = 1});
        const std::vector<std::uint64_t> four = index.candidates(rowOf(queries, q, 8), {.probes = 4});
        const std::vector<std::uint64_t> many = index.candidates(rowOf(queries, q, 8), {.probes = 16});
        const std::set<std::uint64_t> four_set(four.begin(), four.end());
        const std::set<std::uint64_t> many_set(many.begin(), many.end());
        EXPECT_EQ(four_set.size(), four.size()) << "an id listed twice";
        EXPECT_EQ(many_set.size(), many.size()) << "an id listed twice";
        for (const std::uint64_t id : one) EXPECT_TRUE(four_set.count(id)) << "query " << q;
        for (const std::uint64_t id : four) EXPECT_TRUE(many_set.count(id)) << "query " << q;
        // The query's own buckets come first, in the order of one probe.
        ASSERT_GE(many.size(), one.size());
        EXPECT_TRUE(std::equal(one.begin(), one.end(), many.begin())) << "query " << q;
        fewer_total += one.size();
        more_total += many.size();
        const std::vector<std::uint64_t> capped = index.candidates(rowOf(queries, q, 8), {.probes = 16, .max_candidates = 5});
        EXPECT_EQ(capped.size(), std::min<std::size_t>(5, many.size()));
        EXPECT_TRUE(std::equal(capped.begin(), capped.end(), many.begin()));
    }
    EXPECT_GT(more_total, 2 * fewer_total);
}

// placement=robust puts a vector in the table where it lies deepest inside
// its cell, so a query a little way off the vector still hashes to the
// vector's bucket in that table more often than with the engine's choice.
// The table is all that changes: every vector is stored once, as it was given.
TEST_F(IndexTest, RobustPlacementMeetsNearQueriesInTheirBucketMoreOften) {
    const std::vector<float> base = clustered(1000, 8, 61);
    std::vector<std::uint64_t> ids(1000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::mt19937 generator(62);
    std::normal_distribution<float> noise(0.0F, 1.0F);
    std::vector<float> near(base);
    for (float& x : near) x += noise(generator);
    std::size_t met[2] = {0, 0};
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(kPlacements[p]);
        // Four tables with room to spare, so that no window is ever full.
        vorn::Index index(vorn::Params::fromString(
            "r=1\nw=12\nk=3\nl=4\nsize=1000\ndimension=8\noffset=2\nmax_steps=40\nlsh_type=e\n" +
            std::string(kPlacements[p])));
        ASSERT_EQ(index.addBatch(1000, ids.data(), base.data()), 1000u);
        EXPECT_EQ(index.stats().kick_total, 0);
        for (std::size_t i = 0; i < 1000; ++i) {
            const std::span<const float> stored = index.vector(i);
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), rowOf(base, i, 8).begin())) << i;
            const std::vector<std::uint64_t> listed =
                index.candidates(rowOf(near, i, 8), {.probes = 1, .own_bucket_only = true});
            met[p] += static_cast<std::size_t>(std::count(listed.begin(), listed.end(), i));
        }
        std::size_t used = 0;
        for (const std::size_t n : index.stats().table_used) used += n;
        EXPECT_EQ(used, 1000u);
    }
    EXPECT_GT(met[1], met[0] + met[0] / 10) << "any: " << met[0] << ", robust: " << met[1];
}

// With own_bucket_only a probe lists just the items placed for its bucket:
// each candidate shares the query's bucket in the table that holds it, every
// such item is listed, and a stored vector is its own candidate.
TEST_F(IndexTest, OwnBucketOnlyListsTheItemsOfTheProbedBuckets) {
    const std::vector<float> base = clustered(600, 8, 81);
    vorn::Index index(vorn::Params::fromString(
        "r=1\nw=12\nk=3\nl=4\nsize=300\ndimension=8\noffset=3\nmax_steps=60\nlsh_type=e\n"));
    std::vector<std::uint64_t> ids(600);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    const std::size_t stored = index.addBatch(600, ids.data(), base.data());
    ASSERT_GT(stored, 400u);
    std::vector<std::vector<std::uint32_t>> buckets(stored);
    for (std::size_t i = 0; i < stored; ++i) buckets[i] = index.buckets(rowOf(base, i, 8));
    const std::vector<float> queries = clustered(30, 8, 82);
    for (std::size_t q = 0; q < 60; ++q) {
        const std::span<const float> query = q < 30 ? rowOf(queries, q, 8) : rowOf(base, q * 5, 8);
        const std::vector<std::uint32_t> own = index.buckets(query);
        std::set<std::uint64_t> expected;
        for (std::size_t i = 0; i < stored; ++i) {
            const int32_t t = index.slotOf(i)->table;
            if (buckets[i][static_cast<std::size_t>(t)] == own[static_cast<std::size_t>(t)]) expected.insert(i);
        }
        const std::vector<std::uint64_t> listed = index.candidates(query, {.probes = 1, .own_bucket_only = true});
        EXPECT_EQ(std::set<std::uint64_t>(listed.begin(), listed.end()), expected) << "query " << q;
        EXPECT_EQ(listed.size(), expected.size());
        if (q >= 30) {
            EXPECT_TRUE(expected.count(q * 5)) << "query " << q;
        }
    }
}

TEST_F(IndexTest, RemovedIdsAreGoneAndTheirIdsCanComeBack) {
    const std::vector<float> base = clustered(200, 8, 51);
    vorn::Index index(smallParams(101, 3, 40));
    for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(index.add(i, rowOf(base, i, 8)));
    for (std::size_t i = 0; i < 200; i += 2) EXPECT_TRUE(index.remove(i));
    EXPECT_EQ(index.size(), 100u);
    for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(index.contains(i), i % 2 == 1);
    for (std::size_t q = 0; q < 200; ++q) {
        for (const vorn::Neighbor& n : index.search(rowOf(base, q, 8), 10, {.probes = 8})) {
            EXPECT_EQ(n.id % 2, 1u) << "removed id " << n.id << " returned";
        }
    }
    // Stored again under its old id, a vector is found again at distance 0.
    ASSERT_TRUE(index.add(4, rowOf(base, 4, 8)));
    const std::vector<vorn::Neighbor> found = index.search(rowOf(base, 4, 8), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 4u);
    EXPECT_EQ(found[0].distance, 0.0F);
}

// Two indexes made from the same settings and fed the same vectors,
// interleaved, end up as one alone does: they share no state.
TEST_F(IndexTest, TwoIndexesInOneProcessShareNothing) {
    const std::vector<float> base = clustered(300, 8, 61);
    vorn::Index alone(smallParams(97, 1, 30));
    vorn::Index a(smallParams(97, 1, 30));
    vorn::Index b(smallParams(97, 1, 30));
    for (std::size_t i = 0; i < 300; ++i) {
        const bool stored = alone.add(i, rowOf(base, i, 8));
        EXPECT_EQ(a.add(i, rowOf(base, i, 8)), stored);
        EXPECT_EQ(b.add(i, rowOf(base, i, 8)), stored);
        srandom(static_cast<unsigned>(i));  // the process's generator plays no part
    }
    for (std::size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(a.slotOf(i), alone.slotOf(i));
        EXPECT_EQ(b.slotOf(i), alone.slotOf(i));
    }
}

// Bad input: each call throws one clear vorn::Error and changes nothing.
struct BadCallCase {
    const char* name;
    std::string message;  // a part of the error's sentence
    void (*call)(vorn::Index& index);
    friend void PrintTo(const BadCallCase& c, std::ostream* os) { *os << c.name; }
};

class BadCallTest : public IndexTest, public testing::WithParamInterface<BadCallCase> {};

TEST_P(BadCallTest, ThrowsAndChangesNothing) {
    const std::vector<float> base = clustered(50, 8, 71);
    vorn::Index index(smallParams(101, 2, 30));
    for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.add(i, rowOf(base, i, 8)));
    std::vector<vorn::SlotPosition> before;
    for (std::size_t i = 0; i < 50; ++i) before.push_back(*index.slotOf(i));
    try {
        GetParam().call(index);
        ADD_FAILURE() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
    EXPECT_EQ(index.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(*index.slotOf(i), before[i]);
    // The stored vectors are untouched and still found.
    const std::vector<vorn::Neighbor> found = index.search(rowOf(base, 7, 8), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 7u);
}

const std::vector<float> kGood(8, 1.0F);

INSTANTIATE_TEST_SUITE_P(Cases, BadCallTest, testing::Values(
    BadCallCase{"short_vector", "has 7 components; the index holds vectors of 8",
                [](vorn::Index& index) { static_cast<void>(index.add(100, std::span(kGood).first(7))); }},
    BadCallCase{"nan_component", "component 3 of the vector is not a number",
                [](vorn::Index& index) {
                    std::vector<float> v = kGood;
                    v[3] = std::numeric_limits<float>::quiet_NaN();
                    static_cast<void>(index.add(100, v));
                }},
    BadCallCase{"infinite_component", "component 0 of the vector is infinite",
                [](vorn::Index& index) {
                    std::vector<float> v = kGood;
                    v[0] = -std::numeric_limits<float>::infinity();
                    static_cast<void>(index.add(100, v));
                }},
    BadCallCase{"duplicate_id", "id 7 is stored already",
                [](vorn::Index& index) { static_cast<void>(index.add(7, kGood)); }},
    BadCallCase{"no_id", "id 18446744073709551615 cannot be stored: 2^64 - 1 marks a missing neighbour",
                [](vorn::Index& index) { static_cast<void>(index.add(vorn::SearchResults::kNoId, kGood)); }},
    BadCallCase{"no_id_in_batch", "id 18446744073709551615 in row 1 cannot be stored",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {300, vorn::SearchResults::kNoId};
                    std::vector<float> rows(16, 2.0F);
                    static_cast<void>(index.addBatch(2, ids, rows.data()));
                }},
    BadCallCase{"duplicate_in_batch", "id 200 comes twice in the batch, again in row 2",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {200, 201, 200};
                    std::vector<float> rows(24, 2.0F);
                    static_cast<void>(index.addBatch(3, ids, rows.data()));
                }},
    BadCallCase{"stored_id_in_batch", "id 3 in row 1 is stored already",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {300, 3};
                    std::vector<float> rows(16, 2.0F);
                    static_cast<void>(index.addBatch(2, ids, rows.data()));
                }},
    BadCallCase{"nan_in_batch", "component 5 of the vector in row 1 is not a number",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {300, 301};
                    std::vector<float> rows(16, 2.0F);
                    rows[13] = std::numeric_limits<float>::quiet_NaN();
                    static_cast<void>(index.addBatch(2, ids, rows.data()));
                }},
    BadCallCase{"lowest_bad_row_on_many_threads", "component 0 of the vector in row 700 is infinite",
                [](vorn::Index& index) {
                    std::vector<std::uint64_t> ids(2000);
                    std::iota(ids.begin(), ids.end(), 1000);
                    std::vector<float> rows(2000 * 8, 2.0F);
                    rows[1500 * 8 + 1] = std::numeric_limits<float>::quiet_NaN();
                    rows[700 * 8] = std::numeric_limits<float>::infinity();
                    static_cast<void>(index.addBatch(2000, ids.data(), rows.data(), 4));
                }},
    BadCallCase{"bad_vector_before_bad_id", "component 2 of the vector in row 2 is not a number",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {300, 301, 302, 303, 304, 3};
                    std::vector<float> rows(48, 2.0F);
                    rows[2 * 8 + 2] = std::numeric_limits<float>::quiet_NaN();
                    static_cast<void>(index.addBatch(6, ids, rows.data()));
                }},
    BadCallCase{"bad_id_before_bad_vector", "id 3 in row 1 is stored already",
                [](vorn::Index& index) {
                    const std::uint64_t ids[] = {300, 3, 302, 303, 304};
                    std::vector<float> rows(40, 2.0F);
                    rows[4 * 8] = std::numeric_limits<float>::quiet_NaN();
                    static_cast<void>(index.addBatch(5, ids, rows.data()));
                }},
    BadCallCase{"k_zero", "k is 0: a search needs k of 1 or more",
                [](vorn::Index& index) { static_cast<void>(index.search(kGood, 0)); }},
    BadCallCase{"k_negative", "k is -3",
                [](vorn::Index& index) { static_cast<void>(index.searchBatch(1, kGood.data(), -3)); }},
    BadCallCase{"query_dimension", "the query has 9 components",
                [](vorn::Index& index) { static_cast<void>(index.search(std::vector<float>(9, 0.0F), 1)); }},
    BadCallCase{"probes_zero", "probes is 0",
                [](vorn::Index& index) { static_cast<void>(index.search(kGood, 1, {.probes = 0})); }}),
    [](const testing::TestParamInfo<BadCallCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(IndexTest, RemovingAnUnknownIdReturnsFalseAndChangesNothing) {
    vorn::Index index(smallParams(101, 2, 30));
    ASSERT_TRUE(index.add(1, kGood));
    const vorn::SlotPosition slot = *index.slotOf(1);
    EXPECT_FALSE(index.remove(2));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.slotOf(1), slot);
    EXPECT_TRUE(index.remove(1));
    EXPECT_FALSE(index.remove(1));
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.search(kGood, 3).empty());
}

// Settings from which no index can be made, and settings the loader's rules refuse.
struct BadParamsCase {
    const char* name;
    std::string text;
    std::string message;  // the whole sentence
    friend void PrintTo(const BadParamsCase& c, std::ostream* os) { *os << c.name; }
};

class BadParamsTest : public testing::TestWithParam<BadParamsCase> {};

TEST_P(BadParamsTest, ThrowsOneSentence) {
    try {
        vorn::Index index(vorn::Params::fromString(GetParam().text));
        ADD_FAILURE() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

const std::string kRest = "size=100\ndimension=8\noffset=1\nmax_steps=10\n";

INSTANTIATE_TEST_SUITE_P(Cases, BadParamsTest, testing::Values(
    BadParamsCase{"bad_value", "r=1\nw=4\nk=0\n",
                  "param k on line 3 of the given text is '0': it must be a whole number from 1 to 2147483647."},
    BadParamsCase{"no_equals", "r=1\nw\n", "line 2 of the given text is not of the form key=value: 'w'."},
    BadParamsCase{"bad_seed", "seed=-4\n",
                  "param seed on line 1 of the given text is '-4': it must be a whole number from 0 to 4294967295."},
    BadParamsCase{"seed_too_large", "seed=4294967296\n",
                  "param seed on line 1 of the given text is '4294967296': it must be a whole number from 0 to "
                  "4294967295."},
    BadParamsCase{"missing_l", "r=1\nw=4\nk=2\n" + kRest,
                  "param l is missing from the index parameters: it must be 1 or more."},
    BadParamsCase{"missing_size", "r=1\nw=4\nk=2\nl=2\ndimension=8\n",
                  "param size is missing from the index parameters: it must be 1 or more."},
    BadParamsCase{"missing_r", "w=4\nk=2\nl=2\n" + kRest,
                  "param r is missing from the index parameters: it must be a finite number above 0."},
    BadParamsCase{"hamming_without_k", "r=1\nl=2\nlsh_type=h\np=1\n" + kRest,
                  "param k is missing from the index parameters: it must be 1 or more for Hamming LSH."},
    BadParamsCase{"hamming_p_above_two", "r=1\nk=2\nl=2\nlsh_type=h\np=2.5\n" + kRest,
                  "param p of the given text is 2.5: Hamming LSH needs a value in (0, 2]."},
    BadParamsCase{"hamming_p_huge", "r=1\nk=2\nl=2\np=1e30\nlsh_type=h\n" + kRest,
                  "param p of the given text is 1e+30: Hamming LSH needs a value in (0, 2]."},
    BadParamsCase{"hamming_p_missing", "r=1\nk=2\nl=2\nlsh_type=h\n" + kRest,
                  "param p of the given text is 0: Hamming LSH needs a value in (0, 2]."},
    BadParamsCase{"unknown_placement", "r=1\nw=4\nk=2\nl=2\nplacement=first\n" + kRest,
                  "param placement on line 5 of the given text is 'first': it must be any or robust."},
    BadParamsCase{"robust_hamming", "r=1\nk=2\nl=2\nlsh_type=h\np=1\nplacement=robust\n" + kRest,
                  "param placement of the index parameters is robust, which needs E2LSH or sign hashing: Hamming "
                  "LSH has no cells to lie deep in."}),
    [](const testing::TestParamInfo<BadParamsCase>& case_info) { return std::string(case_info.param.name); });

TEST(ParamsTest, ReadsEveryKeyAndWritesThemBack) {
    const vorn::Params params = vorn::Params::fromString(
        "# a comment\nr=2.5\nw=300\nk=6\nl=9\nsize=1000\ndimension=16\noffset=4\nmax_steps=77\n"
        "lsh_type=e\noptimize_kickout=on\nseed=123456\nplacement=robust\n");
    EXPECT_EQ(params.r, 2.5F);
    EXPECT_EQ(params.w, 300.0F);
    EXPECT_EQ(params.k, 6);
    EXPECT_EQ(params.l, 9);
    EXPECT_EQ(params.size, 1000);
    EXPECT_EQ(params.dimension, 16);
    EXPECT_EQ(params.offset, 4);
    EXPECT_EQ(params.max_steps, 77);
    EXPECT_EQ(params.lsh_type, vorn::LshType::kE2lsh);
    EXPECT_TRUE(params.optimize_kickout);
    EXPECT_EQ(params.seed, 123456u);
    EXPECT_EQ(params.placement, vorn::Placement::kRobust);
    EXPECT_EQ(vorn::Params::fromString(params.toString()), params);
    const vorn::Params hamming = vorn::Params::fromString("r=4\nk=5\nl=3\np=0.75\nlsh_type=h\n");
    EXPECT_EQ(hamming.seed, 1u);
    EXPECT_EQ(hamming.placement, vorn::Placement::kAny);
    EXPECT_EQ(hamming.toString().find("placement"), std::string::npos);
    EXPECT_EQ(hamming.lsh_type, vorn::LshType::kHamming);
    EXPECT_EQ(vorn::Params::fromString(hamming.toString()), hamming);
}

// Text in code seldom ends in a newline, nor does every file: a last line is
// read whole (vorn_test's loader would read seed=4 from the file).
TEST(ParamsTest, TextWithoutFinalNewlineKeepsItsLastCharacter) {
    EXPECT_EQ(vorn::Params::fromString("l=2\nseed=42").seed, 42u);
    const std::string path = testing::TempDir() + "params_no_newline.conf";
    {
        std::ofstream file(path, std::ios::binary);
        file << "l=2\nseed=42";
    }
    EXPECT_EQ(vorn::Params::fromFile(path).seed, 42u);
    std::remove(path.c_str());
}

TEST(ParamsTest, FromFileNamesTheFile) {
    try {
        static_cast<void>(vorn::Params::fromFile("no-such-dir/vorn.conf"));
        ADD_FAILURE() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_STREQ(error.what(), "can't read the configuration file no-such-dir/vorn.conf: No such file or directory.");
    }
}

// Ends the process with 0 when making an index of 2^31 - 1 slots fails with
// an Error that says why. Without the sanitizer the address space is capped
// first, so the result does not depend on the machine's memory.
[[noreturn]] void makeIndexBeyondTheAddressSpace() {
#ifndef __SANITIZE_ADDRESS__
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &limit);
#endif
    try {
        vorn::Index index(vorn::Params::fromString("r=1\nw=24\nk=3\nl=1\nsize=2147483647\ndimension=8\n"));
    } catch (const vorn::Error& error) {
        const std::string text = error.what();
        // A 32-bit build cannot even count the slots' bytes.
        std::exit(text == "out of memory while making the slot tables." ||
                          text == "the index parameters ask for more slots (l x size) than this machine can address."
                      ? 0
                      : 1);
    }
    std::exit(2);
}

// The library reports the failure to its caller and prints nothing itself
// (the sanitizer may warn of the refused allocation).
TEST(IndexDeathTest, SlotTablesBeyondMemoryAreAnErrorAndPrintNothing) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot run under a low address-space limit";
#endif
#ifdef __SANITIZE_ADDRESS__
    const char* const printed = "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n)*$";
#else
    const char* const printed = "^$";
#endif
    EXPECT_EXIT(makeIndexBeyondTheAddressSpace(), testing::ExitedWithCode(0), printed);
}

}  // namespace
