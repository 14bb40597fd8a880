// Tests of vorn_eval's frontiers, rates at equal recall, plots and report
// page: the frontier and its interpolation on small tables of rows, and the
// plots rendered by rsvg-convert, every text alone, so that the boxes the
// real font draws are compared: no two texts of a plot may overlap, and
// none may leave the canvas.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontier.h"
#include "plots.h"
#include "program_runner.h"
#include "report.h"
#include "report_page.h"

namespace {

// Checks four layers in turn: grouping rows into series with a frontier, reading rates and ratios
// off those frontiers, drawing them as SVG, and writing the report folder. The tables are built by
// row(), where a negative rate stands for not measured and the thread count is 15 only when an
// all-threads rate is given. Series and frontiers hold indexes into the rows vector, so later
// calls must be handed the same rows. The overlap tests render each text of a plot to its own PNG,
// decode its alpha channel and compare the inked boxes, while the other plot and page tests search
// the produced text.
Row row(const std::string& method, double recall, double qps, double build = 1.0, double threads_qps = -1.0) {
    Row r;
    r.method = method;
    r.recall = recall;
    r.queries_per_second = qps;
    r.build_seconds = build;
    r.queries_per_second_threads = threads_qps;
    r.threads = threads_qps > 0.0 ? 15 : -1;
    return r;
}

TEST(FrontierTest, KeepsTheUndominatedRowsOfEachMethodByRecall) {
    const std::vector<Row> rows = {
        row("vorn-cells", 0.90, 5000), row("hnswlib", 0.93, 9000), row("vorn-cells", 0.95, 3000),
        row("vorn-cells", 0.94, 2000),  // beaten by the 0.95 row on both
        row("vorn-cells", 0.99, 1000), row("hnswlib", 0.99, 4000),
        row("vorn-cells", 0.95, 3000),  // the same as an earlier row: the first stands
        row("faiss-flat", 1.0, -1.0),   // no rate: left out
    };
    // The series come in the order in which their methods first appear in rows, which the fixed
    // positions below rely on.
    const std::vector<Series> all = seriesOf(rows, Rate::kOneThread);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].name, "vorn-cells");
    EXPECT_TRUE(all[0].vorn);
    // These are indexes into the whole table, not into the method's own rows. Row 6 repeats row 2,
    // so it stays a member of the series but is missing from the frontier below.
    EXPECT_EQ(all[0].rows, (std::vector<size_t>{0, 2, 3, 4, 6}));
    EXPECT_EQ(all[0].frontier, (std::vector<size_t>{0, 2, 4}));
    EXPECT_EQ(all[1].name, "hnswlib");
    EXPECT_FALSE(all[1].vorn);
    EXPECT_EQ(all[1].frontier, (std::vector<size_t>{1, 5}));
    // No row here was given an all-threads rate, and a method without a single measured rate
    // yields no series at all.
    EXPECT_TRUE(seriesOf(rows, Rate::kAllThreads).empty());
}

struct RateCase {
    double recall;
    double rate;  // negative: not reached
    // True when the rate is only a floor, because the frontier starts above the recall asked for.
    bool lower_bound;
};

TEST(FrontierTest, RateAtRecallInterpolatesGeometricallyAndBoundsTheEnds) {
    const std::vector<Row> rows = {row("hnswlib", 0.90, 8000), row("hnswlib", 0.94, 2000), row("hnswlib", 0.98, 1000)};
    // front() needs at least one series; all three rows carry a one-thread rate and share one
    // method, so there is exactly one.
    const Series series = seriesOf(rows, Rate::kOneThread).front();
    const RateCase cases[] = {
        {0.90, 8000, false}, {0.92, 4000, false},  // halfway between 8000 and 2000, geometrically
        {0.96, std::sqrt(2000.0 * 1000.0), false}, {0.98, 1000, false},
        {0.85, 8000, true},   // below the frontier: at least its fastest rate
        {0.985, -1, false},   // above it: not reached
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.recall);
        const RateAt at = rateAtRecall(rows, series, c.recall, Rate::kOneThread);
        // A recall that is not reached is told by the sign alone, so the exact negative value is
        // left open.
        if (c.rate < 0.0) {
            EXPECT_LT(at.rate, 0.0);
        } else {
            // The tolerance is relative, since the interpolation goes through floating-point
            // powers or logarithms: for 4000 it allows 0.004.
            EXPECT_NEAR(at.rate, c.rate, 1e-6 * c.rate);
        }
        EXPECT_EQ(at.lower_bound, c.lower_bound);
    }
    // Recall 0.92 lies halfway between 0.90 and 0.94, so the rate is sqrt(8000 * 2000) = 4000,
    // where a linear mean would give 5000.
    EXPECT_EQ(rateText(rateAtRecall(rows, series, 0.92, Rate::kOneThread)), "4,000");
    EXPECT_EQ(rateText(rateAtRecall(rows, series, 0.8, Rate::kOneThread)), "\u2265 8,000");
    EXPECT_EQ(rateText(rateAtRecall(rows, series, 0.99, Rate::kOneThread)), "-");
}

TEST(FrontierTest, RatiosSayWhenTheyRestOnABound) {
    const std::vector<Row> rows = {row("vorn-cells", 0.90, 6000), row("vorn-cells", 0.99, 1500),
                                   row("hnswlib", 0.95, 4000), row("hnswlib", 0.995, 1000)};
    const std::vector<Series> all = seriesOf(rows, Rate::kOneThread);
    const Ratio at99 = ratioAt(rows, all[0], all[1], 0.99, Rate::kOneThread);
    // The vorn has a row at 0.99 exactly, 1500. The peer is 0.04 of the 0.045 from 0.95 to 0.995,
    // and its rate falls to a quarter over that span, so it stands near 1166 and the ratio near
    // 1.29.
    EXPECT_NEAR(at99.value, 1500.0 / (4000.0 * std::pow(0.25, 0.04 / 0.045)), 1e-9);
    EXPECT_FALSE(at99.at_least || at99.at_most);
    const Ratio at90 = ratioAt(rows, all[0], all[1], 0.90, Rate::kOneThread);  // hnswlib starts at 0.95
    // 6000 / 4000. The peer's 4000 is a lower bound at this recall, and a lower bound in the
    // divisor makes the quotient an upper bound, hence at_most and not at_least.
    EXPECT_DOUBLE_EQ(at90.value, 1.5);
    EXPECT_TRUE(at90.at_most);
    EXPECT_EQ(ratioText(at90), "\u2264 1.50\u00d7");
    const Ratio at995 = ratioAt(rows, all[0], all[1], 0.995, Rate::kOneThread);  // the vorn stops at 0.99
    // A ratio needs a rate on both sides: the peer does reach 0.995, but the vorn does not, so
    // there is no value.
    EXPECT_LT(at995.value, 0.0);
    EXPECT_EQ(ratioText(at995), "-");

    const nlohmann::json summary = nlohmann::json::parse(summaryJson(rows));
    ASSERT_EQ(summary["one_thread"]["series"].size(), 2U);
    // The summary also counts frontier rows by their place in the whole table: hnswlib's two rows
    // are 2 and 3, not 0 and 1.
    EXPECT_EQ(summary["one_thread"]["series"][1]["frontier"], nlohmann::json::parse("[2, 3]"));
    const nlohmann::json& ratios = summary["one_thread"]["ratios"];
    ASSERT_EQ(ratios.size(), 3U);  // one vorn method, one peer, three recalls
    EXPECT_EQ(ratios[0]["recall"], 0.9);
    EXPECT_EQ(ratios[0]["at_most"], true);
    EXPECT_TRUE(ratios[2]["ratio"].is_number());
    EXPECT_TRUE(summary["all_threads"]["series"].empty());
}

// A PNG of rsvg-convert (8-bit RGBA, not interlaced) decoded to its alpha
// channel; empty when it can't be read.
struct Alpha {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> values;
};

// Reads four bytes, which the caller must know to exist. Each is widened before its shift, because
// a byte of 128 or more promoted to int would overflow at 24 places. Bytes 0, 0, 1, 44 give 300.
uint32_t bigEndian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Walks the chunks to collect the header and the compressed data, inflates them in one go, then
// undoes the row filters from top to bottom and keeps every fourth byte.
Alpha decodePng(const std::string& file) {
    Alpha image;
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return image;
    std::string compressed;
    int depth = 0;
    int colour = 0;
    // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, so 12 bytes
    // surround each body and even an empty chunk needs that many.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = bigEndian(data + at);
        const std::string type(file, at + 4, 4);
        if (at + 12 + length > file.size()) return image;
        const unsigned char* body = data + at + 8;
        if (type == "IHDR") {
            image.width = static_cast<int>(bigEndian(body));
            image.height = static_cast<int>(bigEndian(body + 4));
            depth = body[8];
            colour = body[9];
            // An interlaced image stores its pixels in several passes, which the row-by-row
            // decoding below can't follow.
            if (body[12] != 0) return Alpha{};
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks at any byte, so the pieces are
            // joined before inflating.
            compressed.append(reinterpret_cast<const char*>(body), length);
        }
        at += 12 + length;
    }
    // Depth 8 with colour type 6 is RGBA of four bytes a pixel, which the stride and the filter
    // distance of 4 rest on. Without a header chunk both are still 0 and fail here.
    if (depth != 8 || colour != 6 || image.width <= 0) return Alpha{};
    const size_t stride = static_cast<size_t>(image.width) * 4;
    // Each row is preceded by one byte naming its filter: 100 pixels take 401 bytes here but 400
    // in pixels.
    std::vector<unsigned char> raw((stride + 1) * static_cast<size_t>(image.height));
    uLongf size = raw.size();
    // size goes in as the room available and comes out as the bytes written; fewer than expected
    // means the image data does not fill its rows.
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
        size != raw.size()) {
        return Alpha{};
    }
    std::vector<unsigned char> pixels(stride * static_cast<size_t>(image.height));
    // The order matters: a row's filter may refer to the row above it in its decoded form.
    for (int y = 0; y < image.height; ++y) {
        const unsigned char filter = raw[static_cast<size_t>(y) * (stride + 1)];
        const unsigned char* in = &raw[static_cast<size_t>(y) * (stride + 1) + 1];
        unsigned char* out = &pixels[static_cast<size_t>(y) * stride];
        // The first row has nothing above it, and the format counts the missing row as zeros; the
        // same goes for the pixel left of the first.
        const unsigned char* up = y > 0 ? out - stride : nullptr;
        for (size_t x = 0; x < stride; ++x) {
            // The neighbour is the same channel of the pixel to the left, four bytes back, taken
            // from the decoded output and not from the filtered input.
            const int a = x >= 4 ? out[x - 4] : 0;
            const int b = up != nullptr ? up[x] : 0;
            const int c = x >= 4 && up != nullptr ? up[x - 4] : 0;
            int predicted = 0;
            switch (filter) {
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                // The Paeth filter picks the neighbour closest to a + b - c, with ties going to
                // left, then up, then upper left. For a = 10, b = 20, c = 12 the estimate is 18,
                // the distances are 8, 2 and 6, and b is taken.
                case 4: {
                    const int p = a + b - c;
                    const int pa = std::abs(p - a);
                    const int pb = std::abs(p - b);
                    const int pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: break;
            }
            // The filters work modulo 256, so the cast must drop the carry: 250 + 10 becomes 4.
            out[x] = static_cast<unsigned char>(in[x] + predicted);
        }
    }
    image.values.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (size_t i = 0; i < image.values.size(); ++i) image.values[i] = pixels[i * 4 + 3];
    return image;
}

// Bounds of the inked pixels in canvas coordinates, with both edges inside the box.
struct Box {
    int left = 0;
    int top = 0;
    int right = -1;  // inclusive; right < left for nothing drawn
    int bottom = -1;
};

class PlotTextTest : public ProgramTest {
protected:
    // Skipping in SetUp keeps the test body from running, so a machine without the renderer
    // reports a skip and not a failure.
    void SetUp() override {
        ProgramTest::SetUp();
        if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "rsvg-convert is not installed (Debian: librsvg2-bin, in scripts/setup)";
        }
    }

    // The box of ink of each text element of svg, drawn alone on the canvas
    // with the root element's font settings.
    std::vector<std::pair<std::string, Box>> textBoxes(const std::string& svg, int* width, int* height) {
        // The first '>' has to close the root tag, so nothing such as an XML declaration may stand
        // before it. The copied tag carries the canvas size and font settings to each single-text
        // picture.
        const size_t root_end = svg.find('>');
        const std::string root = svg.substr(0, root_end + 1);
        // Matches only whole numbers, with height directly after width.
        const std::regex size_pattern("width=\"([0-9]+)\" height=\"([0-9]+)\"");
        std::smatch size;
        EXPECT_TRUE(std::regex_search(root, size, size_pattern));
        *width = std::stoi(size[1].str());
        *height = std::stoi(size[2].str());
        std::vector<std::pair<std::string, Box>> boxes;
        // Finds texts that hold plain characters only; a nested element inside a text would keep
        // it from matching. The captured content is still escaped as in the SVG.
        const std::regex text_pattern("<text[^>]*>([^<]*)</text>");
        int n = 0;
        for (std::sregex_iterator it(svg.begin(), svg.end(), text_pattern), end; it != end; ++it, ++n) {
            const std::string alone = root + "\n" + it->str() + "\n</svg>\n";
            const std::string name = "text" + std::to_string(n);
            // The file is written through path() but named relatively in the command, so both must
            // mean the same folder.
            writeFile(path(name + ".svg"), alone);
            const RunResult result = runIn("rsvg-convert " + name + ".svg -o " + name + ".png");
            EXPECT_EQ(result.status, 0) << result.err;
            const Alpha image = decodePng(slurp(path(name + ".png")));
            // The render must be one pixel to one SVG unit, or the boxes could not be compared
            // with the canvas size.
            EXPECT_EQ(image.width, *width) << name;
            // Starts inside out, so the first inked pixel sets all four edges and a text without
            // ink keeps right below left.
            Box box{image.width, image.height, -1, -1};
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    // Only the text is drawn, so the rest of the canvas is transparent. Alpha
                    // below 40 of 255 is ignored, which leaves out the faintest edge pixels of the
                    // antialiased glyphs.
                    if (image.values[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] <
                        40) {
                        continue;
                    }
                    box.left = std::min(box.left, x);
                    box.top = std::min(box.top, y);
                    box.right = std::max(box.right, x);
                    box.bottom = std::max(box.bottom, y);
                }
            }
            boxes.emplace_back((*it)[1].str(), box);
        }
        return boxes;
    }

    void expectTextsApart(const std::string& svg) {
        int width = 0;
        int height = 0;
        const auto boxes = textBoxes(svg, &width, &height);
        // Guards against an empty pass: if the pattern found no texts, the loops below would check
        // nothing.
        ASSERT_GT(boxes.size(), 10U);
        for (size_t i = 0; i < boxes.size(); ++i) {
            const auto& [text, box] = boxes[i];
            SCOPED_TRACE(text);
            // An undrawn text has left at the width and right at -1, which would satisfy every
            // check below, so it has to stop here.
            ASSERT_GE(box.right, box.left) << "drew nothing";
            // Keeps one clear pixel on each side: on a canvas 800 wide, columns 0 and 799 must
            // stay empty.
            EXPECT_GE(box.left, 1);
            EXPECT_GE(box.top, 1);
            EXPECT_LE(box.right, width - 2);
            EXPECT_LE(box.bottom, height - 2);
            // Comparing with the earlier boxes only covers each pair once.
            for (size_t j = 0; j < i; ++j) {
                const Box& other = boxes[j].second;
                // Being clear on one axis is enough. The edges are inclusive, so a right edge of
                // 50 is apart from a left edge of 51 but not from one of 50.
                const bool apart = box.right < other.left || other.right < box.left || box.bottom < other.top ||
                                   other.bottom < box.top;
                EXPECT_TRUE(apart) << "overlaps '" << boxes[j].first << "'";
            }
        }
    }
};

// A crowded run: every method the tool measures, sweeps of many settings
// over recalls from 0.05 to 1 and rates over four decades, a long name.
std::vector<Row> crowdedRows() {
    std::vector<Row> rows;
    const char* methods[] = {"vorn",           "vorn-search",         "vorn-cells",        "vorn-cells-stream",
                             "vorn-cells-delete", "vorn-cells-without", "vorn-cells-sharded", "vorn-search-sharded",
                             "classic-lsh",    "faiss-flat",          "faiss-lsh",         "faiss-hnsw",
                             "hnswlib",        "faiss-ivf"};
    // Fourteen methods with seven steps each, and the extra row at the end, make 99 rows.
    for (size_t m = 0; m < std::size(methods); ++m) {
        for (int step = 0; step < 7; ++step) {
            // Each method is shifted by 0.01, so points lie close together without coinciding. The
            // last method's last step would be 1.08, which the cap brings back to 1.
            const double recall = std::min(1.0, 0.05 + 0.15 * step + 0.01 * static_cast<double>(m));
            // The rate halves at each step, from 40000 down to 625 for the first method, and each
            // later method adds a tenth of that.
            const double qps = 40000.0 / std::pow(2.0, step) * (1.0 + 0.1 * static_cast<double>(m));
            Row r = row(methods[m], recall, qps, 0.5 + static_cast<double>(m), qps * 9.0);
            r.settings = {{"nprobe", std::to_string(step + 1)}};
            rows.push_back(r);
        }
    }
    // It has no all-threads rate, so only the one-thread and build plots can place it.
    rows.push_back(row("vorn-cells", 0.9999, 12.5, 3.0));  // at the top of the scale, below ten q/s
    return rows;
}

TEST_F(PlotTextTest, NoTwoTextsOfAnyPlotOverlapWhenRendered) {
    RunInfo info;
    info.name = "fashion-mnist-held-out";
    info.k = 10;
    const std::vector<Row> rows = crowdedRows();
    {
        SCOPED_TRACE("one thread");
        expectTextsApart(renderRecallPlot(info, rows, Rate::kOneThread));
    }
    {
        SCOPED_TRACE("all threads");
        expectTextsApart(renderRecallPlot(info, rows, Rate::kAllThreads));
    }
    {
        SCOPED_TRACE("build");
        expectTextsApart(renderBuildPlot(info, rows));
    }
}

TEST(PlotTest, ALinePerMethodThroughItsFrontierAndATooltipPerRow) {
    RunInfo info;
    info.name = "set";
    info.k = 10;
    std::vector<Row> rows = {row("vorn-cells", 0.90, 5000), row("vorn-cells", 0.94, 2000),
                             row("vorn-cells", 0.95, 3000), row("hnswlib", 0.99, 150)};
    // The value holds characters that would break the SVG if written raw; the tooltip below must
    // show them escaped.
    rows[3].settings = {{"M", "16"}, {"note", "a<b&c"}};
    const std::string svg = renderRecallPlot(info, rows, Rate::kOneThread);
    size_t titles = 0;
    for (size_t at = svg.find("<title>"); at != std::string::npos; at = svg.find("<title>", at + 1)) ++titles;
    // Beaten rows get a tooltip too, so the count is that of all rows and not of the frontiers.
    EXPECT_EQ(titles, rows.size());
    EXPECT_NE(svg.find("<title>hnswlib M=16 note=a&lt;b&amp;c: recall 0.9900, 150 q/s"), std::string::npos);
    // One line, through the two frontier rows; the beaten row faint.
    size_t lines = 0;
    for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++lines;
    // hnswlib has a single point, which gives no line to draw.
    EXPECT_EQ(lines, 1U);
    EXPECT_NE(svg.find("fill-opacity=\"0.35\""), std::string::npos);
    // The legend, fastest at recall 0.95 first; 150 to 5000 q/s on an axis
    // of less than three decades, labelled at 1, 2 and 5 times ten's powers.
    const size_t cells = svg.find(">vorn-cells</text>");
    const size_t peer = svg.find(">hnswlib</text>");
    // The legend gives each method's rate at recall 0.95: vorn-cells has a row there, while
    // hnswlib starts at 0.99, so its 150 is only a lower bound.
    EXPECT_NE(svg.find("text-anchor=\"end\">3,000</text>"), std::string::npos);
    EXPECT_NE(svg.find("text-anchor=\"end\">\u2265 150</text>"), std::string::npos);
    ASSERT_NE(cells, std::string::npos);
    ASSERT_NE(peer, std::string::npos);
    // Position in the SVG text stands for the order of the legend entries.
    EXPECT_LT(cells, peer);
    EXPECT_EQ(svg.find(">100</text>"), std::string::npos);  // outside the axis
    for (const char* tick : {">200</text>", ">500</text>", ">1000</text>", ">5000</text>", ">0.95</text>", ">0.99</text>"}) {
        EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    }
}

TEST(PlotTest, RecallScaleSpreadsTheHighEnd) {
    EXPECT_EQ(recallScale(0.0), 0.0);
    EXPECT_EQ(recallScale(1.0), 1.0);
    // A scale in tenfold steps of the missed share would never arrive at recall 1, where nothing
    // is missed, so the top is pinned and recalls just below 1 share it.
    EXPECT_EQ(recallScale(0.99995), 1.0);
    // Each tenfold fall of the missed share is one step of the scale.
    EXPECT_NEAR(recallScale(0.99) - recallScale(0.9), recallScale(0.9) - recallScale(0.0), 1e-12);
    // 0.8 to 1 takes more than three quarters of the height.
    EXPECT_GT(1.0 - recallScale(0.8), 0.75);
}

// Uses the plain program fixture, so its tests also run where rsvg-convert is missing.
class ReportFolderTest : public ProgramTest {};

// Three runs into one folder: each writes its own files, and the page holds
// every part, by name with a held-out range after its tuning range, whatever
// order they ran in.
TEST_F(ReportFolderTest, EachRunAddsItsPartToOnePage) {
    RunInfo info;
    info.k = 10;
    info.command = "vorn_eval --report 'my dir'";
    info.builds = {{"vorn", "the library as built here"}};
    std::vector<Row> rows = {row("vorn-cells", 0.90, 5000), row("vorn-cells", 0.99, 900),
                             row("hnswlib", 0.92, 6000), row("hnswlib", 0.995, 1000)};
    // Only the peer's rows say how they were compiled; the vorn row falls back on the build named
    // in info, as the page checks below show.
    rows[2].compiled = rows[3].compiled = "g++ -O3 -march=native";
    info.name = "uniform";
    // An empty string means the report was written.
    ASSERT_EQ(writeReport(path("").string(), info, rows), "");
    info.name = "mixture-held-out";
    ASSERT_EQ(writeReport(path("").string(), info, rows), "");
    info.name = "mixture";
    ASSERT_EQ(writeReport(path("").string(), info, rows), "");
    for (const char* file : {"uniform.json", "uniform.svg", "uniform-build.svg", "uniform.section.html",
                             "mixture.json", "index.html"}) {
        EXPECT_TRUE(std::filesystem::exists(path(file))) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(path("uniform-threads.svg")));  // nothing measured on all threads
    const std::string page = slurp(path("index.html"));
    const size_t mixture = page.find("<section id=\"mixture\">");
    const size_t uniform = page.find("<section id=\"uniform\">");
    const size_t held_out = page.find("<section id=\"mixture-held-out\">");
    ASSERT_NE(mixture, std::string::npos);
    ASSERT_NE(uniform, std::string::npos);
    // held_out needs no check of its own against npos: npos is the largest size_t, so the next
    // comparison would fail if the section were missing.
    EXPECT_LT(mixture, held_out);
    EXPECT_LT(held_out, uniform);
    // Compares first positions, so an address standing before the SVG namespace would make the two
    // differ.
    EXPECT_EQ(page.find("http"), page.find("http://www.w3.org/2000/svg"));  // nothing fetched
    EXPECT_NE(page.find("<code>vorn_eval --report 'my dir'</code>"), std::string::npos);
    EXPECT_NE(page.find("<li><b>hnswlib</b>: g++ -O3 -march=native"), std::string::npos);
    EXPECT_NE(page.find("<li><b>vorn-cells</b>: the library as built here"), std::string::npos);
    // The ratio at 0.9 rests on hnswlib's fastest point, above that recall.
    EXPECT_NE(page.find("<td>vorn-cells</td><td>hnswlib</td><td>\u2264 0.83\u00d7</td>"), std::string::npos);
    // The name becomes part of file names and the id of a section, so separators, blanks, a
    // leading dot and letters outside ASCII are refused.
    EXPECT_TRUE(isReportName("fashion-mnist_2.held-out"));
    for (const char* bad : {"", ".hidden", "a/b", "a b", "caf\u00e9"}) EXPECT_FALSE(isReportName(bad)) << bad;
}

}  // namespace
