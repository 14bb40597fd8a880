// bench_router: finding a query's nprobe nearest centroids, by the exact scan
// of Centroids::nearestCells against the centroid router (router.h), for
// 1,024 to 65,536 centroids of 784 and 128 floats.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <vector>

#include "kmeans.h"
#include "router.h"

namespace {

// One seeded generator fills the rows in order, so equal arguments give equal data: both
// benchmarks get the same centroids from seed 1 and the same queries from seed 2.
std::vector<float> gaussian(size_t count, size_t dimension, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0F, 30.0F);
    std::vector<float> values(count * dimension);
    for (float& x : values) x = normal(rng);
    return values;
}

constexpr int kNprobe = 8;

void BM_ExactNearestCells(benchmark::State& state) {
    const auto cells = static_cast<size_t>(state.range(0));
    const auto d = static_cast<size_t>(state.range(1));
    const vorn::Centroids centroids(static_cast<int32_t>(cells), d, gaussian(cells, d, 1));
    const std::vector<float> queries = gaussian(64, d, 2);
    size_t q = 0;
    for (auto _ : state) {
        // The index wraps over the 64 queries: iteration 65 has q = 64 and reads row 0 again.
        benchmark::DoNotOptimize(centroids.nearestCells(std::span<const float>(queries.data() + (q++ % 64) * d, d), kNprobe));
    }
    // Each iteration answers one query, so items per second are queries per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_RouterNearestCells(benchmark::State& state) {
    const auto cells = static_cast<size_t>(state.range(0));
    const auto d = static_cast<size_t>(state.range(1));
    const std::vector<float> values = gaussian(cells, d, 1);
    const vorn::CentroidRouter router(cells, d, values.data());
    const std::vector<float> queries = gaussian(64, d, 2);
    // Kept outside the loop so that their storage can carry over between queries.
    vorn::RouterScratch scratch;
    std::vector<uint32_t> out;
    size_t q = 0;
    for (auto _ : state) {
        router.route(queries.data() + (q++ % 64) * d, values.data(), kNprobe,
                     vorn::CentroidRouter::defaultShortlist(kNprobe), &out, &scratch);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each pair is {centroids, dimension}; {65536, 128} makes 8,388,608 floats, 32 MiB. Keep both
// lists equal, or a size loses its counterpart.
BENCHMARK(BM_ExactNearestCells)->Args({1024, 784})->Args({1024, 128})->Args({16384, 128})->Args({65536, 128});
BENCHMARK(BM_RouterNearestCells)->Args({1024, 784})->Args({1024, 128})->Args({16384, 128})->Args({65536, 128});
