// plots.h: the SVG plots of a run, one line per method through its Pareto
// frontier (the rows it dominates drawn faint), a legend instead of labels
// on the points, recall on a scale that spreads 0.8 to 1.0 (each step of
// the axis a tenfold fall of the missed share: 0.9, 0.99, 0.999), rates and
// times on logarithmic axes. Every point carries its row's label as a
// tooltip (an SVG title).
#pragma once

#include <string>
#include <vector>

#include "frontier.h"
#include "report.h"

// recall@k upwards against queries per second (one thread, or all threads
// for the rows that measured them) to the right. The legend gives each
// method's rate at recall 0.95, fastest first.
[[nodiscard]] std::string renderRecallPlot(const RunInfo& info, const std::vector<Row>& rows, Rate rate);

// Build seconds upwards against recall@k to the right, through each
// method's frontier points of the one-thread plot: what it costs to build
// the index that is fastest at each recall.
[[nodiscard]] std::string renderBuildPlot(const RunInfo& info, const std::vector<Row>& rows);

// The one-thread recall plot (the --plot file).
[[nodiscard]] inline std::string renderPlot(const RunInfo& info, const std::vector<Row>& rows) {
    return renderRecallPlot(info, rows, Rate::kOneThread);
}

// Where the recall scale puts a recall: 0 at 0, 1 at 0.9995 and above,
// -log10(1 - recall) / -log10(0.0005) between.
[[nodiscard]] double recallScale(double recall);
