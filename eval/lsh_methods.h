// lsh_methods.h: the two LSH indexes vorn_eval builds on the published
// parameter set (global_lsh_param): the vorn itself, and a classic
// multi-table LSH on the same hash families that keeps every vector in the
// bucket list of every table. Both rank their candidates by exact distance,
// so side by side they differ only in where the vectors are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datasets.h"
#include "lsh.h"
#include "report.h"

struct MeasureOptions {
    int32_t k = 10;
    bool stop_at_failure = false;  // stop inserting at the first failure, as vorn_test does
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

// Builds a vorn over the base vectors (stored in place, with their position
// as info; after a failed insertion loading goes on unless
// options.stop_at_failure), runs every query through vornGetNN, ranks the
// candidates and scores recall@k against truth. Fills row (method "vorn";
// settings are the caller's). Returns an empty string, or the error when
// the index cannot be made or a query runs out of memory.
[[nodiscard]] std::string measureVorn(const Dataset& base, const Dataset& queries,
                                      const std::vector<int32_t>& truth, const MeasureOptions& options,
                                      Row* row);

// The same for the classic index: every vector in the bucket of each of
// the l tables, a query taking the union of its l buckets without repeats.
// Method "classic-lsh".
[[nodiscard]] std::string measureClassic(const Dataset& base, const Dataset& queries,
                                         const std::vector<int32_t>& truth, const MeasureOptions& options,
                                         ClassicKey key, Row* row);
