// groundtruth.h: exact nearest neighbours by brute force on several
// threads, their .ivecs cache, the exact ranking of a candidate list and
// recall@k. Ground truth and ranking share one distance and one order (by
// distance, then by id), so a method whose candidates are the whole base
// set ranks exactly the ground truth and scores recall 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datasets.h"

// The metric a run ranks by. kL2: squared Euclidean distance. kIp: the
// negated inner product (the largest product nearest). kCosine: the
// negated inner product of vectors normalised beforehand (normaliseRows),
// which orders as 1 - cosine does.
enum class Metric { kL2, kIp, kCosine };

// "l2", "ip" or "cosine", as --metric takes it.
[[nodiscard]] const char* metricName(Metric metric);
// The metric named by text (l2, ip or cosine); false for any other text.
[[nodiscard]] bool parseMetric(const std::string& text, Metric* out);

// Squared Euclidean distance of two vectors of dim floats: each difference
// and square formed in double (both exact for floats), summed in double in
// four interleaved partial sums so that the loop pipelines.
[[nodiscard]] double squaredDistance(const float* a, const float* b, int32_t dim);
// -(a . b), each product formed in double (exact for floats) and summed as
// squaredDistance sums.
[[nodiscard]] double negatedInnerProduct(const float* a, const float* b, int32_t dim);
// The distance of metric: squaredDistance for kL2, negatedInnerProduct for
// kIp and kCosine.
[[nodiscard]] inline double metricDistance(Metric metric, const float* a, const float* b, int32_t dim) {
    return metric == Metric::kL2 ? squaredDistance(a, b, dim) : negatedInnerProduct(a, b, dim);
}

// Divides every row of data by its Euclidean norm (summed in double, each
// element rounded to float once), so that inner products are cosines. An
// empty string, or the sentence naming the first zero row, which has no
// direction ("<what>: vector N is all zeros, which has no direction to
// compare by cosine."); data is then unchanged.
[[nodiscard]] std::string normaliseRows(Dataset* data, const std::string& what);

struct Neighbour {
    double distance;  // that of the metric ranked by
    int32_t id;       // position in the base set
};

// The order of the ranking and of the ground truth: nearer first, the
// smaller id first among equal distances.
[[nodiscard]] inline bool nearer(const Neighbour& x, const Neighbour& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
}

// The k nearest base vectors of every query, query after query, each row in
// the order of nearer(): queries.count() x k ids. Runs on threads threads
// (1 or more); the result does not depend on their number. Needs k of 1 to
// base.count().
[[nodiscard]] std::vector<int32_t> computeGroundTruth(const Dataset& base, const Dataset& queries,
                                                      int32_t k, int32_t threads, Metric metric = Metric::kL2);

// Checks a ground truth listed by someone else (an ann-benchmarks file's
// neighbors), queries.count() x k ids, against the exact neighbours of
// `sample` queries spread evenly over the queries: the i-th listed
// neighbour of each must lie at the distance of the exact i-th (to 1e-5 of
// it, relative beyond 1), so that neighbours tied in distance may be listed
// in any order, and any of those tied at the k-th place. An empty string,
// or what the first disagreement is.
[[nodiscard]] std::string checkListedTruth(const Dataset& base, const Dataset& queries,
                                           const std::vector<int32_t>& listed, int32_t k, Metric metric,
                                           size_t sample, int32_t threads);

// Ranks the n candidates ids of query by exact distance and writes the
// first min(n, k) of them to out in the order of nearer(); returns that
// count. scratch is working space kept between calls.
size_t rankCandidates(const Dataset& base, const float* query, const int32_t* ids, size_t n, int32_t k,
                      std::vector<Neighbour>* scratch, int32_t* out, Metric metric = Metric::kL2);

// How the ground truth of a run was obtained.
struct GroundTruthSource {
    bool read_from_file = false;  // taken as it was from the cache file
    bool written = false;         // computed and written to the cache file
    std::string note;             // why the cache was not used, for stderr; empty when it was
    double seconds = 0.0;         // time spent computing (0 when read)
};

// The file beside a ground-truth cache that says what the cache was computed
// from: cache_path + ".key".
[[nodiscard]] std::string groundTruthKeyPath(const std::string& cache_path);

// The ground truth of queries against base: read from cache_path when that
// file exists, holds queries.count() records of k ids in range, and its key
// file names the same metric, k, dimension, base and query counts and
// content hashes, and the hash of the cache itself; otherwise computed and,
// when cache_path is not empty, written there with its key (each file
// replaced whole), and source->note says in one sentence why the cache was
// not used. Returns an empty string, or the error of writing the cache.
[[nodiscard]] std::string loadOrComputeGroundTruth(const std::string& cache_path, const Dataset& base,
                                                   const Dataset& queries, int32_t k, int32_t threads,
                                                   std::vector<int32_t>* truth, GroundTruthSource* source,
                                                   Metric metric = Metric::kL2);

// recall@k: the share of the true k nearest neighbours of each query found
// among the first k ids of its answer, over all queries. found holds
// found_k ids per query (-1 for a place left empty, which matches nothing);
// truth holds k per query. An id listed twice in one answer counts once.
[[nodiscard]] double recallAtK(const std::vector<int32_t>& found, int32_t found_k,
                               const std::vector<int32_t>& truth, int32_t k);
