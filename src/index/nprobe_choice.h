// nprobe_choice.h: internal to the cells family. How many nearest cells a
// query must scan to find a given share of its neighbours, measured once on
// the vectors a cells index trains on, so that a search given no nprobe
// scans enough cells on any data: few on clustered data, many on uniform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kmeans.h"
#include "threads.h"
#include "vorn/params.h"

namespace vorn {

// Of the (query, neighbour) pairs of a sample, how many have the
// neighbour's nearest cell as the query's r-th nearest cell (r from 0).
struct NprobeCurve {
    std::vector<std::uint64_t> at_rank;  // centroids.cells() entries
    std::uint64_t pairs = 0;

    // The fewest nearest cells holding at least target of the neighbours
    // (1 when there are no pairs).
    [[nodiscard]] std::int32_t nprobeFor(double target) const;
};

// The recall a search of the cells would reach, measured on data: up to
// kNprobeQueries rows of data spread evenly over it, each with its k
// nearest among the others (the first rows of a strided sample of at most
// kNprobeBase rows when n is larger), and the rank of each neighbour's
// nearest cell among the query's cells. A vector sits in its nearest cell
// unless that run is full, so the figure is what scanning nprobe cells
// finds on data like this, before any run fills. Deterministic: the same
// data and centroids give the same curve on any number of threads.
inline constexpr std::size_t kNprobeQueries = 200;
inline constexpr std::size_t kNprobeBase = 100000;
// The work runs on pool (null: threads of its own), on `threads` threads
// (0: every processor this process may use).
[[nodiscard]] NprobeCurve measureNprobeCurve(const Centroids& centroids, std::size_t n, const float* data, int k,
                                             ThreadPool* pool, int threads);

// The nprobe a search given none uses: params.nprobe when given, else the
// curve's nprobe for kDefaultRecall of the 10 nearest neighbours; 0 (none
// chosen) for fewer than two vectors and for a metric other than l2.
[[nodiscard]] std::int32_t chooseNprobe(const Params& params, const Centroids& centroids, std::size_t n,
                                        const float* data, ThreadPool* pool, int threads);

}  // namespace vorn
