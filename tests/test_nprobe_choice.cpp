// Tests of the nprobe a cells index chooses from its training data.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kmeans.h"
#include "nprobe_choice.h"

namespace {

std::vector<float> uniformRows(std::size_t n, std::size_t d, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.0F, 1.0F);
    std::vector<float> rows(n * d);
    for (float& x : rows) x = value(generator);
    return rows;
}

vorn::Centroids train(const std::vector<float>& rows, std::size_t d, std::int32_t cells) {
    vorn::KMeansParams params;
    params.cells = cells;
    params.threads = 1;
    return vorn::trainKMeans(rows.size() / d, d, rows.data(), params);
}

// Far-apart clusters, one centroid each: every neighbour is in the query's own cell.
TEST(NprobeChoiceTest, SeparatedClustersNeedOneCell) {
    constexpr std::size_t kD = 4;
    std::vector<float> rows = uniformRows(400, kD, 1);
    for (std::size_t i = 0; i < 400; ++i) rows[i * kD] += static_cast<float>(i % 4) * 100.0F;
    const vorn::Centroids centroids = train(rows, kD, 4);
    const vorn::NprobeCurve curve = vorn::measureNprobeCurve(centroids, 400, rows.data(), 10, nullptr, 2);
    EXPECT_EQ(curve.pairs, 200U * 10U);
    EXPECT_EQ(curve.at_rank[0], curve.pairs);
    EXPECT_EQ(curve.nprobeFor(0.95), 1);
    EXPECT_EQ(curve.nprobeFor(1.0), 1);
}

// Uniform vectors: more recall needs more cells, all of them for every
// neighbour; the curve is the same on any number of threads.
TEST(NprobeChoiceTest, UniformDataNeedsMoreCellsForMoreRecall) {
    constexpr std::size_t kD = 8;
    const std::vector<float> rows = uniformRows(3000, kD, 2);
    const vorn::Centroids centroids = train(rows, kD, 32);
    const vorn::NprobeCurve one = vorn::measureNprobeCurve(centroids, 3000, rows.data(), 10, nullptr, 1);
    const vorn::NprobeCurve many = vorn::measureNprobeCurve(centroids, 3000, rows.data(), 10, nullptr, 7);
    EXPECT_EQ(one.at_rank, many.at_rank);
    EXPECT_EQ(one.pairs, 200U * 10U);
    const std::int32_t half = one.nprobeFor(0.5);
    const std::int32_t most = one.nprobeFor(0.95);
    EXPECT_GE(half, 1);
    EXPECT_GT(most, half);
    EXPECT_LE(one.nprobeFor(1.0), 32);
    EXPECT_GE(one.nprobeFor(1.0), most);
}

TEST(NprobeChoiceTest, TooFewRowsGiveOneCell) {
    const std::vector<float> rows = {1.0F, 2.0F};
    const vorn::Centroids centroids(1, 2, {1.0F, 2.0F});
    const vorn::NprobeCurve curve = vorn::measureNprobeCurve(centroids, 1, rows.data(), 10, nullptr, 1);
    EXPECT_EQ(curve.pairs, 0U);
    EXPECT_EQ(curve.nprobeFor(0.95), 1);
}

}  // namespace
