// bench_insert.cpp: one insertion step on a loaded index (the finder and the
// engine's choice among its candidates), and whole loads of an index to 90%,
// with the all-tables LSH path against the per-table plain one.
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
#include "vorn.h"

namespace {

constexpr int32_t kTables = 10;
constexpr int32_t kProjections = 10;
constexpr double kLoad = 0.9;

// Stands in for computeLsh so that the index cannot take the all-tables path.
int32_t plainHash(void* data, int32_t index) { return computeLshPlain(data, index); }

// Publishes a parameter set of l = k = 10 E2LSH tables for vectors of
// dimension, with table size so that count vectors fill them to 90%; the
// configuration echo is kept off the benchmark's output.
LshParam* buildSet(int32_t dimension, int64_t count, bool sorted) {
    const auto size = static_cast<int64_t>(static_cast<double>(count) / kLoad / kTables) + 1;
    const std::string text = "r=1\nw=8\nk=" + std::to_string(kProjections) + "\nl=" + std::to_string(kTables) +
                             "\nsize=" + std::to_string(size) + "\ndimension=" + std::to_string(dimension) +
                             "\noffset=1\nmax_steps=100\np=1\nlsh_type=e\noptimize_kickout=" +
                             (sorted ? "on" : "off") + "\n";
    return buildQuietSet(text, "bench_insert");
}

// Clusters of ten similar vectors, as the generator's similar mode writes
// them: a random centre in [0, 100) and nine neighbours a few units off.
std::vector<float> makeVectors(int32_t dimension, int64_t count) {
    std::mt19937 gen(4242);
    std::uniform_real_distribution<float> centre(0.0F, 100.0F);
    std::uniform_int_distribution<int> step(-3, 3);
    std::vector<float> data(static_cast<size_t>(count * dimension));
    for (int64_t v = 0; v < count; ++v) {
        float* out = &data[static_cast<size_t>(v * dimension)];
        if (v % 10 == 0) {
            for (int32_t e = 0; e < dimension; ++e) out[e] = centre(gen);
        } else {
            const float* base = out - (v % 10) * dimension;
            for (int32_t e = 0; e < dimension; ++e) out[e] = base[e] + static_cast<float>(step(gen));
        }
    }
    return data;
}

// An index over fresh tables, its hash functions made plain when asked.
struct Index {
    HashTable** tables = nullptr;
    CuckooHash* vorn = nullptr;

    bool make(bool plain) {
        tables = hashTablesCreate(nullptr, nullptr);
        if (tables == nullptr) return false;
        vorn = vornCreate(tables);
        if (vorn == nullptr) return false;
        if (plain) {
            for (int32_t t = 0; t < kTables; ++t) vorn->hash_funcs[t] = plainHash;
        }
        return true;
    }
    // Inserts vectors until one fails; the number placed.
    int64_t load(std::vector<float>& data, int32_t dimension) {
        const auto count = static_cast<int64_t>(data.size()) / dimension;
        for (int64_t v = 0; v < count; ++v) {
            if (vornInsertItem(vorn, &data[static_cast<size_t>(v * dimension)], 0) == nullptr) return v;
        }
        return count;
    }
    ~Index() {
        if (vorn != nullptr) vornDestroy(vorn);
        std::free(static_cast<void*>(tables));
    }
};

// One step: the finder on a fresh vector of the same clusters, then the
// engine's random choice among what it found. The index stays as loaded.
void insertionStep(benchmark::State& state, bool plain) {
    const auto dimension = static_cast<int32_t>(state.range(0));
    constexpr int64_t kStored = 100000;
    LshParam* param = buildSet(dimension, kStored, false);
    if (param == nullptr) {
        state.SkipWithError("parameter set not built");
        return;
    }
    {
        std::vector<float> stored = makeVectors(dimension, kStored);
        std::vector<float> probes = makeVectors(dimension, 2 * kStored);
        Index index;
        if (!index.make(plain)) {
            state.SkipWithError("index not built");
        } else {
            const int64_t placed = index.load(stored, dimension);
            state.counters["load"] = static_cast<double>(placed) / (static_cast<double>(kStored) / kLoad);
            int64_t next = kStored;  // the second half: vectors the index has not seen
            for (auto _ : state) {
                float* probe = &probes[static_cast<size_t>(next * dimension)];
                const int32_t n = vornFindOptPos(index.vorn, index.vorn->candidates, probe);
                const int32_t m = n > 0 ? n : -n;
                benchmark::DoNotOptimize(index.vorn->candidates[std::rand() % m]);
                next = next + 1 < 2 * kStored ? next + 1 : kStored;
            }
            state.SetItemsProcessed(state.iterations());
        }
    }
    freeLshParam(param);
    global_lsh_param = nullptr;
}

// Whole loads of an empty index up to 90%, kick-outs included.
void loadIndex(benchmark::State& state, bool plain) {
    const auto dimension = static_cast<int32_t>(state.range(0));
    const int64_t count = state.range(1);
    LshParam* param = buildSet(dimension, count, true);
    if (param == nullptr) {
        state.SkipWithError("parameter set not built");
        return;
    }
    std::vector<float> data = makeVectors(dimension, count);
    int64_t placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Index index;
            if (!index.make(plain)) {
                state.SkipWithError("index not built");
                break;
            }
            srandom(1);
            state.ResumeTiming();
            placed = index.load(data, dimension);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["placed"] = static_cast<double>(placed);
    state.SetItemsProcessed(state.iterations() * placed);
    freeLshParam(param);
    global_lsh_param = nullptr;
}

void BM_InsertionStep(benchmark::State& state) { insertionStep(state, false); }
void BM_InsertionStepPlain(benchmark::State& state) { insertionStep(state, true); }
void BM_LoadIndex(benchmark::State& state) { loadIndex(state, false); }
void BM_LoadIndexPlain(benchmark::State& state) { loadIndex(state, true); }

}  // namespace

BENCHMARK(BM_InsertionStep)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_InsertionStepPlain)->Arg(5)->Arg(128)->Arg(784);
BENCHMARK(BM_LoadIndex)->Args({5, 200000})->Args({784, 20000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIndexPlain)->Args({5, 200000})->Args({784, 20000})->Unit(benchmark::kMillisecond);
