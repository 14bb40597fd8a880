// test_tracegen.cpp: runs the trace generator in a temporary directory and
// checks its files, its output and its exit status.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"

namespace {

// The help text as the tests invoke the program, through ./tracegen.
const std::string kHelp =
    "Usage: ./tracegen dimension max_value points_num trace_file S|R \n"
    "dimension: dimension of vector\n"
    "max_value: max value in elements of vector\n"
    "points_num: number of points\n"
    "trace_file: trace output file\n"
    "S|R: 'S' means to generator similary vectors, 'R' means random vectors.\n";

// The first five draws of the generator in its default state.
const std::string kFirstLine = "84.0188 39.4383 78.3099 79.8440 91.1647 \n";

// Splits text into its lines; every line, the last included, must end in a newline.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "text after the last newline";
    return lines;
}

// Reads a line of "%.4f " numbers as exact counts of ten-thousandths, so that
// printed numbers compare without rounding. A line in another form fails.
std::vector<int64_t> unitsOf(const std::string& line) {
    static const std::regex kForm("(-?[0-9]+\\.[0-9]{4} )*");
    std::vector<int64_t> units;
    if (!std::regex_match(line, kForm)) {
        ADD_FAILURE() << "not a line of \"%.4f \" numbers: \"" << line << '"';
        return units;
    }
    for (size_t pos = 0; pos < line.size();) {
        const size_t blank = line.find(' ', pos);
        const std::string token = line.substr(pos, blank - pos);
        const bool negative = token[0] == '-';
        const size_t point = token.find('.');
        const std::string whole = token.substr(negative ? 1 : 0, point - (negative ? 1 : 0));
        const int64_t value = std::stoll(whole) * 10000 + std::stoll(token.substr(point + 1));
        units.push_back(negative ? -value : value);
        pos = blank + 1;
    }
    return units;
}

// Checks a mode S file of dimension numbers per line: blocks of ten, each a
// base line within [0, max_units] and nine lines whose every printed number
// is the base's printed number plus a whole number from -3 to 3. Adds the
// offsets seen to *offsets. Stops at the first fault.
//
// The difference is compared exactly, not within a tolerance. A base element
// b is a float and the similar element b + k (k whole) is exact in double.
// When b + k >= 0 both have the same fraction, so "%.4f" prints the same four
// decimals. When b + k < 0 it prints minus the rounding of -k - b, and since
// -k * 10000 is a whole even number that rounding is -k minus the rounding
// of b, ties to even included. Narrowing b + k to float moves it by up to an
// ulp of the sum, which changes the last printed digit of some elements.
void expectSimilarClusters(const std::string& text, size_t dimension, int64_t max_units,
                           std::set<int64_t>* offsets) {
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_EQ(lines.size() % 10, 0u);
    for (size_t block = 0; block + 10 <= lines.size(); block += 10) {
        const std::vector<int64_t> base = unitsOf(lines[block]);
        ASSERT_EQ(base.size(), dimension) << "line " << block + 1;
        for (const int64_t element : base) {
            ASSERT_GE(element, 0) << "line " << block + 1;
            ASSERT_LE(element, max_units) << "line " << block + 1;
        }
        for (size_t i = block + 1; i < block + 10; ++i) {
            const std::vector<int64_t> similar = unitsOf(lines[i]);
            ASSERT_EQ(similar.size(), dimension) << "line " << i + 1;
            for (size_t m = 0; m < dimension; ++m) {
                const int64_t difference = similar[m] - base[m];
                ASSERT_EQ(difference % 10000, 0)
                    << "line " << i + 1 << ", element " << m + 1 << ": " << similar[m] << " vs "
                    << base[m] << " ten-thousandths";
                ASSERT_GE(difference, -30000) << "line " << i + 1 << ", element " << m + 1;
                ASSERT_LE(difference, 30000) << "line " << i + 1 << ", element " << m + 1;
                offsets->insert(difference / 10000);
            }
        }
    }
}

// Runs the generator as ./tracegen, a link in the temporary directory, so that
// the help text shows the name as invoked.
class TracegenTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::filesystem::create_symlink(TRACEGEN_BIN, path("tracegen"));
    }
    RunResult tracegen(const std::string& args) const { return runIn("./tracegen " + args); }
};

TEST_F(TracegenTest, RandomModeWritesTheDefaultSequence) {
    const RunResult result = tracegen("5 100 10 out R");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "total 10, OK!\n");
    EXPECT_EQ(result.err, "");

    const std::string text = slurp(path("out"));
    EXPECT_EQ(text.substr(0, kFirstLine.size()), kFirstLine);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::vector<int64_t> units = unitsOf(line);
        EXPECT_EQ(units.size(), 5u);
        for (const int64_t element : units) {
            EXPECT_GE(element, 0);
            EXPECT_LE(element, 1000000);
        }
    }
}

TEST_F(TracegenTest, SimilarModeWritesClustersOfTen) {
    const RunResult result = tracegen("5 100 25 out S");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "total 20, OK!\n");
    EXPECT_EQ(result.err, "");

    const std::string text = slurp(path("out"));
    EXPECT_EQ(linesOf(text).size(), 20u);
    EXPECT_EQ(text.substr(0, kFirstLine.size()), kFirstLine);
    std::set<int64_t> offsets;
    expectSimilarClusters(text, 5, 1000000, &offsets);
    // 90 offsets from the default sequence reach every entry of -3..3.
    EXPECT_EQ(offsets, (std::set<int64_t>{-3, -2, -1, 0, 1, 2, 3}));
}

// rand() and random() share one state: a cluster of dimension 5 uses 5 + 45
// draws, so the next base vector is the one mode R writes on line 11.
TEST_F(TracegenTest, SimilarVectorsDrawFromTheSharedGenerator) {
    ASSERT_EQ(tracegen("5 100 20 similar S").status, 0);
    ASSERT_EQ(tracegen("5 100 11 random R").status, 0);
    const std::vector<std::string> similar = linesOf(slurp(path("similar")));
    const std::vector<std::string> random = linesOf(slurp(path("random")));
    ASSERT_EQ(similar.size(), 20u);
    ASSERT_EQ(random.size(), 11u);
    EXPECT_EQ(similar[0], random[0]);
    EXPECT_EQ(similar[10], random[10]);
}

// Base elements below 0.001 carry bits that a float sum near 3 cannot hold:
// a sum narrowed to float prints a different last digit in some of the
// 90000 similar elements.
TEST_F(TracegenTest, SimilarElementsAreSummedInDoublePrecision) {
    const RunResult result = tracegen("1000 0.001 100 out S");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "total 100, OK!\n");
    std::set<int64_t> offsets;
    expectSimilarClusters(slurp(path("out")), 1000, 10, &offsets);
    EXPECT_EQ(offsets.size(), 7u);
}

TEST_F(TracegenTest, CountsBelowOnePassWriteAnEmptyFile) {
    // -4294967286 is 10 after a 64-bit atoi, but saturates like a 32-bit long.
    for (const char* args : {"5 100 9 out S", "5 100 -10 out S", "5 100 0 out R", "5 100 -1 out R",
                             "5 100 -4294967286 out R"}) {
        SCOPED_TRACE(args);
        writeFile(path("out"), "previous trace\n");
        const RunResult result = tracegen(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "total 0, OK!\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(std::filesystem::exists(path("out")));
        EXPECT_EQ(slurp(path("out")), "");
    }
}

TEST_F(TracegenTest, OnlyTheFirstCharacterSelectsTheMode) {
    ASSERT_EQ(tracegen("3 50 20 random R").status, 0);
    ASSERT_EQ(tracegen("3 50 20 similar S").status, 0);
    const std::string random = slurp(path("random"));
    const std::string similar = slurp(path("similar"));
    ASSERT_NE(random, similar);
    for (const auto& [mode, expected] : {std::pair{"r", &random}, std::pair{"random", &random},
                                         std::pair{"s", &similar}, std::pair{"Similar", &similar}}) {
        SCOPED_TRACE(mode);
        const RunResult result = tracegen(std::string("3 50 20 out ") + mode);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "total 20, OK!\n");
        EXPECT_EQ(slurp(path("out")), *expected);
    }
}

TEST_F(TracegenTest, DimensionZeroWritesEmptyLines) {
    for (const auto& [args, lines] : {std::pair{"0 100 3 out R", 3}, std::pair{"0 100 25 out S", 20}}) {
        SCOPED_TRACE(args);
        const RunResult result = tracegen(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "total " + std::to_string(lines) + ", OK!\n");
        EXPECT_EQ(slurp(path("out")), std::string(static_cast<size_t>(lines), '\n'));
    }
}

TEST_F(TracegenTest, SameArgumentsWriteTheSameFile) {
    ASSERT_EQ(tracegen("7 10 40 first S").status, 0);
    ASSERT_EQ(tracegen("7 10 40 second S").status, 0);
    const std::string first = slurp(path("first"));
    EXPECT_EQ(linesOf(first).size(), 40u);
    EXPECT_EQ(slurp(path("second")), first);
}

// Data lost on a full device must not be reported as a written trace.
TEST_F(TracegenTest, WriteErrorIsNotReportedAsSuccess) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const RunResult result = tracegen("5 100 10 /dev/full R");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "write error on trace file /dev/full.\n");
}

// A run killed with SIGKILL at any point leaves the trace it was replacing
// whole, and nothing else beside it; a finished run replaces it whole, in
// the mode the old trace had.
TEST_F(TracegenTest, KilledRunLeavesTheOldTraceWhole) {
    const std::string previous = "previous trace\n1 2 3 \n";
    ASSERT_EQ(tracegen("20 100 200000 full R").status, 0);  // about 30 MB, a few tenths of a second
    const std::string complete = slurp(path("full"));
    std::filesystem::remove(path("full"));
    int saw_previous = 0;
    for (const char* delay : {"0", "0.01", "0.03", "0.06", "0.1", "0.2"}) {
        SCOPED_TRACE(std::string("killed after ") + delay + " s");
        writeFile(path("out"), previous);
        std::filesystem::permissions(path("out"), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
        runIn(std::string("(./tracegen 20 100 200000 out R >/dev/null & sleep ") + delay +
              "; kill -9 $! 2>/dev/null; wait)");
        const std::string now = slurp(path("out"));
        ASSERT_TRUE(now == previous || now == complete) << now.size() << " bytes, neither trace";
        saw_previous += now == previous ? 1 : 0;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"out", "tracegen"}));
        EXPECT_EQ(std::filesystem::status(path("out")).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_GT(saw_previous, 0);
}

struct FailureCase {
    const char* args;
    bool help;        // standard output holds the help text, else nothing
    const char* err;  // standard error
    friend void PrintTo(const FailureCase& c, std::ostream* os) {
        *os << "tracegen " << c.args;
    }
};

// A failure prints its message, ends with 255 and leaves the trace file
// "out" as it was; a path that cannot be opened is not created either.
class TracegenFailureTest : public TracegenTest,
                            public testing::WithParamInterface<FailureCase> {};

TEST_P(TracegenFailureTest, ReportsAndLeavesTheTraceFileUntouched) {
    const FailureCase c = GetParam();
    const std::string previous = "previous trace\n1 2 3 \n";
    writeFile(path("out"), previous);
    const RunResult result = tracegen(c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, c.help ? kHelp : "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(slurp(path("out")), previous);
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

constexpr const char* kMemory = "memory error ,exit.\n";
constexpr const char* kMaxValue = "max_value must be positive.\n";
constexpr const char* kOpen = "can't open file : missing/out\n";

// In the order the program checks them.
INSTANTIATE_TEST_SUITE_P(EachCheck, TracegenFailureTest, testing::Values(
    FailureCase{"5 100 10 out", true, ""},
    FailureCase{"5 100 10 out R extra", true, ""},
    FailureCase{"5 100 10 out x", true, ""},
    FailureCase{"5 100 10 out ''", true, ""},
    FailureCase{"-1 100 10 out R", false, kMemory},
    FailureCase{"-4294967291 100 10 out S", false, kMemory},  // 5 after a 64-bit atoi
    FailureCase{"5 0 10 out R", false, kMaxValue},
    FailureCase{"5 -5 10 out R", false, kMaxValue},
    FailureCase{"5 abc 10 out R", false, kMaxValue},
    FailureCase{"5 nan 10 out R", false, kMaxValue},
    FailureCase{"5 1e-50 10 out R", false, kMaxValue},  // positive as a double, 0 as a float
    FailureCase{"5 inf 10 out R", false, kMaxValue},
    FailureCase{"5 1e39 10 out S", false, kMaxValue},  // infinite as a float
    FailureCase{"5 100 10 missing/out R", false, kOpen}));

// The first failing check is the one reported.
INSTANTIATE_TEST_SUITE_P(Order, TracegenFailureTest, testing::Values(
    FailureCase{"-1 abc 10 missing/out x", true, ""},
    FailureCase{"5 abc 10 out x", true, ""},
    FailureCase{"-1 0 10 missing/out R", false, kMemory},
    FailureCase{"5 0 10 missing/out R", false, kMaxValue}));

}  // namespace
