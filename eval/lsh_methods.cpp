// lsh_methods.cpp: the classic multi-table LSH on the published hash families, measured.
#include "lsh_methods.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "groundtruth.h"
#include "progress.h"
#include "random.h"
#include "sign_hash.h"
#include "vorn.h"
#include "timing.h"

namespace {

// Returns the first mismatch found as a sentence, and an empty string when the inputs fit
// together. measureClassic relies on it before it dereferences global_lsh_param, as the null test
// is made here.
std::string checkSizes(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& truth,
                       int32_t k) {
    // Row positions are stored as int32_t ids in the tables and in the results, so a larger count
    // could not be cast without changing the id.
    if (base.count() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return "the base set has more vectors than a 32-bit id can number.";
    }
    // The null test has to stay first: || stops there, before conf is read.
    if (global_lsh_param == nullptr || global_lsh_param->conf->dimension != base.dimension ||
        queries.dimension != base.dimension) {
        return "the parameter set, the base set and the queries differ in dimension.";
    }
    // k < 1 is tested before the cast, since a negative k would become a huge size_t. With 100
    // queries and k = 10, truth must hold exactly 1000 ids.
    if (k < 1 || truth.size() != queries.count() * static_cast<size_t>(k)) {
        return "the ground truth does not hold k ids per query.";
    }
    return {};
}

// Queries, ranks and scores: candidates_of(q, ids) fills the candidate ids
// of query q. Sets the query figures of row.
template <typename Candidates>
void runQueries(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& truth, int32_t k,
                Metric metric, const char* label, Candidates candidates_of, Row* row) {
    const size_t nq = queries.count();
    // One flat array, k slots a query: with k = 10, query 3 owns slots 30 to 39. The fill is -1
    // because 0 is a valid id.
    std::vector<int32_t> found(nq * static_cast<size_t>(k), -1);
    std::vector<double> counts(nq, 0.0);
    std::vector<int32_t> ids;
    std::vector<Neighbour> scratch;
    Progress progress(label, nq);
    const auto start = Clock::now();
    for (size_t q = 0; q < nq; ++q) {
        // candidates_of only appends, so the list of the query before must go first; its capacity
        // stays for reuse.
        ids.clear();
        candidates_of(q, &ids);
        counts[q] = static_cast<double>(ids.size());
        static_cast<void>(rankCandidates(base, queries.row(q), ids.data(), ids.size(), k, &scratch,
                                         found.data() + q * static_cast<size_t>(k), metric));
        progress.update(q + 1);
    }
    // Read before progress.finish(), so the closing output is not in the rate. Both the gathering
    // of candidates and their ranking are.
    const double seconds = secondsSince(start);
    progress.finish();
    row->query_count = nq;
    row->queries_per_second = perSecond(nq, seconds);
    double sum = 0.0;
    for (const double count : counts) sum += count;
    row->candidates_mean = nq == 0 ? 0.0 : sum / static_cast<double>(nq);
    // counts is moved away here, so the sum for the mean has to be taken above.
    row->candidates_p99 = percentile99(std::move(counts));
    row->k = k;
    row->recall = recallAtK(found, k, truth, k);
}

// The keys of one table, sorted, each with its run of vector ids.
struct BucketTable {
    std::vector<uint32_t> keys;    // distinct keys, ascending
    // Bucket b is ids[starts[b]] up to, not including, ids[starts[b + 1]]; the extra last offset
    // lets the last bucket be read like the others.
    std::vector<uint32_t> starts;  // keys.size() + 1 offsets into ids
    std::vector<int32_t> ids;      // every vector once, grouped by key, ascending within a key

    // Counts the elements held, not spare capacity or the vector objects themselves.
    size_t bytes() const {
        return keys.size() * sizeof(uint32_t) + starts.size() * sizeof(uint32_t) + ids.size() * sizeof(int32_t);
    }
};

// The table of a vector's (key, row) pairs, one pair a row: sorted, each
// distinct key with its run of rows.
BucketTable bucketsOf(std::vector<std::pair<uint32_t, int32_t>> pairs) {
    // Pairs compare by key, then by row, which brings equal keys together with their rows
    // ascending. For example (7,0), (3,1), (7,2) sorts to (3,1), (7,0), (7,2) and gives keys {3,
    // 7}, starts {0, 1, 3} and ids {1, 0, 2}.
    std::sort(pairs.begin(), pairs.end());
    BucketTable table;
    table.ids.reserve(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        // The i == 0 test opens the first bucket and keeps pairs[i - 1] from being read before the
        // start.
        if (i == 0 || pairs[i].first != pairs[i - 1].first) {
            table.keys.push_back(pairs[i].first);
            table.starts.push_back(static_cast<uint32_t>(i));
        }
        table.ids.push_back(pairs[i].second);
    }
    // Closes the last run. Without pairs, starts is {0} and keys is empty, so every lookup misses.
    table.starts.push_back(static_cast<uint32_t>(pairs.size()));
    return table;
}

// The key of a vector's LSH value in a table of size slots.
uint32_t classicKey(uint32_t value, ClassicKey key, uint32_t size) {
    // The remainder folds different values into one bucket: with size 1000, values 5 and 2005 both
    // get key 5. The full value keeps them apart and ignores size.
    return key == ClassicKey::kModSize ? value % size : value;
}

}  // namespace

size_t paramSetBytes(const LshConf& conf) {
    // Negative settings count as 0; cast directly they would wrap to huge sizes.
    const auto k = static_cast<size_t>(std::max(conf.k, 0));
    const auto l = static_cast<size_t>(std::max(conf.l, 0));
    const auto dim = static_cast<size_t>(std::max(conf.dimension, 0));
    // With k = 2, dim = 3, 8-byte pointers and 4-byte floats, the arrays take 16 + 24 + 8 + 8 = 56
    // bytes beside the struct.
    const size_t family = sizeof(HashFamily) + k * sizeof(float*) + k * dim * sizeof(float) +
                          k * sizeof(float) + k * sizeof(uint32_t);
    // The working array of k doubles is counted once, not once per family.
    return sizeof(LshParam) + sizeof(LshConf) + k * sizeof(double) + l * family;
}

std::string measureClassic(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& truth,
                           const MeasureOptions& options, ClassicKey key, Row* row) {
    std::string error = checkSizes(base, queries, truth, options.k);
    if (!error.empty()) return error;
    const LshConf& conf = *global_lsh_param->conf;
    const auto l = static_cast<size_t>(conf.l);
    const auto size = static_cast<uint32_t>(conf.size);
    const size_t n = base.count();

    row->method = "classic-lsh";
    row->base_count = n;
    std::vector<BucketTable> tables(l);
    {
        Progress progress("building classic LSH", n);
        const auto start = Clock::now();
        // All l values of a vector in one pass, as the vorn's finder hashes.
        std::vector<std::vector<std::pair<uint32_t, int32_t>>> keyed(l, std::vector<std::pair<uint32_t, int32_t>>(n));
        std::vector<uint32_t> values(l);
        for (size_t i = 0; i < n; ++i) {
            computeLshAll(base.row(i), values.data());
            for (size_t t = 0; t < l; ++t) keyed[t][i] = {classicKey(values[t], key, size), static_cast<int32_t>(i)};
            progress.update(i + 1);
        }
        // bucketsOf takes its pairs by value, so the move avoids a copy and each table's pairs are
        // released once its buckets are made. The sorting counts as build time.
        for (size_t t = 0; t < l; ++t) tables[t] = bucketsOf(std::move(keyed[t]));
        row->build_seconds = secondsSince(start);
    }
    row->inserted = n;
    row->inserts_per_second = perSecond(n, row->build_seconds);

    // A query marks the vectors it has listed with its own stamp, so that a
    // vector found in several tables is ranked once.
    std::vector<uint32_t> stamps(n, 0);
    // Raised before each query, so the first one uses 1 and no zero-filled entry looks listed.
    // This saves clearing n entries per query.
    uint32_t stamp = 0;
    std::vector<uint32_t> query_values(l);
    size_t bytes = paramSetBytes(conf) + n * static_cast<size_t>(base.dimension) * sizeof(float) +
                   stamps.size() * sizeof(uint32_t);
    for (const BucketTable& table : tables) bytes += table.bytes();
    // -1 stands for no figure when the base set is empty, instead of a division by zero.
    row->bytes_per_vector = n == 0 ? -1.0 : static_cast<double>(bytes) / static_cast<double>(n);

    runQueries(base, queries, truth, options.k, options.metric, "querying classic LSH",
               [&](size_t q, std::vector<int32_t>* ids) {
                   ++stamp;
                   computeLshAll(queries.row(q), query_values.data());
                   for (size_t t = 0; t < l; ++t) {
                       const BucketTable& table = tables[t];
                       // The query's value must pass through the same key mode and size as the
                       // base vectors, or the lookup would compare unlike keys.
                       const uint32_t wanted = classicKey(query_values[t], key, size);
                       const auto it = std::lower_bound(table.keys.begin(), table.keys.end(), wanted);
                       // lower_bound gives the first key not below wanted, which may be a larger
                       // one: in {3, 7}, wanted 5 lands on 7 and the table is skipped.
                       if (it == table.keys.end() || *it != wanted) continue;
                       const auto bucket = static_cast<size_t>(it - table.keys.begin());
                       for (uint32_t i = table.starts[bucket]; i < table.starts[bucket + 1]; ++i) {
                           const int32_t id = table.ids[i];
                           if (stamps[static_cast<size_t>(id)] == stamp) continue;
                           stamps[static_cast<size_t>(id)] = stamp;
                           ids->push_back(id);
                       }
                   }
               },
               row);
    return {};
}

// The tables are built once and shared by every probe count; only the queries run again. All
// checks come before the first push, so an error leaves rows untouched.
std::string measureClassicSign(const vorn::Params& params, const Dataset& base, const Dataset& queries,
                               const std::vector<int32_t>& truth, const MeasureOptions& options,
                               const std::vector<int32_t>& probes, std::vector<Row>* rows) {
    if (base.count() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return "the base set has more vectors than a 32-bit id can number.";
    }
    if (params.dimension != base.dimension || queries.dimension != base.dimension) {
        return "the parameter set, the base set and the queries differ in dimension.";
    }
    if (options.k < 1 || truth.size() != queries.count() * static_cast<size_t>(options.k)) {
        return "the ground truth does not hold k ids per query.";
    }
    const auto l = static_cast<size_t>(params.l);
    const auto bits = static_cast<size_t>(params.k);
    const size_t n = base.count();
    Row built;
    built.method = "classic-sign";
    built.base_count = n;
    // The hyperplanes are the first draws of the index's generator.
    RandomSource source;
    // Must precede the SignHash constructor, which draws from source.
    randomSourceInit(&source, params.seed);
    const vorn::SignHash hash(params.l, params.k, params.dimension, &source);
    std::vector<BucketTable> tables(l);
    // Table t uses the bits values from t * bits on: with 16 bits, table 2 starts at 32. The build
    // and the queries share this buffer.
    std::vector<float> projections(l * bits);
    {
        Progress progress("building classic sign LSH", n);
        const auto start = Clock::now();
        std::vector<std::vector<std::pair<uint32_t, int32_t>>> keyed(l, std::vector<std::pair<uint32_t, int32_t>>(n));
        for (size_t i = 0; i < n; ++i) {
            hash.project(base.row(i), projections.data());
            for (size_t t = 0; t < l; ++t) keyed[t][i] = {hash.key(projections.data() + t * bits), static_cast<int32_t>(i)};
            progress.update(i + 1);
        }
        for (size_t t = 0; t < l; ++t) tables[t] = bucketsOf(std::move(keyed[t]));
        built.build_seconds = secondsSince(start);
    }
    built.inserted = n;
    built.inserts_per_second = perSecond(n, built.build_seconds);
    std::vector<uint32_t> stamps(n, 0);
    size_t bytes = hash.bytes() + n * static_cast<size_t>(base.dimension) * sizeof(float) + stamps.size() * sizeof(uint32_t);
    for (const BucketTable& table : tables) bytes += table.bytes();
    built.bytes_per_vector = n == 0 ? -1.0 : static_cast<double>(bytes) / static_cast<double>(n);

    // Declared outside the probe loop because stamps is not cleared between probe counts. With 100
    // queries the second count starts at 101; starting again from 1 would make vectors marked in
    // the first run look already listed.
    uint32_t stamp = 0;
    std::vector<uint32_t> keys;
    // An empty list still gives one row, with a single probe per table.
    for (const int32_t probe_count : probes.empty() ? std::vector<int32_t>{1} : probes) {
        Row row = built;
        runQueries(base, queries, truth, options.k, options.metric, "querying classic sign LSH",
                   [&](size_t q, std::vector<int32_t>* ids) {
                       ++stamp;
                       // One projection of the query serves all l tables; each then takes its own
                       // slice for its probe keys.
                       hash.project(queries.row(q), projections.data());
                       for (size_t t = 0; t < l; ++t) {
                           const BucketTable& table = tables[t];
                           hash.probeKeys(projections.data() + t * bits, probe_count, &keys);
                           for (const uint32_t wanted : keys) {
                               const auto it = std::lower_bound(table.keys.begin(), table.keys.end(), wanted);
                               if (it == table.keys.end() || *it != wanted) continue;
                               const auto bucket = static_cast<size_t>(it - table.keys.begin());
                               for (uint32_t i = table.starts[bucket]; i < table.starts[bucket + 1]; ++i) {
                                   const int32_t id = table.ids[i];
                                   // A vector has one key per table, so repeats come from other
                                   // tables; the stamp also covers a key probed twice.
                                   if (stamps[static_cast<size_t>(id)] == stamp) continue;
                                   stamps[static_cast<size_t>(id)] = stamp;
                                   ids->push_back(id);
                               }
                           }
                       }
                   },
                   &row);
        row.settings.push_back({"probes", std::to_string(probe_count)});
        rows->push_back(std::move(row));
    }
    return {};
}
