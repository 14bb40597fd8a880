// plots.cpp: the recall, all-threads and build-time plots of a run.
#include "plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "markup.h"

namespace {

// How a method is drawn. The vorn's methods are warm colours (the cells
// family red, the LSH family orange and olive), the peers cool ones, the
// exact search black; variants of one build dash the line of their method.
struct Style {
    // Also points at a literal, like dash, so a Style can be copied freely into legend entries.
    const char* colour;
    const char* dash;  // stroke-dasharray, "" for a solid line
    char marker;       // o circle, s square, d diamond, t triangle, v triangle down
};

// order is the position of the series in its plot and matters only for a method missing from the
// table.
Style styleOf(const std::string& method, size_t order) {
    static const std::map<std::string, Style> styles = {
        {"vorn-cells", {"#d62728", "", 'o'}},
        {"vorn-cells-stream", {"#d62728", "6 3", 'o'}},
        {"vorn-cells-delete", {"#e377c2", "2 2", 'o'}},
        {"vorn-cells-without", {"#e377c2", "6 3", 'o'}},
        {"vorn-cells-sharded", {"#8c1010", "6 3", 'v'}},
        {"vorn-search", {"#ff7f0e", "", 't'}},
        {"vorn-search-sharded", {"#ff7f0e", "6 3", 'v'}},
        {"vorn", {"#bcbd22", "", 't'}},
        {"hnswlib", {"#1f77b4", "", 'd'}},
        {"faiss-ivf", {"#2ca02c", "", 's'}},
        {"faiss-hnsw", {"#17becf", "", 'd'}},
        {"faiss-flat", {"#000000", "", 's'}},
        {"faiss-lsh", {"#9467bd", "", 'v'}},
        {"classic-lsh", {"#7f7f7f", "", 's'}},
    };
    const auto it = styles.find(method);
    if (it != styles.end()) return it->second;
    static const char* const spare[] = {"#8c564b", "#393b79", "#637939", "#843c39", "#7b4173"};
    // Takes the spare colours in turn: the series at position 6 gets the second one, as 6 % 5 is
    // 1. Two unlisted methods five positions apart therefore share a colour.
    return Style{spare[order % std::size(spare)], "", 'o'};
}

// A marker at (x, y): the frontier's points full, the dominated ones small
// and faint.
std::string marker(const Style& style, double x, double y, bool faint) {
    // r is a nominal radius; the shapes scale it so that they look about equally large. A full
    // square has sides of 3.8 * 1.7 = 6.46, and a full diamond reaches 4.56 up and down and 4.18
    // sideways.
    const double r = faint ? 2.5 : 3.8;
    const std::string paint =
        format("fill=\"%s\"%s", style.colour, faint ? " fill-opacity=\"0.35\"" : " stroke=\"white\" stroke-width=\"0.8\"");
    switch (style.marker) {
        case 's':
            return format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" %s/>", x - r * 0.85, y - r * 0.85,
                          r * 1.7, r * 1.7, paint.c_str());
        case 'd':
            return format("<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" %s/>", x, y - r * 1.2, x + r * 1.1, y,
                          x, y + r * 1.2, x - r * 1.1, y, paint.c_str());
        case 't':
            // SVG's y grows downwards, so y - r * 1.2 puts the apex above the point, and the next
            // case mirrors it.
            return format("<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" %s/>", x, y - r * 1.2, x + r * 1.1,
                          y + r * 0.8, x - r * 1.1, y + r * 0.8, paint.c_str());
        case 'v':
            return format("<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" %s/>", x, y + r * 1.2, x + r * 1.1,
                          y - r * 0.8, x - r * 1.1, y - r * 0.8, paint.c_str());
        default:
            return format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" %s/>", x, y, r, paint.c_str());
    }
}

// The recall ticks: each a tenfold or twofold step of the missed share.
constexpr double kRecallTicks[] = {0.0, 0.5, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999, 1.0};

std::string recallTickText(double recall) {
    if (recall == 0.0) return "0";
    if (recall == 1.0) return "1";
    return format("%g", recall);
}

// A logarithmic axis a little wider than the values: from low to high (as
// powers of ten), with a tick at every step k x 10^d inside, labelled at
// the powers of ten and, on an axis of less than three decades, at 2 and 5
// times them too.
struct LogAxis {
    // Both bounds are exponents: 2.0 stands for 100. They are defaults for the case of no usable
    // value and are replaced by the first one found.
    double low = 0.0;
    double high = 1.0;

    explicit LogAxis(const std::vector<double>& values) {
        bool any = false;
        for (const double value : values) {
            // Written as a negated comparison so that NaN is skipped along with zero and negative
            // numbers. None of these has a usable logarithm, and one of them would spoil both
            // bounds.
            if (!(value > 0.0) || !std::isfinite(value)) continue;
            const double decade = std::log10(value);
            // The first usable value sets both bounds. Comparing it with the defaults instead
            // would tie the axis to 1, even for rates that all lie in the thousands.
            low = any ? std::min(low, decade) : decade;
            high = any ? std::max(high, decade) : decade;
            any = true;
        }
        if (!any) {
            low = 0.0;
            high = 1.0;
        }
        // A tenth of a decade's margin, and at least one decade in all.
        low -= 0.1;
        high += 0.1;
        // A single value, or several close together, would give an axis with hardly a tick. For
        // the value 100 the margin gives 1.9 to 2.1, and widening about the middle gives 1.5 to
        // 2.5, roughly 32 to 316, with labels at 50, 100 and 200.
        if (high - low < 1.0) {
            const double middle = (low + high) / 2.0;
            low = middle - 0.5;
            high = middle + 0.5;
        }
    }
    // 0 at low, 1 at high.
    [[nodiscard]] double fraction(double value) const { return (std::log10(value) - low) / (high - low); }

    // Every tick inside the axis: its value and its label ("" for none).
    [[nodiscard]] std::vector<std::pair<double, std::string>> ticks() const {
        std::vector<std::pair<double, std::string>> out;
        // Measured with the margins included. Values from 5 to 2000 give about 0.60 to 3.40, a
        // span of 2.8, so 2 and 5 times the powers of ten are labelled as well.
        const bool fine = high - low < 3.0;
        // Rounding outwards makes the loop start at or before the first tick and end at or after
        // the last; the test inside drops the surplus. For 0.60 to 3.40 it runs from 0 to 4, skips
        // 1, 2 and 3, and starts with 4.
        for (int decade = static_cast<int>(std::floor(low)); decade <= static_cast<int>(std::ceil(high)); ++decade) {
            for (int step = 1; step <= 9; ++step) {
                const double value = step * std::pow(10.0, decade);
                const double at = std::log10(value);
                // The small tolerance keeps a tick that falls on an end of the axis when rounding
                // in pow or log10 puts it a hair outside.
                if (at < low - 1e-9 || at > high + 1e-9) continue;
                const bool labelled = step == 1 || (fine && (step == 2 || step == 5));
                out.emplace_back(value, labelled ? valueText(value) : std::string());
            }
        }
        return out;
    }
    static std::string valueText(double value) {
        // From 1 up the ticks are whole numbers, and %g would turn 1000000 into 1e+06. Below 1 a
        // fixed format would round the value away, so %g writes 0.5 as it is.
        if (value >= 1.0) return format("%.0f", value);
        return format("%g", value);
    }
};

// The frame of a plot: its canvas, its area and the texts around it.
struct Frame {
    static constexpr double kWidth = 880.0;
    static constexpr double kHeight = 500.0;
    static constexpr double kLeft = 70.0;
    static constexpr double kTop = 40.0;
    static constexpr double kPlotWidth = 520.0;
    static constexpr double kPlotHeight = 400.0;
    // Comes to 614, which leaves 266 units for the legend up to the right edge of the canvas.
    static constexpr double kLegendLeft = kLeft + kPlotWidth + 24.0;

    // Grows with each call, and SVG paints in document order, so later calls cover earlier ones.
    // The grid should be added first and the series after it. The closing tag is added only by
    // finish.
    std::string svg;

    explicit Frame(const std::string& title) {
        svg = format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                     "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n",
                     kWidth, kHeight, kWidth, kHeight);
        svg += format("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", kWidth, kHeight);
        svg += format("<text class=\"title\" x=\"%.1f\" y=\"24\" font-size=\"14\" font-weight=\"bold\">%s</text>\n", kLeft,
                      markupText(title).c_str());
    }
    [[nodiscard]] static double bottom() { return kTop + kPlotHeight; }

    void gridX(double fraction, const std::string& label, bool major) {
        // fraction runs from 0 at the left edge to 1 at the right: 0.5 gives 70 + 260 = 330.
        // Nothing is clipped, so a fraction outside that range would be drawn outside the frame.
        const double x = kLeft + fraction * kPlotWidth;
        if (major) {
            svg += format("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", x,
                          kTop, x, bottom());
        }
        // The mark hangs below the frame, 6 units long for a major tick and 3 for the others,
        // which get no grid line either.
        svg += format("<line class=\"xtick\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", x,
                      bottom(), x, bottom() + (major ? 6.0 : 3.0));
        if (!label.empty()) {
            svg += format("<text class=\"xlabel\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x,
                          bottom() + 19.0, label.c_str());
        }
    }
    void gridY(double fraction, const std::string& label, bool major) {
        // Subtracted from the bottom because y grows downwards while the axis should rise: a
        // fraction of 0.25 lies at 440 - 100 = 340.
        const double y = bottom() - fraction * kPlotHeight;
        if (major) {
            svg += format("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n",
                          kLeft, y, kLeft + kPlotWidth, y);
        }
        svg += format("<line class=\"ytick\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n",
                      kLeft - (major ? 6.0 : 3.0), y, kLeft, y);
        if (!label.empty()) {
            svg += format("<text class=\"ylabel\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 9.0,
                          y + 4.0, label.c_str());
        }
    }
    void logX(const LogAxis& axis) {
        // A label doubles as the sign of a major tick, so on a log axis grid lines appear at the
        // labelled values only.
        for (const auto& [value, label] : axis.ticks()) gridX(axis.fraction(value), label, !label.empty());
    }
    void logY(const LogAxis& axis) {
        for (const auto& [value, label] : axis.ticks()) gridY(axis.fraction(value), label, !label.empty());
    }
    void recallX() {
        for (const double recall : kRecallTicks) gridX(recallScale(recall), recallTickText(recall), true);
    }
    void recallY() {
        for (const double recall : kRecallTicks) gridY(recallScale(recall), recallTickText(recall), true);
        // The recall the legend compares the methods at, marked.
        const double y = bottom() - recallScale(0.95) * kPlotHeight;
        svg += format("<line class=\"guide\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
                      "stroke-dasharray=\"5 4\"/>\n",
                      kLeft, y, kLeft + kPlotWidth, y);
    }
    void axisNames(const std::string& x_name, const std::string& y_name) {
        // The border is drawn here, so calling this after the grid puts it over the ends of the
        // grid lines, and calling it before the series keeps it from crossing their markers.
        svg += format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n", kLeft,
                      kTop, kPlotWidth, kPlotHeight);
        svg += format("<text class=\"axis\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                      kLeft + kPlotWidth / 2.0, bottom() + 42.0, markupText(x_name).c_str());
        const double middle = kTop + kPlotHeight / 2.0;
        // The rotation turns about the text's own anchor at (18, middle), so the name stays
        // centred on the axis height while it reads upwards.
        svg += format("<text class=\"axis\" x=\"18\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 18 %.1f)\">"
                      "%s</text>\n",
                      middle, middle, markupText(y_name).c_str());
    }

    // A line through the points of one method (in the order given), each
    // point with its tooltip, and the faint points beside it.
    struct Point {
        double x;
        double y;
        std::string tip;
    };
    void series(const Style& style, const std::vector<Point>& line, const std::vector<Point>& faint) {
        svg += "<g class=\"series\">\n";
        // The layers go from back to front: faint points, then the line, then the full markers, so
        // that no marker of the frontier is hidden. A title element inside each group is what a
        // browser shows as the tooltip.
        for (const Point& p : faint) {
            svg += "<g>" + marker(style, p.x, p.y, true) + "<title>" + markupText(p.tip) + "</title></g>\n";
        }
        // One point gives no line to draw and appears as its marker alone.
        if (line.size() > 1) {
            // The string made by the inner format lives until the end of the whole statement, so
            // its c_str() stays valid during the outer call. Keeping that pointer in a variable
            // first would leave it dangling.
            svg += format("<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"%s points=\"", style.colour,
                          *style.dash != '\0' ? format(" stroke-dasharray=\"%s\"", style.dash).c_str() : "");
            for (size_t i = 0; i < line.size(); ++i) svg += format("%s%.1f,%.1f", i == 0 ? "" : " ", line[i].x, line[i].y);
            svg += "\"/>\n";
        }
        for (const Point& p : line) {
            svg += "<g>" + marker(style, p.x, p.y, false) + "<title>" + markupText(p.tip) + "</title></g>\n";
        }
        svg += "</g>\n";
    }

    // The legend right of the plot, an entry a line.
    // Each entry: its style, its name and a figure set flush right.
    struct LegendEntry {
        Style style;
        std::string name;
        std::string figure;
    };
    void legend(const std::string& heading, const std::vector<LegendEntry>& entries) {
        // The y of the current entry's line and marker; the texts sit 4 units lower so that they
        // look centred on it.
        double y = kTop + 8.0;
        if (!heading.empty()) {
            svg += format("<text class=\"legend\" x=\"%.1f\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n", kLegendLeft,
                          y + 4.0, markupText(heading).c_str());
            y += 20.0;
        }
        for (const auto& [style, text, figure] : entries) {
            // Stops before the entries would run off the canvas. Below a heading the first is at
            // 68 and each takes 19, so 23 fit, the last at 486; further ones are left out, though
            // their series are still drawn.
            if (y > kHeight - 10.0) break;
            svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.8\"%s/>",
                          kLegendLeft, y, kLegendLeft + 26.0, y, style.colour,
                          *style.dash != '\0' ? format(" stroke-dasharray=\"%s\"", style.dash).c_str() : "");
            svg += marker(style, kLegendLeft + 13.0, y, false) + "\n";
            svg += format("<text class=\"legend\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", kLegendLeft + 34.0, y + 4.0,
                          markupText(text).c_str());
            if (!figure.empty()) {
                // Anchored at its end 12 units from the right edge, so figures of different length
                // line up on the right.
                svg += format("<text class=\"legend\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                              kWidth - 12.0, y + 4.0, markupText(figure).c_str());
            }
            y += 19.0;
        }
    }
    std::string finish() { return svg + "</svg>\n"; }
};

// Names the rate for titles and axes. Only rows that have this rate count towards the number of
// threads, and the largest number wins if they differ. With no such row the text falls back to
// "all threads".
std::string rateName(Rate rate, const std::vector<Row>& rows) {
    if (rate == Rate::kOneThread) return "one thread";
    int32_t threads = -1;
    for (const Row& row : rows) {
        if (rateOf(row, rate) > 0.0) threads = std::max(threads, row.threads);
    }
    return threads > 0 ? format("%d threads", threads) : "all threads";
}

std::string setName(const RunInfo& info) { return info.name.empty() ? std::string("vorn_eval") : info.name; }

// The rate is passed in rather than read from the row, because the plots differ in which rate they
// show.
std::string tipOf(const Row& row, double rate) {
    return format("%s: recall %.4f, %.0f q/s, built in %.2f s", rowLabel(row).c_str(), row.recall, rate,
                  row.build_seconds);
}

}  // namespace

double recallScale(double recall) {
    // The position grows with the logarithm of the share missed, and 0.0005 missed is the top of
    // the scale, about 3.30 tenfold steps. Recall 0.9 gives 1 / 3.30 = 0.30, 0.99 gives 0.61 and
    // 0.999 gives 0.91, so the high recalls get most of the room.
    const double top = -std::log10(0.0005);
    // The negated test sends NaN to the bottom as well.
    if (!(recall > 0.0)) return 0.0;
    // Keeps the logarithm away from zero: a perfect recall would give infinity. From 0.9995 on all
    // recalls share the top edge, and the formula below reaches 1 at that same value, so there is
    // no jump.
    if (recall >= 0.9995) return 1.0;
    return -std::log10(1.0 - recall) / top;
}

std::string renderRecallPlot(const RunInfo& info, const std::vector<Row>& rows, Rate rate) {
    const std::vector<Series> all = seriesOf(rows, rate);
    std::vector<double> rates;
    // Collects the rate of every row, dominated ones too, as those are drawn faintly and need room
    // on the axis. Rows without a positive rate are passed over by LogAxis.
    for (const Row& row : rows) rates.push_back(rateOf(row, rate));
    const LogAxis axis(rates);
    Frame frame(format("%s: recall@%d against queries per second, %s", setName(info).c_str(), info.k,
                       rateName(rate, rows).c_str()));
    frame.logX(axis);
    frame.recallY();
    frame.axisNames(format("queries per second, %s (log scale)", rateName(rate, rows).c_str()),
                    format("recall@%d", info.k));
    // These two turn a rate and a recall into canvas coordinates with the same formulas as gridX
    // and gridY. If one side changes, the other has to follow, or the points would drift from
    // their ticks.
    const auto x_of = [&](double value) { return Frame::kLeft + axis.fraction(value) * Frame::kPlotWidth; };
    const auto y_of = [&](double recall) { return Frame::bottom() - recallScale(recall) * Frame::kPlotHeight; };

    struct Entry {
        Style style;
        std::string name;
        std::string figure;
        double key;  // the rate at 0.95, or below 0 when not reached
    };
    std::vector<Entry> entries;
    for (size_t s = 0; s < all.size(); ++s) {
        const Series& series = all[s];
        const Style style = styleOf(series.name, s);
        std::vector<Frame::Point> line;
        std::vector<Frame::Point> faint;
        // The indexes in frontier and in series.rows both refer to the rows passed in, so rows
        // must be the same vector that seriesOf was given. The line joins the points in the order
        // of the frontier.
        for (const size_t i : series.frontier) {
            line.push_back({x_of(rateOf(rows[i], rate)), y_of(rows[i].recall), tipOf(rows[i], rateOf(rows[i], rate))});
        }
        for (const size_t i : series.rows) {
            // A frontier point already has its full marker, so it is left out of the faint ones.
            if (std::find(series.frontier.begin(), series.frontier.end(), i) != series.frontier.end()) continue;
            faint.push_back({x_of(rateOf(rows[i], rate)), y_of(rows[i].recall), tipOf(rows[i], rateOf(rows[i], rate))});
        }
        frame.series(style, line, faint);
        // A negative rate in the answer means that the method does not reach 0.95. It becomes the
        // words "not reached" in the legend and the key -1, which sorts below every real rate.
        const RateAt at = rateAtRecall(rows, series, 0.95, rate);
        entries.push_back({style, series.name, at.rate < 0.0 ? std::string("not reached") : rateText(at),
                           at.rate < 0.0 ? -1.0 : at.rate});
    }
    // The fastest method at 0.95 comes first. The sort is stable, so the methods that do not reach
    // it, all with key -1, stay in series order at the end. Sorting entries leaves the drawing
    // order and the colours alone.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    std::vector<Frame::LegendEntry> legend;
    for (const Entry& entry : entries) legend.push_back({entry.style, entry.name, entry.figure});
    frame.legend("q/s at recall 0.95", legend);
    return frame.finish();
}

std::string renderBuildPlot(const RunInfo& info, const std::vector<Row>& rows) {
    const std::vector<Series> all = seriesOf(rows, Rate::kOneThread);
    std::vector<double> times;
    for (const Series& series : all) {
        // Only frontier rows are drawn here, so only they shape the axis; the build time of a
        // dominated row would stretch it for nothing.
        for (const size_t i : series.frontier) times.push_back(rows[i].build_seconds);
    }
    const LogAxis axis(times);
    Frame frame(format("%s: build time of the fastest index at each recall@%d", setName(info).c_str(), info.k));
    frame.recallX();
    frame.logY(axis);
    frame.axisNames(format("recall@%d", info.k), "build seconds (log scale)");
    std::vector<Frame::LegendEntry> legend;
    // s also counts the series skipped below, so the position given to styleOf does not depend on
    // which of them have a build time. An unlisted method keeps the colour it has in the
    // one-thread recall plot of the same rows.
    for (size_t s = 0; s < all.size(); ++s) {
        const Series& series = all[s];
        const Style style = styleOf(series.name, s);
        std::vector<Frame::Point> line;
        for (const size_t i : series.frontier) {
            // A row without a positive build time has no place on a log axis, since its logarithm
            // is not finite. LogAxis has ignored the same rows.
            if (!(rows[i].build_seconds > 0.0)) continue;
            line.push_back({Frame::kLeft + recallScale(rows[i].recall) * Frame::kPlotWidth,
                            Frame::bottom() - axis.fraction(rows[i].build_seconds) * Frame::kPlotHeight,
                            tipOf(rows[i], rows[i].queries_per_second)});
        }
        // Leaves a method with nothing to draw out of the legend as well.
        if (line.empty()) continue;
        frame.series(style, line, {});
        // The figure is empty, so legend writes no right-hand column, and the entries keep the
        // order of the series.
        legend.push_back({style, series.name, ""});
    }
    frame.legend("", legend);
    return frame.finish();
}
