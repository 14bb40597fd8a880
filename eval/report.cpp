// report.cpp: the table, the JSON file and the SVG plot of a run.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "safe_io.h"

namespace {

std::string printfString(const char* pattern, auto... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// A figure for the table, or "-" where it does not apply.
std::string figure(double value, const char* pattern) {
    return value < 0.0 || !std::isfinite(value) ? "-" : printfString(pattern, value);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += printfString("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A number for JSON: null where the figure does not apply or is not finite.
std::string jsonNumber(double value, bool applies = true) {
    if (!applies || !std::isfinite(value)) return "null";
    return printfString("%.17g", value);
}

std::string xmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

const char* colourOf(const std::string& method) {
    static const std::map<std::string, const char*> colours = {
        {"vorn", "#d62728"},       {"classic-lsh", "#1f77b4"}, {"faiss-flat", "#2ca02c"},
        {"faiss-lsh", "#9467bd"},  {"faiss-hnsw", "#ff7f0e"},  {"hnswlib", "#8c564b"},
    };
    const auto it = colours.find(method);
    return it == colours.end() ? "#7f7f7f" : it->second;
}

}  // namespace

double percentile99(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // The nearest rank ceil(0.99 n), counted from 1, in integers so that
    // n = 100 gives rank 99 and not 100 by rounding.
    const size_t rank = (values.size() * 99 + 99) / 100;
    return values[std::max<size_t>(rank, 1) - 1];
}

std::string rowLabel(const Row& row) {
    return row.settings.empty() ? row.method : row.method + " " + describeSettings(row.settings);
}

void printHeader(FILE* out, const RunInfo& info) {
    std::fprintf(out, "# base %s: %zu vectors of %d; queries %s: %zu; k = %d\n", info.base_path.c_str(),
                 info.base_count, info.dimension, info.query_path.c_str(), info.query_count, info.k);
    std::fprintf(out, "# ground truth %s\n", info.ground_truth.c_str());
    const std::string recall = printfString("recall@%d", info.k);
    std::fprintf(out, "%-12s %9s %10s %6s %9s %8s %9s %9s %9s %8s %9s %9s  %s\n", "method", "inserted",
                 "first-fail", "load", "kicks", "build-s", "ins/s", "q/s", "cand-mean", "cand-p99",
                 recall.c_str(), "bytes/vec", "settings");
    std::fflush(out);
}

void printRow(FILE* out, const Row& row) {
    const std::string first_failure =
        row.first_failure < 0 ? "-" : printfString("%lld", static_cast<long long>(row.first_failure));
    const std::string kicks = row.kicks < 0 ? "-" : printfString("%lld", static_cast<long long>(row.kicks));
    std::fprintf(out, "%-12s %9zu %10s %6s %9s %8.2f %9s %9s %9s %8s %9.4f %9s  %s\n", row.method.c_str(),
                 row.inserted, first_failure.c_str(), figure(row.load, "%.3f").c_str(), kicks.c_str(),
                 row.build_seconds, figure(row.inserts_per_second, "%.0f").c_str(),
                 figure(row.queries_per_second, "%.1f").c_str(), figure(row.candidates_mean, "%.1f").c_str(),
                 figure(row.candidates_p99, "%.0f").c_str(), row.recall,
                 figure(row.bytes_per_vector, "%.0f").c_str(),
                 (describeSettings(row.settings) + (row.fanout < 0.0 ? "" : printfString(" fanout=%.2f", row.fanout)))
                     .c_str());
    std::fflush(out);
}

std::string renderJson(const RunInfo& info, const std::vector<Row>& rows) {
    std::string text = "{\n  \"run\": {";
    text += "\"base\": " + jsonString(info.base_path);
    text += ", \"queries\": " + jsonString(info.query_path);
    text += printfString(", \"base_count\": %zu, \"query_count\": %zu, \"dimension\": %d, \"k\": %d",
                         info.base_count, info.query_count, info.dimension, info.k);
    text += ", \"ground_truth\": " + jsonString(info.ground_truth) + "},\n  \"rows\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        text += i == 0 ? "\n    {" : ",\n    {";
        text += "\"method\": " + jsonString(row.method) + ", \"settings\": {";
        for (size_t s = 0; s < row.settings.size(); ++s) {
            if (s > 0) text += ", ";
            text += jsonString(row.settings[s].key) + ": " + jsonString(row.settings[s].value);
        }
        text += "}, \"label\": " + jsonString(rowLabel(row));
        text += printfString(", \"base_count\": %zu, \"inserted\": %zu, \"failures\": %zu", row.base_count,
                             row.inserted, row.failures);
        text += ", \"first_failure\": " +
                (row.first_failure < 0 ? std::string("null")
                                       : printfString("%lld", static_cast<long long>(row.first_failure)));
        text += ", \"table_loads\": [";
        for (size_t t = 0; t < row.table_loads.size(); ++t) {
            text += (t == 0 ? "" : ", ") + jsonNumber(row.table_loads[t]);
        }
        text += "], \"load\": " + jsonNumber(row.load, row.load >= 0.0);
        text += ", \"kicks\": " +
                (row.kicks < 0 ? std::string("null") : printfString("%lld", static_cast<long long>(row.kicks)));
        text += ", \"build_seconds\": " + jsonNumber(row.build_seconds);
        text += ", \"build_seconds_threads\": " +
                jsonNumber(row.build_seconds_threads, row.build_seconds_threads >= 0.0);
        text += ", \"inserts_per_second\": " + jsonNumber(row.inserts_per_second, row.inserts_per_second >= 0.0);
        text += printfString(", \"query_count\": %zu", row.query_count);
        text += ", \"queries_per_second\": " + jsonNumber(row.queries_per_second, row.queries_per_second >= 0.0);
        text += ", \"threads\": " + (row.threads < 0 ? std::string("null") : printfString("%d", row.threads));
        text += ", \"queries_per_second_threads\": " +
                jsonNumber(row.queries_per_second_threads, row.queries_per_second_threads >= 0.0);
        text += ", \"candidates_mean\": " + jsonNumber(row.candidates_mean, row.candidates_mean >= 0.0);
        text += ", \"candidates_p99\": " + jsonNumber(row.candidates_p99, row.candidates_p99 >= 0.0);
        text += printfString(", \"k\": %d", row.k);
        text += ", \"recall\": " + jsonNumber(row.recall);
        text += ", \"bytes_per_vector\": " + jsonNumber(row.bytes_per_vector, row.bytes_per_vector >= 0.0);
        text += ", \"overhead_bytes_per_vector\": " +
                jsonNumber(row.overhead_per_vector, row.overhead_per_vector >= 0.0);
        text += ", \"ranks\": " + (row.ranks < 0 ? std::string("null") : printfString("%d", row.ranks));
        text += ", \"fanout\": " + jsonNumber(row.fanout, row.fanout >= 0.0);
        text += ", \"compiled\": " + (row.compiled.empty() ? std::string("null") : jsonString(row.compiled)) + "}";
    }
    text += rows.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return text;
}

std::string renderPlot(const RunInfo& info, const std::vector<Row>& rows) {
    constexpr double kWidth = 960.0;
    constexpr double kHeight = 600.0;
    constexpr double kLeft = 80.0;
    constexpr double kRight = 260.0;  // room for the labels of the fastest points
    constexpr double kTop = 50.0;
    constexpr double kBottom = 70.0;
    const double plot_width = kWidth - kLeft - kRight;
    const double plot_height = kHeight - kTop - kBottom;

    // Whole decades around the measured rates.
    double low = 0.0;
    double high = 0.0;
    bool any = false;
    for (const Row& row : rows) {
        if (!(row.queries_per_second > 0.0) || !std::isfinite(row.queries_per_second)) continue;
        const double decade = std::log10(row.queries_per_second);
        low = any ? std::min(low, decade) : decade;
        high = any ? std::max(high, decade) : decade;
        any = true;
    }
    int first_decade = any ? static_cast<int>(std::floor(low)) : 0;
    int last_decade = any ? static_cast<int>(std::ceil(high)) : 1;
    if (last_decade <= first_decade) last_decade = first_decade + 1;
    const auto x_of = [&](double qps) {
        return kLeft + (std::log10(qps) - first_decade) / (last_decade - first_decade) * plot_width;
    };
    const auto y_of = [&](double recall) { return kTop + (1.0 - recall) * plot_height; };

    std::string svg = printfString(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"sans-serif\" font-size=\"12\">\n",
        kWidth, kHeight, kWidth, kHeight);
    svg += printfString("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", kWidth, kHeight);
    svg += printfString("<text x=\"%.1f\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">recall@%d against "
                        "queries per second (%zu queries, %zu base vectors)</text>\n",
                        kLeft + plot_width / 2.0, info.k, info.query_count, info.base_count);

    // The recall axis: a tick and a grid line every 0.1.
    for (int i = 0; i <= 10; ++i) {
        const double y = y_of(i / 10.0);
        svg += printfString("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e0e0e0\"/>\n",
                            kLeft, y, kLeft + plot_width, y);
        svg += printfString("<line class=\"ytick\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n",
                            kLeft - 5.0, y, kLeft, y);
        svg += printfString("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n", kLeft - 8.0, y + 4.0,
                            i / 10.0);
    }
    // The rate axis: a labelled tick at each power of ten, small ones between.
    for (int decade = first_decade; decade <= last_decade; ++decade) {
        for (int step = 1; step <= 9; ++step) {
            if (decade == last_decade && step > 1) break;
            const double value = step * std::pow(10.0, decade);
            const double x = x_of(value);
            const double length = step == 1 ? 6.0 : 3.0;
            svg += printfString("<line class=\"xtick\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n",
                                x, kTop + plot_height, x, kTop + plot_height + length);
            if (step != 1) continue;
            svg += printfString("<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e0e0e0\"/>\n",
                                x, kTop, x, kTop + plot_height);
            svg += printfString("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f</text>\n", x,
                                kTop + plot_height + 20.0, value);
        }
    }
    svg += printfString("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                        kLeft, kTop, plot_width, plot_height);
    svg += printfString("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">queries per second (log scale)</text>\n",
                        kLeft + plot_width / 2.0, kHeight - 22.0);
    svg += printfString("<text x=\"20\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 20 %.1f)\">"
                        "recall@%d</text>\n",
                        kTop + plot_height / 2.0, kTop + plot_height / 2.0, info.k);

    // Labels go right of their point (left of it near the right edge), moved
    // up or down a line at a time until they overlap no label placed before.
    struct Box {
        double left, top, right, bottom;
    };
    std::vector<Box> placed;
    for (const Row& row : rows) {
        if (!(row.queries_per_second > 0.0) || !std::isfinite(row.queries_per_second)) continue;
        const double x = x_of(row.queries_per_second);
        const double y = y_of(std::clamp(row.recall, 0.0, 1.0));
        placed.push_back(Box{x - 5.0, y - 5.0, x + 5.0, y + 5.0});  // no label covers a point
    }
    constexpr double kLine = 13.0;
    constexpr double kCharWidth = 6.2;  // of the 11-pixel labels, near enough
    for (const Row& row : rows) {
        if (!(row.queries_per_second > 0.0) || !std::isfinite(row.queries_per_second)) continue;
        const double x = x_of(row.queries_per_second);
        const double y = y_of(std::clamp(row.recall, 0.0, 1.0));
        const std::string label = rowLabel(row);
        const double width = kCharWidth * static_cast<double>(label.size());
        const bool leftwards = x + 7.0 + width > kWidth - 5.0;
        const double left = leftwards ? x - 7.0 - width : x + 7.0;
        double baseline = y + 4.0;
        for (int attempt = 0; attempt < 24; ++attempt) {
            // 0, +1, -1, +2, -2, ... lines away from the point.
            const int steps = (attempt + 1) / 2 * (attempt % 2 == 1 ? 1 : -1);
            const double candidate = y + 4.0 + steps * kLine;
            const Box box{left, candidate - 10.0, left + width, candidate + 2.0};
            const bool clear = std::none_of(placed.begin(), placed.end(), [&](const Box& other) {
                return box.left < other.right && other.left < box.right && box.top < other.bottom &&
                       other.top < box.bottom;
            });
            if (clear && box.top >= kTop - 12.0 && box.bottom <= kTop + plot_height - 2.0) {
                baseline = candidate;
                break;
            }
        }
        placed.push_back(Box{left, baseline - 10.0, left + width, baseline + 2.0});
        svg += printfString("<circle class=\"point\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", x, y,
                            colourOf(row.method));
        if (std::fabs(baseline - (y + 4.0)) > 0.5) {
            svg += printfString("<line class=\"leader\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                                "stroke=\"%s\" stroke-width=\"0.5\"/>\n",
                                x, y, leftwards ? left + width : left, baseline - 4.0, colourOf(row.method));
        }
        svg += printfString("<text class=\"label\" x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"%s\">%s</text>\n",
                            left, baseline, colourOf(row.method), xmlText(label).c_str());
    }
    svg += "</svg>\n";
    return svg;
}

std::string writeText(const std::string& path, const std::string& text) { return writeFileAtomically(path, text); }
