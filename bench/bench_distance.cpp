// bench_distance.cpp: bytes of vectors scanned per second on one core by the
// squared-distance kernels, one query against a block of rows, beside a
// plain memcpy of the same block. The block either fits in the caches
// (256 KiB) or does not (128 MiB); bytes_per_second counts the block only,
// once per pass however many queries the pass serves (one, two or four).
// indexScan is the same measure for vorn::Index's searches on one thread:
// the floats of the candidates each query ranks, counted once per candidate,
// with the hashing, gathering and ranking of the search included.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "distance.h"
#include "synthetic.h"
#include "vorn/index.h"

namespace {

constexpr size_t kCacheBytes = size_t{256} << 10;
constexpr size_t kMemoryBytes = size_t{128} << 20;
// The floats of the searched indexes, twice the last-level cache here.
constexpr size_t kIndexBytes = size_t{64} << 20;

std::vector<float> randomValues(size_t count) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> value(0.0F, 255.0F);
    std::vector<float> values(count);
    for (float& v : values) v = value(gen);
    return values;
}

// One query against every row of a block of `bytes` bytes of dimension-float
// rows (range 0: dimension, range 1: block bytes).
void scanBlock(benchmark::State& state, vorn::DistanceIsa isa) {
    const vorn::DistanceKernel* kernel = vorn::distanceKernelFor(isa);
    if (kernel == nullptr) {
        state.SkipWithError("instruction set not available on this processor");
        return;
    }
    const auto dimension = static_cast<size_t>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1)) / (dimension * sizeof(float));
    const std::vector<float> block = randomValues(rows * dimension);
    const std::vector<float> query = randomValues(dimension);
    std::vector<float> out(rows);
    for (auto _ : state) {
        kernel->l2_squared_batch(query.data(), block.data(), rows, dimension, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows * dimension * sizeof(float)));
}

// Two queries against every row of the block, each row read once for both;
// the bytes count the block once.
// The same scan by inner product (range 0: dimension, range 1: block bytes).
void scanBlockIp(benchmark::State& state, vorn::DistanceIsa isa) {
    const vorn::DistanceKernel* kernel = vorn::distanceKernelFor(isa);
    if (kernel == nullptr) {
        state.SkipWithError("instruction set not available on this processor");
        return;
    }
    const auto dimension = static_cast<size_t>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1)) / (dimension * sizeof(float));
    const std::vector<float> block = randomValues(rows * dimension);
    const std::vector<float> query = randomValues(dimension);
    std::vector<float> out(rows);
    for (auto _ : state) {
        kernel->inner_product_batch(query.data(), block.data(), rows, dimension, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows * dimension * sizeof(float)));
}

void scanBlockPair(benchmark::State& state, vorn::DistanceIsa isa) {
    const vorn::DistanceKernel* kernel = vorn::distanceKernelFor(isa);
    if (kernel == nullptr) {
        state.SkipWithError("instruction set not available on this processor");
        return;
    }
    const auto dimension = static_cast<size_t>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1)) / (dimension * sizeof(float));
    const std::vector<float> block = randomValues(rows * dimension);
    const std::vector<float> queries = randomValues(2 * dimension);
    std::vector<float> out0(rows);
    std::vector<float> out1(rows);
    for (auto _ : state) {
        kernel->l2_squared_pair_batch(queries.data(), queries.data() + dimension, block.data(), rows, dimension,
                                      out0.data(), out1.data());
        benchmark::DoNotOptimize(out0.data());
        benchmark::DoNotOptimize(out1.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows * dimension * sizeof(float)));
}

// The dot products of four queries with every row of the block, the filter
// in front of exact distances; the bytes count the block once.
void dotTileBlock(benchmark::State& state, vorn::DistanceIsa isa) {
    const vorn::DistanceKernel* kernel = vorn::distanceKernelFor(isa);
    if (kernel == nullptr) {
        state.SkipWithError("instruction set not available on this processor");
        return;
    }
    const auto dimension = static_cast<size_t>(state.range(0));
    const size_t rows = static_cast<size_t>(state.range(1)) / (dimension * sizeof(float));
    const std::vector<float> block = randomValues(rows * dimension);
    const std::vector<float> queries = randomValues(4 * dimension);
    const float* vectors[4] = {queries.data(), queries.data() + dimension, queries.data() + 2 * dimension,
                               queries.data() + 3 * dimension};
    std::vector<float> out(4 * rows);
    for (auto _ : state) {
        kernel->dot_tile(vectors, block.data(), rows, dimension, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows * dimension * sizeof(float)));
}

// The same block copied by memcpy: the speed at which one core reads it.
void memcpyBlock(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(1));
    const std::vector<float> block = randomValues(bytes / sizeof(float));
    std::vector<float> copy(block.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), block.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.size() * sizeof(float)));
}

// searchBatch on one thread over an index of vectors well beyond the
// caches (range 0: family, 0 lsh and 1 cells; range 1: dimension; range 2:
// nprobe). The index is built once per family and dimension.
void indexScan(benchmark::State& state) {
    const bool cells = state.range(0) == 1;
    const int dimension = static_cast<int>(state.range(1));
    const size_t n = kIndexBytes / (static_cast<size_t>(dimension) * sizeof(float));
    constexpr size_t kQueries = 1000;
    static std::vector<std::unique_ptr<vorn::Index>> built(4);
    std::unique_ptr<vorn::Index>& index = built[(cells ? 2U : 0U) + (dimension == 128 ? 1U : 0U)];
    if (!index) {
        const std::string d = std::to_string(dimension);
        const std::string text =
            cells ? "family=cells\ndimension=" + d + "\ncells=" +
                        std::to_string(static_cast<long>(std::sqrt(static_cast<double>(n)))) + "\nmax_steps=200\n"
                  : "r=1\nw=8\nk=10\nl=10\nsize=" + std::to_string((n * 10 + 89) / 90) + "\ndimension=" + d +
                        "\noffset=2\nmax_steps=200\np=1\nlsh_type=e\noptimize_kickout=on\n";
        index = std::make_unique<vorn::Index>(vorn::Params::fromString(text));
        const std::vector<float> data = clusteredVectors(n, dimension, 1);
        std::vector<std::uint64_t> ids(n);
        for (size_t i = 0; i < n; ++i) ids[i] = i;
        index->addBatch(n, ids.data(), data.data(), 1);
    }
    const std::vector<float> queries = clusteredVectors(kQueries, dimension, 2);
    const vorn::SearchParams settings{.nprobe = static_cast<std::int32_t>(state.range(2))};
    double candidates = 0.0;
    for (auto _ : state) {
        const vorn::SearchResults found = index->searchBatch(kQueries, queries.data(), 10, settings, 1);
        candidates = 0.0;
        for (const std::uint32_t c : found.candidates) candidates += c;
        benchmark::DoNotOptimize(found.ids.data());
    }
    const double bytes_per_pass = candidates * static_cast<double>(dimension) * sizeof(float);
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes_per_pass));
    state.counters["candidates/query"] = candidates / static_cast<double>(kQueries);
    state.counters["stored"] = static_cast<double>(index->size());
}

// Rows of the 128 MiB block copied by memcpy in a random order, each row
// once a pass (range 0: dimension): the speed at which one core reads
// scattered rows, as the candidates of an lsh search lie.
void memcpyRandomRows(benchmark::State& state) {
    const auto dimension = static_cast<size_t>(state.range(0));
    const size_t rows = kMemoryBytes / (dimension * sizeof(float));
    const std::vector<float> block = randomValues(rows * dimension);
    std::vector<uint32_t> order(rows);
    for (size_t i = 0; i < rows; ++i) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(54321));
    std::vector<float> copy(dimension);
    for (auto _ : state) {
        for (const uint32_t row : order) {
            std::memcpy(copy.data(), block.data() + row * dimension, dimension * sizeof(float));
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(rows * dimension * sizeof(float)));
}

void blockSizes(benchmark::internal::Benchmark* b) {
    for (const int64_t dimension : {5, 128, 784}) {
        for (const size_t bytes : {kCacheBytes, kMemoryBytes}) b->Args({dimension, static_cast<int64_t>(bytes)});
    }
}

BENCHMARK(memcpyBlock)->Args({0, static_cast<int64_t>(kCacheBytes)})->Args({0, static_cast<int64_t>(kMemoryBytes)});
BENCHMARK(memcpyRandomRows)->Arg(5)->Arg(128);
BENCHMARK_CAPTURE(scanBlock, scalar, vorn::DistanceIsa::kScalar)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlock, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlock, avx512, vorn::DistanceIsa::kAvx512)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockIp, scalar, vorn::DistanceIsa::kScalar)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockIp, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockIp, avx512, vorn::DistanceIsa::kAvx512)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockPair, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockPair, avx512, vorn::DistanceIsa::kAvx512)->Apply(blockSizes);
BENCHMARK_CAPTURE(dotTileBlock, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK(indexScan)
    ->ArgNames({"cells", "dimension", "nprobe"})
    ->Args({0, 5, 1})
    ->Args({0, 128, 1})
    ->Args({1, 5, 1})
    ->Args({1, 128, 1})
    ->Args({1, 128, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
