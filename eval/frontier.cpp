// frontier.cpp: series, Pareto frontiers and rates at equal recall.
#include "frontier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Turns measured rows into one series per method, finds each one's Pareto frontier of recall
// against rate, and compares methods at equal recall. seriesOf builds the series, rateAtRecall
// reads a rate off a frontier, ratioAt divides two such rates, and summaryJson runs all of it for
// both kinds of rate. A series holds indices into the rows, so later calls need the same rows, in
// the same order, and the same Rate. A negative rate or ratio means there is no answer, shown as
// "-" in text and null in JSON.
std::string numberText(double value, const char* pattern) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// 9786.4 as "9,786"; below 100 with two significant decimals ("34.2").
std::string groupedRate(double value) {
    // Three significant digits, so 34.21 gives "34.2" and 5.678 gives "5.68".
    if (value < 100.0) return numberText(value, "%.3g");
    const std::string digits = numberText(std::round(value), "%.0f");
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Puts a comma where a multiple of three digits remains: in "9786" that is at i = 1, with
        // three left.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string jsonNumber(double value) {
    // JSON has no notation for infinity or NaN. The 17 digits below are enough to read the same
    // double back.
    if (!std::isfinite(value)) return "null";
    return numberText(value, "%.17g");
}

std::string jsonName(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // Control characters are dropped, not escaped. The cast keeps the bytes of UTF-8 letters,
        // which would be negative where char is signed.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out + "\"";
}

}  // namespace

double rateOf(const Row& row, Rate rate) {
    const double value = rate == Rate::kOneThread ? row.queries_per_second : row.queries_per_second_threads;
    // Zero, negative, infinite and NaN rates all become -1, so a rate that passes has a logarithm.
    return value > 0.0 && std::isfinite(value) ? value : -1.0;
}

// Series come in the order in which their methods first appear. The frontier search compares each
// row with all others of its series, so its cost grows with the square of their number.
std::vector<Series> seriesOf(const std::vector<Row>& rows, Rate rate) {
    std::vector<Series> all;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rateOf(rows[i], rate) < 0.0 || !std::isfinite(rows[i].recall)) continue;
        auto it = std::find_if(all.begin(), all.end(), [&](const Series& s) { return s.name == rows[i].method; });
        if (it == all.end()) {
            all.push_back(Series{rows[i].method, rows[i].method.starts_with("vorn"), {}, {}});
            // push_back may move the elements and invalidate the old iterator.
            it = all.end() - 1;
        }
        it->rows.push_back(i);
    }
    for (Series& series : all) {
        for (const size_t i : series.rows) {
            const double recall = rows[i].recall;
            const double speed = rateOf(rows[i], rate);
            // A row is beaten when another is at least as good on both counts and better on one.
            // Of (0.90, 1000), (0.95, 800) and (0.92, 700) the last loses to the second, and the
            // first two form the frontier. A row never beats itself, as j < i is then false.
            const bool beaten = std::any_of(series.rows.begin(), series.rows.end(), [&](size_t j) {
                const double other_recall = rows[j].recall;
                const double other_speed = rateOf(rows[j], rate);
                if (other_recall < recall || other_speed < speed) return false;
                // Equal on both: the first of them stands.
                return other_recall > recall || other_speed > speed || j < i;
            });
            if (!beaten) series.frontier.push_back(i);
        }
        // No two frontier rows share a recall, so recall strictly rises and the rate strictly
        // falls along it; rateAtRecall relies on this order.
        std::stable_sort(series.frontier.begin(), series.frontier.end(),
                         [&](size_t a, size_t b) { return rows[a].recall < rows[b].recall; });
    }
    return all;
}

RateAt rateAtRecall(const std::vector<Row>& rows, const Series& series, double recall, Rate rate) {
    RateAt at;
    const std::vector<size_t>& f = series.frontier;
    // A recall above the best one measured gets no rate; nothing is extrapolated.
    if (f.empty() || rows[f.back()].recall < recall) return at;
    if (recall <= rows[f.front()].recall) {
        at.rate = rateOf(rows[f.front()], rate);
        // The row with the lowest recall already exceeds what was asked, so its rate is one the
        // method reaches at least. On an exact match it is the rate itself.
        at.lower_bound = recall < rows[f.front()].recall;
        return at;
    }
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        const double low = rows[f[i]].recall;
        const double high = rows[f[i + 1]].recall;
        // Looks for the first segment whose upper end reaches the wanted recall.
        if (recall > high) continue;
        const double t = high > low ? (recall - low) / (high - low) : 1.0;
        const double a = std::log(rateOf(rows[f[i]], rate));
        const double b = std::log(rateOf(rows[f[i + 1]], rate));
        // Interpolates the logarithm of the rate: halfway between 1000 and 250 gives 500, their
        // geometric mean, not 625.
        at.rate = std::exp(a + t * (b - a));
        return at;
    }
    return at;
}

Ratio ratioAt(const std::vector<Row>& rows, const Series& vorn, const Series& peer, double recall, Rate rate) {
    Ratio ratio;
    const RateAt mine = rateAtRecall(rows, vorn, recall, rate);
    const RateAt theirs = rateAtRecall(rows, peer, recall, rate);
    // Two lower bounds say nothing about their quotient, so that case gives no ratio.
    if (mine.rate < 0.0 || theirs.rate < 0.0 || (mine.lower_bound && theirs.lower_bound)) return ratio;
    ratio.value = mine.rate / theirs.rate;
    // A lower bound above the line makes the quotient a lower bound, one below it an upper bound:
    // at least 2000 against 1000 is at least 2.
    ratio.at_least = mine.lower_bound;
    ratio.at_most = theirs.lower_bound;
    return ratio;
}

std::string ratioText(const Ratio& ratio) {
    if (ratio.value < 0.0) return "-";
    // Two decimals below 10 and one from there on: 3.456 becomes "3.46×" and 12.34 becomes
    // "12.3×".
    return std::string(ratio.at_least ? "\u2265 " : ratio.at_most ? "\u2264 " : "") +
           numberText(ratio.value, ratio.value < 10.0 ? "%.2f" : "%.1f") + "\u00d7";
}

std::string rateText(const RateAt& at) {
    if (at.rate < 0.0) return "-";
    return std::string(at.lower_bound ? "\u2265 " : "") + groupedRate(at.rate);
}

std::string summaryJson(const std::vector<Row>& rows) {
    std::string text = "{";
    const struct {
        const char* name;
        Rate rate;
    } rates[] = {{"one_thread", Rate::kOneThread}, {"all_threads", Rate::kAllThreads}};
    // The bound must match the length of rates.
    for (size_t r = 0; r < 2; ++r) {
        const std::vector<Series> all = seriesOf(rows, rates[r].rate);
        text += std::string(r == 0 ? "" : ", ") + "\"" + rates[r].name + "\": {\"series\": [";
        for (size_t s = 0; s < all.size(); ++s) {
            const Series& series = all[s];
            text += std::string(s == 0 ? "" : ", ") + "{\"name\": " + jsonName(series.name) +
                    ", \"vorn\": " + (series.vorn ? "true" : "false") + ", \"frontier\": [";
            for (size_t i = 0; i < series.frontier.size(); ++i) {
                // These are zero-based positions in rows, so a reader of the JSON needs the rows
                // in the same order.
                text += (i == 0 ? "" : ", ") + std::to_string(series.frontier[i]);
            }
            text += "], \"at\": [";
            for (size_t t = 0; t < std::size(kTargetRecalls); ++t) {
                const RateAt at = rateAtRecall(rows, series, kTargetRecalls[t], rates[r].rate);
                text += std::string(t == 0 ? "" : ", ") + "{\"recall\": " + jsonNumber(kTargetRecalls[t]) +
                        ", \"rate\": " + (at.rate < 0.0 ? "null" : jsonNumber(at.rate)) +
                        ", \"lower_bound\": " + (at.lower_bound ? "true" : "false") + "}";
            }
            text += "]}";
        }
        text += "], \"ratios\": [";
        // The loops below skip series, so an index can't tell whether a comma is due.
        bool first = true;
        for (const Series& mine : all) {
            if (!mine.vorn) continue;
            for (const Series& theirs : all) {
                if (theirs.vorn) continue;
                // Each pair gets an entry for every target recall, with a null ratio where there
                // is none to give.
                for (const double recall : kTargetRecalls) {
                    const Ratio ratio = ratioAt(rows, mine, theirs, recall, rates[r].rate);
                    text += std::string(first ? "" : ", ") + "{\"vorn\": " + jsonName(mine.name) +
                            ", \"peer\": " + jsonName(theirs.name) + ", \"recall\": " + jsonNumber(recall) +
                            ", \"ratio\": " + (ratio.value < 0.0 ? "null" : jsonNumber(ratio.value)) +
                            ", \"at_least\": " + (ratio.at_least ? "true" : "false") +
                            ", \"at_most\": " + (ratio.at_most ? "true" : "false") + "}";
                    first = false;
                }
            }
        }
        text += "]}";
    }
    return text + "}";
}
