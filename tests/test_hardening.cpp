// test_hardening.cpp: the programs on bad input and under a low address-space
// limit, run as real processes in a temporary directory. Each case pins the
// whole of standard error and the exit status; what the other suites already
// cover is listed in the table of bad input in docs/bad-input.md rather than
// repeated here.
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"

namespace {

const std::string kVornTest = VORN_TEST_BIN;

const std::string kBaseConf =
    "r=1\nw=4\nk=4\nl=4\nsize=64\ndimension=5\noffset=1\nmax_steps=20\np=1\n"
    "lsh_type=e\noptimize_kickout=off\n";

constexpr const char* kInitFailed = "init vorn param failed.\n";
constexpr const char* kNoEquals = "read configuration file failed: vorn.conf.\n";

// The used count of the SUM line, or -1 when there is none.
long summedUsed(const std::string& out) {
    static const std::regex sum("\nSUM\t([0-9]+)\t([0-9]+)\t");
    std::smatch match;
    if (!std::regex_search(out, match, sum)) return -1;
    return std::stol(match[2].str());
}

struct BadInputCase {
    const char* name;
    std::string conf;   // vorn.conf, bytes as they are
    std::string trace;  // trace.txt
    int status;
    std::string err;    // the whole of standard error
    long loaded;        // vectors in the index, -1 when the run stops before the report
    friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
};

class BadInputTest : public ProgramTest, public testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ReportsExactlyAndEndsAsExpected) {
    const BadInputCase& c = GetParam();
    writeFile(path("vorn.conf"), c.conf);
    writeFile(path("trace.txt"), c.trace);
    const RunResult result = runIn(kVornTest + " trace.txt");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(summedUsed(result.out), c.loaded);
    if (c.loaded >= 0) {
        EXPECT_NE(result.out.find("\n ANN result:\n"), std::string::npos);
    }
}

const std::string kTwoVectors = "1 2 3 4 5\n6 7 8 9 10\n";

INSTANTIATE_TEST_SUITE_P(
    Configuration, BadInputTest,
    testing::Values(
        // The text of the line ends at the NUL byte: "l=" loses its "=" as
        // the last character and has none left.
        BadInputCase{"NulByteInAValue", kBaseConf + std::string("l=\0" "3\n", 5), kTwoVectors, 255,
                     std::string(kNoEquals) + kInitFailed, -1},
        BadInputCase{"BinaryGarbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe\n", 12), kTwoVectors,
                     255, std::string(kNoEquals) + kInitFailed, -1},
        // Nothing is trimmed: a count keeps working ("64\r" reads as 64), a
        // word does not.
        BadInputCase{"CarriageReturnLineEnds", "r=1\r\nw=4\r\nk=4\r\nl=4\r\nsize=64\r\ndimension=5\r\n",
                     kTwoVectors, 0, "", 2},
        BadInputCase{"CarriageReturnAfterAWord", kBaseConf + "lsh_type=e\r\n", kTwoVectors, 255,
                     std::string("param lsh_type need to be setted correctly.\n") + kInitFailed, -1},
        // r, w and max_steps absent: every element divides by zero, so every
        // vector lands on the same bucket of each table, and with no kick-out
        // budget the fifth finds all four taken.
        BadInputCase{"AbsentNumbersAreZero", "k=4\nl=4\nsize=64\ndimension=5\n",
                     kTwoVectors + kTwoVectors + kTwoVectors, 0,
                     "vornInsertFile: kick-out budget ran out after 4 vectors, loading stopped.\n", 4},
        BadInputCase{"EmptyFile", "", kTwoVectors, 255,
                     std::string("param l is missing from vorn.conf: it must be 1 or more.\n") + kInitFailed,
                     -1}),
    [](const testing::TestParamInfo<BadInputCase>& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Trace, BadInputTest,
    testing::Values(
        BadInputCase{"NulByteEndsTheNumbers", kBaseConf, std::string("1 2 3 4 5\n6 7\0 8 9 10\n", 22), 0,
                     "vornInsertFile: trace.txt: not a number at byte offset 13, loading stopped.\n", 1},
        BadInputCase{"BinaryGarbage", kBaseConf, std::string("\x7f" "ELF\x02\x01\x01\0\0\xff\xfe", 11), 0,
                     "vornInsertFile: trace.txt: not a number at byte offset 0, loading stopped.\n", 0},
        // "%f" takes infinities and NaNs as numbers, and an exponent beyond
        // the float range as an infinity; the vector is stored like any other.
        BadInputCase{"InfinitiesAndNan", kBaseConf, "inf -infinity nan 1e99999 -1e-99999\n", 0, "", 1},
        BadInputCase{"EmptyTrace", kBaseConf, "", 0, "", 0},
        BadInputCase{"OnlyWhiteSpace", kBaseConf, " \t\n\r\n\v\f", 0, "", 0}),
    [](const testing::TestParamInfo<BadInputCase>& param_info) { return std::string(param_info.param.name); });

// A directory opens for reading but gives no byte: the configuration reads as
// an empty file, and a trace as an empty trace.
using DirectoryTest = ProgramTest;

TEST_F(DirectoryTest, ConfigurationAndTraceReadAsEmptyFiles) {
    std::filesystem::create_directory(path("vorn.conf"));
    RunResult result = runIn(kVornTest + " trace.txt");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, std::string("param l is missing from vorn.conf: it must be 1 or more.\n") + kInitFailed);

    std::filesystem::remove(path("vorn.conf"));
    writeFile(path("vorn.conf"), kBaseConf);
    std::filesystem::create_directory(path("trace.txt"));
    result = runIn(kVornTest + " trace.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(summedUsed(result.out), 0);
}

// The line of tableCreate's slot allocation in cuckoo.cpp, which its failure
// message names.
[[maybe_unused]] int slotAllocationLine() {
    std::ifstream source(std::filesystem::path(VORN_SOURCE_DIR) / "src" / "engine" / "cuckoo.cpp");
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find("calloc") != std::string::npos && line.find("sizeof(TableItem)") != std::string::npos) {
            return number;
        }
    }
    ADD_FAILURE() << "no slot allocation in cuckoo.cpp";
    return 0;
}

struct LimitCase {
    const char* name;
    std::string extra;  // appended to the base configuration
    std::string err;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

// Sizes whose arrays the address space cannot hold fail where they are
// allocated, with the failure's own messages and status 255: never a kill by
// the kernel, a wrapped size or a table smaller than asked for. The limit
// makes the failure certain on any machine; without it a lazy calloc of tens
// of gigabytes may succeed.
class AddressSpaceLimitTest : public ProgramTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(AddressSpaceLimitTest, AllocationFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under a low address-space limit";
#else
    const LimitCase& c = GetParam();
    writeFile(path("vorn.conf"), kBaseConf + c.extra);
    writeFile(path("trace.txt"), "1 2 3 4 5\n");
    const RunResult result = runIn("ulimit -v 262144 && exec " + kVornTest + " trace.txt");
    EXPECT_EQ(result.status, 255);
    std::string expected = c.err;
    const size_t line = expected.find("{line}");
    if (line != std::string::npos) expected.replace(line, 6, std::to_string(slotAllocationLine()));
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out.find("Input vector"), std::string::npos);
#endif
}

constexpr const char* kTablesFailed = "create hash tables failed.\ncreate hash tables failed.\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, AddressSpaceLimitTest,
    testing::Values(
        // 2^31 - 1 slots of a table: the first table fails, nothing else was made.
        LimitCase{"LargestSizeOneTable", "l=1\nsize=2147483647\n",
                  std::string("memory allocates failed, cuckoo.cpp:{line}") + kTablesFailed},
        LimitCase{"LargestSizeFourTables", "size=2147483647\n",
                  std::string("memory allocates failed, cuckoo.cpp:{line}") + kTablesFailed},
        // Over 90 MB of slots in each table: one of the later tables cannot be
        // had, and the ones made before it are released.
        LimitCase{"TablesFailPartWay", "size=6000000\n",
                  std::string("memory allocates failed, cuckoo.cpp:{line}") + kTablesFailed},
        // 2 x 10^9 + 1 candidates fit in 32 bits, but not their 32 GB.
        LimitCase{"CandidateArray", "l=1\noffset=1000000000\n", "create vorn failed.\ncreate vorn failed.\n"},
        // The family array of 2^31 - 1 tables: no message of its own.
        LimitCase{"FamilyArray", "l=2147483647\n", kInitFailed},
        LimitCase{"Coefficients", "k=2000000000\n",
                  std::string("can't allocate memory for uniform hash function.\n") + kInitFailed}),
    [](const testing::TestParamInfo<LimitCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
