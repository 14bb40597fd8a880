// groundtruth.cpp: brute-force neighbours, the ranking of candidates and recall.
#include "groundtruth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "progress.h"

double squaredDistance(const float* a, const float* b, int32_t dim) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        const double d0 = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        const double d1 = static_cast<double>(a[i + 1]) - static_cast<double>(b[i + 1]);
        const double d2 = static_cast<double>(a[i + 2]) - static_cast<double>(b[i + 2]);
        const double d3 = static_cast<double>(a[i + 3]) - static_cast<double>(b[i + 3]);
        s0 = s0 + d0 * d0;
        s1 = s1 + d1 * d1;
        s2 = s2 + d2 * d2;
        s3 = s3 + d3 * d3;
    }
    for (; i < dim; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        s0 = s0 + d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

namespace {

// The k nearest of the whole base set for one query, into out.
void nearestOf(const Dataset& base, const float* query, int32_t k, std::vector<Neighbour>* heap,
               int32_t* out) {
    const auto limit = static_cast<size_t>(k);
    heap->clear();
    // A max-heap under nearer(): its front is the farthest of the best k so far.
    for (size_t i = 0; i < base.count(); ++i) {
        const Neighbour candidate{squaredDistance(query, base.row(i), base.dimension),
                                  static_cast<int32_t>(i)};
        if (heap->size() < limit) {
            heap->push_back(candidate);
            std::push_heap(heap->begin(), heap->end(), nearer);
        } else if (nearer(candidate, heap->front())) {
            std::pop_heap(heap->begin(), heap->end(), nearer);
            heap->back() = candidate;
            std::push_heap(heap->begin(), heap->end(), nearer);
        }
    }
    std::sort_heap(heap->begin(), heap->end(), nearer);
    for (size_t j = 0; j < heap->size(); ++j) out[j] = (*heap)[j].id;
}

}  // namespace

std::vector<int32_t> computeGroundTruth(const Dataset& base, const Dataset& queries, int32_t k,
                                        int32_t threads) {
    const size_t nq = queries.count();
    std::vector<int32_t> truth(nq * static_cast<size_t>(k), -1);
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    auto work = [&] {
        std::vector<Neighbour> heap;
        heap.reserve(static_cast<size_t>(k));
        for (size_t q = next++; q < nq; q = next++) {
            nearestOf(base, queries.row(q), k, &heap, truth.data() + q * static_cast<size_t>(k));
            ++done;
        }
    };
    std::vector<std::thread> workers;
    const auto count = static_cast<size_t>(std::max(threads, 1));
    for (size_t t = 0; t < std::min(count, std::max<size_t>(nq, 1)); ++t) workers.emplace_back(work);
    Progress progress("ground truth", nq);
    while (progress.shown() && done.load() < nq) {
        progress.update(done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& worker : workers) worker.join();
    progress.finish();
    return truth;
}

size_t rankCandidates(const Dataset& base, const float* query, const int32_t* ids, size_t n, int32_t k,
                      std::vector<Neighbour>* scratch, int32_t* out) {
    scratch->resize(n);
    for (size_t i = 0; i < n; ++i) {
        (*scratch)[i] = Neighbour{squaredDistance(query, base.row(static_cast<size_t>(ids[i])), base.dimension),
                                  ids[i]};
    }
    const size_t kept = std::min(n, static_cast<size_t>(k));
    std::partial_sort(scratch->begin(), scratch->begin() + static_cast<std::ptrdiff_t>(kept), scratch->end(),
                      nearer);
    for (size_t i = 0; i < kept; ++i) out[i] = (*scratch)[i].id;
    return kept;
}

std::string loadOrComputeGroundTruth(const std::string& cache_path, const Dataset& base,
                                     const Dataset& queries, int32_t k, int32_t threads,
                                     std::vector<int32_t>* truth, GroundTruthSource* source) {
    *source = GroundTruthSource{};
    std::error_code ignored;
    if (!cache_path.empty() && std::filesystem::exists(cache_path, ignored)) {
        int32_t dimension = 0;
        size_t count = 0;
        const std::string error = loadIntVectors(cache_path, truth, &dimension, &count);
        const auto in_range = [&] {
            return std::all_of(truth->begin(), truth->end(), [&](int32_t id) {
                return id >= 0 && static_cast<size_t>(id) < base.count();
            });
        };
        if (error.empty() && count == queries.count() && dimension == k && in_range()) {
            source->read_from_file = true;
            return {};
        }
        char note[512];
        if (error.empty()) {
            std::snprintf(note, sizeof note,
                          "%s holds %zu records of %d ids, not %zu of %d ids below %zu: computing the "
                          "ground truth again.",
                          cache_path.c_str(), count, dimension, queries.count(), k, base.count());
        } else {
            std::snprintf(note, sizeof note, "%s computing the ground truth again.", error.c_str());
        }
        source->note = note;
    }
    const auto start = std::chrono::steady_clock::now();
    *truth = computeGroundTruth(base, queries, k, threads);
    source->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cache_path.empty()) return {};
    const std::string error = writeIvecs(cache_path, *truth, k);
    source->written = error.empty();
    return error;
}

double recallAtK(const std::vector<int32_t>& found, int32_t found_k, const std::vector<int32_t>& truth,
                 int32_t k) {
    if (k < 1 || found_k < 0) return 0.0;
    const auto width = static_cast<size_t>(found_k);
    size_t nq = truth.size() / static_cast<size_t>(k);
    if (width > 0) nq = std::min(nq, found.size() / width);
    if (nq == 0) return 0.0;
    const size_t looked = std::min(width, static_cast<size_t>(k));
    size_t hits = 0;
    for (size_t q = 0; q < nq; ++q) {
        const int32_t* answer = found.data() + q * width;
        const int32_t* wanted = truth.data() + q * static_cast<size_t>(k);
        // Each true neighbour counts once, however often the answer lists it.
        for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
            if (std::find(answer, answer + looked, wanted[j]) != answer + looked) ++hits;
        }
    }
    return static_cast<double>(hits) / static_cast<double>(nq * static_cast<size_t>(k));
}
