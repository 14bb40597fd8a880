// cells_codes: what compact codes and cheap routing buy a cells index, on
// one thread, before they are part of the cells family. Builds k-means cells
// over the base set (every row in the run of its nearest cell, floats and
// 8-bit codes side by side), then answers the queries four ways at each
// nprobe: the exact centroid scan and the exact float scan of the runs (what
// the cells family does today), the router (router.h) with the float scan,
// and the router with the code scan keeping the best `rerank` candidates,
// ranked exactly against their floats; and hnswlib beside them when
// vorn_eval is built with it. Prints recall@10, q/s (per second of the
// thread's processor time, the best of three runs), the share of
// each query's time spent routing, and the candidates a query scans.
//
//   cells_codes BASE QUERIES [CELLS [QUERY_OFFSET [QUERY_COUNT [CODE]]]]
//
// CODE is "raw" (the rows' own codes, one quantiser trained on the base) or
// "residual" (the codes of each row's difference to its centroid, one
// quantiser trained on all residuals). Defaults: 1024 cells, the first 1,000
// queries, residual.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "datasets.h"
#if defined(CELLS_CODES_WITH_HNSWLIB)
#include "hnswlib_peer.h"
#endif
#include "distance.h"
#include "kmeans.h"
#include "router.h"
#include "sq8.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The calling thread's processor time in seconds: on a shared machine the
// queries are timed by it, so that time the thread spends descheduled is
// not counted against either index.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Dataset load(const std::string& path, size_t offset, size_t count) {
    LoadOptions options;
    options.limit = count == 0 ? 0 : offset + count;
    Dataset data;
    const std::string error = loadVectors(path, options, &data);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    if (offset > 0) {
        const size_t d = static_cast<size_t>(data.dimension);
        data.values.erase(data.values.begin(), data.values.begin() + static_cast<std::ptrdiff_t>(offset * d));
    }
    return data;
}

// The exact 10 nearest of every query, by (distance, position), on every processor.
std::vector<uint32_t> groundTruth(const Dataset& base, const Dataset& queries) {
    const size_t nq = queries.count();
    const size_t d = static_cast<size_t>(base.dimension);
    std::vector<uint32_t> truth(nq * 10);
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::pair<float, uint32_t>> all(base.count());
            for (size_t q = t; q < nq; q += threads) {
                for (size_t i = 0; i < base.count(); ++i) {
                    all[i] = {vorn::l2Squared(queries.row(q), base.row(i), d), static_cast<uint32_t>(i)};
                }
                std::partial_sort(all.begin(), all.begin() + 10, all.end());
                for (size_t k = 0; k < 10; ++k) truth[q * 10 + k] = all[k].second;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return truth;
}

struct Cells {
    size_t d = 0;
    std::vector<float> centroids;
    std::vector<size_t> start;      // cells + 1 run starts
    std::vector<uint32_t> ids;      // base position of each run row
    std::vector<float> rows;        // the floats in run order
    std::vector<uint8_t> codes;     // the codes in run order
    std::vector<uint32_t> norms;    // each code's squared norm
    vorn::ScalarQuantizer8 quantizer;
    bool residual = true;
};

Cells build(const Dataset& base, int32_t cells, bool residual) {
    Cells out;
    out.d = static_cast<size_t>(base.dimension);
    out.residual = residual;
    vorn::KMeansParams params;
    params.cells = cells;
    params.threads = 1;
    const vorn::Centroids centroids = vorn::trainKMeans(base.count(), out.d, base.values.data(), params);
    out.centroids = centroids.values();
    std::vector<vorn::NearestTwo> nearest(base.count());
    centroids.nearestTwoBatch(base.count(), base.values.data(), 1, nearest.data());
    std::vector<size_t> counts(static_cast<size_t>(cells) + 1, 0);
    for (const vorn::NearestTwo& n : nearest) ++counts[static_cast<size_t>(n.first.cell) + 1];
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    out.start = counts;
    out.ids.resize(base.count());
    std::vector<size_t> next(counts.begin(), counts.end() - 1);
    for (size_t i = 0; i < base.count(); ++i) out.ids[next[static_cast<size_t>(nearest[i].first.cell)]++] = static_cast<uint32_t>(i);
    out.rows.resize(base.values.size());
    std::vector<float> coded(base.values.size());
    for (size_t c = 0; c < static_cast<size_t>(cells); ++c) {
        for (size_t p = out.start[c]; p < out.start[c + 1]; ++p) {
            const float* row = base.row(out.ids[p]);
            std::copy_n(row, out.d, out.rows.data() + p * out.d);
            for (size_t j = 0; j < out.d; ++j) {
                coded[p * out.d + j] = residual ? row[j] - out.centroids[c * out.d + j] : row[j];
            }
        }
    }
    out.quantizer = vorn::ScalarQuantizer8::train(base.count(), out.d, coded.data());
    out.codes.resize(coded.size());
    out.quantizer.encodeBatch(base.count(), coded.data(), out.codes.data());
    out.norms.resize(base.count());
    for (size_t p = 0; p < base.count(); ++p) out.norms[p] = vorn::ScalarQuantizer8::codeNorm(out.codes.data() + p * out.d, out.d);
    return out;
}

struct Figures {
    double recall = 0.0;
    double qps = 0.0;
    double routing_share = 0.0;
    double candidates = 0.0;
};

// mode 0: exact routing, float scan; 1: router, float scan; 2: router, code scan and rerank.
Figures run(const Cells& cells, const vorn::CentroidRouter& router, const Dataset& queries,
            const std::vector<uint32_t>& truth, size_t nprobe, size_t rerank, int mode) {
    const size_t d = cells.d;
    const size_t count = router.count();
    const size_t nq = queries.count();
    vorn::RouterScratch scratch;
    std::vector<uint32_t> probe;
    std::vector<std::pair<float, uint32_t>> centroid_distances(count);
    std::vector<std::pair<float, uint32_t>> best;
    std::vector<std::pair<uint64_t, uint32_t>> shortlist;
    std::vector<uint64_t> code_distances;
    std::vector<float> float_distances;
    std::vector<uint8_t> query_code(d);
    size_t found = 0;
    double routing = 0.0;
    size_t candidates = 0;
    const double start = threadSeconds();
    for (size_t q = 0; q < nq; ++q) {
        const float* query = queries.row(q);
        const double route_start = threadSeconds();
        if (mode == 0) {
            for (size_t c = 0; c < count; ++c) {
                centroid_distances[c] = {vorn::l2Squared(query, cells.centroids.data() + c * d, d), static_cast<uint32_t>(c)};
            }
            std::partial_sort(centroid_distances.begin(), centroid_distances.begin() + static_cast<std::ptrdiff_t>(nprobe),
                              centroid_distances.end());
            probe.clear();
            for (size_t i = 0; i < nprobe; ++i) probe.push_back(centroid_distances[i].second);
        } else {
            router.route(query, cells.centroids.data(), nprobe, vorn::CentroidRouter::defaultShortlist(nprobe), &probe,
                         &scratch);
        }
        routing += threadSeconds() - route_start;
        best.clear();
        shortlist.clear();
        if (mode < 2) {
            for (const uint32_t c : probe) {
                const size_t n = cells.start[c + 1] - cells.start[c];
                float_distances.resize(n);
                vorn::l2SquaredBatch(query, cells.rows.data() + cells.start[c] * d, n, d, float_distances.data());
                for (size_t i = 0; i < n; ++i) best.emplace_back(float_distances[i], cells.ids[cells.start[c] + i]);
                candidates += n;
            }
        } else {
            if (!cells.residual) cells.quantizer.encode(query, query_code.data());
            for (const uint32_t c : probe) {
                if (cells.residual) cells.quantizer.encodeResidual(query, cells.centroids.data() + c * d, query_code.data());
                const size_t n = cells.start[c + 1] - cells.start[c];
                code_distances.resize(n);
                vorn::sq8Kernel().norms_batch(query_code.data(), vorn::ScalarQuantizer8::codeNorm(query_code.data(), d),
                                              cells.codes.data() + cells.start[c] * d, cells.norms.data() + cells.start[c],
                                              n, d, code_distances.data());
                for (size_t i = 0; i < n; ++i) shortlist.emplace_back(code_distances[i], static_cast<uint32_t>(cells.start[c] + i));
                candidates += n;
            }
            const size_t keep = std::min(rerank, shortlist.size());
            if (keep < shortlist.size()) {
                std::nth_element(shortlist.begin(), shortlist.begin() + static_cast<std::ptrdiff_t>(keep), shortlist.end());
            }
            for (size_t i = 0; i < keep; ++i) {
                const uint32_t p = shortlist[i].second;
                best.emplace_back(vorn::l2Squared(query, cells.rows.data() + static_cast<size_t>(p) * d, d), cells.ids[p]);
            }
        }
        const size_t k = std::min<size_t>(10, best.size());
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end());
        for (size_t i = 0; i < k; ++i) {
            const uint32_t* t = truth.data() + q * 10;
            if (std::find(t, t + 10, best[i].second) != t + 10) ++found;
        }
    }
    const double seconds = threadSeconds() - start;
    return Figures{static_cast<double>(found) / static_cast<double>(nq * 10), static_cast<double>(nq) / seconds,
                   routing / seconds, static_cast<double>(candidates) / static_cast<double>(nq)};
}

// The run of the three with the most queries a second.
Figures bestOfThree(const Cells& cells, const vorn::CentroidRouter& router, const Dataset& queries,
                    const std::vector<uint32_t>& truth, size_t nprobe, size_t rerank, int mode) {
    Figures best = run(cells, router, queries, truth, nprobe, rerank, mode);
    for (int i = 0; i < 2; ++i) {
        const Figures again = run(cells, router, queries, truth, nprobe, rerank, mode);
        if (again.qps > best.qps) best = again;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BASE QUERIES [CELLS [QUERY_OFFSET [QUERY_COUNT [raw|residual]]]]\n", argv[0]);
        return 2;
    }
    const int32_t cells = argc > 3 ? std::atoi(argv[3]) : 1024;
    const size_t offset = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    const size_t count = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1000;
    const bool residual = argc > 6 ? std::string(argv[6]) != "raw" : true;
    const Dataset base = load(argv[1], 0, 0);
    const Dataset queries = load(argv[2], offset, count);
    const std::vector<uint32_t> truth = groundTruth(base, queries);
    const auto build_start = Clock::now();
    const Cells built = build(base, cells, residual);
    const double build_seconds = secondsSince(build_start);
    const vorn::CentroidRouter router(static_cast<size_t>(cells), built.centroids.size() / static_cast<size_t>(cells),
                                      built.centroids.data());
    std::printf("# %zu base rows of %d, queries %zu to %zu, %d cells (built in %.1f s on one thread), %s codes\n",
                base.count(), base.dimension, offset, offset + queries.count(), cells, build_seconds,
                residual ? "residual" : "raw");
    std::printf("%-28s %6s %6s %9s %9s %10s\n", "method", "nprobe", "rerank", "recall@10", "q/s", "route-share");
    for (const size_t nprobe : {4, 6, 8, 12, 16, 24}) {
        const Figures exact = bestOfThree(built, router, queries, truth, nprobe, 0, 0);
        std::printf("%-28s %6zu %6s %9.4f %9.0f %10.2f  cand %.0f\n", "exact route, float scan", nprobe, "-",
                    exact.recall, exact.qps, exact.routing_share, exact.candidates);
        const Figures routed = bestOfThree(built, router, queries, truth, nprobe, 0, 1);
        std::printf("%-28s %6zu %6s %9.4f %9.0f %10.2f\n", "router, float scan", nprobe, "-", routed.recall,
                    routed.qps, routed.routing_share);
        for (const size_t rerank : {20, 50, 100}) {
            const Figures coded = bestOfThree(built, router, queries, truth, nprobe, rerank, 2);
            std::printf("%-28s %6zu %6zu %9.4f %9.0f %10.2f\n", "router, codes + rerank", nprobe, rerank,
                        coded.recall, coded.qps, coded.routing_share);
        }
    }
#if defined(CELLS_CODES_WITH_HNSWLIB)
    // hnswlib beside it, M 16 and efConstruction 200, built on one thread.
    const size_t d = static_cast<size_t>(base.dimension);
    HnswlibGraph graph(d, base.count(), 16, 200);
    const auto hnsw_start = Clock::now();
    for (size_t i = 0; i < base.count(); ++i) graph.add(base.row(i), i);
    std::printf("# hnswlib M=16 efConstruction=200 built in %.1f s on one thread, %.0f bytes a vector; %s\n",
                secondsSince(hnsw_start), static_cast<double>(graph.bytes()) / static_cast<double>(base.count()),
                HnswlibGraph::compiled());
    for (const size_t ef : {10, 16, 24, 32, 50, 100}) {
        graph.setEf(ef);
        double best_qps = 0.0;
        size_t found = 0;
        for (int repeat = 0; repeat < 3; ++repeat) {
            std::vector<int32_t> answer(10);
            found = 0;
            const double start = threadSeconds();
            for (size_t q = 0; q < queries.count(); ++q) {
                graph.search(queries.row(q), 10, answer.data());
                const uint32_t* t = truth.data() + q * 10;
                for (const int32_t id : answer) {
                    if (id >= 0 && std::find(t, t + 10, static_cast<uint32_t>(id)) != t + 10) ++found;
                }
            }
            best_qps = std::max(best_qps, static_cast<double>(queries.count()) / (threadSeconds() - start));
        }
        std::printf("%-28s %6zu %6s %9.4f %9.0f\n", "hnswlib, ef", ef, "-",
                    static_cast<double>(found) / static_cast<double>(queries.count() * 10), best_qps);
    }
#endif
    return 0;
}
