// bench_distance.cpp: bytes of vectors scanned per second on one core by the
// squared-distance kernels, one query against a block of rows, beside a
// plain memcpy of the same block. The block either fits in the caches
// (256 KiB) or does not (128 MiB); bytes_per_second counts the block only,
// once per pass however many queries the pass serves (one, two or four).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "distance.h"

namespace {

constexpr size_t kCacheBytes = size_t{256} << 10;
constexpr size_t kMemoryBytes = size_t{128} << 20;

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

void blockSizes(benchmark::internal::Benchmark* b) {
    for (const int64_t dimension : {5, 128, 784}) {
        for (const size_t bytes : {kCacheBytes, kMemoryBytes}) b->Args({dimension, static_cast<int64_t>(bytes)});
    }
}

BENCHMARK(memcpyBlock)->Args({0, static_cast<int64_t>(kCacheBytes)})->Args({0, static_cast<int64_t>(kMemoryBytes)});
BENCHMARK_CAPTURE(scanBlock, scalar, vorn::DistanceIsa::kScalar)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlock, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlock, avx512, vorn::DistanceIsa::kAvx512)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockPair, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);
BENCHMARK_CAPTURE(scanBlockPair, avx512, vorn::DistanceIsa::kAvx512)->Apply(blockSizes);
BENCHMARK_CAPTURE(dotTileBlock, avx2, vorn::DistanceIsa::kAvx2)->Apply(blockSizes);

}  // namespace
