// synthetic.h: the reproducible data sets of vorn_eval, drawn from a seed
// instead of read from a file: a Gaussian mixture whose clusters have
// log-normal sizes (skewed), and vectors uniform in the unit cube. Every row
// has its own generator, so any range of rows is drawn without the rows
// before it, on any number of threads, and comes out the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_configs.h"
#include "datasets.h"

struct SyntheticSet {
    std::string kind;           // "mixture" or "uniform"
    uint64_t rows = 0;          // base vectors
    int32_t dimension = 0;
    uint64_t queries = 10000;   // query vectors, drawn apart from the base
    uint64_t seed = 1;
    uint64_t clusters = 1000;   // mixture only
    std::vector<Setting> shown; // every option with its value, for the report

    // "mixture n=1000000 d=128 queries=10000 seed=1 clusters=1000".
    [[nodiscard]] std::string describe() const;
};

// Parses KIND[:n=N,d=D,queries=Q,seed=S,clusters=C], filling in each kind's
// defaults (mixture: 10^6 x 128, 1,000 clusters; uniform: 2 x 10^5 x 32;
// both 10,000 queries and seed 1). An empty string, or the error.
[[nodiscard]] std::string parseSynthetic(const std::string& text, SyntheticSet* out);

// Rows first to first + count - 1 of the base (queries false) or of the
// queries (true) into out, drawn on threads threads (1 or more). The
// caller checks that the range lies within the set.
void drawSynthetic(const SyntheticSet& set, bool queries, uint64_t first, uint64_t count, int32_t threads,
                   Dataset* out);
