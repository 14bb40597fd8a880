// bench_serving: search throughput of one vorn::Index shared by 8 threads,
// read-only against the same threads with one operation in ten a write (a
// remove and the add of the same vector again, each thread its own ids).
// Items per second counts searches only. One cells index of 20,000
// clustered vectors of dimension 32, its own nprobe.
#include <vorn/index.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "synthetic.h"

namespace {

constexpr int kDimension = 32;
constexpr std::size_t kRows = 20000;
constexpr std::size_t kQueries = 1000;

struct Shared {
    std::vector<float> data = clusteredVectors(kRows, kDimension, 1);
    std::vector<float> queries = clusteredVectors(kQueries, kDimension, 2);
    vorn::Index index{vorn::Params::fromString("family=cells\ndimension=32\n")};
    Shared() {
        std::vector<std::uint64_t> ids(kRows);
        std::iota(ids.begin(), ids.end(), std::uint64_t{0});
        static_cast<void>(index.addBatch(kRows, ids.data(), data.data()));
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

// state.range(0): writes in every ten operations (0 or 1).
void BM_SearchBesideWrites(benchmark::State& state) {
    Shared& s = shared();
    const auto writes = static_cast<std::size_t>(state.range(0));
    const auto thread = static_cast<std::size_t>(state.thread_index());
    std::size_t op = 0;
    std::size_t searches = 0;
    std::size_t next_id = thread;  // this thread's ids: thread, thread + threads, ...
    for (auto _ : state) {
        if (op % 10 < writes) {
            const std::uint64_t id = next_id;
            next_id = (next_id + static_cast<std::size_t>(state.threads())) % kRows;
            const std::span<const float> row(s.data.data() + id * kDimension, kDimension);
            if (s.index.remove(id)) static_cast<void>(s.index.add(id, row));
        } else {
            const std::span<const float> query(s.queries.data() + (op % kQueries) * kDimension, kDimension);
            benchmark::DoNotOptimize(s.index.search(query, 10));
            ++searches;
        }
        ++op;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(searches));
}

BENCHMARK(BM_SearchBesideWrites)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SearchBesideWrites)->Arg(0)->Arg(1)->Threads(1)->UseRealTime()->MinTime(2.0);

}  // namespace
