// report_page.cpp: the HTML report of vorn_eval --report.
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontier.h"
#include "markup.h"
#include "plots.h"

namespace fs = std::filesystem;

namespace {

// Builds an HTML report that grows by one section per data set. writeReport writes the run's JSON,
// its plots and its section as separate files, then lists the folder, reads back each section
// found there, including those of earlier runs, and joins them into index.html. The folder is thus
// the only state shared between runs, and a run's own section must be on disk before the listing.
// renderReportSection assembles a section from the table helpers and the plots, while
// renderReportPage wraps finished sections and finds their names by searching their markup.
std::string cell(const std::string& text) { return "<td>" + markupText(text) + "</td>"; }

// The dash stands for a figure that does not apply; NaN needs the isfinite test because it is not
// below zero.
std::string figureOr(double value, const char* pattern) {
    return value < 0.0 || !std::isfinite(value) ? "-" : format(pattern, value);
}

std::string settingsText(const Row& row) { return describeSettings(row.settings); }

// The rates of every method at the target recalls, one thread and all.
std::string ratesTable(const std::vector<Row>& rows) {
    // The two lists are built separately and can differ: a method without an all-threads
    // measurement is missing from the second. If the second is empty, its columns are left out of
    // the table altogether.
    const std::vector<Series> one = seriesOf(rows, Rate::kOneThread);
    const std::vector<Series> all = seriesOf(rows, Rate::kAllThreads);
    // The method heading spans both header rows, so the second row holds only the recalls. Each
    // colspan of 3 has to match the number of entries in kTargetRecalls.
    std::string text = "<table class=\"rates\"><thead><tr><th rowspan=\"2\">method</th>"
                       "<th colspan=\"3\">q/s, one thread, at recall</th>";
    if (!all.empty()) text += "<th colspan=\"3\">q/s, all threads, at recall</th>";
    text += "</tr><tr>";
    // Repeats the target recalls once under each group of columns, so one pass without all-threads
    // rates and two with them.
    for (int pass = 0; pass < (all.empty() ? 1 : 2); ++pass) {
        for (const double recall : kTargetRecalls) text += format("<th>%g</th>", recall);
    }
    text += "</tr></thead><tbody>\n";
    for (const Series& series : one) {
        text += "<tr>" + cell(series.name);
        for (const double recall : kTargetRecalls) text += cell(rateText(rateAtRecall(rows, series, recall, Rate::kOneThread)));
        if (!all.empty()) {
            // Matched by name, as a method's position in one list says nothing about its position
            // in the other.
            const auto it = std::find_if(all.begin(), all.end(), [&](const Series& s) { return s.name == series.name; });
            for (const double recall : kTargetRecalls) {
                // A method not measured on all threads still gets a dash per recall, which keeps
                // its row as wide as the header.
                text += cell(it == all.end() ? "-" : rateText(rateAtRecall(rows, *it, recall, Rate::kAllThreads)));
            }
        }
        text += "</tr>\n";
    }
    return text + "</tbody></table>\n";
}

// The ratios of each vorn method to each peer at the target recalls.
std::string ratiosTable(const std::vector<Row>& rows, Rate rate) {
    const std::vector<Series> all = seriesOf(rows, rate);
    std::string body;
    // Goes through every pairing of a vorn method with a peer. Two vorn methods or two peers are
    // not compared with each other.
    for (const Series& mine : all) {
        if (!mine.vorn) continue;
        for (const Series& theirs : all) {
            if (theirs.vorn) continue;
            std::string cells;
            bool any = false;
            for (const double recall : kTargetRecalls) {
                const Ratio ratio = ratioAt(rows, mine, theirs, recall, rate);
                // A negative ratio value means there is none at this recall. The cell is still
                // added, so a pair with a ratio at just one recall keeps its columns aligned.
                any = any || ratio.value >= 0.0;
                cells += cell(ratioText(ratio));
            }
            // A pair with no ratio at any of the recalls is left out.
            if (any) body += "<tr>" + cell(mine.name) + cell(theirs.name) + cells + "</tr>\n";
        }
    }
    // The body is built before the header so that a sentence can replace the table when no pair is
    // left.
    if (body.empty()) return "<p>No vorn method and peer both reach any of these recalls here.</p>\n";
    std::string text = "<table class=\"ratios\"><thead><tr><th>vorn method</th><th>peer</th>";
    for (const double recall : kTargetRecalls) text += format("<th>at %g</th>", recall);
    return text + "</tr></thead><tbody>\n" + body + "</tbody></table>\n";
}

// Each method's frontier rows, by ascending recall.
std::string frontierTables(const std::vector<Row>& rows) {
    std::string text;
    for (const Series& series : seriesOf(rows, Rate::kOneThread)) {
        text += "<details><summary>" + markupText(series.name) +
                format(": %zu of %zu rows on the frontier</summary>\n", series.frontier.size(), series.rows.size());
        text += "<table class=\"frontier\"><thead><tr><th>settings</th><th>recall@k</th><th>q/s</th>"
                "<th>q/s, all threads</th><th>candidates</th><th>build s</th><th>bytes/vector</th></tr></thead><tbody>\n";
        // The frontier holds indices into the full rows vector, not into series.rows, so rows must
        // be the same vector that seriesOf was given.
        for (const size_t i : series.frontier) {
            const Row& row = rows[i];
            text += "<tr>" + cell(settingsText(row)) + cell(format("%.4f", row.recall)) +
                    cell(figureOr(row.queries_per_second, "%.0f")) +
                    cell(row.queries_per_second_threads < 0.0
                             ? "-"
                             : format("%.0f on %d", row.queries_per_second_threads, row.threads)) +
                    cell(figureOr(row.candidates_mean, "%.0f")) + cell(format("%.2f", row.build_seconds)) +
                    cell(figureOr(row.bytes_per_vector, "%.0f")) + "</tr>\n";
        }
        text += "</tbody></table></details>\n";
    }
    return text;
}

// How each method of the run was compiled, with the options of its rows.
std::string buildsList(const RunInfo& info, const std::vector<Row>& rows) {
    // Keeps the methods in order of first appearance, which is the order of the list on the page.
    std::vector<std::string> methods;
    for (const Row& row : rows) {
        if (std::find(methods.begin(), methods.end(), row.method) == methods.end()) methods.push_back(row.method);
    }
    std::string text = "<ul class=\"builds\">\n";
    for (const std::string& method : methods) {
        // How its rows say it was compiled, or the run's line of its
        // library: "vorn" for every vorn method and classic-lsh.
        const std::string library = method.starts_with("vorn") || method == "classic-lsh" ? "vorn"
                                    : method.starts_with("faiss")                     ? "faiss"
                                                                                      : method;
        // Accepts an entry under the library's name or the method's own; whichever comes first in
        // info.builds is taken. A method "faiss-flat" is thus described by an entry "faiss" or
        // "faiss-flat".
        const auto it = std::find_if(info.builds.begin(), info.builds.end(),
                                     [&](const Setting& s) { return s.key == library || s.key == method; });
        // Looks for the first row of the method that carries a compile note, since its other rows
        // may have it empty.
        const auto compiled = std::find_if(rows.begin(), rows.end(),
                                           [&](const Row& r) { return r.method == method && !r.compiled.empty(); });
        std::vector<std::string> options;
        for (const Row& row : rows) {
            // Methods whose names start with "vorn" list no options here. classic-lsh does list
            // them, although it shares the vorn's build line.
            if (row.method != method || method.starts_with("vorn")) continue;
            const std::string shown = settingsText(row);
            // Rows with the same settings text are listed once, in order of first appearance.
            if (std::find(options.begin(), options.end(), shown) == options.end()) options.push_back(shown);
        }
        // A note from the method's own rows wins over the run's line for its library, and a dash
        // stands in when neither exists.
        const std::string how = compiled != rows.end() ? compiled->compiled : it != info.builds.end() ? it->value : "-";
        text += "<li><b>" + markupText(method) + "</b>: " + markupText(how);
        // Beyond 12 distinct settings the list is dropped entirely rather than cut short, so a
        // list that is shown is complete.
        if (!options.empty() && options.size() <= 12) {
            text += "; built and searched with ";
            for (size_t i = 0; i < options.size(); ++i) text += (i == 0 ? "" : "; ") + ("<code>" + markupText(options[i]) + "</code>");
        }
        text += "</li>\n";
    }
    return text + "</ul>\n";
}

std::string factsTable(const RunInfo& info) {
    // Shows the count, then the first and last positions, both inclusive and counted from 0: first
    // 1000 and count 500 give "500 (1000 to 1499)".
    const auto range = [](uint64_t first, size_t count) {
        return format("%zu (%llu to %llu)", count, static_cast<unsigned long long>(first),
                      static_cast<unsigned long long>(first + count) - 1ULL);
    };
    std::string text = "<table class=\"facts\"><tbody>\n";
    // Appends to text through the captured reference, so the order of the calls below is the order
    // in the table. The value is escaped but the name goes in as it is; the callers pass literals.
    const auto row = [&](const char* name, const std::string& value, bool code = false) {
        text += std::string("<tr><th>") + name + "</th><td>" + (code ? "<code>" : "") + markupText(value) +
                (code ? "</code>" : "") + "</td></tr>\n";
    };
    row("base", info.base_path + ": " + range(info.base_first, info.base_count) + format(" vectors of %d", info.dimension));
    row("queries", info.query_path + ": " + range(info.query_first, info.query_count));
    row("scored", format("recall@%d against the exact neighbours; ground truth ", info.k) + info.ground_truth);
    row("date", info.date);
    row("machine", info.machine);
    row("command", info.command, true);
    return text + "</tbody></table>\n";
}

// The SVG is inserted as it is because it is markup already and escaping would show its source;
// the id and the caption are plain text and are escaped.
std::string figure(const std::string& id, const std::string& svg, const std::string& caption) {
    return "<figure id=\"" + markupText(id) + "\">" + svg + "<figcaption>" + markupText(caption) + "</figcaption></figure>\n";
}

bool readFile(const fs::path& path, std::string* text) {
    // Binary mode keeps the bytes as they were written, with no translation of line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    // An empty file makes this insertion set the fail bit of buffer, not of in, so it still counts
    // as read and yields an empty text.
    buffer << in.rdbuf();
    *text = buffer.str();
    return !in.bad();
}

// Used both to name the section files and to find them again in the folder. After a change,
// sections written under the old suffix would no longer be picked up.
constexpr const char* kSectionSuffix = ".section.html";

}  // namespace

// Accepts names that can serve unchanged as a file name and as an HTML id: there is no path
// separator, space, quote or markup character among those allowed. Refusing a leading dot rules
// out "." and ".." as well as hidden files.
bool isReportName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The ranges are spelled out instead of calling isalnum, whose answer depends on the
        // locale and which is undefined for negative char values. Bytes outside ASCII are refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string renderReportSection(const RunInfo& info, const std::vector<Row>& rows) {
    // renderReportPage searches for this exact opening, with id as the first attribute, to build
    // its links. A change here has to be made there too.
    std::string text = "<section id=\"" + markupText(info.name) + "\">\n<h2>" + markupText(info.name) + "</h2>\n";
    text += factsTable(info);
    // The suffix on the name gives each figure an id of its own, and starting with the data set's
    // name keeps ids apart between sections of one page. The page's script reports a blank plot by
    // this id.
    text += figure(info.name + "-recall", renderRecallPlot(info, rows, Rate::kOneThread),
                   "Recall against queries per second on one thread: a line per method through the settings that no "
                   "other setting of it beats on both; the faint points are the beaten ones. Hover a point for its "
                   "settings.");
    // Without any all-threads measurement the plot is skipped, and so is the matching ratios table
    // further down.
    if (!seriesOf(rows, Rate::kAllThreads).empty()) {
        text += figure(info.name + "-threads", renderRecallPlot(info, rows, Rate::kAllThreads),
                       "The same on all threads, for the methods measured so.");
    }
    text += figure(info.name + "-build", renderBuildPlot(info, rows),
                   "Build time of each method's frontier settings of the first plot, against their recall.");
    text += "<h3>Queries per second at equal recall</h3>\n<p>Interpolated on each method's frontier, linearly in "
            "recall and geometrically in rate; \u2265 where every setting of the method lies above that recall "
            "(its fastest one stands for it), - where none reaches it.</p>\n";
    text += ratesTable(rows);
    text += "<h3>The vorn's methods against each peer</h3>\n<p>The vorn method's q/s over the peer's at the same "
            "recall, one thread.</p>\n";
    text += ratiosTable(rows, Rate::kOneThread);
    if (!seriesOf(rows, Rate::kAllThreads).empty()) {
        text += "<p>The same on all threads, where both were measured so.</p>\n" + ratiosTable(rows, Rate::kAllThreads);
    }
    text += "<h3>How each method was built</h3>\n" + buildsList(info, rows);
    text += "<h3>Frontiers</h3>\n" + frontierTables(rows);
    return text + "</section>\n";
}

// Expects finished sections in the order they should appear and copies them in unchanged, so any
// escaping must have been done when they were rendered.
std::string renderReportPage(const std::vector<std::string>& sections) {
    std::string text =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>vorn_eval report</title>\n"
        "<style>\n"
        "body { font-family: 'DejaVu Sans', Verdana, sans-serif; font-size: 14px; margin: 1.5em auto; max-width: 960px;"
        " padding: 0 1em; color: #222; }\n"
        "h1 { font-size: 1.6em; } h2 { border-bottom: 1px solid #ccc; margin-top: 2em; } h3 { font-size: 1.1em; }\n"
        "table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
        "th, td { border: 1px solid #ddd; padding: 0.2em 0.5em; text-align: right; }\n"
        "td:first-child, th:first-child, .ratios td:nth-child(2), .facts td, .frontier td:first-child"
        " { text-align: left; }\n"
        ".facts th { text-align: left; background: #f6f6f6; } code { font-size: 0.9em; word-break: break-all; }\n"
        "figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }\n"
        "figcaption { font-size: 0.9em; color: #555; } details { margin: 0.3em 0; }\n"
        "nav a { margin-right: 1em; }\n"
        "</style>\n</head>\n<body>\n<h1>vorn_eval report</h1>\n<nav>";
    std::vector<std::string> names;
    for (const std::string& section : sections) {
        const size_t start = section.find("<section id=\"");
        // A section without the expected opening gets no link, but its text still goes into the
        // page below.
        if (start == std::string::npos) continue;
        // 13 is the length of the searched text up to and including the opening quote, so from
        // points at the first character of the name.
        const size_t from = start + 13;
        // The name runs up to the closing quote: an opening with the id "demo" gives "demo". It
        // was escaped when the section was rendered, so it is not escaped again for the link.
        const std::string name = section.substr(from, section.find('"', from) - from);
        text += "<a href=\"#" + name + "\">" + name + "</a>";
    }
    text += "</nav>\n";
    // The sections must come before the script, which runs as soon as the browser reaches it and
    // would otherwise find no plots to check.
    for (const std::string& section : sections) text += section;
    // Every plot must have drawn something; a failure is a console error,
    // and the body says how many plots were checked.
    text +=
        "<script>\n"
        "let plots = 0;\n"
        "for (const svg of document.querySelectorAll('figure svg')) {\n"
        "  const box = svg.getBBox();\n"
        "  if (!(box.width > 0 && box.height > 0)) console.error('plot ' + svg.parentNode.id + ' drew nothing');\n"
        "  ++plots;\n"
        "}\n"
        "document.body.dataset.plots = plots;\n"
        "</script>\n</body>\n</html>\n";
    return text;
}

std::string writeReport(const std::string& dir, const RunInfo& info, const std::vector<Row>& rows) {
    const fs::path folder = dir;
    // Each step below runs only while error is empty, so the first failure stops the rest and its
    // message is the one returned.
    std::string error = writeText((folder / (info.name + ".json")).string(), renderJson(info, rows));
    if (error.empty()) error = writeText((folder / (info.name + ".svg")).string(), renderPlot(info, rows));
    if (error.empty() && !seriesOf(rows, Rate::kAllThreads).empty()) {
        error = writeText((folder / (info.name + "-threads.svg")).string(),
                          renderRecallPlot(info, rows, Rate::kAllThreads));
    }
    if (error.empty()) error = writeText((folder / (info.name + "-build.svg")).string(), renderBuildPlot(info, rows));
    if (error.empty()) {
        error = writeText((folder / (info.name + kSectionSuffix)).string(), renderReportSection(info, rows));
    }
    // Returning here leaves an existing index.html as it was, although some of this run's files
    // may already have been replaced.
    if (!error.empty()) return error;
    std::vector<fs::path> parts;
    std::error_code failure;
    // Both the construction and the increment report through failure instead of throwing. The loop
    // stops at the first error, and the check after it tells that apart from a normal end.
    for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
        const std::string file = it->path().filename().string();
        // The size test leaves out a file called exactly like the suffix, so each name that the
        // sort key shortens has at least one character left.
        if (file.size() > std::string(kSectionSuffix).size() && file.ends_with(kSectionSuffix)) parts.push_back(it->path());
    }
    if (failure) return dir + ": can't list the report folder: " + failure.message() + ".";
    // Each data set's tuning range, then its held-out one ("NAME-held-out").
    const auto key = [](const fs::path& part) {
        std::string name = part.filename().string();
        name.resize(name.size() - std::string(kSectionSuffix).size());
        // A pair compares by name first, then by the flag, with false before true. "demo" becomes
        // (demo, false) and "demo-held-out" (demo, true), so they stand side by side. Sorting by
        // file name would reverse them, because '-' comes before '.' in ASCII.
        const bool held = name.ends_with("-held-out");
        // 9 is the length of "-held-out".
        if (held) name.resize(name.size() - 9);
        return std::make_pair(name, held);
    };
    // A directory is listed in no particular order, so without the sort the sections could change
    // places from run to run.
    std::sort(parts.begin(), parts.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
    std::vector<std::string> sections;
    for (const fs::path& part : parts) {
        std::string text;
        // One unreadable section fails the whole report instead of being left out silently, and
        // index.html is not rewritten.
        if (!readFile(part, &text)) return part.string() + ": can't read this part of the report.";
        sections.push_back(std::move(text));
    }
    // Written last, from sections that have all been read, so the page is replaced only once its
    // full content is known.
    return writeText((folder / "index.html").string(), renderReportPage(sections));
}
