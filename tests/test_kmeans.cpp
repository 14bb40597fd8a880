// Tests of the k-means training and the centroid queries: bit-for-bit the
// same centroids on any thread count and instruction set, empty-cell repair,
// the nearest cells against brute force, and bad input.
#include "kmeans.h"

#include "vorn/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vorn::CellDistance;
using vorn::Centroids;
using vorn::KMeansInit;
using vorn::KMeansParams;
using vorn::NearestTwo;

// count vectors around `clusters` centres spread over [0, 100)^dimension,
// each component off its centre by up to `spread`.
std::vector<float> clustered(size_t count, size_t dimension, size_t clusters, float spread, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> where(0.0F, 100.0F);
    std::uniform_real_distribution<float> noise(-spread, spread);
    std::vector<float> centres(clusters * dimension);
    for (float& x : centres) x = where(gen);
    std::vector<float> data(count * dimension);
    for (size_t i = 0; i < count; ++i) {
        const size_t c = i % clusters;
        for (size_t j = 0; j < dimension; ++j) data[i * dimension + j] = centres[c * dimension + j] + noise(gen);
    }
    return data;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& values) {
    std::vector<uint32_t> bits(values.size());
    std::transform(values.begin(), values.end(), bits.begin(), [](float v) { return std::bit_cast<uint32_t>(v); });
    return bits;
}

// Catches centroid sums whose order follows the work split: 3,000 vectors
// give many tasks, and the sample and both initialisations are covered.
TEST(KMeansTest, SameCentroidsBitForBitOnAnyThreadCountAndInstructionSet) {
    constexpr size_t kDimension = 37;
    const std::vector<float> data = clustered(3000, kDimension, 12, 20.0F, 3);
    for (const KMeansInit init : {KMeansInit::kPlusPlus, KMeansInit::kRandom}) {
        SCOPED_TRACE(init == KMeansInit::kPlusPlus ? "k-means++" : "random");
        KMeansParams params{.cells = 20, .train_sample = 2500, .train_iterations = 8, .seed = 7, .init = init,
                            .threads = 1, .kernel = nullptr};
        const std::vector<uint32_t> expected = bitsOf(vorn::trainKMeans(3000, kDimension, data.data(), params).values());
        for (const int32_t threads : {2, 7, 16}) {
            params.threads = threads;
            EXPECT_EQ(bitsOf(vorn::trainKMeans(3000, kDimension, data.data(), params).values()), expected)
                << threads << " threads";
        }
        params.threads = 3;
        params.kernel = vorn::distanceKernelFor(vorn::DistanceIsa::kScalar);
        EXPECT_EQ(bitsOf(vorn::trainKMeans(3000, kDimension, data.data(), params).values()), expected) << "scalar";
        params.kernel = nullptr;
        params.seed = 8;
        EXPECT_NE(bitsOf(vorn::trainKMeans(3000, kDimension, data.data(), params).values()), expected)
            << "another seed";
    }
}

// Plain Lloyd iterations from the given centroids: a full scan of every
// vector, ties to the lower cell, the same empty-cell rule and means summed
// in double in row order; stops when an assignment repeats.
std::vector<float> plainLloyd(const std::vector<float>& data, size_t dimension, std::vector<float> centroids,
                              int32_t iterations) {
    const size_t n = data.size() / dimension;
    const size_t cells = centroids.size() / dimension;
    std::vector<size_t> assigned(n, cells);
    for (int32_t iteration = 0; iteration < iterations; ++iteration) {
        std::vector<size_t> next(n);
        std::vector<float> own(n);
        std::vector<size_t> counts(cells, 0);
        for (size_t i = 0; i < n; ++i) {
            for (size_t c = 0; c < cells; ++c) {
                const float d = vorn::l2Squared(&data[i * dimension], &centroids[c * dimension], dimension);
                if (c == 0 || d < own[i]) {
                    own[i] = d;
                    next[i] = c;
                }
            }
            ++counts[next[i]];
        }
        if (next == assigned) break;
        assigned = next;
        std::vector<size_t> by_distance(n);
        for (size_t i = 0; i < n; ++i) by_distance[i] = i;
        std::stable_sort(by_distance.begin(), by_distance.end(), [&](size_t a, size_t b) { return own[a] > own[b]; });
        size_t candidate = 0;
        for (size_t c = 0; c < cells; ++c) {
            if (counts[c] != 0) continue;
            while (candidate < n && counts[assigned[by_distance[candidate]]] < 2) ++candidate;
            if (candidate == n) break;
            const size_t row = by_distance[candidate++];
            --counts[assigned[row]];
            assigned[row] = c;
            counts[c] = 1;
        }
        std::vector<double> sums(cells * dimension, 0.0);
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < dimension; ++j) sums[assigned[i] * dimension + j] += static_cast<double>(data[i * dimension + j]);
        }
        for (size_t c = 0; c < cells; ++c) {
            if (counts[c] == 0) continue;
            for (size_t j = 0; j < dimension; ++j) {
                centroids[c * dimension + j] = static_cast<float>(sums[c * dimension + j] / static_cast<double>(counts[c]));
            }
        }
    }
    return centroids;
}

// Catches a vector kept in its cell by bounds that do not hold: overlapping
// clusters keep vectors moving for many iterations, and the duplicated rows
// of the second set leave cells empty.
TEST(KMeansTest, SkippingByBoundsGivesThePlainLloydCentroids) {
    struct Case {
        const char* what;
        size_t dimension;
        std::vector<float> data;
        int32_t cells;
    };
    std::vector<float> duplicated = clustered(400, 6, 5, 1.0F, 41);
    for (size_t i = 200; i < 400; ++i) std::copy_n(&duplicated[(i % 3) * 6], 6, &duplicated[i * 6]);
    const Case cases[] = {{"overlapping clusters", 33, clustered(2000, 33, 40, 30.0F, 29), 25},
                          {"duplicated rows", 6, duplicated, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.data.size() / c.dimension;
        KMeansParams params{.cells = c.cells, .train_iterations = 0, .seed = 5, .threads = 4};
        const std::vector<float> start = vorn::trainKMeans(n, c.dimension, c.data.data(), params).values();
        params.train_iterations = 30;
        const std::vector<float> trained = vorn::trainKMeans(n, c.dimension, c.data.data(), params).values();
        EXPECT_EQ(bitsOf(trained), bitsOf(plainLloyd(c.data, c.dimension, start, 30)));
        EXPECT_NE(bitsOf(trained), bitsOf(start));
    }
}

TEST(KMeansTest, PlusPlusFindsWellSeparatedClusters) {
    constexpr size_t kDimension = 10;
    constexpr size_t kClusters = 16;
    const std::vector<float> data = clustered(1600, kDimension, kClusters, 0.5F, 11);
    const KMeansParams params{.cells = kClusters, .train_iterations = 5, .seed = 1, .init = KMeansInit::kPlusPlus};
    const Centroids centroids = vorn::trainKMeans(1600, kDimension, data.data(), params);
    // Each of the first kClusters vectors is one cluster: a centroid lies
    // within the cluster's spread (0.5 per component) and no two share one.
    std::set<int32_t> cells;
    for (size_t c = 0; c < kClusters; ++c) {
        const NearestTwo best = centroids.nearestTwo({data.data() + c * kDimension, kDimension});
        EXPECT_LT(best.first.distance, 0.5F * 0.5F * kDimension) << "cluster " << c;
        cells.insert(best.first.cell);
    }
    EXPECT_EQ(cells.size(), kClusters);
}

// Six copies of the origin and two other points for three cells: a random
// pick often takes the origin twice or three times, and the cells that get
// no vector must take the far points.
TEST(KMeansTest, EmptyCellsTakeTheFarthestVectors) {
    const std::vector<float> data = {0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 10, 0, 0, 0, 0};
    const std::set<std::vector<float>> expected = {{0, 0}, {10, 0}, {0, 10}};
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        const KMeansParams params{.cells = 3, .train_iterations = 3, .seed = seed, .init = KMeansInit::kRandom};
        const Centroids centroids = vorn::trainKMeans(8, 2, data.data(), params);
        std::set<std::vector<float>> got;
        for (int32_t c = 0; c < 3; ++c) got.insert({centroids.centroid(c)[0], centroids.centroid(c)[1]});
        EXPECT_EQ(got, expected) << "seed " << seed;
    }
}

TEST(KMeansTest, WithoutIterationsTheCentroidsAreDistinctSampleRows) {
    constexpr size_t kDimension = 5;
    const std::vector<float> data = clustered(200, kDimension, 200, 0.0F, 5);  // 200 distinct rows
    for (const KMeansInit init : {KMeansInit::kPlusPlus, KMeansInit::kRandom}) {
        const KMeansParams params{.cells = 50, .train_sample = 60, .train_iterations = 0, .seed = 3, .init = init};
        const Centroids centroids = vorn::trainKMeans(200, kDimension, data.data(), params);
        std::set<size_t> rows;
        for (int32_t c = 0; c < 50; ++c) {
            const auto* row = std::find_if(data.data(), data.data() + data.size(), [&](const float& x) {
                const size_t at = static_cast<size_t>(&x - data.data());
                return at % kDimension == 0 && std::equal(centroids.centroid(c), centroids.centroid(c) + kDimension, &x);
            });
            ASSERT_NE(row, data.data() + data.size()) << "centroid " << c << " is no input row";
            rows.insert(static_cast<size_t>(row - data.data()) / kDimension);
        }
        EXPECT_EQ(rows.size(), 50U);
    }
}

struct BadTraining {
    const char* what;
    size_t n;
    size_t dimension;
    KMeansParams params;
    size_t poison_at;  // index of a component made NaN or infinite; beyond the data: none
    float poison;
    const char* message;
    friend void PrintTo(const BadTraining& c, std::ostream* os) { *os << c.what; }
};

class KMeansBadInputTest : public testing::TestWithParam<BadTraining> {};

TEST_P(KMeansBadInputTest, ThrowsNamingTheValue) {
    const BadTraining c = GetParam();
    std::vector<float> data(std::max<size_t>(c.n * c.dimension, 1), 1.0F);
    if (c.poison_at < data.size()) data[c.poison_at] = c.poison;
    try {
        static_cast<void>(vorn::trainKMeans(c.n, c.dimension, data.data(), c.params));
        FAIL() << "no exception";
    } catch (const vorn::Error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
}

constexpr size_t kNone = 1U << 30;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, KMeansBadInputTest, testing::Values(
    BadTraining{"dimension 0", 10, 0, {.cells = 2}, kNone, 0, "dimension of at least 1; got 0"},
    BadTraining{"no cells", 10, 3, {.cells = 0}, kNone, 0, "at least 1 cell; got 0"},
    BadTraining{"fewer vectors than cells", 9, 3, {.cells = 10}, kNone, 0, "got 9 vectors for 10 cells"},
    BadTraining{"sample smaller than cells", 100, 3, {.cells = 10, .train_sample = 9}, kNone, 0,
                "training sample of at least as many vectors as cells; got 9 for 10 cells"},
    BadTraining{"negative iterations", 10, 3, {.cells = 2, .train_iterations = -1}, kNone, 0,
                "0 or more iterations; got -1"},
    BadTraining{"negative threads", 10, 3, {.cells = 2, .threads = -2}, kNone, 0, "0 or more threads; got -2"},
    BadTraining{"NaN", 10, 3, {.cells = 2}, 3 * 7 + 2, kNan, "vector 7 has a NaN at component 2"},
    BadTraining{"infinity", 10, 3, {.cells = 2}, 29, -kInf, "vector 9 has an infinite value at component 2"}));

// All distances from query to the centroids, sorted by distance then cell.
std::vector<CellDistance> bruteForce(const Centroids& centroids, const float* query) {
    std::vector<CellDistance> all;
    for (int32_t c = 0; c < centroids.cells(); ++c) {
        all.push_back({c, vorn::l2Squared(query, centroids.centroid(c), centroids.dimension())});
    }
    std::sort(all.begin(), all.end(), [](const CellDistance& a, const CellDistance& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.cell < b.cell);
    });
    return all;
}

// Centroids on a coarse grid, many of them repeated, so that ties between
// cells are frequent and must go to the lower cell number.
Centroids gridCentroids(int32_t cells, size_t dimension) {
    std::mt19937 gen(17);
    std::uniform_int_distribution<int> coordinate(0, 3);
    std::vector<float> values(static_cast<size_t>(cells) * dimension);
    for (float& x : values) x = static_cast<float>(coordinate(gen));
    return Centroids(cells, dimension, std::move(values));
}

TEST(CentroidsTest, NearestCellsAndNearestTwoMatchBruteForceWithTiesByCell) {
    constexpr size_t kDimension = 3;
    constexpr size_t kQueries = 42;  // the batch's last group of four is short
    for (const int32_t cells : {1, 2, 37, 1500}) {
        SCOPED_TRACE(std::to_string(cells) + " cells");
        const Centroids centroids = gridCentroids(cells, kDimension);
        const std::vector<float> queries = clustered(kQueries, kDimension, kQueries, 0.0F, 23);
        std::vector<float> grid_queries(kQueries * kDimension);
        std::transform(queries.begin(), queries.end(), grid_queries.begin(),
                       [](float x) { return std::floor(x / 25.0F); });
        for (const std::vector<float>* set : std::vector<const std::vector<float>*>{&queries, &grid_queries}) {
            std::vector<NearestTwo> batch(kQueries);
            centroids.nearestTwoBatch(kQueries, set->data(), 3, batch.data());
            for (size_t q = 0; q < kQueries; ++q) {
                const float* query = set->data() + q * kDimension;
                const std::vector<CellDistance> expected = bruteForce(centroids, query);
                for (const int32_t nprobe : {1, 8, cells, cells + 5}) {
                    const auto keep = static_cast<size_t>(std::min(nprobe, cells));
                    EXPECT_EQ(centroids.nearestCells({query, kDimension}, nprobe),
                              std::vector<CellDistance>(expected.begin(), expected.begin() + static_cast<long>(keep)))
                        << "query " << q << ", nprobe " << nprobe;
                }
                const NearestTwo two = centroids.nearestTwo({query, kDimension});
                EXPECT_EQ(two.first, expected[0]);
                const CellDistance none{-1, kInf};
                EXPECT_EQ(two.second, cells > 1 ? expected[1] : none);
                EXPECT_EQ(batch[q].first, two.first);
                EXPECT_EQ(batch[q].second, two.second);
            }
        }
    }
}

TEST(CentroidsTest, NaNQueryStillNamesCellsInCellOrder) {
    const Centroids centroids = gridCentroids(5, 2);
    const float query[2] = {kNan, 1.0F};
    const std::vector<CellDistance> got = centroids.nearestCells(query, 3);
    ASSERT_EQ(got.size(), 3U);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], (CellDistance{i, kInf}));
    const NearestTwo two = centroids.nearestTwo(query);
    EXPECT_EQ(two.first.cell, 0);
    EXPECT_EQ(two.second.cell, 1);
}

TEST(CentroidsTest, BadQueriesAndShapesThrow) {
    const Centroids centroids = gridCentroids(4, 3);
    const float query[4] = {0, 0, 0, 0};
    EXPECT_THROW(static_cast<void>(centroids.nearestCells({query, 3}, 0)), vorn::Error);
    EXPECT_THROW(static_cast<void>(centroids.nearestCells({query, 4}, 1)), vorn::Error);
    EXPECT_THROW(static_cast<void>(centroids.nearestTwo({query, 2})), vorn::Error);
    NearestTwo out{};
    EXPECT_THROW(centroids.nearestTwoBatch(1, query, -1, &out), vorn::Error);
    EXPECT_THROW(Centroids(0, 3, {}), vorn::Error);
    EXPECT_THROW(Centroids(2, 0, {}), vorn::Error);
    EXPECT_THROW(Centroids(2, 3, std::vector<float>(5)), vorn::Error);
}

// Vectors from integer arithmetic alone, the same on every compiler and
// word size: `clusters` centres in [0, 64)^dimension, each vector a centre
// plus an offset in [-spread, spread) on a grid of 1/1024.
std::vector<float> integerClusters(size_t count, size_t dimension, size_t clusters, uint32_t spread, uint64_t seed) {
    uint64_t state = seed;
    const auto next = [&state] {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    std::vector<float> centres(clusters * dimension);
    for (float& x : centres) x = static_cast<float>(next() % 65536) / 1024.0F;
    std::vector<float> data(count * dimension);
    for (size_t i = 0; i < count; ++i) {
        const size_t c = static_cast<size_t>(next() % clusters);
        for (size_t j = 0; j < dimension; ++j) {
            const auto offset = static_cast<int64_t>(next() % (2 * uint64_t{spread} * 1024)) -
                                static_cast<int64_t>(uint64_t{spread} * 1024);
            data[i * dimension + j] = centres[c * dimension + j] + static_cast<float>(offset) / 1024.0F;
        }
    }
    return data;
}

// FNV-1a over 32-bit words.
uint64_t fnv(uint64_t hash, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((word >> shift) & 0xFFU)) * 0x100000001B3ULL;
    return hash;
}

// Catches any change in which cell a vector is given or in the order of the
// sums: the centroids and the nearest two of every vector, as hashes of
// their bits, against the values this code gave when they were recorded.
// The cases span the cell counts below and above where the assignment's
// shortcuts start, dimensions on both sides of 8, 32 and a block of
// centroids, and both initialisations, with and without a sample.
TEST(KMeansTest, FixedInputsGiveTheRecordedCentroids) {
    struct Case {
        size_t dimension;
        size_t n;
        size_t clusters;
        uint32_t spread;
        int32_t cells;
        size_t sample;
        int32_t iterations;
        KMeansInit init;
        uint64_t centroids;  // hash of the centroid bits
        uint64_t nearest;    // hash of every vector's nearest two, cells and distance bits
    };
    const Case cases[] = {
        {1, 900, 7, 3, 9, 0, 10, KMeansInit::kRandom, 0xE2BC86E2B1F9F52CULL, 0xB10319C70DBA49DDULL},
        {2, 2000, 30, 2, 40, 1500, 10, KMeansInit::kRandom, 0x88D4F1FC1BA9EF2CULL, 0x3C7BC415D5CC1D12ULL},
        {5, 4000, 100, 4, 63, 0, 10, KMeansInit::kRandom, 0x88D4CC1A37CCDD72ULL, 0xB67106A1A76C6A3BULL},
        {5, 3000, 20, 8, 300, 0, 6, KMeansInit::kPlusPlus, 0xF25E710F9487F407ULL, 0x99EAD59604DA255AULL},
        {8, 3000, 50, 4, 120, 2600, 10, KMeansInit::kRandom, 0x6CD5A7EDF401CE51ULL, 0xF5EC915515FE994EULL},
        {13, 2500, 40, 6, 70, 0, 10, KMeansInit::kPlusPlus, 0xA29D0B44E595AAD1ULL, 0x198FFF893A818762ULL},
        {32, 2000, 30, 6, 45, 0, 10, KMeansInit::kRandom, 0x1CAA79DF81B5B8BDULL, 0xDB2EBEE81910A271ULL},
        {33, 2000, 30, 6, 45, 0, 10, KMeansInit::kRandom, 0xC18C5917D234747CULL, 0x20C37713D90896ADULL},
        {128, 2500, 40, 10, 230, 0, 8, KMeansInit::kRandom, 0x4AD6C506875704F0ULL, 0x5E9256D05D7F0E0BULL},
        {300, 1200, 20, 10, 100, 0, 6, KMeansInit::kPlusPlus, 0xA9C2ECD59E67ACE0ULL, 0xE2ECAF47C6C86EFBULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dimension " + std::to_string(c.dimension) + ", " + std::to_string(c.cells) + " cells");
        const std::vector<float> data = integerClusters(c.n, c.dimension, c.clusters, c.spread, c.dimension);
        for (const vorn::DistanceKernel* kernel : {static_cast<const vorn::DistanceKernel*>(nullptr),
                                                   vorn::distanceKernelFor(vorn::DistanceIsa::kScalar)}) {
            SCOPED_TRACE(kernel != nullptr ? kernel->name : "fastest kernel");
            const KMeansParams params{.cells = c.cells, .train_sample = c.sample, .train_iterations = c.iterations,
                                      .seed = 11, .init = c.init, .threads = 3, .kernel = kernel};
            const Centroids centroids = vorn::trainKMeans(c.n, c.dimension, data.data(), params);
            uint64_t hash = 0xCBF29CE484222325ULL;
            for (const uint32_t word : bitsOf(centroids.values())) hash = fnv(hash, word);
            std::vector<NearestTwo> nearest(c.n);
            centroids.nearestTwoBatch(c.n, data.data(), 2, nearest.data());
            uint64_t answers = 0xCBF29CE484222325ULL;
            for (const NearestTwo& two : nearest) {
                for (const CellDistance& cell : {two.first, two.second}) {
                    answers = fnv(fnv(answers, static_cast<uint32_t>(cell.cell)),
                                  std::bit_cast<uint32_t>(cell.distance));
                }
            }
            EXPECT_EQ(hash, c.centroids);
            EXPECT_EQ(answers, c.nearest);
            for (size_t i = 0; i < 40; ++i) {
                const NearestTwo one = centroids.nearestTwo({data.data() + i * c.dimension, c.dimension});
                EXPECT_EQ(one.first, nearest[i].first) << "vector " << i;
                EXPECT_EQ(one.second, nearest[i].second) << "vector " << i;
            }
        }
    }
}

}  // namespace
