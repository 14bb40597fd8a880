// index_methods.h: vorn::Index measured. One index per configuration, built
// with addBatch; then a row per search setting: "vorn" for one probe per
// table (the candidates vornGetNN lists) and "vorn-search" for each number
// of probes asked for. A configuration with family=cells gives "vorn-cells"
// rows instead, one per nprobe, built on one thread, and the stream and
// delete rows beside them when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datasets.h"
#include "groundtruth.h"
#include "report.h"

struct IndexMeasureOptions {
    int32_t k = 10;
    bool plain_row = true;              // the "vorn" row: one probe, no cap
    std::vector<int32_t> probes;        // a "vorn-search" row for each
    int32_t max_candidates = 0;         // the cap of every vorn-search row (0: none)
    bool own_bucket_only = false;       // the vorn-search rows list only the items of the probed buckets
    int32_t threads = 0;                // the all-threads rate: 0 for every processor this process may use
    bool stop_at_failure = false;       // stop adding at the first failure, as vorn_test does
    // family=cells: a "vorn-cells" row per value (none given: 1, 4 and 16).
    std::vector<int32_t> nprobes;
    std::vector<int32_t> reranks;  // codes=sq8: the shortlists of the vorn-cells rows; none: 0 alone
    bool stream = false;                // also "vorn-cells-stream" rows: trained on the first sixth, every vector added alone
    double delete_fraction = 0.0;       // above 0: "vorn-cells-delete" and "vorn-cells-without" rows
    Metric metric = Metric::kL2;        // the ground truth's metric, for the truth of the delete rows
};

// Builds an index from config_text (vorn.conf lines, seed included) over the
// base vectors (id = position), answers every query on one thread and on
// options.threads threads, and scores recall@k. Appends one row per search
// setting to rows, with settings left to the caller. An empty string, or the
// error (a bad configuration is a vorn::Error's sentence).
[[nodiscard]] std::string measureIndex(const std::string& config_text, const Dataset& base,
                                       const Dataset& queries, const std::vector<int32_t>& truth,
                                       const IndexMeasureOptions& options, std::vector<Row>* rows);
