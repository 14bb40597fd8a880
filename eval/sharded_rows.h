// sharded_rows.h: vorn_eval's rows of vorn::ShardedIndex. For each rank
// count P, vorn_eval starts `mpirun -np P vorn_eval_shards run ...` (the
// program built beside it when the library has MPI) on the base vectors,
// queries and ground truth it loaded, written once to a scratch folder, and
// turns the JSON lines rank 0 prints into rows: "vorn-search-sharded" for
// family=lsh, "vorn-cells-sharded" for family=cells, each with its rank
// count, fan-out (ranks asked per query), build time, q/s and recall@k.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datasets.h"
#include "report.h"

// The programs a sharded run needs.
struct ShardTools {
    std::string mpirun;  // found on PATH
    std::string worker;  // vorn_eval_shards beside vorn_eval
};

// Finds mpirun on PATH and vorn_eval_shards in the folder of the program at
// self_path. An empty string, or the sentence saying what is missing (this
// vorn_eval built without MPI, mpirun not on PATH, the worker not built).
[[nodiscard]] std::string findShardTools(const std::string& self_path, ShardTools* tools);

// The data every sharded run reads: the base vectors, the queries and the
// ground truth as .fvecs and .ivecs files in a new folder under the
// temporary directory, removed with the object.
class ShardScratch {
public:
    ShardScratch();
    ~ShardScratch();
    ShardScratch(const ShardScratch&) = delete;
    ShardScratch& operator=(const ShardScratch&) = delete;
    // Writes the three files. An empty string, or the error.
    [[nodiscard]] std::string write(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& truth,
                                    int32_t k);
    [[nodiscard]] const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

struct ShardedMeasureOptions {
    int32_t k = 10;
    std::vector<int32_t> probes;      // family=lsh: a row for each (none given: probes 1)
    int32_t max_candidates = 0;       // and their cap
    bool own_bucket_only = false;     // and whether they list only the items of their buckets
    std::vector<int32_t> nprobes;     // family=cells: a row for each (none given: 1, 4 and 16)
};

// Measures the configuration config_text (vorn.conf lines, every shard built
// from all of them, size included) on ranks ranks: appends one row per search
// setting, settings left to the caller apart from the search setting and
// "ranks". The worker's messages go to standard error as they come. An empty
// string, or the error.
[[nodiscard]] std::string measureSharded(const ShardTools& tools, const ShardScratch& scratch,
                                         const std::string& config_text, bool cells, int32_t ranks,
                                         size_t base_count, const ShardedMeasureOptions& options,
                                         std::vector<Row>* rows);
