// bench_lsh.cpp: LSH values of one vector for all tables, the all-tables
// kernel on each instruction set against the plain per-table computation.
// The FLOP/s counter counts 2 x l x k x dimension operations per vector.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_common.h"
#include "lsh.h"

namespace {

constexpr int32_t kTables = 10;
constexpr int32_t kProjections = 10;
constexpr int32_t kVectors = 64;  // hashed in turn, so no result is reused

// Builds a parameter set of l = k = 10 for dimension, with the configuration
// echo kept off the benchmark's output. Null on failure.
LshParam* buildSet(int32_t dimension, bool hamming) {
    const std::string text = "r=1\nw=8\nk=" + std::to_string(kProjections) + "\nl=" + std::to_string(kTables) +
                             "\nsize=100\ndimension=" + std::to_string(dimension) +
                             "\noffset=1\nmax_steps=10\np=0.5\nlsh_type=" + (hamming ? "h" : "e") + "\n";
    return buildQuietSet(text, "bench_lsh");
}

std::vector<std::vector<float>> makeVectors(int32_t dimension) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> value(0.0F, 100.0F);
    std::vector<std::vector<float>> vectors(kVectors, std::vector<float>(static_cast<size_t>(dimension)));
    for (auto& v : vectors) {
        for (float& x : v) x = value(gen);
    }
    return vectors;
}

void setCounters(benchmark::State& state, int32_t dimension) {
    const double flops = 2.0 * kTables * kProjections * dimension;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations());
}

// All l values through computeLshAll on one instruction set.
void allTables(benchmark::State& state, LshIsa isa, bool hamming) {
    const auto dimension = static_cast<int32_t>(state.range(0));
    LshParam* param = buildSet(dimension, hamming);
    if (param == nullptr) {
        state.SkipWithError("parameter set not built");
        return;
    }
    if (!lshParamSetIsa(param, isa)) {
        freeLshParam(param);
        global_lsh_param = nullptr;
        state.SkipWithError("instruction set not available on this processor");
        return;
    }
    const auto vectors = makeVectors(dimension);
    uint32_t values[kTables];
    size_t next = 0;
    for (auto _ : state) {
        computeLshAll(vectors[next].data(), values);
        benchmark::DoNotOptimize(values);
        next = (next + 1) % vectors.size();
    }
    setCounters(state, dimension);
    freeLshParam(param);
    global_lsh_param = nullptr;
}

// The same l values table by table through hash, as the index asks for them
// when it cannot take the all-tables path.
void perTable(benchmark::State& state, int32_t (*hash)(void*, int32_t), bool hamming) {
    const auto dimension = static_cast<int32_t>(state.range(0));
    LshParam* param = buildSet(dimension, hamming);
    if (param == nullptr) {
        state.SkipWithError("parameter set not built");
        return;
    }
    auto vectors = makeVectors(dimension);
    size_t next = 0;
    for (auto _ : state) {
        for (int32_t t = 0; t < kTables; ++t) benchmark::DoNotOptimize(hash(vectors[next].data(), t));
        next = (next + 1) % vectors.size();
    }
    setCounters(state, dimension);
    freeLshParam(param);
    global_lsh_param = nullptr;
}

void BM_E2lshAllScalar(benchmark::State& state) { allTables(state, LshIsa::kScalar, false); }
void BM_E2lshAllAvx2(benchmark::State& state) { allTables(state, LshIsa::kAvx2, false); }
void BM_E2lshAllAvx512(benchmark::State& state) { allTables(state, LshIsa::kAvx512, false); }
void BM_E2lshPerTable(benchmark::State& state) { perTable(state, computeLsh, false); }
void BM_E2lshPlain(benchmark::State& state) { perTable(state, computeLshPlain, false); }
void BM_HammingAllAvx2(benchmark::State& state) { allTables(state, LshIsa::kAvx2, true); }
void BM_HammingPlain(benchmark::State& state) { perTable(state, computeLshPlain, true); }

}  // namespace

BENCHMARK(BM_E2lshAllScalar)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_E2lshAllAvx2)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_E2lshAllAvx512)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_E2lshPerTable)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_E2lshPlain)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_HammingAllAvx2)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_HammingPlain)->Arg(5)->Arg(128)->Arg(784);
