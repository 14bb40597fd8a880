// index_scaling.cpp: what building and searching a vorn::Index costs for one
// family, dimension and vector count, on one thread, as one Markdown table
// row (or its header with --header). bench/index_scaling.sh runs it for
// 10^4 to 10^7 vectors, one process per row so that the peak resident size
// belongs to that row alone.
//
//   index_scaling FAMILY DIMENSION VECTORS [QUERIES]     FAMILY: lsh or cells
//
// The data are synthetic and the same on every run: 100 centres drawn
// uniformly from [0, 100)^DIMENSION, each vector a centre plus Gaussian
// noise of deviation 4 in every coordinate; the queries are drawn the same
// way from another seed. family=lsh: 10 E2LSH tables sized to 90 %
// (r 1, w 8, k 10, offset 2, 200 kick-out steps). family=cells: about
// sqrt(VECTORS) cells trained on the default sample, 10 iterations, load 0.9.
//
// Build: one index filled with add, one vector at a time, and a second one
// filled with addBatch on one thread (for cells trained first, the training
// timed apart). Search: QUERIES queries (1,000 unless given), k 10, one
// probe (nprobe 1), run through search one at a time and through
// searchBatch on one thread, three passes each, the median pass kept.
// Bytes scanned are the candidates' floats, candidates x DIMENSION x 4.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "synthetic.h"
#include "vorn/index.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median3(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Resident size now, in bytes (from /proc/self/statm).
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double peakBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

std::string config(const std::string& family, int dimension, std::size_t n) {
    if (family == "lsh") {
        const std::size_t size = (n * 10 + 89) / 90;
        return "r=1\nw=8\nk=10\nl=10\nsize=" + std::to_string(size) + "\ndimension=" + std::to_string(dimension) +
               "\noffset=2\nmax_steps=200\np=1\nlsh_type=e\noptimize_kickout=on\n";
    }
    const auto cells = std::max<long>(16, std::lround(std::sqrt(static_cast<double>(n))));
    return "family=cells\ndimension=" + std::to_string(dimension) + "\ncells=" + std::to_string(cells) +
           "\nmax_steps=200\nload=0.9\n";
}

int run(const std::string& family, int dimension, std::size_t n, std::size_t nq) {
    const auto d = static_cast<std::size_t>(dimension);
    const std::vector<float> data = clusteredVectors(n, dimension, 1);
    const std::vector<float> queries = clusteredVectors(nq, dimension, 2);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = i;
    const vorn::Params params = vorn::Params::fromString(config(family, dimension, n));
    const bool cells = params.family == vorn::Family::kCells;

    // add, one vector at a time.
    double add_seconds = 0.0;
    std::size_t added = 0;
    {
        vorn::Index index(params);
        if (cells) index.train(n, data.data(), 1);
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            if (index.add(ids[i], std::span<const float>(&data[i * d], d))) ++added;
        }
        add_seconds = secondsSince(start);
    }

    // addBatch on one thread, kept for the searches.
    const double before = residentBytes();
    vorn::Index index(params);
    double train_seconds = 0.0;
    if (cells) {
        const Clock::time_point start = Clock::now();
        index.train(n, data.data(), 1);
        train_seconds = secondsSince(start);
    }
    Clock::time_point start = Clock::now();
    const std::size_t stored = index.addBatch(n, ids.data(), data.data(), 1);
    const double batch_seconds = secondsSince(start);
    const double grown = residentBytes() - before;
    const vorn::IndexStats stats = index.stats();

    const vorn::SearchParams settings{};
    std::vector<double> one_passes;
    std::vector<double> batch_passes;
    double candidates = 0.0;
    std::size_t found = 0;
    for (int pass = 0; pass < 3; ++pass) {
        start = Clock::now();
        for (std::size_t q = 0; q < nq; ++q) {
            found += index.search(std::span<const float>(&queries[q * d], d), 10, settings).size();
        }
        one_passes.push_back(secondsSince(start));
        start = Clock::now();
        const vorn::SearchResults results = index.searchBatch(nq, queries.data(), 10, settings, 1);
        batch_passes.push_back(secondsSince(start));
        candidates = 0.0;
        for (const std::uint32_t c : results.candidates) candidates += c;
    }
    if (found == 0 && stored > 0) std::fprintf(stderr, "no query found a neighbour\n");
    const double one = median3(one_passes);
    const double batch = median3(batch_passes);
    const double per_query = candidates / static_cast<double>(nq);
    const double scanned = candidates * static_cast<double>(d) * 4.0;

    // | family | dimension | vectors | stored | add ns/vector | addBatch ns/vector | train s |
    // search us/query | searchBatch us/query | candidates/query | ns/candidate | scanned GB/s |
    // index bytes/vector | vector bytes | RSS growth bytes/vector | peak MiB |
    std::printf("| %s | %d | %zu | %zu | %.0f | %.0f | %.2f | %.2f | %.2f | %.0f | %.1f | %.2f | %.1f | %zu | %.1f | %.0f |\n",
                family.c_str(), dimension, n, stored, add_seconds * 1e9 / static_cast<double>(n),
                batch_seconds * 1e9 / static_cast<double>(n), train_seconds,
                one * 1e6 / static_cast<double>(nq), batch * 1e6 / static_cast<double>(nq), per_query,
                candidates > 0 ? batch * 1e9 / candidates : 0.0, scanned / batch / 1e9,
                static_cast<double>(stats.vector_bytes + stats.overhead_bytes) / static_cast<double>(stored),
                d * 4, grown / static_cast<double>(stored), peakBytes() / 1048576.0);
    if (added != stored) std::fprintf(stderr, "add stored %zu, addBatch %zu\n", added, stored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--header") {
        std::printf("| family | dimension | vectors | stored | add ns/vector | addBatch ns/vector | train s |"
                    " search us/query | searchBatch us/query | candidates/query | ns/candidate | scanned GB/s |"
                    " index bytes/vector | of which floats | RSS growth bytes/vector | peak MiB |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        return 0;
    }
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s lsh|cells DIMENSION VECTORS [QUERIES], or %s --header\n", argv[0], argv[0]);
        return 2;
    }
    const std::string family = argv[1];
    const int dimension = std::atoi(argv[2]);
    const long long n = std::atoll(argv[3]);
    const long long nq = argc == 5 ? std::atoll(argv[4]) : 1000;
    if ((family != "lsh" && family != "cells") || dimension < 1 || n < 1 || nq < 1) {
        std::fprintf(stderr, "%s: the family is lsh or cells, and dimension, vectors and queries are 1 or more\n",
                     argv[0]);
        return 2;
    }
    try {
        return run(family, dimension, static_cast<std::size_t>(n), static_cast<std::size_t>(nq));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
