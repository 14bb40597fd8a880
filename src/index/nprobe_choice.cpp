// nprobe_choice.cpp: the share of a sample's neighbours found in each
// number of nearest cells.
#include "nprobe_choice.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "distance.h"

namespace vorn {

std::int32_t NprobeCurve::nprobeFor(double target) const {
    if (pairs == 0) return 1;
    std::uint64_t found = 0;
    for (std::size_t r = 0; r < at_rank.size(); ++r) {
        found += at_rank[r];
        if (static_cast<double>(found) >= target * static_cast<double>(pairs)) return static_cast<std::int32_t>(r + 1);
    }
    return static_cast<std::int32_t>(std::max<std::size_t>(at_rank.size(), 1));
}

namespace {

// A row and its squared distance, nearer first, ties by row.
using Near = std::pair<float, std::size_t>;

// The k nearest of the base rows to base row self, self left out.
std::vector<std::size_t> nearestOthers(std::size_t self, std::size_t base, const float* const* rows, std::size_t d,
                                       std::size_t k) {
    const DistanceKernel& kernel = distanceKernel();
    std::vector<Near> heap;  // a max-heap of the k nearest so far
    heap.reserve(k + 1);
    for (std::size_t i = 0; i < base; ++i) {
        if (i == self) continue;
        // Past the k-th nearest so far the bounded kernel may stop early;
        // what it returns then is above the bound and loses anyway.
        const float bound = heap.size() < k ? std::numeric_limits<float>::infinity() : heap.front().first;
        const Near candidate{kernel.l2_squared_bounded(rows[self], rows[i], d, bound), i};
        if (heap.size() < k) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end());
        } else if (candidate < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = candidate;
            std::push_heap(heap.begin(), heap.end());
        }
    }
    std::vector<std::size_t> out;
    out.reserve(heap.size());
    for (const Near& near : heap) out.push_back(near.second);
    return out;
}

}  // namespace

NprobeCurve measureNprobeCurve(const Centroids& centroids, std::size_t n, const float* data, int k, ThreadPool* pool,
                               int threads) {
    const auto cells = static_cast<std::size_t>(centroids.cells());
    const std::size_t d = centroids.dimension();
    NprobeCurve curve;
    curve.at_rank.assign(cells, 0);
    const std::size_t base = std::min(n, kNprobeBase);
    if (base < 2 || k < 1) return curve;
    const std::size_t neighbours = std::min(static_cast<std::size_t>(k), base - 1);
    std::vector<const float*> rows(base);
    for (std::size_t i = 0; i < base; ++i) rows[i] = data + (base == n ? i : i * (n / base)) * d;
    const std::size_t queries = std::min(base, kNprobeQueries);

    // Each thread counts into its own histogram; integer sums make the
    // total the same on any thread count.
    ThreadPool own;
    ThreadPool& threads_of = pool != nullptr ? *pool : own;
    const int workers = ThreadPool::threadsFor(queries, 1, threads);
    std::vector<std::vector<std::uint64_t>> counts(static_cast<std::size_t>(workers), std::vector<std::uint64_t>(cells, 0));
    threads_of.forEach(queries, 1, threads, [&](int worker, std::size_t begin, std::size_t end) {
        std::vector<std::int32_t> rank(cells);
        std::vector<std::uint64_t>& count = counts[static_cast<std::size_t>(worker)];
        for (std::size_t q = begin; q < end; ++q) {
            const std::size_t self = q * (base / queries);
            const std::span<const float> query(rows[self], d);
            const std::vector<CellDistance> order = centroids.nearestCells(query, static_cast<std::int32_t>(cells));
            for (std::size_t r = 0; r < order.size(); ++r) {
                rank[static_cast<std::size_t>(order[r].cell)] = static_cast<std::int32_t>(r);
            }
            for (const std::size_t other : nearestOthers(self, base, rows.data(), d, neighbours)) {
                const NearestTwo home = centroids.nearestTwo(std::span<const float>(rows[other], d));
                ++count[static_cast<std::size_t>(rank[static_cast<std::size_t>(home.first.cell)])];
            }
        }
    });
    for (const std::vector<std::uint64_t>& worker : counts) {
        for (std::size_t r = 0; r < cells; ++r) curve.at_rank[r] += worker[r];
    }
    curve.pairs = static_cast<std::uint64_t>(queries) * neighbours;
    return curve;
}

}  // namespace vorn

namespace vorn {

std::int32_t chooseNprobe(const Params& params, const Centroids& centroids, std::size_t n, const float* data,
                          ThreadPool* pool, int threads) {
    if (params.nprobe > 0) return params.nprobe;
    // The neighbours are measured by squared distance; under the other
    // metrics the search takes the fallback of one cell in 32.
    if (params.metric != Metric::kL2) return 0;
    const NprobeCurve curve = measureNprobeCurve(centroids, n, data, 10, pool, threads);
    return curve.pairs == 0 ? 0 : curve.nprobeFor(kDefaultRecall);
}

}  // namespace vorn
