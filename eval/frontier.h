// frontier.h: what the rows of a run say about speed at equal recall: the
// rows grouped into series (one per method), each series' Pareto frontier
// of recall against queries per second, the rate of a frontier at a given
// recall, interpolated between its points, and the ratios of those rates
// between the vorn's series and each peer's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report.h"

// Which rate of a row a frontier is drawn through.
enum class Rate {
    kOneThread,   // queries_per_second
    kAllThreads,  // queries_per_second_threads
};

// The rate of a row, or a negative value where it was not measured.
[[nodiscard]] double rateOf(const Row& row, Rate rate);

// The rows of one method, in the order of the run, and the frontier among
// them: the rows that no other row of the method beats on both recall and
// rate (at least as good on both, better on one), by ascending recall.
struct Series {
    std::string name;               // the method
    bool vorn = false;              // one of the vorn's own methods
    std::vector<size_t> rows;       // indices into the run's rows, with the rate measured
    std::vector<size_t> frontier;   // the undominated ones, by ascending recall
};

// The series of the rows, in the order each method first appears; rows
// without the rate are left out, and so are series left empty.
[[nodiscard]] std::vector<Series> seriesOf(const std::vector<Row>& rows, Rate rate);

// A frontier's rate at a recall.
struct RateAt {
    double rate = -1.0;  // negative: the frontier does not reach the recall
    bool lower_bound = false;  // the frontier starts above the recall: at least its fastest rate
};

// The rate at recall on the frontier: interpolated between the two points
// around it, linearly in recall and geometrically in rate; the fastest
// point's rate, as a lower bound, when every point has a higher recall; not
// reached when every point has a lower one.
[[nodiscard]] RateAt rateAtRecall(const std::vector<Row>& rows, const Series& series, double recall, Rate rate);

// The recalls at which the report compares the methods.
inline constexpr double kTargetRecalls[] = {0.9, 0.95, 0.99};

// The ratio of a vorn series' rate to a peer's at one recall.
struct Ratio {
    double value = -1.0;  // negative: one of them does not reach the recall
    // The comparison rests on a lower bound: "at least" (the vorn's rate
    // is one) or "at most" (the peer's is); both give no ratio.
    bool at_least = false;
    bool at_most = false;
};
[[nodiscard]] Ratio ratioAt(const std::vector<Row>& rows, const Series& vorn, const Series& peer, double recall,
                            Rate rate);

// "0.52x", ">= 1.3x", "<= 0.8x", or "-" when there is no ratio.
[[nodiscard]] std::string ratioText(const Ratio& ratio);
// "9,786", ">= 9,786", or "-" when not reached.
[[nodiscard]] std::string rateText(const RateAt& at);

// The series, frontiers, rates at the target recalls and the ratios as a
// JSON object (the "summary" of the run's JSON file).
[[nodiscard]] std::string summaryJson(const std::vector<Row>& rows);
