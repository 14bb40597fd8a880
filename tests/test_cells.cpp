// test_cells.cpp: the cells family of vorn::Index through its public header:
// deterministic training, exact answers when every cell is scanned, growth,
// deletes and re-adds, and bad input that changes nothing.
#include <vorn/index.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kDimension = 8;

// n vectors in clusters of ten around random centres, as tracegen's S mode
// makes them; the same for the same seed.
std::vector<float> clustered(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> centre(0.0F, 100.0F);
    std::normal_distribution<float> spread(0.0F, 1.5F);
    std::vector<float> data(n * kDimension);
    std::vector<float> c(kDimension);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 == 0) {
            for (float& x : c) x = centre(generator);
        }
        for (int e = 0; e < kDimension; ++e) data[i * kDimension + static_cast<std::size_t>(e)] = c[static_cast<std::size_t>(e)] + spread(generator);
    }
    return data;
}

vorn::Params cellsParams(int cells, const std::string& more = "") {
    return vorn::Params::fromString("family=cells\ndimension=8\ncells=" + std::to_string(cells) + "\n" + more);
}

std::vector<std::uint64_t> sequence(std::size_t n, std::uint64_t first = 0) {
    std::vector<std::uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

std::span<const float> rowOf(const std::vector<float>& data, std::size_t i) {
    return {data.data() + i * kDimension, kDimension};
}

// The k nearest of data by exact squared distance, ties by id.
std::vector<std::uint64_t> bruteForce(const std::vector<float>& data, std::span<const float> query, int k) {
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::size_t i = 0; i < data.size() / kDimension; ++i) {
        float sum = 0.0F;
        for (int e = 0; e < kDimension; ++e) {
            const float d = data[i * kDimension + static_cast<std::size_t>(e)] - query[static_cast<std::size_t>(e)];
            sum += d * d;
        }
        all.emplace_back(sum, i);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < k; ++i) ids.push_back(all[static_cast<std::size_t>(i)].second);
    return ids;
}

std::vector<std::uint64_t> idsOf(const std::vector<vorn::Neighbor>& found) {
    std::vector<std::uint64_t> ids;
    for (const vorn::Neighbor& n : found) ids.push_back(n.id);
    return ids;
}

// Vectors from integer arithmetic alone, the same on every compiler and word
// size: 40 centres in [0, 64)^8, offsets in [-4, 4) on a grid of 1/256.
std::vector<float> integerVectors(std::size_t n, std::uint64_t seed) {
    std::uint64_t state = seed;
    const auto next = [&state] {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    std::vector<float> centres(40 * kDimension);
    for (float& x : centres) x = static_cast<float>(next() % 16384) / 256.0F;
    std::vector<float> data(n * kDimension);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = static_cast<std::size_t>(next() % 40);
        for (std::size_t e = 0; e < kDimension; ++e) {
            const auto offset = static_cast<std::int64_t>(next() % 2048) - 1024;
            data[i * kDimension + e] = centres[c * kDimension + e] + static_cast<float>(offset) / 256.0F;
        }
    }
    return data;
}

// Catches a change in which slot an add takes: training on a tenth of the
// vectors leaves the runs small, so the adds that follow fill them, kick
// items out and grow them; removals leave holes that later adds must fill
// first. The slot of every id, hashed, against the value the code gave
// when it was recorded.
TEST(CellsTest, AddsAndRemovesPlaceEveryIdInTheRecordedSlot) {
    const std::vector<float> data = integerVectors(4400, 3);
    const vorn::Params params = cellsParams(24, "seed=5\n");
    vorn::Index index(params);
    index.train(400, data.data(), 2);
    for (std::size_t i = 0; i < 2400; ++i) ASSERT_TRUE(index.add(i, rowOf(data, i)));
    for (std::uint64_t id = 0; id < 2400; id += 5) ASSERT_TRUE(index.remove(id));
    for (std::size_t i = 2400; i < 3000; ++i) ASSERT_TRUE(index.add(i, rowOf(data, i)));
    for (std::uint64_t id = 1; id < 3000; id += 7) EXPECT_EQ(index.remove(id), id >= 2400 || id % 5 != 0);
    const std::vector<std::uint64_t> ids = sequence(1400, 3000);
    index.addBatch(ids.size(), ids.data(), data.data() + 3000 * kDimension, 3);
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (std::uint64_t id = 0; id < 4400; ++id) {
        const std::optional<vorn::SlotPosition> slot = index.slotOf(id);
        const std::uint64_t word = slot ? static_cast<std::uint64_t>(slot->position) : 0xFFFFFFFFULL;
        for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((word >> shift) & 0xFFU)) * 0x100000001B3ULL;
    }
    EXPECT_EQ(hash, 0x136F48FC1453C653ULL);
    EXPECT_EQ(index.stats().kick_total, 4865);
}

TEST(CellsTest, TrainingGivesTheSameIndexOnAnyThreadCount) {
    const std::vector<float> data = clustered(3000, 1);
    const std::vector<std::uint64_t> ids = sequence(3000);
    const vorn::Params params = cellsParams(32, "train_sample=1500\ntrain_iterations=8\nseed=7\n");
    vorn::Index one(params);
    vorn::Index eight(params);
    one.addBatch(ids.size(), ids.data(), data.data(), 1);
    eight.addBatch(ids.size(), ids.data(), data.data(), 8);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(one.buckets(rowOf(data, i)), eight.buckets(rowOf(data, i))) << "vector " << i;
        ASSERT_EQ(one.slotOf(ids[i]), eight.slotOf(ids[i])) << "id " << i;
    }
    // Explicit training, too, and another seed gives other cells.
    vorn::Index trained_one(params);
    vorn::Index trained_eight(params);
    trained_one.train(3000, data.data(), 1);
    trained_eight.train(3000, data.data(), 8);
    vorn::Params other = params;
    other.seed = 8;
    vorn::Index reseeded(other);
    reseeded.train(3000, data.data(), 1);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(trained_one.buckets(rowOf(data, i)), trained_eight.buckets(rowOf(data, i)));
        differ += trained_one.buckets(rowOf(data, i)) != reseeded.buckets(rowOf(data, i)) ? 1 : 0;
    }
    EXPECT_GT(differ, 0U);
}

// With every cell scanned, every stored vector is a candidate: the answers
// are the exact ones, whatever the run each vector went to.
TEST(CellsTest, ScanningEveryCellFindsTheExactNeighbours) {
    const std::vector<float> data = clustered(2000, 2);
    const std::vector<float> queries = clustered(60, 3);
    const std::vector<std::uint64_t> ids = sequence(2000);
    for (const int nprobe : {24, 1000}) {
        vorn::Index index(cellsParams(24));
        ASSERT_EQ(index.addBatch(ids.size(), ids.data(), data.data()), ids.size());
        for (std::size_t q = 0; q < 60; ++q) {
            const auto found = index.search(rowOf(queries, q), 10, vorn::SearchParams{.nprobe = nprobe});
            ASSERT_EQ(idsOf(found), bruteForce(data, rowOf(queries, q), 10)) << "query " << q << ", nprobe " << nprobe;
        }
        const vorn::SearchResults batch = index.searchBatch(60, queries.data(), 10, vorn::SearchParams{.nprobe = nprobe}, 4);
        for (std::size_t q = 0; q < 60; ++q) {
            EXPECT_EQ(std::vector<std::uint64_t>(batch.ids.begin() + static_cast<std::ptrdiff_t>(q * 10),
                                                 batch.ids.begin() + static_cast<std::ptrdiff_t>(q * 10 + 10)),
                      bruteForce(data, rowOf(queries, q), 10));
            EXPECT_EQ(batch.candidates[q], 2000U);
        }
    }
    // One cell scans fewer and still finds the vector itself first.
    vorn::Index index(cellsParams(24));
    index.addBatch(ids.size(), ids.data(), data.data());
    const auto found = index.search(rowOf(data, 123), 1, vorn::SearchParams{.nprobe = 1});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].id, 123U);
    EXPECT_LT(index.candidates(rowOf(data, 123), vorn::SearchParams{.nprobe = 1}).size(), 2000U);
}

// Runs sized for 100 vectors take 4,000 more one by one (and a batch): every
// add succeeds, every id keeps its own vector and is found at distance 0.
TEST(CellsTest, GrowthKeepsEveryIdAndVector) {
    const std::vector<float> data = clustered(5000, 4);
    vorn::Index index(cellsParams(16, "load=0.95\nmax_steps=8\n"));
    index.train(100, data.data());
    EXPECT_TRUE(index.trained());
    const std::size_t initial_slots = index.stats().slots;
    EXPECT_LT(initial_slots, 200U);
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_TRUE(index.add(i * 3 + 1, rowOf(data, i)));
    const std::vector<std::uint64_t> rest = sequence(1000, 100000);
    ASSERT_EQ(index.addBatch(1000, rest.data(), data.data() + 4000 * kDimension), 1000U);
    ASSERT_EQ(index.size(), 5000U);
    const vorn::IndexStats stats = index.stats();
    EXPECT_GT(stats.slots, 5000U);
    EXPECT_EQ(stats.table_used, std::vector<std::size_t>{5000U});
    std::set<std::int32_t> slots;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::uint64_t id = i < 4000 ? i * 3 + 1 : 100000 + (i - 4000);
        ASSERT_TRUE(index.contains(id)) << id;
        const std::span<const float> stored = index.vector(id);
        ASSERT_TRUE(std::equal(stored.begin(), stored.end(), rowOf(data, i).begin(), rowOf(data, i).end())) << id;
        slots.insert(index.slotOf(id)->position);
        // A vector sits in the run of its nearest or second-nearest cell,
        // which are the two cells it scans as a query.
        const auto found = index.search(rowOf(data, i), 1, vorn::SearchParams{.nprobe = 2});
        ASSERT_EQ(found.size(), 1U);
        ASSERT_EQ(found[0].distance, 0.0F) << id;
    }
    EXPECT_EQ(slots.size(), 5000U);  // no two ids share a slot
}

TEST(CellsTest, RemovedIdIsNeverFoundAndCanComeBack) {
    const std::vector<float> data = clustered(1000, 5);
    const std::vector<std::uint64_t> ids = sequence(1000);
    vorn::Index index(cellsParams(10));
    index.addBatch(ids.size(), ids.data(), data.data());
    const vorn::SearchParams all{.nprobe = 10};
    const std::size_t slots = index.stats().slots;
    const std::int32_t freed = index.slotOf(500)->position;
    ASSERT_TRUE(index.remove(500));
    EXPECT_FALSE(index.remove(500));
    EXPECT_FALSE(index.contains(500));
    EXPECT_TRUE(index.vector(500).empty());
    EXPECT_EQ(index.size(), 999U);
    for (const vorn::Neighbor& n : index.search(rowOf(data, 500), 50, all)) EXPECT_NE(n.id, 500U);
    // The same id again, with its vector: back in the freed slot.
    ASSERT_TRUE(index.add(500, rowOf(data, 500)));
    EXPECT_EQ(index.slotOf(500)->position, freed);
    EXPECT_EQ(index.stats().slots, slots);
    EXPECT_EQ(index.search(rowOf(data, 500), 1, all)[0].id, 500U);
    // And with another vector: found with that one.
    ASSERT_TRUE(index.remove(500));
    ASSERT_TRUE(index.add(500, rowOf(data, 7)));
    const std::span<const float> stored = index.vector(500);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), rowOf(data, 7).begin(), rowOf(data, 7).end()));
    // Removing a whole cluster and more leaves the rest findable.
    for (std::uint64_t id = 0; id < 1000; id += 3) ASSERT_TRUE(index.remove(id));
    for (std::uint64_t id = 0; id < 1000; ++id) {
        const bool kept = id % 3 != 0;
        ASSERT_EQ(index.contains(id), kept) << id;
        if (kept && id != 500 && id != 7) {
            ASSERT_EQ(index.search(rowOf(data, static_cast<std::size_t>(id)), 1, all)[0].id, id);
        }
    }
}

// Shards of one data set share centroids: an index given another's
// centroids and the same sizing vectors is the same index, slot for slot;
// one sized on no vectors still stores everything (its runs grow).
TEST(CellsTest, AdoptedCentroidsGiveTheSameIndexAsTraining) {
    const std::vector<float> data = clustered(2000, 9);
    const std::vector<std::uint64_t> ids = sequence(2000);
    const vorn::Params params = cellsParams(16, "seed=3\n");
    vorn::Index trained(params);
    trained.train(2000, data.data(), 2);
    ASSERT_EQ(trained.centroids().size(), 16U * 8U);
    vorn::Index adopted(params);
    adopted.trainWith(trained.centroids(), 2000, data.data(), 2);
    EXPECT_EQ(adopted.centroids(), trained.centroids());
    ASSERT_EQ(trained.addBatch(2000, ids.data(), data.data(), 1), 2000U);
    ASSERT_EQ(adopted.addBatch(2000, ids.data(), data.data(), 1), 2000U);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(adopted.slotOf(ids[i]), trained.slotOf(ids[i])) << "id " << i;

    vorn::Index unsized(params);
    unsized.trainWith(trained.centroids(), 0, nullptr);
    ASSERT_EQ(unsized.addBatch(2000, ids.data(), data.data(), 1), 2000U);
    const vorn::SearchParams all{.nprobe = 16};
    EXPECT_EQ(unsized.search(rowOf(data, 5), 10, all), trained.search(rowOf(data, 5), 10, all));

    std::vector<float> short_centroids = trained.centroids();
    short_centroids.pop_back();
    vorn::Index refused(params);
    EXPECT_THROW(refused.trainWith(short_centroids, 2000, data.data()), vorn::Error);
    EXPECT_FALSE(refused.trained());
    EXPECT_TRUE(vorn::Index(vorn::Params::fromString("r=1\nw=4\nk=2\nl=2\nsize=10\ndimension=8\n")).centroids().empty());
}

TEST(CellsTest, UntrainedOrEmptyIndexAnswersNothing) {
    const std::vector<float> data = clustered(100, 6);
    vorn::Index index(cellsParams(4));
    EXPECT_FALSE(index.trained());
    EXPECT_TRUE(index.search(rowOf(data, 0), 5).empty());
    const vorn::SearchResults batch = index.searchBatch(2, data.data(), 3);
    EXPECT_EQ(batch.ids, std::vector<std::uint64_t>(6, vorn::SearchResults::kNoId));
    index.train(100, data.data());
    EXPECT_TRUE(index.search(rowOf(data, 0), 5, vorn::SearchParams{.nprobe = 4}).empty());
    // Bad queries are refused all the same.
    EXPECT_THROW(static_cast<void>(index.search(rowOf(data, 0), 0)), vorn::Error);
    // An emptied index can be trained again.
    ASSERT_TRUE(index.add(1, rowOf(data, 1)));
    EXPECT_THROW(index.train(100, data.data()), vorn::Error);
    ASSERT_TRUE(index.remove(1));
    index.train(100, data.data());
    EXPECT_EQ(index.size(), 0U);
}

struct BadCall {
    const char* name;
    std::function<void(vorn::Index&, const std::vector<float>&)> call;
    const char* says;  // a piece of the message
};

std::ostream& operator<<(std::ostream& out, const BadCall& c) { return out << c.name; }

class CellsBadCallTest : public testing::TestWithParam<BadCall> {};

TEST_P(CellsBadCallTest, ThrowsAndChangesNothing) {
    const std::vector<float> data = clustered(300, 7);
    const std::vector<std::uint64_t> ids = sequence(200);
    vorn::Index index(cellsParams(8));
    index.addBatch(ids.size(), ids.data(), data.data());
    const vorn::SearchParams all{.nprobe = 8};
    const auto before = index.searchBatch(100, data.data() + 200 * kDimension, 5, all, 1);
    const vorn::IndexStats stats = index.stats();
    std::vector<std::int32_t> slots;
    for (const std::uint64_t id : ids) slots.push_back(index.slotOf(id)->position);
    try {
        GetParam().call(index, data);
        FAIL() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
    }
    EXPECT_EQ(index.size(), 200U);
    EXPECT_EQ(index.stats().slots, stats.slots);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index.slotOf(ids[i])->position, slots[i]);
    const auto after = index.searchBatch(100, data.data() + 200 * kDimension, 5, all, 1);
    EXPECT_EQ(after.ids, before.ids);
}

std::vector<float> withNaN(const std::vector<float>& data, std::size_t at) {
    std::vector<float> copy(data.begin() + 200 * kDimension, data.end());
    copy[at] = std::numeric_limits<float>::quiet_NaN();
    return copy;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CellsBadCallTest,
    testing::Values(
        BadCall{"add_short", [](vorn::Index& x, const auto& d) { x.add(900, std::span<const float>(d.data(), 7)); }, "has 7 components"},
        BadCall{"add_nan", [](vorn::Index& x, const auto& d) { x.add(900, std::span<const float>(withNaN(d, 3).data(), 8)); }, "not a number"},
        BadCall{"add_known_id", [](vorn::Index& x, const auto& d) { x.add(5, rowOf(d, 250)); }, "stored already"},
        BadCall{"add_no_id", [](vorn::Index& x, const auto& d) { x.add(vorn::SearchResults::kNoId, rowOf(d, 250)); },
                "marks a missing neighbour"},
        BadCall{"batch_no_id", [](vorn::Index& x, const auto& d) {
                    std::vector<std::uint64_t> more = sequence(100, 1000);
                    more[42] = vorn::SearchResults::kNoId;
                    x.addBatch(100, more.data(), d.data() + 200 * kDimension);
                }, "in row 42 cannot be stored"},
        BadCall{"batch_nan_late", [](vorn::Index& x, const auto& d) {
                    const auto rows = withNaN(d, 99 * kDimension + 2);
                    const auto more = sequence(100, 1000);
                    x.addBatch(100, more.data(), rows.data());
                }, "row 99"},
        BadCall{"batch_twice", [](vorn::Index& x, const auto& d) {
                    std::vector<std::uint64_t> more = sequence(100, 1000);
                    more[60] = 1010;
                    x.addBatch(100, more.data(), d.data() + 200 * kDimension);
                }, "twice"},
        BadCall{"search_k0", [](vorn::Index& x, const auto& d) { static_cast<void>(x.search(rowOf(d, 1), 0)); }, "k is 0"},
        BadCall{"search_nprobe_negative", [](vorn::Index& x, const auto& d) {
                    static_cast<void>(x.search(rowOf(d, 1), 3, vorn::SearchParams{.nprobe = -1}));
                }, "nprobe is -1"},
        BadCall{"search_long", [](vorn::Index& x, const auto& d) {
                    static_cast<void>(x.search(std::span<const float>(d.data(), 9), 3));
                }, "has 9 components"},
        BadCall{"search_inf", [](vorn::Index& x, const auto& d) {
                    std::vector<float> q(d.begin(), d.begin() + kDimension);
                    q[2] = std::numeric_limits<float>::infinity();
                    static_cast<void>(x.search(q, 3));
                }, "infinite"},
        BadCall{"train_non_empty", [](vorn::Index& x, const auto& d) { x.train(300, d.data()); }, "holds vectors"}),
    [](const testing::TestParamInfo<BadCall>& param) { return std::string(param.param.name); });

TEST(CellsTest, TrainingOnBadDataChangesNothing) {
    const std::vector<float> data = clustered(100, 8);
    vorn::Index index(cellsParams(16));
    EXPECT_THROW(index.train(10, data.data()), vorn::Error);  // fewer vectors than cells
    try {
        const auto ids = sequence(10);
        index.addBatch(10, ids.data(), data.data());
        FAIL() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_NE(std::string(error.what()).find("10 given, cells is 16"), std::string::npos) << error.what();
    }
    std::vector<float> bad = data;
    bad[50 * kDimension] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(index.train(100, bad.data()), vorn::Error);
    EXPECT_FALSE(index.trained());
    EXPECT_EQ(index.size(), 0U);
    EXPECT_THROW(index.add(1, rowOf(data, 1)), vorn::Error);  // untrained
    EXPECT_EQ(index.size(), 0U);
}

TEST(CellsTest, ParamsReadAndWriteTheCellsKeys) {
    const vorn::Params params = vorn::Params::fromString(
        "family=cells\ndimension=784\ncells=512\ntrain_sample=10000\ntrain_iterations=12\nload=0.8\nseed=3\n");
    EXPECT_EQ(params.family, vorn::Family::kCells);
    EXPECT_EQ(params.cells, 512);
    EXPECT_EQ(params.train_sample, 10000);
    EXPECT_EQ(params.train_iterations, 12);
    EXPECT_EQ(params.load, 0.8F);
    EXPECT_EQ(vorn::Params::fromString(params.toString()), params);
    EXPECT_EQ(vorn::Params::fromString("dimension=4\n").family, vorn::Family::kCells);  // no lsh key given
    const vorn::Params lsh = vorn::Params::fromString("dimension=4\nl=2\n");
    EXPECT_EQ(lsh.family, vorn::Family::kLsh);
    EXPECT_EQ(lsh.cells, 0);  // chosen from the data at training; an lsh index has none
    EXPECT_EQ(lsh.toString().find("cells"), std::string::npos);
    for (const char* text : {"family=tree\n", "cells=0\n", "cells=70000\n", "load=0\n", "load=1.5\n",
                             "train_iterations=-1\n", "train_sample=x\n"}) {
        const std::string key(text, std::string(text).find('='));
        try {
            static_cast<void>(vorn::Params::fromString((key == "family" ? "dimension=4\n" : "dimension=4\nfamily=cells\n") +
                                                       std::string(text)));
            ADD_FAILURE() << text;
        } catch (const vorn::Error& error) {
            const std::string line = key == "family" ? "2" : "3";
            EXPECT_NE(std::string(error.what()).find("param " + key + " on line " + line + " of the given text"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_THROW(vorn::Index(vorn::Params::fromString("family=cells\ncells=4\n")), vorn::Error);  // no dimension
    // Built in code without a family, an index is of the cells family.
    vorn::Params in_code;
    in_code.dimension = 8;
    const vorn::Index cells(in_code);
    EXPECT_FALSE(cells.trained());
    EXPECT_EQ(cells.params().family, vorn::Family::kCells);
}

// With cells and nprobe left out, the first training chooses both from its
// vectors; params() then holds them, a search given no nprobe scans that
// many cells, and a saved index keeps them.
TEST(CellsDefaultsTest, CellsAndNprobeAreChosenFromTheData) {
    EXPECT_EQ(vorn::defaultCellCount(0), 1);
    EXPECT_EQ(vorn::defaultCellCount(16), 4);         // n / 4 below 4 sqrt(n)
    EXPECT_EQ(vorn::defaultCellCount(60000), 980);    // 4 sqrt(n)
    EXPECT_EQ(vorn::defaultCellCount(std::uint64_t{1} << 40), 65535);
    const std::vector<float> data = clustered(4000, 11);
    vorn::Index index(vorn::Params::fromString("dimension=8\n"));
    ASSERT_EQ(index.params().family, vorn::Family::kCells);
    EXPECT_EQ(index.params().cells, 0);
    EXPECT_EQ(index.params().nprobe, 0);
    ASSERT_EQ(index.addBatch(4000, sequence(4000).data(), data.data()), 4000U);
    EXPECT_EQ(index.params().cells, vorn::defaultCellCount(4000));
    EXPECT_EQ(index.centroids().size(), static_cast<std::size_t>(index.params().cells) * kDimension);
    const std::int32_t nprobe = index.params().nprobe;
    EXPECT_GE(nprobe, 1);
    EXPECT_LT(nprobe, index.params().cells);  // clustered data needs a few cells, not all
    // Queries like the data: stored vectors moved a little.
    std::vector<float> queries(data.begin(), data.begin() + 50 * kDimension);
    std::mt19937 generator(12);
    std::normal_distribution<float> nudge(0.0F, 0.5F);
    for (float& x : queries) x += nudge(generator);
    const vorn::SearchResults own = index.searchBatch(50, queries.data(), 10);
    EXPECT_EQ(own.ids, index.searchBatch(50, queries.data(), 10, {.nprobe = nprobe}).ids);
    // Recall@10 of the default against the exact answers.
    std::size_t found = 0;
    for (std::size_t q = 0; q < 50; ++q) {
        const std::vector<std::uint64_t> truth = bruteForce(data, rowOf(queries, q), 10);
        for (std::size_t j = 0; j < 10; ++j) {
            found += std::count(truth.begin(), truth.end(), own.ids[q * 10 + j]);
        }
    }
    EXPECT_GE(static_cast<double>(found) / 500.0, 0.9);
    const std::string path = testing::TempDir() + "cells_defaults.vorn";
    index.save(path);
    const vorn::Index loaded = vorn::Index::load(path);
    std::remove(path.c_str());
    EXPECT_EQ(loaded.params(), index.params());
    EXPECT_EQ(loaded.searchBatch(50, queries.data(), 10).ids, own.ids);
    EXPECT_NE(index.params().toString().find("nprobe=" + std::to_string(nprobe) + "\n"), std::string::npos);
    // Asked again on the same vectors, the index gives what it chose; a
    // higher target needs at least as many cells.
    EXPECT_EQ(index.nprobeFor(vorn::kDefaultRecall, 4000, data.data()), nprobe);
    EXPECT_LE(index.nprobeFor(0.5, 4000, data.data(), 3), nprobe);
    EXPECT_GE(index.nprobeFor(1.0, 4000, data.data()), nprobe);
    for (const double bad : {0.0, -0.5, 1.5, std::nan("")}) {
        EXPECT_THROW(static_cast<void>(index.nprobeFor(bad, 4000, data.data())), vorn::Error) << bad;
    }
    EXPECT_THROW(static_cast<void>(index.nprobeFor(0.9, 1, data.data())), vorn::Error);
    EXPECT_THROW(static_cast<void>(vorn::Index(cellsParams(4)).nprobeFor(0.9, 4000, data.data())), vorn::Error);
    EXPECT_THROW(static_cast<void>(vorn::Index(vorn::Params::fromString("dimension=8\nl=1\nsize=9\nr=1\nw=1\n"))
                                       .nprobeFor(0.9, 4000, data.data())),
                 vorn::Error);
}

// A given nprobe stands; centroids given to an index that leaves cells out
// set its count.
TEST(CellsDefaultsTest, GivenSettingsStand) {
    const std::vector<float> data = clustered(600, 13);
    vorn::Index given(cellsParams(8, "nprobe=3\n"));
    given.train(600, data.data());
    EXPECT_EQ(given.params().nprobe, 3);
    EXPECT_EQ(given.params().cells, 8);
    vorn::Index adopting(vorn::Params::fromString("dimension=8\n"));
    adopting.trainWith(given.centroids(), 600, data.data());
    EXPECT_EQ(adopting.params().cells, 8);
    EXPECT_GE(adopting.params().nprobe, 1);
    EXPECT_THROW(adopting.search(rowOf(data, 0), 3, {.nprobe = -2}), vorn::Error);
    vorn::Index odd(vorn::Params::fromString("dimension=8\n"));
    EXPECT_THROW(odd.trainWith(std::vector<float>(12, 1.0F), 0, nullptr), vorn::Error);  // 1.5 centroids
}

}  // namespace
