// groundtruth.cpp: brute-force neighbours, the ranking of candidates and recall.
#include "groundtruth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "progress.h"
#include "safe_io.h"
#include "timing.h"

// Finds exact neighbours by scanning the whole base set, and scores or checks other answers
// against them. Distances come from two kernels that sum in double, and nearer() turns them into a
// total order by breaking ties on id; the full scan and the candidate ranking both use that pair,
// so their results can be compared id by id. loadOrComputeGroundTruth wraps the scan in a cache:
// it hashes the inputs, compares them with a key file beside the cached ids, and recomputes on a
// disagreement. For cosine, the rows must have gone through normaliseRows before any distance is
// taken, since the kernel itself divides by nothing.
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
    // Takes the elements left over by the groups of four: with dim 10 the loop above covers 0 to 7
    // and this one adds 8 and 9 to s0.
    for (; i < dim; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        s0 = s0 + d * d;
    }
    // The partial sums are joined in a fixed order. Floating-point addition is not associative, so
    // regrouping them could change the last bits and with them which of two nearly equal
    // neighbours ranks first.
    return (s0 + s1) + (s2 + s3);
}

// Keeps four running sums as squaredDistance does, so each addition waits only on its own sum and
// not on the one just before it.
double negatedInnerProduct(const float* a, const float* b, int32_t dim) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        s0 = s0 + static_cast<double>(a[i]) * static_cast<double>(b[i]);
        s1 = s1 + static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
        s2 = s2 + static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
        s3 = s3 + static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
    }
    for (; i < dim; ++i) s0 = s0 + static_cast<double>(a[i]) * static_cast<double>(b[i]);
    // The sign is flipped so that a smaller value means nearer, as with L2: products 3 and 5
    // become -3 and -5, and the row with product 5 ranks first. Results may therefore be negative.
    return -((s0 + s1) + (s2 + s3));
}

const char* metricName(Metric metric) {
    switch (metric) {
        case Metric::kIp: return "ip";
        case Metric::kCosine: return "cosine";
        case Metric::kL2: break;
    }
    return "l2";
}

// Compares against metricName, so the spellings live in one place. A metric added to the enum must
// also join this list to be recognised. *out is left as it was when nothing matches.
bool parseMetric(const std::string& text, Metric* out) {
    for (const Metric metric : {Metric::kL2, Metric::kIp, Metric::kCosine}) {
        if (text == metricName(metric)) {
            *out = metric;
            return true;
        }
    }
    return false;
}

// Works in two passes: the first computes and checks every norm, the second divides. Merging them
// would leave the rows before a zero vector already scaled when the error is returned.
std::string normaliseRows(Dataset* data, const std::string& what) {
    const size_t count = data->count();
    const auto dimension = static_cast<size_t>(data->dimension);
    std::vector<double> norms(count);
    for (size_t i = 0; i < count; ++i) {
        const float* row = data->row(i);
        double sum = 0.0;
        for (size_t j = 0; j < dimension; ++j) sum = sum + static_cast<double>(row[j]) * static_cast<double>(row[j]);
        if (!(sum > 0.0)) {
            return what + ": vector " + std::to_string(i) + " is all zeros, which has no direction to compare by cosine.";
        }
        norms[i] = std::sqrt(sum);
    }
    for (size_t i = 0; i < count; ++i) {
        float* row = data->values.data() + i * dimension;
        // The row (3, 4) has sum 25 and norm 5, and becomes (0.6, 0.8).
        for (size_t j = 0; j < dimension; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / norms[i]);
    }
    return {};
}

namespace {

// The k nearest of the whole base set for one query, into out.
void nearestOf(const Dataset& base, const float* query, int32_t k, Metric metric, std::vector<Neighbour>* heap,
               int32_t* out) {
    // The heap is reused by one worker from query to query; clearing it keeps its capacity, so
    // later queries do not allocate again.
    const auto limit = static_cast<size_t>(k);
    heap->clear();
    // A max-heap under nearer(): its front is the farthest of the best k so far.
    for (size_t i = 0; i < base.count(); ++i) {
        const Neighbour candidate{metricDistance(metric, query, base.row(i), base.dimension),
                                  static_cast<int32_t>(i)};
        // With k = 2 and distances 5, 3, 4 for ids 0, 1, 2, the first two fill the heap with 5 at
        // the front; 4 is nearer than 5 and replaces it, and the final sort gives ids 1, 2.
        if (heap->size() < limit) {
            heap->push_back(candidate);
            std::push_heap(heap->begin(), heap->end(), nearer);
        } else if (nearer(candidate, heap->front())) {
            // pop_heap moves the farthest entry to the back, where it is overwritten, and
            // push_heap then restores the heap. The size stays at k throughout.
            std::pop_heap(heap->begin(), heap->end(), nearer);
            heap->back() = candidate;
            std::push_heap(heap->begin(), heap->end(), nearer);
        }
    }
    // sort_heap needs the same comparison the heap was built with, and leaves the entries in
    // ascending order, nearest first.
    std::sort_heap(heap->begin(), heap->end(), nearer);
    for (size_t j = 0; j < heap->size(); ++j) out[j] = (*heap)[j].id;
}

}  // namespace

std::vector<int32_t> computeGroundTruth(const Dataset& base, const Dataset& queries, int32_t k,
                                        int32_t threads, Metric metric) {
    const size_t nq = queries.count();
    // Every place starts at -1, so a place that nearestOf does not fill, as when the base has
    // fewer than k rows, holds no valid id.
    std::vector<int32_t> truth(nq * static_cast<size_t>(k), -1);
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    auto work = [&] {
        std::vector<Neighbour> heap;
        heap.reserve(static_cast<size_t>(k));
        // Each worker claims the next unclaimed query through the atomic counter, so a query is
        // computed once and a slow one does not hold up the others. Workers write to disjoint rows
        // of truth, which is why no lock is needed.
        for (size_t q = next++; q < nq; q = next++) {
            nearestOf(base, queries.row(q), k, metric, &heap, truth.data() + q * static_cast<size_t>(k));
            ++done;
        }
    };
    std::vector<std::thread> workers;
    const auto count = static_cast<size_t>(std::max(threads, 1));
    // Starts no more workers than there are queries, but at least one; with no queries that worker
    // finds nothing to claim and ends at once.
    for (size_t t = 0; t < std::min(count, std::max<size_t>(nq, 1)); ++t) workers.emplace_back(work);
    Progress progress("ground truth", nq);
    // This thread only polls the count for display. When progress is not shown the loop is
    // skipped, and the joins below do the waiting.
    while (progress.shown() && done.load() < nq) {
        progress.update(done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The joins must come before truth is returned: the workers hold references to this function's
    // locals and write into truth.
    for (std::thread& worker : workers) worker.join();
    progress.finish();
    return truth;
}

// Compares distances and not ids, because two correct lists may order tied neighbours differently.
// listed must hold k ids for every query, since it is indexed by the query's original row; exact
// is indexed by the row's place in the sample.
std::string checkListedTruth(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& listed,
                             int32_t k, Metric metric, size_t sample, int32_t threads) {
    const size_t nq = queries.count();
    const auto width = static_cast<size_t>(k);
    if (nq == 0 || sample == 0) return {};
    const size_t m = std::min(sample, nq);
    Dataset chosen;
    chosen.dimension = queries.dimension;
    std::vector<size_t> rows(m);
    for (size_t j = 0; j < m; ++j) {
        // Equals j * nq / m rounded down, without forming the product j * nq. For nq = 10 and m =
        // 4 the rows are 0, 2, 5 and 7, so they are distinct and below nq.
        rows[j] = j * (nq / m) + j * (nq % m) / m;
        chosen.values.insert(chosen.values.end(), queries.row(rows[j]), queries.row(rows[j]) + queries.dimension);
    }
    const std::vector<int32_t> exact = computeGroundTruth(base, chosen, k, threads, metric);
    for (size_t j = 0; j < m; ++j) {
        const float* query = chosen.row(j);
        for (size_t i = 0; i < width; ++i) {
            const int32_t id = listed[rows[j] * width + i];
            const double want = metricDistance(metric, query, base.row(static_cast<size_t>(exact[j * width + i])),
                                               base.dimension);
            char text[320];
            // The range check has to precede the distance below, which reads the base row at this
            // id.
            if (id < 0 || static_cast<size_t>(id) >= base.count()) {
                std::snprintf(text, sizeof text, "neighbour %zu of query %zu is %d, which is no base vector", i,
                              rows[j], id);
                return text;
            }
            const double got = metricDistance(metric, query, base.row(static_cast<size_t>(id)), base.dimension);
            // The tolerance grows with the distance: 0.004 at a distance of 400, but 0.00001 for
            // magnitudes up to 1. The absolute value matters because inner-product distances can
            // be negative.
            if (std::fabs(got - want) > 1e-5 * std::max(1.0, std::fabs(want))) {
                std::snprintf(text, sizeof text,
                              "neighbour %zu of query %zu is %d at distance %.9g, where the exact one is %d at %.9g",
                              i, rows[j], id, got, exact[j * width + i], want);
                return text;
            }
        }
    }
    return {};
}

// The ids must be valid base positions, as they are used to index it unchecked; a -1 filler has to
// be dropped by the caller. With fewer than k candidates, the places of out past the returned
// count are left untouched.
size_t rankCandidates(const Dataset& base, const float* query, const int32_t* ids, size_t n, int32_t k,
                      std::vector<Neighbour>* scratch, int32_t* out, Metric metric) {
    scratch->resize(n);
    for (size_t i = 0; i < n; ++i) {
        (*scratch)[i] = Neighbour{
            metricDistance(metric, query, base.row(static_cast<size_t>(ids[i])), base.dimension), ids[i]};
    }
    const size_t kept = std::min(n, static_cast<size_t>(k));
    // Only the first kept entries need to be in order, so the rest of the candidates are not
    // sorted.
    std::partial_sort(scratch->begin(), scratch->begin() + static_cast<std::ptrdiff_t>(kept), scratch->end(),
                      nearer);
    for (size_t i = 0; i < kept; ++i) out[i] = (*scratch)[i].id;
    return kept;
}

std::string groundTruthKeyPath(const std::string& cache_path) { return cache_path + ".key"; }

namespace {

// parseKey demands this exact title, so changing it makes every existing cache be computed again.
constexpr const char* kKeyTitle = "vorn_eval ground truth cache 1";
// The metric as the key file names it; squared-euclidean is what every
// cache written before the other metrics holds.
const char* keyMetric(Metric metric) {
    // These words are stored in key files and compared as text; rewording one would turn away the
    // caches already written under it.
    switch (metric) {
        case Metric::kIp: return "negated-inner-product";
        case Metric::kCosine: return "cosine";
        case Metric::kL2: break;
    }
    return "squared-euclidean";
}

uint64_t datasetHash(const Dataset& data) {
    // The dimension goes in with the bytes because the same floats can be cut into rows
    // differently: 12 values are 3 rows of 4 or 2 rows of 6.
    return contentHash(data.values.data(), data.values.size() * sizeof(float),
                       static_cast<uint64_t>(static_cast<uint32_t>(data.dimension)));
}

// What a cache was computed from, as its key file states it.
struct CacheKey {
    std::string metric;
    int32_t k = 0;
    int32_t dimension = 0;
    unsigned long long base_count = 0;
    unsigned long long base_hash = 0;
    unsigned long long query_count = 0;
    unsigned long long query_hash = 0;
    unsigned long long ids_hash = 0;
};

// The layout must stay in step with the pattern in parseKey, which reads the same fields in the
// same order.
std::string renderKey(const CacheKey& key) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s\nmetric %s\nk %d\ndimension %d\nbase %llu %016llx\nqueries %llu %016llx\nids %016llx\n",
                  kKeyTitle, key.metric.c_str(), key.k, key.dimension, key.base_count, key.base_hash,
                  key.query_count, key.query_hash, key.ids_hash);
    return text;
}

bool parseKey(const std::string& text, CacheKey* key) {
    char metric[64] = {};
    char tail = 0;
    const std::string title = std::string(kKeyTitle) + "\n";
    if (!text.starts_with(title)) return false;
    // The ninth conversion catches trailing text: a well-formed key yields 8 fields, a shorter one
    // fewer, and one with anything but white space after the last hash yields 9. The width 63
    // leaves room for the terminator in metric. On failure, key may already be partly filled.
    const int fields = std::sscanf(text.c_str() + title.size(),
                                   "metric %63s k %d dimension %d base %llu %llx queries %llu %llx ids %llx %c",
                                   metric, &key->k, &key->dimension, &key->base_count, &key->base_hash,
                                   &key->query_count, &key->query_hash, &key->ids_hash, &tail);
    key->metric = metric;
    return fields == 8;
}

std::string readSmallFile(const std::string& path, bool* found) {
    std::ifstream in(path, std::ios::binary);
    *found = static_cast<bool>(in);
    // Reads at most 4096 bytes, well above the 512 that renderKey can produce, so a large file put
    // in the key's place is not loaded whole.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

// Why the cache at cache_path, with stored ids, does not fit the wanted
// key; empty when it does.
std::string mismatch(const std::string& cache_path, const CacheKey& wanted) {
    // wanted.ids_hash must already be the hash of the ids just loaded from the cache. The checks
    // go from the broadest cause to the narrowest, so the sentence returned names the first that
    // applies.
    const std::string key_path = groundTruthKeyPath(cache_path);
    bool found = false;
    const std::string text = readSmallFile(key_path, &found);
    char note[1024];
    const auto say = [&](const char* pattern, auto... args) {
        std::snprintf(note, sizeof note, pattern, args...);
        return std::string(note);
    };
    if (!found) {
        return say("%s has no key file %s saying what it was computed from: computing the ground truth again.",
                   cache_path.c_str(), key_path.c_str());
    }
    CacheKey key;
    if (!parseKey(text, &key)) {
        return say("%s is not the key file of a ground-truth cache: computing the ground truth again.",
                   key_path.c_str());
    }
    if (key.metric != wanted.metric) {
        return say("%s holds neighbours by the %s distance, not by %s: computing the ground truth again.",
                   cache_path.c_str(), key.metric.c_str(), wanted.metric.c_str());
    }
    if (key.k != wanted.k) {
        return say("%s holds %d neighbours per query, not %d: computing the ground truth again.", cache_path.c_str(),
                   key.k, wanted.k);
    }
    if (key.dimension != wanted.dimension || key.base_count != wanted.base_count || key.base_hash != wanted.base_hash) {
        return say("%s was computed for other base vectors (%llu of dimension %d, content hash %016llx; these are "
                   "%llu of dimension %d, %016llx): computing the ground truth again.",
                   cache_path.c_str(), key.base_count, key.dimension, key.base_hash, wanted.base_count,
                   wanted.dimension, wanted.base_hash);
    }
    if (key.query_count != wanted.query_count || key.query_hash != wanted.query_hash) {
        return say("%s was computed for other queries (%llu, content hash %016llx; these are %llu, %016llx): "
                   "computing the ground truth again.",
                   cache_path.c_str(), key.query_count, key.query_hash, wanted.query_count, wanted.query_hash);
    }
    if (key.ids_hash != wanted.ids_hash) {
        return say("%s was changed after its key file %s was written: computing the ground truth again.",
                   cache_path.c_str(), key_path.c_str());
    }
    return {};
}

}  // namespace

std::string loadOrComputeGroundTruth(const std::string& cache_path, const Dataset& base,
                                     const Dataset& queries, int32_t k, int32_t threads,
                                     std::vector<int32_t>* truth, GroundTruthSource* source, Metric metric) {
    *source = GroundTruthSource{};
    CacheKey wanted;
    wanted.metric = keyMetric(metric);
    wanted.k = k;
    wanted.dimension = base.dimension;
    wanted.base_count = base.count();
    wanted.query_count = queries.count();
    // Hashing reads both whole datasets, so it is done only when there is a cache to compare with
    // or write.
    if (!cache_path.empty()) {
        wanted.base_hash = datasetHash(base);
        wanted.query_hash = datasetHash(queries);
    }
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
        char note[512];
        // The shape is tested before the ids are scanned. An id outside the base is rejected here,
        // so ids from a file are not handed on to index base rows out of range.
        if (error.empty() && count == queries.count() && dimension == k && in_range()) {
            // The loaded ids are encoded again with the function used when writing, so both sides
            // hash the same form.
            const std::string stored = ivecsBytes(*truth, k);
            CacheKey stated = wanted;
            stated.ids_hash = contentHash(stored.data(), stored.size(), 0);
            wanted.ids_hash = stated.ids_hash;
            source->note = mismatch(cache_path, wanted);
            if (source->note.empty()) {
                source->read_from_file = true;
                return {};
            }
        } else if (error.empty()) {
            std::snprintf(note, sizeof note,
                          "%s holds %zu records of %d ids, not %zu of %d ids below %zu: computing the "
                          "ground truth again.",
                          cache_path.c_str(), count, dimension, queries.count(), k, base.count());
            source->note = note;
        } else {
            std::snprintf(note, sizeof note, "%s computing the ground truth again.", error.c_str());
            source->note = note;
        }
    }
    const auto start = Clock::now();
    *truth = computeGroundTruth(base, queries, k, threads, metric);
    source->seconds = secondsSince(start);
    // Without a cache path the work ends here; written stays false and that is no error.
    if (cache_path.empty()) return {};
    const std::string stored = ivecsBytes(*truth, k);
    wanted.ids_hash = contentHash(stored.data(), stored.size(), 0);
    // The cache first, then its key: a cache without a fitting key is
    // computed again, never trusted.
    std::string error = writeFileAtomically(cache_path, stored);
    // The key is written only once the cache is in place. If this second write fails, an older key
    // left beside the new ids states another ids hash unless the ids are the same. An error
    // returned from here leaves truth filled and usable.
    if (error.empty()) error = writeFileAtomically(groundTruthKeyPath(cache_path), renderKey(wanted));
    source->written = error.empty();
    return error;
}

double recallAtK(const std::vector<int32_t>& found, int32_t found_k, const std::vector<int32_t>& truth,
                 int32_t k) {
    // Guards the division by k below and the conversion of a negative width to an unsigned size.
    if (k < 1 || found_k < 0) return 0.0;
    const auto width = static_cast<size_t>(found_k);
    size_t nq = truth.size() / static_cast<size_t>(k);
    // Only queries present in full in both lists are scored. With found_k of 0 the count stays
    // that of truth, so every query is a miss and the recall is 0.
    if (width > 0) nq = std::min(nq, found.size() / width);
    if (nq == 0) return 0.0;
    // Ids past the first k do not count, and an answer shorter than k is still divided by k: 5 ids
    // can reach at most 0.5 at k = 10.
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
    // With k = 2 and found_k = 3, truth {1, 2}, {3, 4} and answers {2, 9, 1}, {3, 4, 7} give 1 + 2
    // hits out of 4, or 0.75; the 1 in third place is not looked at.
    return static_cast<double>(hits) / static_cast<double>(nq * static_cast<size_t>(k));
}
