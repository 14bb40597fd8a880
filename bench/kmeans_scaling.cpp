// kmeans_scaling.cpp: what k-means training and the assignment of vectors to
// their nearest two centroids cost per unit of work, for one dimension and
// one vector count, on one thread, as one Markdown table row (or its header
// with --header). The cells family trains round(sqrt(VECTORS)) centroids on
// a sample of 32 vectors a cell, 10 iterations, as vorn::Index does by
// default; then it assigns every vector. A figure per sample, centroid and
// iteration (or per vector and centroid) that rises with VECTORS names a
// cost that grows faster than the work.
//
//   kmeans_scaling DIMENSION VECTORS [ASSIGNED]
//
// The vectors are bench/synthetic.h's clustered ones. Only the sample is
// made: its vectors are drawn independently of one another, so a sample of
// the full set is the same kind of data. ASSIGNED (the sample unless given)
// vectors are assigned, three passes, the fastest kept. Times are the
// process's processor time, which leaves out the time other programs take
// the processor away on a loaded machine.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kmeans.h"
#include "synthetic.h"

namespace {

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--header") {
        std::printf("| dimension | vectors | cells | sample | train s | train ns/(sample x cell x iteration) | "
                    "assign ns/(vector x cell) |\n|---:|---:|---:|---:|---:|---:|---:|\n");
        return 0;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s DIMENSION VECTORS [ASSIGNED], or %s --header\n", argv[0], argv[0]);
        return 2;
    }
    const int dimension = std::atoi(argv[1]);
    const long long n = std::atoll(argv[2]);
    if (dimension < 1 || n < 16) {
        std::fprintf(stderr, "%s: the dimension is 1 or more and the vectors 16 or more\n", argv[0]);
        return 2;
    }
    const auto cells = static_cast<std::size_t>(std::max<long long>(16, std::llround(std::sqrt(static_cast<double>(n)))));
    const std::size_t sample = std::min(static_cast<std::size_t>(n), 32 * cells);
    const std::size_t assigned = argc == 4 ? static_cast<std::size_t>(std::atoll(argv[3])) : sample;
    constexpr int kIterations = 10;
    const std::vector<float> data = clusteredVectors(std::max(sample, assigned), dimension, 1);
    const vorn::KMeansParams params{.cells = static_cast<std::int32_t>(cells), .train_sample = 0,
                                    .train_iterations = kIterations, .seed = 1, .init = vorn::KMeansInit::kRandom,
                                    .threads = 1, .kernel = nullptr};
    double start = processorSeconds();
    const vorn::Centroids centroids = vorn::trainKMeans(sample, static_cast<std::size_t>(dimension), data.data(), params);
    const double train = processorSeconds() - start;
    std::vector<vorn::NearestTwo> nearest(assigned);
    double assign = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        start = processorSeconds();
        centroids.nearestTwoBatch(assigned, data.data(), 1, nearest.data());
        const double seconds = processorSeconds() - start;
        assign = pass == 0 ? seconds : std::min(assign, seconds);
    }
    const auto c = static_cast<double>(cells);
    std::printf("| %d | %lld | %zu | %zu | %.2f | %.2f | %.2f |\n", dimension, n, cells, sample, train,
                train * 1e9 / (static_cast<double>(sample) * c * kIterations),
                assign * 1e9 / (static_cast<double>(assigned) * c));
    return 0;
}
