// report.cpp: the table, the JSON file and the SVG plot of a run.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "frontier.h"
#include "safe_io.h"

namespace {

// Turns the measured rows of a run into an aligned text table and a JSON document. The table is
// written a row at a time: printHeader lays out the columns first and printRow then fills the same
// widths. renderJson needs the rows together, because it ends with a summary computed across them,
// and it returns text that writeText puts on disk. Both outputs show a figure that does not apply,
// held as a negative value, as a dash in the table and as null in the JSON. The helpers at the top
// format numbers and escape strings, and nothing is kept between calls.
std::string printfString(const char* pattern, auto... args) {
    // The first call only measures: with a null buffer of size 0, snprintf returns the length the
    // text would have, without its terminator. A negative return means a formatting error, which
    // the next line turns into an empty string.
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    // The size passed is one more than the string's length because snprintf also writes a
    // terminator. It lands on the null that std::string already keeps after its last character.
    // Passing text.size() alone would cut off the last character.
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// A figure for the table, or "-" where it does not apply.
std::string figure(double value, const char* pattern) {
    // NaN compares false with everything, so the sign test alone would let it through; isfinite
    // catches it, and infinity too. Zero is a real figure and is printed.
    return value < 0.0 || !std::isfinite(value) ? "-" : printfString(pattern, value);
}

// Returns the text with its surrounding quotes, so callers add none of their own. It serves for
// keys as well as values.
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
    // JSON has no notation for NaN or infinity. The applies flag is separate because a "does not
    // apply" value such as -1 is finite and would otherwise be written as a real number.
    if (!applies || !std::isfinite(value)) return "null";
    // Seventeen significant digits are enough for a double to read back as exactly the same value.
    return printfString("%.17g", value);
}

}  // namespace

// Takes the values by copy because it sorts them; the caller's order is left alone.
double percentile99(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // The nearest rank ceil(0.99 n), counted from 1, in integers so that
    // n = 100 gives rank 99 and not 100 by rounding.
    const size_t rank = (values.size() * 99 + 99) / 100;
    // The rank counts from 1, the index from 0. For 200 values the rank is (19800 + 99) / 100 =
    // 198, so index 197; for 10 values it is 10, the largest one.
    return values[std::max<size_t>(rank, 1) - 1];
}

std::string rowLabel(const Row& row) {
    // The separate case for no settings keeps a trailing space out of the label.
    return row.settings.empty() ? row.method : row.method + " " + describeSettings(row.settings);
}

// The column widths here must stay equal to those in printRow, or the headings drift away from
// their figures.
void printHeader(FILE* out, const RunInfo& info) {
    std::fprintf(out, "# base %s: %zu vectors of %d; queries %s: %zu; k = %d\n", info.base_path.c_str(),
                 info.base_count, info.dimension, info.query_path.c_str(), info.query_count, info.k);
    std::fprintf(out, "# ground truth %s\n", info.ground_truth.c_str());
    // Built beforehand so that the heading and its k are padded together as one column of 9.
    const std::string recall = printfString("recall@%d", info.k);
    std::fprintf(out, "%-12s %9s %10s %6s %9s %8s %9s %9s %9s %8s %9s %9s  %s\n", "method", "inserted",
                 "first-fail", "load", "kicks", "build-s", "ins/s", "q/s", "cand-mean", "cand-p99",
                 recall.c_str(), "bytes/vec", "settings");
    // Flushed here and after each row, so that progress shows at once even when the output is a
    // pipe or a file.
    std::fflush(out);
}

void printRow(FILE* out, const Row& row) {
    // The counts are formatted as text first because the column holds either a number or a dash.
    // Position 0 is a valid first failure, so only negative values mean none.
    const std::string first_failure =
        row.first_failure < 0 ? "-" : printfString("%lld", static_cast<long long>(row.first_failure));
    const std::string kicks = row.kicks < 0 ? "-" : printfString("%lld", static_cast<long long>(row.kicks));
    // The temporary strings behind these c_str() calls live until the whole fprintf statement
    // ends, so the pointers stay valid while it prints.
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
    text += ", \"ground_truth\": " + jsonString(info.ground_truth);
    text += ", \"name\": " + jsonString(info.name);
    text += printfString(", \"base_first\": %llu, \"query_first\": %llu",
                         static_cast<unsigned long long>(info.base_first),
                         static_cast<unsigned long long>(info.query_first));
    text += ", \"command\": " + jsonString(info.command) + ", \"date\": " + jsonString(info.date) +
            ", \"machine\": " + jsonString(info.machine) + ", \"builds\": {";
    for (size_t b = 0; b < info.builds.size(); ++b) {
        // The separator goes before each entry but the first, which leaves no trailing comma; JSON
        // does not allow one. The lists below follow the same scheme.
        text += (b == 0 ? "" : ", ") + jsonString(info.builds[b].key) + ": " + jsonString(info.builds[b].value);
    }
    text += "}},\n  \"rows\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        text += i == 0 ? "\n    {" : ",\n    {";
        text += "\"method\": " + jsonString(row.method) + ", \"settings\": {";
        for (size_t s = 0; s < row.settings.size(); ++s) {
            if (s > 0) text += ", ";
            // Setting values are written as JSON strings even when they look like numbers, so a
            // reader has to convert them.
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
        // Fields that use a negative value for "does not apply" pass their own sign test to
        // jsonNumber. Those without a test, such as build_seconds and recall, become null only
        // when they are not finite.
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
        // The empty string marks a row with no compile note of its own, and null keeps that apart
        // from a real text.
        text += ", \"compiled\": " + (row.compiled.empty() ? std::string("null") : jsonString(row.compiled)) + "}";
    }
    // With no rows the array closes on the same line as "[]"; otherwise the bracket gets a line of
    // its own.
    text += rows.empty() ? "],\n" : "\n  ],\n";
    text += "  \"summary\": " + summaryJson(rows) + "\n}\n";
    return text;
}

std::string writeText(const std::string& path, const std::string& text) { return writeFileAtomically(path, text); }
