// report.h: the measurements of one index configuration (a row) and their
// outputs: the text table on standard output and the JSON file of every
// row (the plots are plots.h, the report page report_page.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run_configs.h"

// One index configuration measured on the data set. A figure that does not
// apply to a method holds -1 (counts) or a negative value (rates).
struct Row {
    std::string method;              // "vorn", "classic-lsh", "faiss-flat", ...
    std::vector<Setting> settings;   // what distinguishes this row from the others
    size_t base_count = 0;           // vectors offered to the index
    size_t inserted = 0;             // vectors the index holds
    int64_t first_failure = -1;      // position of the first failed insertion, -1 for none
    size_t failures = 0;             // failed insertions
    std::vector<double> table_loads; // used / size per table (vorn only)
    double load = -1.0;              // all tables' used over all their slots
    int64_t kicks = -1;              // insertion steps spent on kick-outs (vorn only)
    double build_seconds = 0.0;
    double build_seconds_threads = -1.0;  // the same build on `threads` threads, when measured
    double inserts_per_second = 0.0;
    size_t query_count = 0;
    double queries_per_second = 0.0;   // on one thread
    int32_t threads = -1;              // the threads of queries_per_second_threads (vorn::Index rows)
    double queries_per_second_threads = -1.0;
    double candidates_mean = -1.0;   // candidates ranked per query (LSH methods only)
    double candidates_p99 = -1.0;
    int32_t k = 10;
    double recall = 0.0;             // recall@k
    double bytes_per_vector = 0.0;   // index memory, stored vectors included, over inserted
    double overhead_per_vector = -1.0;  // the same without the stored vectors (vorn::Index rows)
    int32_t ranks = -1;              // the MPI ranks holding the index (sharded rows only)
    double fanout = -1.0;            // the ranks asked per query, mean (sharded rows only)
    std::string compiled;            // how a peer's code was compiled, empty for the project's own rows
};

// Facts about the run shown above the table and stored in the JSON file.
struct RunInfo {
    std::string base_path;
    std::string query_path;
    size_t base_count = 0;
    size_t query_count = 0;
    int32_t dimension = 0;
    int32_t k = 10;
    std::string ground_truth;  // how it was obtained, one line
    std::string name;          // the data set's short name in plots and the report
    uint64_t base_first = 0;   // the first base vector used (--base-range), counted from 0
    uint64_t query_first = 0;  // the first query used (--query-range)
    std::string command;       // the command line, as a shell would read it back
    std::string date;          // when the run started, UTC, "2026-12-25 05:30:00 UTC"
    std::string machine;       // processor, processors, memory, system and load
    std::vector<Setting> builds;  // how the vorn and each peer were compiled, by name
};

// The 99th percentile by the nearest rank: the smallest value that at least
// 99% of the values do not exceed; 0 for no value.
[[nodiscard]] double percentile99(std::vector<double> values);

// The label of a row in the plot: method and settings.
[[nodiscard]] std::string rowLabel(const Row& row);

// Writes the lines above the table and the column header.
void printHeader(FILE* out, const RunInfo& info);
// Writes one row of the table.
void printRow(FILE* out, const Row& row);

// The JSON document of the run: {"run": {...}, "rows": [{...}, ...],
// "summary": {...}}, the summary holding each method's frontier, its rates
// at recall 0.9, 0.95 and 0.99 and the ratios of the vorn's to the peers'
// (frontier.h).
[[nodiscard]] std::string renderJson(const RunInfo& info, const std::vector<Row>& rows);

// Writes text to path as a whole: a temporary file beside it, renamed into
// place when complete. An empty string, or the error naming the file.
[[nodiscard]] std::string writeText(const std::string& path, const std::string& text);
