// End-to-end tests of vorn_test, run as a real program in a temporary
// directory with its own vorn.conf, on traces written by hand or by tracegen.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "trace_reader.h"

namespace {

// Both paths come from macros that the build has to define. The usage test builds its expected
// line from kVornTest, so the program must print the very path it was started with.
const std::string kVornTest = VORN_TEST_BIN;
const std::string kTracegen = TRACEGEN_BIN;

// A small E2LSH configuration; a test appends lines to change it, since the
// last value of a key stands.
const std::string kBaseConf =
    "r=1\nw=4\nk=4\nl=4\nsize=64\ndimension=5\noffset=1\nmax_steps=20\np=1\n"
    "lsh_type=e\noptimize_kickout=off\n";

// The timing lines vary from run to run; everything else must not.
std::string maskTimes(const std::string& out) {
    // Only the figures are masked. The labels and units stay in the text, so a changed label still
    // shows up as a difference. The patterns are static and thus compiled once.
    static const std::regex items("Insert Items Time: [0-9.]+us");
    // The parentheses are escaped because they would otherwise form a group; in the replacement
    // text below they stand for themselves.
    static const std::regex item("Insert Item Time\\(last one\\) : [0-9.]+ns");
    std::string masked = std::regex_replace(out, items, "Insert Items Time: Xus");
    return std::regex_replace(masked, item, "Insert Item Time(last one) : Xns");
}

// The SUM line's used count.
long summedUsed(const std::string& out) {
    // The first number is the slots of all tables, the second the used ones: "SUM 256 0" for 4
    // tables of 64 slots with nothing stored. The leading newline ties the match to the start of a
    // line.
    static const std::regex sum("\nSUM\t([0-9]+)\t([0-9]+)\t");
    std::smatch match;
    // A missing SUM line gives -1, which cannot be mistaken for the 0 of an empty index.
    if (!std::regex_search(out, match, sum)) return -1;
    return std::stol(match[2].str());
}

// The used counts of the table lines, added up.
long tableLinesUsed(const std::string& out) {
    // A match ends at the tab after the used count, so the newline that closes this line is left
    // over to open the match of the next table line.
    static const std::regex line("\ntable[0-9]+\t[0-9]+\t([0-9]+)\t");
    long total = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        total += std::stol((*it)[1].str());
    }
    return total;
}

std::string querySection(const std::string& out) {
    // Without the heading the result is empty and a comparison simply fails; passing npos to
    // substr would throw instead.
    const size_t start = out.find("\n Input vector:\n");
    return start == std::string::npos ? std::string() : out.substr(start);
}

class VornTestProgram : public ProgramTest {
protected:
    // The extra text must be whole lines, each with its newline. It goes after the base, so
    // "size=1000\n" overrides size=64 while every other key keeps its value.
    void writeConf(const std::string& extra = "") const {
        writeFile(path("vorn.conf"), kBaseConf + extra);
    }
    // The arguments are pasted into a command line, so blanks separate them: "a b" arrives as two
    // arguments and an empty string as none.
    RunResult runVorn(const std::string& args) const { return runIn(kVornTest + " " + args); }
};

TEST_F(VornTestProgram, WrongArgumentCountPrintsUsageWithoutReadingTheConfiguration) {
    // No vorn.conf here: reading it would put its error on stderr.
    for (const std::string args : {"", "a b"}) {
        SCOPED_TRACE("arguments: '" + args + "'");
        const RunResult result = runVorn(args);
        // An exit status keeps only its low 8 bits, so 255 is also what a returned -1 looks like
        // from outside.
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "Usage: " + kVornTest + " trace_file\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(VornTestProgram, StartUpFailuresEndWith255) {
    struct Case {
        std::string conf;  // null-free text of vorn.conf; "-" for no file
        std::string err;
    };
    // A key cannot be taken away by appending, so the cases with a missing key spell out their
    // whole configuration. In the last case the count is 4 * (2 * 1500000000 + 1) = 12000000004,
    // well above the 32-bit limit of 4294967295.
    const std::vector<Case> cases = {
        {"-", "can't read configration file: vorn.conf.\ninit vorn param failed.\n"},
        {kBaseConf + "k=0\n", "param k need to be setted correctly.\ninit vorn param failed.\n"},
        {"r=1\nw=4\nk=4\nsize=8\ndimension=5\n",
         "param l is missing from vorn.conf: it must be 1 or more.\ninit vorn param failed.\n"},
        {"r=1\nw=4\nk=4\nl=2\ndimension=5\n",
         "param size is missing from vorn.conf: it must be 1 or more.\ninit vorn param failed.\n"},
        {"r=1\nw=4\nk=4\nl=2\nsize=8\n",
         "param dimension is missing from vorn.conf: it must be 1 or more.\n"
         "init vorn param failed.\n"},
        // l * (2 * offset + 1) candidates do not fit in 32 bits.
        {kBaseConf + "offset=1500000000\n", "create vorn failed.\ncreate vorn failed.\n"},
    };
    // The trace is there and holds one whole vector, so a failure can only come from the
    // configuration.
    writeFile(path("trace.txt"), "1 2 3 4 5\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        // The file of the case before must not serve a case that wants none; removing a file that
        // does not exist is no error here.
        std::filesystem::remove(path("vorn.conf"));
        if (c.conf != "-") writeFile(path("vorn.conf"), c.conf);
        const RunResult result = runVorn("trace.txt");
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, c.err);
        // The run has to end before the query part, not merely report an error and go on.
        EXPECT_EQ(result.out.find("Input vector"), std::string::npos);
    }
}

TEST_F(VornTestProgram, MissingTraceStillReportsAnEmptyIndexAndQueries) {
    writeConf();
    const RunResult result = runVorn("nope.txt");
    // A trace that cannot be opened is reported on stderr but is not fatal, unlike the start-up
    // failures above.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "can't open file nope.txt\n");
    EXPECT_NE(result.out.find("total 0 data skiped.\n\t size \t used \t load\n"
                              "table0\t64\t0\t0.000000\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("SUM\t256\t0\t0.000000\nKick out Times : 0\n"), std::string::npos);
    // The whole section is compared, so nothing may follow the result heading: an empty index
    // yields no neighbours.
    EXPECT_EQ(querySection(result.out),
              "\n Input vector:\n84.0188  39.4383  78.3099  79.8440  91.1647  \n ANN result:\n");
}

TEST_F(VornTestProgram, NumbersAreGroupedByDimensionWhateverTheLayout) {
    writeConf("size=1000\n");
    // Twelve numbers of dimension 5 make two vectors and leave 11 and 12 over. The layouts vary
    // trailing blanks, a missing last newline, tabs, empty lines and a carriage return, none of
    // which may shift the grouping.
    const std::vector<std::string> layouts = {
        "1 2 3 4 5 \n6 7 8 9 10 \n11 12 \n",
        "1 2 3 4 5 6 7 8 9 10 11 12",
        "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n",
        "  1\t2 3\n\n4 5 6 7\r\n8 9 10 11 12",
    };
    std::string first;
    for (const std::string& text : layouts) {
        SCOPED_TRACE(text);
        writeFile(path("trace.txt"), text);
        const RunResult result = runVorn("trace.txt");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(summedUsed(result.out), 2);  // the last two numbers make no vector
        // The first layout's masked output becomes the reference for the later ones, so the index
        // and the answers must agree as well, not just the vector count.
        if (first.empty()) first = maskTimes(result.out);
        EXPECT_EQ(maskTimes(result.out), first);
    }
}

TEST_F(VornTestProgram, TracegenTraceListsTheQueryItselfAtDistanceZero) {
    writeConf("l=6\nsize=400\noffset=2\nmax_steps=50\n");
    // The test stops here if the trace was not written, since a run without a trace would also end
    // with status 0.
    ASSERT_EQ(runIn(kTracegen + " 5 100 1000 trace.txt S").status, 0);
    const RunResult result = runVorn("trace.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The 6 tables of 400 slots give 2400 places for 1000 vectors, and each of them must have
    // found one.
    EXPECT_EQ(summedUsed(result.out), 1000);
    EXPECT_NE(querySection(result.out)
                  .find("\nDistance : 0.0000\n84.0188  39.4383  78.3099  79.8440  91.1647  \n"),
              std::string::npos);
}

TEST_F(VornTestProgram, FullTablesStopLoadingButTheRunGoesOn) {
    // Two tables of 10 slots hold 20 vectors at most, so loading the 200 of the trace has to fail
    // at some point, at the latest with the 21st.
    writeConf("size=10\nl=2\nmax_steps=5\n");
    ASSERT_EQ(runIn(kTracegen + " 5 100 200 trace.txt R").status, 0);
    const RunResult result = runVorn("trace.txt");
    EXPECT_EQ(result.status, 0);
    const long loaded = summedUsed(result.out);
    EXPECT_GT(loaded, 0);
    EXPECT_LE(loaded, 20);
    // The lines of the single tables and the SUM line must tell the same story after an insertion
    // that failed.
    EXPECT_EQ(tableLinesUsed(result.out), loaded);
    // The message counts the vectors that stayed in the index; the one that found no place is not
    // among them.
    EXPECT_EQ(result.err, "vornInsertFile: kick-out budget ran out after " + std::to_string(loaded) +
                              " vectors, loading stopped.\n");
    EXPECT_NE(result.out.find("\n ANN result:\n"), std::string::npos);
}

TEST_F(VornTestProgram, ANonNumberStopsLoadingWhereItStands) {
    writeConf("size=1000\n");
    writeFile(path("trace.txt"), "1 2 3 4 5\n6 7 8 9 10\n11 x 13 14 15\n");
    const RunResult result = runVorn("trace.txt");
    EXPECT_EQ(result.status, 0);
    // The first line takes 10 bytes and the second 11, so the third starts at offset 21 and its x
    // stands at 24, after "11 ".
    EXPECT_EQ(result.err, "vornInsertFile: trace.txt: not a number at byte offset 24, loading stopped.\n");
    EXPECT_EQ(summedUsed(result.out), 2);
}

TEST_F(VornTestProgram, OtherDimensionsNeverReadPastAVector) {
    // The nine numbers make three vectors of dimension 3 or a single one of dimension 9.
    writeFile(path("trace.txt"), "84.0188 39.4383 78.3099 1 2 3 4 5 6\n");
    struct Case {
        std::string dimension;
        std::string query_line;
    };
    // The built-in query has five numbers. Dimension 3 shows the first three, dimension 9 shows
    // the five and no more. The newline at the end of each expected line is what catches an extra
    // number.
    const std::vector<Case> cases = {
        {"3", "84.0188  39.4383  78.3099  \n"},
        {"9", "84.0188  39.4383  78.3099  79.8440  91.1647  \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dimension " + c.dimension);
        writeConf("size=1000\ndimension=" + c.dimension + "\n");
        const RunResult result = runVorn("trace.txt");
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("\n Input vector:\n" + c.query_line), std::string::npos);
    }
}

// The whole output of fixed runs against files the suite owns: any change in
// draw order, finder order or precision shows up here. VORN_UPDATE_GOLDEN=1
// rewrites them.
struct GoldenCase {
    // Used both in the golden file's name and as the test's name suffix, so it must be unique and
    // keep to letters, digits and underscores.
    const char* name;
    const char* conf;
};

// WithParamInterface adds GetParam without a second testing::Test base, which the fixture already
// brings along.
class GoldenRun : public VornTestProgram, public testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenRun, OutputMatchesTheRecordedRun) {
    const GoldenCase& c = GetParam();
    // The configuration is written whole rather than on top of kBaseConf, so a change to the base
    // leaves the recorded runs alone.
    writeFile(path("vorn.conf"), c.conf);
    // The 3000 vectors meet 6 * 520 = 3120 slots in the E2LSH cases and 6 * 600 = 3600 in the
    // Hamming ones, so the tables are tightly filled.
    ASSERT_EQ(runIn(kTracegen + " 5 100 3000 trace.txt S").status, 0);
    const RunResult result = runVorn("trace.txt");
    const std::string got = "status " + std::to_string(result.status) + "\n--- stderr\n" +
                            result.err + "--- stdout\n" + maskTimes(result.out);
    const std::filesystem::path golden =
        std::filesystem::path(VORN_TEST_DATA) / (std::string("golden_") + c.name + ".txt");
    // The variable counts as set whatever its value, even an empty one. The file is then compared
    // with what was just written, so an updating run says nothing about correctness; the
    // difference in the files does.
    if (std::getenv("VORN_UPDATE_GOLDEN") != nullptr) writeFile(golden, got);
    EXPECT_EQ(got, slurp(golden));
}

constexpr const char* kGoldenE2 =
    "r=1\nw=8\nk=6\nl=6\nsize=520\ndimension=5\noffset=1\nmax_steps=10\np=1\nlsh_type=e\n";
constexpr const char* kGoldenHamming =
    "r=10\nw=2\nk=5\nl=6\nsize=600\ndimension=5\noffset=1\nmax_steps=60\np=1.5\nlsh_type=h\n";

// GoldenCase keeps only the c_str() pointers of these four strings, so they must live, unchanged,
// until the last test has run. Each pair differs in the optimize_kickout line alone.
const std::string kE2Off = std::string(kGoldenE2) + "optimize_kickout=off\n";
const std::string kE2On = std::string(kGoldenE2) + "optimize_kickout=on\n";
const std::string kHammingOff = std::string(kGoldenHamming) + "optimize_kickout=off\n";
const std::string kHammingOn = std::string(kGoldenHamming) + "optimize_kickout=on\n";

INSTANTIATE_TEST_SUITE_P(Runs, GoldenRun,
                         testing::Values(GoldenCase{"e2lsh_off", kE2Off.c_str()},
                                         GoldenCase{"e2lsh_on", kE2On.c_str()},
                                         GoldenCase{"hamming_off", kHammingOff.c_str()},
                                         GoldenCase{"hamming_on", kHammingOn.c_str()}),
                         [](const testing::TestParamInfo<GoldenCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(ComputeDistance, AccumulatesInSinglePrecision) {
    const float query[] = {84.0188F, 39.4383F, 78.3099F, 79.8440F, 91.1647F};
    const float candidate[] = {1, 2, 3, 4, 5};
    // The differences are 83.0188, 37.4383, 75.3099, 75.8440 and 86.1647; their squares add up to
    // about 27142, whose root is about 164.748. EXPECT_EQ allows no tolerance, so the order and
    // width of the additions matter.
    EXPECT_EQ(computeDistance(query, candidate, 5), 164.74827575683594F);
    EXPECT_EQ(computeDistance(query, query, 5), 0.0F);
    EXPECT_EQ(computeDistance(query, candidate, 0), 0.0F);
    // 4096^2 is 2^24: every further 1 is lost in a float sum, while a double
    // sum would reach 2^24 + 8 and a root two float steps above 4096.
    const float big[] = {4096, 1, 1, 1, 1, 1, 1, 1, 1};
    const float zero[9] = {};
    // The 4096 has to stand first: were the eight ones added up before it, 8 + 2^24 would be held
    // exactly and the result would differ.
    EXPECT_EQ(computeDistance(big, zero, 9), 4096.0F);
}

}  // namespace
