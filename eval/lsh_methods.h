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
