// nprobe_choice.cpp: the share of a sample's neighbours found in each
// number of nearest cells.
#include "nprobe_choice.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <span>
#include <thread>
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
        const Near candidate{kernel.l2_squared(rows[self], rows[i], d), i};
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

NprobeCurve measureNprobeCurve(const Centroids& centroids, std::size_t n, const float* data, int k, int threads) {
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

    // Each worker takes every workers-th query and counts into its own
    // histogram; integer sums make the total the same on any thread count.
    const std::size_t workers =
        std::clamp<std::size_t>(threads > 0 ? static_cast<std::size_t>(threads) : std::thread::hardware_concurrency(),
                                1, queries);
    std::vector<std::vector<std::uint64_t>> counts(workers, std::vector<std::uint64_t>(cells, 0));
    auto work = [&](std::size_t worker) {
        std::vector<std::int32_t> rank(cells);
        for (std::size_t q = worker; q < queries; q += workers) {
            const std::size_t self = q * (base / queries);
            const std::span<const float> query(rows[self], d);
            const std::vector<CellDistance> order = centroids.nearestCells(query, static_cast<std::int32_t>(cells));
            for (std::size_t r = 0; r < order.size(); ++r) rank[static_cast<std::size_t>(order[r].cell)] = static_cast<std::int32_t>(r);
            for (const std::size_t other : nearestOthers(self, base, rows.data(), d, neighbours)) {
                const NearestTwo home = centroids.nearestTwo(std::span<const float>(rows[other], d));
                ++counts[worker][static_cast<std::size_t>(rank[static_cast<std::size_t>(home.first.cell)])];
            }
        }
    };
    // A worker's failure (out of memory) is thrown here once all are done;
    // a thread that cannot be started leaves its share to this one.
    std::vector<std::exception_ptr> failures(workers);
    auto guarded = [&](std::size_t worker) {
        try {
            work(worker);
        } catch (...) {
            failures[worker] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    std::vector<std::size_t> here = {0};
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(guarded, w);
        } catch (const std::system_error&) {
            here.push_back(w);
        }
    }
    for (const std::size_t w : here) guarded(w);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    for (const std::vector<std::uint64_t>& worker : counts) {
        for (std::size_t r = 0; r < cells; ++r) curve.at_rank[r] += worker[r];
    }
    curve.pairs = static_cast<std::uint64_t>(queries) * neighbours;
    return curve;
}

}  // namespace vorn
