// lsh_methods.h: the classic multi-table LSH that vorn_eval builds on the
// published parameter set (global_lsh_param), the same hash families that
// vorn::Index draws with seed 1: every vector in the bucket list of every
// table. Ranked by exact distance like the index's candidates, so side by
// side the two differ only in where the vectors are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datasets.h"
#include "groundtruth.h"
#include "lsh.h"
#include "vorn/params.h"
#include "report.h"

struct MeasureOptions {
    int32_t k = 10;
    bool stop_at_failure = false;  // stop inserting at the first failure, as vorn_test does
    Metric metric = Metric::kL2;   // what the candidates are ranked by
};

// How the classic index keys the bucket lists of table t (the values are
// computeLsh(v, t), all l of them taken at once with computeLshAll).
enum class ClassicKey {
    kModSize,  // computeLsh(v, t) % size: the vorn's own buckets
    kFull,     // the whole 32-bit computeLsh(v, t): the textbook E2LSH table
};

// Bytes of a parameter set built from conf: configuration, working array
// and the l hash families.
[[nodiscard]] size_t paramSetBytes(const LshConf& conf);

// Builds the classic index on the published parameter set: every base
// vector (id = position) in the bucket list of each of the l tables, a query
// taking the union of its l buckets without repeats; ranks the candidates,
// scores recall@k against truth and fills row (method "classic-lsh"; the
// settings are the caller's). An empty string, or the error.
[[nodiscard]] std::string measureClassic(const Dataset& base, const Dataset& queries,
                                         const std::vector<int32_t>& truth, const MeasureOptions& options,
                                         ClassicKey key, Row* row);

// The classic multi-table LSH on the sign hashes (lsh_type=s) an index of
// params draws from its seed, the same hyperplanes: every base vector in
// the bucket of its key (k bits, exact) in each of the l tables; a query
// takes, in every table, the buckets of the first `probes` keys of the
// index's probe sequence (its own key, then the keys with the least
// confident bits flipped), each vector once; ranks them in options.metric.
// One row per probes value (method "classic-sign", its setting probes=N
// after the caller's). An empty string, or the error.
[[nodiscard]] std::string measureClassicSign(const vorn::Params& params, const Dataset& base, const Dataset& queries,
                                             const std::vector<int32_t>& truth, const MeasureOptions& options,
                                             const std::vector<int32_t>& probes, std::vector<Row>* rows);
