// test_lsh.cpp: the configuration loader, the random sources, the building
// and release of parameter sets, and the LSH values of hand-made sets.
#include "lsh.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "engine_ptr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Oversized requests come back null, as they do from the plain allocator
// under a memory limit, so the out-of-memory paths run under the sanitizer too.
extern "C" const char* __asan_default_options() {
    // The cap of 1024 MB matches the 1 GiB that limitAddressSpace sets in builds without the
    // sanitizer, so the same table of oversized requests fails in both.
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

// Stands outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup,
// which does not look inside an unnamed namespace. sameRecord relies on it through PrintToString
// to show both records when they differ.
void PrintTo(const LshConf& c, std::ostream* os) {
    *os << "{r " << c.r << ", w " << c.w << ", k " << c.k << ", l " << c.l << ", size " << c.size
        << ", dimension " << c.dimension << ", offset " << c.offset << ", max_steps " << c.max_steps
        << ", p " << c.p << ", lsh_type " << c.lsh_type << ", optimize_kickout "
        << c.optimize_kickout << "}";
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// random() yields 31 bits. Shifted right by two it lies in 0 to 2^29 - 1, and adding the lower
// bound 1 gives 1 to 2^29, so a coefficient costs exactly one draw.
constexpr uint32_t kCoefficientTop = 536870912;  // 2^29

// Restarts the generator and takes n draws.
void restartAfter(int64_t n) {
    // Seed 1 is also the state of a process that never called srandom, so restartAfter(0) means
    // "as if nothing had been drawn".
    srandom(1);
    for (int64_t i = 0; i < n; ++i) static_cast<void>(random());
}

// The value random() returns after n draws from the default state.
long drawAfter(int64_t n) {
    // Restarts the shared generator, so a test must take its own random() into a variable first
    // and call this afterwards. Inside one EXPECT_EQ the order of the two would not be certain.
    restartAfter(n);
    return random();
}

// The record a case expects: all zero except what fill sets.
LshConf record(const std::function<void(LshConf&)>& fill) {
    // The braces zero the fields, so a case names only what differs from zero; an untouched field
    // is then still compared.
    LshConf conf{};
    fill(conf);
    return conf;
}

// Records compare bit for bit, so a stored NaN equals the NaN expected.
testing::AssertionResult sameRecord(const LshConf& actual, const LshConf& expected) {
    // A plain float comparison would call NaN unequal to itself and 0.0 equal to -0.0; memcmp does
    // neither.
    if (std::memcmp(&actual, &expected, sizeof(LshConf)) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << testing::PrintToString(actual) << "\nwant "
                                       << testing::PrintToString(expected);
}

// Names each instance of a table after its case.
struct CaseName {
    // A template, so one functor serves each table whose case type has a name member. gtest wants
    // these names unique within an instantiation and made of letters, digits and underscores.
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& case_info) const {
        return case_info.param.name;
    }
};

std::string replaceFile(std::string text, const std::string& file) {
    const std::string token = "{file}";
    // The search starts again at the front after each replacement, so file must not contain
    // "{file}" itself or the loop would not end. text is a copy, which leaves the case table
    // unchanged.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), file);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Configuration file

struct LoadOutcome {
    // Everything one call of loadConfigFile leaves behind: its return value, the record, and both
    // output streams captured separately, since the echo goes to stdout and the messages to
    // stderr.
    int32_t result;
    LshConf conf;
    std::string out;
    std::string err;
};

class ConfigFileTest : public ProgramTest {
protected:
    std::string file() const { return path("vorn.conf").string(); }

    // Loads text (no file at all when absent) into a record full of garbage,
    // which the loader must clear first.
    LoadOutcome load(const std::optional<std::string>& text) const {
        // Without text nothing is written, so the loader meets a name that no file has; this is
        // how the missing-file case is made.
        if (text) writeFile(file(), *text);
        LoadOutcome outcome{};
        // Must come after the braces above, which zero the record. The 0x5a bytes make a field the
        // loader forgot to clear differ from the zero that record() expects.
        std::memset(&outcome.conf, 0x5a, sizeof(outcome.conf));
        // Capturing starts just before the call and ends just after it, so the strings hold only
        // the loader's output. gtest allows one open capture per stream, hence each one is closed
        // here before the next load.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        outcome.result = loadConfigFile(file().c_str(), &outcome.conf);
        outcome.out = testing::internal::GetCapturedStdout();
        outcome.err = testing::internal::GetCapturedStderr();
        return outcome;
    }
};

// The table fills these members by position, so a new member or a changed order has to be carried
// into each entry of kLoadCases.
struct LoadCase {
    const char* name;
    std::optional<std::string> text;  // absent: no file
    int32_t result;
    LshConf conf;       // the record afterwards, also after a failure
    std::string echo;   // part of stdout on success; stdout stays empty on failure
    std::string error;  // all of stderr; {file} stands for the file name
    friend void PrintTo(const LoadCase& c, std::ostream* os) {
        *os << c.name << ": ";
        // Keeps the listing readable: the long-line cases hold more than 1000 characters and show
        // only their size, while PrintToString escapes newlines and the NUL in short ones.
        if (!c.text) *os << "no file";
        else if (c.text->size() > 80) *os << c.text->size() << " characters";
        else *os << testing::PrintToString(*c.text);
    }
};

class ConfigLineTest : public ConfigFileTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(ConfigLineTest, StoresEchoesAndReports) {
    const LoadCase& c = GetParam();
    const LoadOutcome got = load(c.text);
    EXPECT_EQ(got.result, c.result);
    EXPECT_TRUE(sameRecord(got.conf, c.conf));
    // A failed load must print nothing, even when earlier lines were accepted, so the echo may
    // appear only once the whole file has passed. On success the case gives just the telling part
    // of the echo.
    if (c.result == 0) {
        EXPECT_NE(got.out.find(c.echo), std::string::npos) << got.out;
    } else {
        EXPECT_EQ(got.out, "");
    }
    // Successful cases carry an empty error, so this also requires that a good file leaves stderr
    // silent.
    EXPECT_EQ(got.err, replaceFile(c.error, file()));
}

// The first fgets piece of a long line ends in "45" at character 1023; the
// piece loses that "5", and the rest of the line arrives as a line of its own.
std::string longLine(const std::string& rest) {
    // The key and "=" take 10 characters, the blanks 1011 and the digits 2, together 1023: what
    // fgets puts into a buffer of 1024 bytes beside the closing NUL. Another buffer size in the
    // loader needs another count of blanks here.
    std::string first = "max_steps=" + std::string(1011, ' ') + "45";
    return first + rest;
}

// The complete echo of an all-zero record. Note that offset is printed before dimension, and that
// type 0 and switch 0 appear as words.
const char kZeroEcho[] =
    "r = 0.00\nw = 0.00\nk = 0\nl = 0\nsize = 0\noffset = 0\ndimension = 0\nmax_steps = 0\n"
    "p = 0.0000\nlsh_type = E2LSH\noptimize off\n\n";

// A rejected number is stored all the same: offset=-1 leaves -1 in the record. A rejected word is
// not: after lsh_type=h, the value "e " leaves type 1 in place. Float limits show in r and w:
// 1e-46 lies below the smallest float and becomes 0, 1e39 lies above the largest and becomes
// infinity. The case with a NUL passes its length, 4 + 1 + 4 = 9, because a string built from the
// bare literal would stop at the NUL.
const std::vector<LoadCase> kLoadCases = {
    {"OnlyCommentsAndEmptyLines", "# vorn\n\n#k=5\n\n", 0, LshConf{}, kZeroEcho, ""},
    {"KeysKeepTheirBlanksAndCase", "k = 5\nK=5\n k=5\n", 0, LshConf{}, "k = 0\n", ""},
    {"EmptyCountFails", "k=\n", -1, LshConf{}, "", "param k need to be setted correctly.\n"},
    {"EmptyOffsetStoresZero", "offset=3\noffset=\n", 0, LshConf{}, "offset = 0\n", ""},
    {"NumberEndsAtTheFirstOtherCharacter", "dimension=5 extra\nl= 7=8\n", 0,
     record([](LshConf& c) { c.l = 7; c.dimension = 5; }), "dimension = 5\n", ""},
    {"TypeWithTrailingBlankFails", "lsh_type=h\nlsh_type=e \n", -1,
     record([](LshConf& c) { c.lsh_type = 1; }), "", "param lsh_type need to be setted correctly.\n"},
    {"TypeByNameFails", "lsh_type=E2LSH\n", -1, LshConf{}, "",
     "param lsh_type need to be setted correctly.\n"},
    {"OptimizeOn", "optimize_kickout=on\n", 0, record([](LshConf& c) { c.optimize_kickout = 1; }),
     "optimize on\n", ""},
    {"OptimizeIsCaseSensitive", "optimize_kickout=on\noptimize_kickout=On\n", -1,
     record([](LshConf& c) { c.optimize_kickout = 1; }), "",
     "param optimize_kickout need to be setted correctly.\n"},
    {"NegativeOffsetFails", "offset=-1\n", -1, record([](LshConf& c) { c.offset = -1; }), "",
     "param offset need to be setted correctly.\n"},
    {"ZeroOffsetPasses", "offset=0\n", 0, LshConf{}, "offset = 0\n", ""},
    {"ZeroSizeFails", "size=0\n", -1, LshConf{}, "", "param size need to be setted correctly.\n"},
    {"CountsSaturateAtTheRangeEnds", "size=99999999999\nmax_steps=-99999999999\n", -1,
     record([](LshConf& c) { c.size = kMax; c.max_steps = kMin; }), "",
     "param max_steps need to be setted correctly.\n"},
    {"TooSmallRIsStoredAsZeroAndFails", "r=2\nr=1e-46\n", -1, LshConf{}, "",
     "param r need to be setted correctly.\n"},
    {"NanWFails", "w=nan\n", -1, record([](LshConf& c) { c.w = kNaN; }), "",
     "param w need to be setted correctly.\n"},
    {"InfiniteWFails", "w=inf\n", -1, record([](LshConf& c) { c.w = kInf; }), "",
     "param w need to be setted correctly.\n"},
    {"WBeyondFloatFails", "w=1e39\n", -1, record([](LshConf& c) { c.w = kInf; }), "",
     "param w need to be setted correctly.\n"},
    {"RBeyondFloatFails", "r=1e39\n", -1, record([](LshConf& c) { c.r = kInf; }), "",
     "param r need to be setted correctly.\n"},
    {"InfinitePFails", "p=infinity\n", -1, record([](LshConf& c) { c.p = kInf; }), "",
     "param p need to be setted correctly.\n"},
    {"LastLineWithoutNewlineLosesItsLastCharacter", "size=1000", 0,
     record([](LshConf& c) { c.size = 100; }), "size = 100\n", ""},
    {"LastLineWithNewline", "size=1000\n", 0, record([](LshConf& c) { c.size = 1000; }),
     "size = 1000\n", ""},
    {"LongLineSplitsIntoTwoLines", longLine("size=9\n"), 0,
     record([](LshConf& c) { c.size = 9; c.max_steps = 4; }), "max_steps = 4\n", ""},
    {"LongLineTailWithoutEqualsFails", longLine("size 9\n"), -1,
     record([](LshConf& c) { c.max_steps = 4; }), "", "read configuration file failed: {file}.\n"},
    {"BlanksOnlyLineFails", "k=2\n   \nl=3\n", -1, record([](LshConf& c) { c.k = 2; }), "",
     "read configuration file failed: {file}.\n"},
    {"LineStartingWithNulFails", std::string("k=2\n\0l=3\n", 9), -1,
     record([](LshConf& c) { c.k = 2; }), "", "read configuration file failed: {file}.\n"},
    {"HammingEchoesTheFileWidthThenForcesOne", "lsh_type=h\nw=3\n", 0,
     record([](LshConf& c) { c.w = 1.0F; c.lsh_type = 1; }), "w = 3.00\n", ""},
    {"LastValueStands", "l=4\nl=8\n", 0, record([](LshConf& c) { c.l = 8; }), "l = 8\n", ""},
    {"FirstFailureStopsReading", "l=4\nl=0\nk=3\n", -1, LshConf{}, "",
     "param l need to be setted correctly.\n"},
    {"EqualsAloneIsIgnored", "=\nk=2\n", 0, record([](LshConf& c) { c.k = 2; }), "k = 2\n", ""},
    {"MissingFile", std::nullopt, -1, LshConf{}, "", "can't read configration file: {file}.\n"},
};

// Each case becomes a test of its own, such as
// Lines/ConfigLineTest.StoresEchoesAndReports/MissingFile, so a single one can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigLineTest, testing::ValuesIn(kLoadCases), CaseName());

TEST_F(ConfigFileTest, EchoShowsEveryFieldInItsOwnForm) {
    // The numeric settings all differ, so a value stored in or printed from the wrong field shows
    // up.
    const LoadOutcome got = load(
        "r=2.5\nw=4\nk=3\nl=2\nsize=1000\ndimension=5\noffset=1\nmax_steps=50\np=0.5\n"
        "lsh_type=h\noptimize_kickout=on\n");
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(got.out,
              "r = 2.50\nw = 4.00\nk = 3\nl = 2\nsize = 1000\noffset = 1\ndimension = 5\n"
              "max_steps = 50\np = 0.5000\nlsh_type = Hamming LSH\noptimize on\n\n");
    EXPECT_TRUE(sameRecord(got.conf, record([](LshConf& c) {
        c.r = 2.5F;
        // The file says 4 and the echo prints 4.00, yet the record ends with 1: Hamming LSH forces
        // the width only after the echo.
        c.w = 1.0F;
        c.k = 3;
        c.l = 2;
        c.size = 1000;
        c.dimension = 5;
        c.offset = 1;
        c.max_steps = 50;
        c.p = 0.5F;
        c.lsh_type = 1;
        c.optimize_kickout = 1;
    })));
    EXPECT_EQ(got.err, "");
}

// ---------------------------------------------------------------------------
// Random sources

TEST(RandomSourceTest, FirstUniformDrawsMakeTheQueryVector) {
    // The first draw is 1804289383; divided by 2^31 it is about 0.840188, and scaled to 0..100 it
    // gives the 84.0188 that opens the expected text. Changing the scaling or the number of draws
    // per value changes this string.
    srandom(1);
    std::string text;
    for (int i = 0; i < 5; ++i) {
        char number[32];
        std::snprintf(number, sizeof(number), "%s%.4f", i == 0 ? "" : " ",
                      static_cast<double>(getUniformRandom(0.0F, 100.0F)));
        text += number;
    }
    EXPECT_EQ(text, "84.0188 39.4383 78.3099 79.8440 91.1647");
}

// Reversed bounds must be swapped before scaling, not mirrored: the first value stays 84.0188 and
// does not become 100 - 84.0188. The comparison is exact because the same float arithmetic has to
// run both times.
TEST(RandomSourceTest, ReversedUniformBoundsGiveTheSameValue) {
    srandom(1);
    std::vector<float> forward;
    for (int i = 0; i < 5; ++i) forward.push_back(getUniformRandom(0.0F, 100.0F));
    srandom(1);
    for (const float value : forward) EXPECT_EQ(getUniformRandom(100.0F, 0.0F), value);
}

TEST(RandomSourceTest, CoefficientRangeIsOneDrawShiftedByTwo) {
    srandom(1);
    std::vector<long> draws;
    for (int i = 0; i < 6; ++i) draws.push_back(random());
    srandom(1);
    for (size_t i = 0; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        // For the first draw, 1804289383 >> 2 is 451072345, so the coefficient is 451072346.
        // Dropping the low two bits spreads the 2^31 possible draws evenly, four to each of the
        // 2^29 results.
        const uint32_t expected = 1 + static_cast<uint32_t>(draws[i] >> 2);
        // Either order of the bounds takes the one-draw path.
        EXPECT_EQ(i % 2 == 0 ? getRandomUns32(1, kCoefficientTop) : getRandomUns32(kCoefficientTop, 1),
                  expected);
    }
    // Six calls must have used six draws, so the next one is the seventh. It is saved first
    // because drawAfter restarts the generator.
    const long next = random();
    EXPECT_EQ(next, drawAfter(6));
}

// A range of one value could be answered without drawing. It must still draw, so that the number
// of draws does not depend on the bounds and later values do not shift.
TEST(RandomSourceTest, SingleValueRangeStillTakesADraw) {
    srandom(1);
    EXPECT_EQ(getRandomUns32(7, 7), 7u);
    const long next = random();
    EXPECT_EQ(next, drawAfter(1));
}

TEST(RandomSourceTest, ReversedSmallRangeReachesBothEnds) {
    srandom(1);
    // Ten slots let the values 3 to 9 serve directly as indices; slots 0 to 2 stay unused.
    std::vector<int> seen(10, 0);
    for (int i = 0; i < 300; ++i) {
        const uint32_t value = getRandomUns32(9, 3);
        // These two are ASSERTs rather than EXPECTs because a value out of range would index past
        // the end of seen.
        ASSERT_GE(value, 3u);
        ASSERT_LE(value, 9u);
        ++seen[value];
    }
    // With 300 draws over 7 values each is expected about 43 times, and the fixed seed makes the
    // outcome the same on each run.
    for (uint32_t value = 3; value <= 9; ++value) EXPECT_GT(seen[value], 0) << value;
    const long next = random();
    EXPECT_EQ(next, drawAfter(300));
}

// The first two draws are r1 = 1804289383 and r2 = 846930886. With n results
// the value is the lower bound + trunc((r1 * 2^31 + r2) * n / 2^62), worked out
// exactly: n = 2^32 gives 2 * r1 + 0.79, n = 2^32 - 1000 gives 3608577926.60.
TEST(RandomSourceTest, WideRangesCombineTwoDraws) {
    srandom(1);
    // Checks the two draws the expected numbers were computed from. With a random() that gives
    // another sequence the test stops here rather than reporting wrong results below.
    ASSERT_EQ(random(), 1804289383);
    ASSERT_EQ(random(), 846930886);
    struct Wide {
        uint32_t first, second, expected;
    };
    // The first pair spans all 2^32 values, a count that does not fit in 32 bits: 0 + 2 *
    // 1804289383 = 3608578766. The second pair is reversed and its lower bound is 1000: 1000 +
    // 3608577926 = 3608578926.
    for (const Wide& c : {Wide{0, 4294967295u, 3608578766u}, Wide{4294967295u, 1000, 3608578926u}}) {
        SCOPED_TRACE(c.first);
        srandom(1);
        EXPECT_EQ(getRandomUns32(c.first, c.second), c.expected);
        const long next = random();
        EXPECT_EQ(next, drawAfter(2));
    }
}

// The cosine deviate of u1 = r1 / 2^31 and u2 = r2 / 2^31, the first two draws.
TEST(RandomSourceTest, FirstGaussianTakesTwoDraws) {
    srandom(1);
    const float value = getGaussianRandom();
    const long next = random();
    EXPECT_EQ(next, drawAfter(2));
    // u1 is about 0.8402 and u2 about 0.3944, which puts the expected deviate near -0.465. The
    // formula is worked in double while the function returns a float, hence a tolerance rather
    // than equality.
    const double u1 = 1804289383.0 / 2147483648.0;
    const double u2 = 846930886.0 / 2147483648.0;
    const double expected = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    EXPECT_NEAR(static_cast<double>(value), expected, 1e-6);
}

// ---------------------------------------------------------------------------
// Parameter sets

class BuildTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Each test starts from the default state, so draw counts can be compared with drawAfter
        // without a further restart.
        srandom(1);
    }
    void TearDown() override {
        // Releasing a set leaves global_lsh_param pointing at the freed memory, as
        // ReleaseFreesEveryBlockAndLeavesThePointer checks. Clearing it keeps the next test from
        // seeing a stale set, and ComputeLshDeathTest needs it null.
        global_lsh_param = nullptr;
        ProgramTest::TearDown();
    }

    // Writes text as the configuration file and builds a set from it; the
    // echo is swallowed, messages are returned in *err when asked for.
    ParamPtr build(const std::string& text, std::string* err = nullptr) const {
        // Repeated builds in one test overwrite the same file. That is fine even while an earlier
        // set is still in use, as the refusal tests do.
        const std::string file = path("vorn.conf").string();
        writeFile(file, text);
        testing::internal::CaptureStdout();
        if (err != nullptr) testing::internal::CaptureStderr();
        // A refused build gives a null ParamPtr, so callers assert on it before they dereference.
        // Without err the messages go to the test's own stderr.
        ParamPtr param{initLshParam(file.c_str())};
        if (err != nullptr) *err = testing::internal::GetCapturedStderr();
        static_cast<void>(testing::internal::GetCapturedStdout());
        return param;
    }
};

const char kE2lshFile[] = "lsh_type=e\nk=3\nl=2\ndimension=4\nw=4\nr=1\nsize=10\n";
// The width 7 is there to be replaced by 1. Tests that need another p append a further "p=" line,
// which works because the last value of a key stands.
const char kHammingFile[] = "lsh_type=h\nk=2\nl=3\ndimension=4\np=0.5\nw=7\nr=1\nsize=10\n";

// Every family holds the same k coefficients, each in [1, 2^29].
void expectSharedCoefficients(const LshParam& param) {
    // Family 0 is compared with itself on the first pass; that pass still matters for its range
    // checks. The coefficients are drawn once, k of them, and not k for each family.
    const int32_t k = param.conf->k;
    for (int32_t i = 0; i < param.conf->l; ++i) {
        for (int32_t j = 0; j < k; ++j) {
            EXPECT_EQ(param.hash_family[i].uhf[j], param.hash_family[0].uhf[j]) << i << " " << j;
            EXPECT_GE(param.hash_family[i].uhf[j], 1u);
            EXPECT_LE(param.hash_family[i].uhf[j], kCoefficientTop);
        }
    }
}

// Sizes come from x alone, so both sets must have the same k, l and dimension; building them from
// the same text ensures that. The comparison is bit for bit.
bool sameFamilies(const LshParam& x, const LshParam& y) {
    const LshConf& conf = *x.conf;
    // Widens the count before multiplying, so the byte count is computed in size_t and not in 32
    // bits.
    const auto bytes = [](int32_t count, size_t size) { return static_cast<size_t>(count) * size; };
    for (int32_t i = 0; i < conf.l; ++i) {
        const HashFamily& f = x.hash_family[i];
        const HashFamily& g = y.hash_family[i];
        for (int32_t j = 0; j < conf.k; ++j) {
            // Each projection vector is reached through its own pointer, so the rows are compared
            // one at a time and not as a single block.
            if (std::memcmp(f.a[j], g.a[j], bytes(conf.dimension, sizeof(float))) != 0) return false;
        }
        if (std::memcmp(f.b, g.b, bytes(conf.k, sizeof(float))) != 0) return false;
        if (std::memcmp(f.uhf, g.uhf, bytes(conf.k, sizeof(uint32_t))) != 0) return false;
    }
    return true;
}

TEST_F(BuildTest, SameFileTwiceGivesTheSameFamilies) {
    for (const char* text : {kE2lshFile, kHammingFile}) {
        SCOPED_TRACE(text);
        srandom(1);
        ParamPtr first = build(text);
        srandom(1);
        ParamPtr second = build(text);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // The first set is still alive here: a later build takes over the global pointer without
        // needing the earlier one released.
        EXPECT_EQ(global_lsh_param, second.get());
        EXPECT_TRUE(sameFamilies(*first, *second));
    }
}

// Replaying the build's order with the random sources must give every
// coefficient, element and offset, and leave the generator where the build did.
TEST_F(BuildTest, E2lshDrawsCoefficientsThenElementsAndOffsetsInOrder) {
    ParamPtr param = build(kE2lshFile);
    ASSERT_NE(param, nullptr);
    // Taken before the replay restarts the generator, and compared at the end to show that the
    // build drew exactly as much as the replay.
    const long next = random();
    const LshConf& conf = *param->conf;
    expectSharedCoefficients(*param);

    srandom(1);
    for (int32_t j = 0; j < conf.k; ++j) {
        EXPECT_EQ(param->hash_family[0].uhf[j], getRandomUns32(1, kCoefficientTop)) << j;
    }
    // After the 3 coefficients, each of the 2 * 3 projections takes its 4 Gaussian elements and
    // then its one offset. Drawing all the offsets after all the elements would give different
    // numbers from the second projection on.
    for (int32_t i = 0; i < conf.l; ++i) {
        const HashFamily& family = param->hash_family[i];
        for (int32_t j = 0; j < conf.k; ++j) {
            for (int32_t e = 0; e < conf.dimension; ++e) {
                EXPECT_EQ(family.a[j][e], getGaussianRandom()) << i << " " << j << " " << e;
            }
            EXPECT_EQ(family.b[j], getUniformRandom(0.0F, conf.w)) << i << " " << j;
            EXPECT_GE(family.b[j], 0.0F);
            EXPECT_LE(family.b[j], conf.w);
        }
    }
    EXPECT_EQ(random(), next);
}

// Each element takes two uniform draws, u1 then u2, and follows the closed
// form sin(p t) / cos(t)^(1/p) * (cos((1 - p) t) / -ln u2)^((1 - p) / p) with
// t = (u1 - 1/2) pi; for p = 1 it is exactly sinf(t) / cosf(t).
TEST_F(BuildTest, HammingTakesTwoDrawsPerElementAndNoOffsets) {
    for (const char* p_text : {"0.5", "1", "1.5"}) {
        SCOPED_TRACE(p_text);
        srandom(1);
        ParamPtr param = build(std::string(kHammingFile) + "p=" + p_text + "\n");
        ASSERT_NE(param, nullptr);
        const long next = random();
        const LshConf& conf = *param->conf;
        EXPECT_EQ(conf.w, 1.0F);
        // With k = 2, l = 3 and dimension 4 this is 2 + 2 * 3 * 2 * 4 = 50 draws. An offset drawn
        // by mistake for each projection would add 6.
        EXPECT_EQ(next, drawAfter(conf.k + 2 * conf.l * conf.k * conf.dimension));
        expectSharedCoefficients(*param);

        const double p = static_cast<double>(conf.p);
        restartAfter(conf.k);  // past the coefficients
        for (int32_t i = 0; i < conf.l; ++i) {
            for (int32_t j = 0; j < conf.k; ++j) {
                EXPECT_EQ(param->hash_family[i].b[j], 0.0F);
                for (int32_t e = 0; e < conf.dimension; ++e) {
                    const float u1 = getUniformRandom(0.0F, 1.0F);
                    const float u2 = getUniformRandom(0.0F, 1.0F);
                    // Moves u1 from 0..1 to an angle between -pi/2 and pi/2. At p = 1 the last
                    // exponent, (1 - p) / p, is 0, so the second power is 1 and only sin(t) /
                    // cos(t) remains.
                    const double t = (static_cast<double>(u1) - 0.5) * 3.141592653589793;
                    const double expected =
                        std::sin(p * t) / std::pow(std::cos(t), 1.0 / p) *
                        std::pow(std::cos((1.0 - p) * t) / -std::log(static_cast<double>(u2)),
                                 (1.0 - p) / p);
                    const float element = param->hash_family[i].a[j][e];
                    // The tolerance is relative because elements vary widely in size: cos(t)
                    // stands in the denominator and nears 0 at both ends of the angle's range.
                    EXPECT_NEAR(static_cast<double>(element), expected, 1e-4 * std::fabs(expected));
                    if (p == 1.0) {
                        const auto tf = static_cast<float>(t);
                        EXPECT_EQ(element, static_cast<float>(sinf(tf) / cosf(tf)));
                    }
                }
            }
        }
    }
}

struct RefusalCase {
    const char* name;
    std::string text;
    std::string error;  // {file} stands for the file name
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedBuildTest : public BuildTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedBuildTest, ReportsDrawsNothingAndKeepsTheEarlierSet) {
    const RefusalCase& c = GetParam();
    ParamPtr earlier = build(kE2lshFile);
    ASSERT_NE(earlier, nullptr);
    // Building the earlier set used up draws, so the generator is restarted here. The drawAfter(0)
    // check below then proves that the refused build took none.
    srandom(1);
    std::string err;
    ParamPtr refused = build(c.text, &err);
    EXPECT_EQ(refused, nullptr);
    // A refusal must not touch the published set: computeLsh keeps answering from the earlier one.
    EXPECT_EQ(global_lsh_param, earlier.get());
    EXPECT_EQ(err, replaceFile(c.error, path("vorn.conf").string()));
    const long next = random();
    EXPECT_EQ(next, drawAfter(0));
}

// The first text is refused while loading, since k=0 is an explicit bad value. The other two load,
// because an absent key just stays 0, and are refused by the check that follows. E2LSH with k
// absent is accepted, so it has a test of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedBuildTest,
    testing::Values(
        RefusalCase{"LoadFails", "l=2\nk=0\n", "param k need to be setted correctly.\n"},
        RefusalCase{"TablesAbsent", "lsh_type=e\nk=2\ndimension=3\n",
                    "param l is missing from {file}: it must be 1 or more.\n"},
        RefusalCase{"HammingProjectionsAbsent", "lsh_type=h\nl=2\ndimension=3\np=1\n",
                    "param k is missing from {file}: Hamming LSH needs 1 or more.\n"}),
    CaseName());

TEST_F(BuildTest, E2lshWithoutProjectionsHashesEverythingToZero) {
    ParamPtr param = build("lsh_type=e\nl=2\ndimension=2\nw=4\nr=1\n");
    ASSERT_NE(param, nullptr);
    // The contents are arbitrary: with k = 0 there are no projections, the sum of terms is empty,
    // and both tables give 0.
    float vector[2] = {3.0F, -700.0F};
    EXPECT_EQ(computeLsh(vector, 0), 0);
    EXPECT_EQ(computeLsh(vector, 1), 0);
}

TEST_F(BuildTest, ReleaseFreesEveryBlockAndLeavesThePointer) {
    for (const char* text : {kE2lshFile, kHammingFile}) {
        SCOPED_TRACE(text);
        // release() takes the set out of the ParamPtr, so that the explicit freeLshParam below is
        // the only one to free it.
        LshParam* param = build(text).release();
        ASSERT_NE(param, nullptr);
        // The address is saved as an integer before the release, since the value of a pointer to
        // freed memory must not be relied on afterwards.
        const auto address = reinterpret_cast<uintptr_t>(param);
        freeLshParam(param);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(global_lsh_param), address);
    }
#if defined(__SANITIZE_ADDRESS__)
    // Reports leaks at once and returns non-zero if there are any, but lets the process run on, so
    // a leak fails this test and not only the end of the run.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---------------------------------------------------------------------------
// Out of memory: the child asks for more than it may have; it must report,
// return null and (the leak checker sees it at exit) release what it made.

void limitAddressSpace() {
#if !defined(__SANITIZE_ADDRESS__)
    // Called only inside EXPECT_EXIT, whose statement runs in a child process; the limit of 1 GiB
    // never applies to the test program itself.
    const rlimit limit{.rlim_cur = 1UL << 30, .rlim_max = 1UL << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

struct OutOfMemoryCase {
    const char* name;
    // Neither this text nor the file it becomes is changed by the child; the parent writes the
    // file before the child starts.
    std::string text;
    // Used as a regular expression, which is why the full stops in the table are escaped.
    std::string message;
    friend void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }
};

// The DeathTest suffix makes gtest run this suite before the ordinary ones.
class BuildOutOfMemoryDeathTest : public ProgramTest,
                                  public testing::WithParamInterface<OutOfMemoryCase> {};

TEST_P(BuildOutOfMemoryDeathTest, ReportsAndReleasesWhatWasMade) {
    const OutOfMemoryCase& c = GetParam();
    const std::string file = path("vorn.conf").string();
    writeFile(file, c.text);
    // std::exit ends the child normally, so the leak checker gets to run at exit; a leak then
    // turns the status non-zero and fails the case. Both the null result and the untouched global
    // pointer are needed for status 0.
    EXPECT_EXIT(
        {
            limitAddressSpace();
            const bool refused = initLshParam(file.c_str()) == nullptr && global_lsh_param == nullptr;
            std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), c.message);
}

// Each request comes to 2000000000 * 4 bytes, about 7.5 GiB and far above the 1 GiB allowed. The
// first asks for it as coefficients, the second as the elements of one projection vector. Neither
// text names a type, so both build for E2LSH.
INSTANTIATE_TEST_SUITE_P(
    Files, BuildOutOfMemoryDeathTest,
    testing::Values(
        OutOfMemoryCase{"Coefficients", "l=2\nk=2000000000\ndimension=1\n",
                        "can't allocate memory for uniform hash function\\.\n"},
        // Every family's arrays exist when the first projection vector fails.
        OutOfMemoryCase{"ProjectionVector", "l=3\nk=2\ndimension=2000000000\n",
                        "can't allocate memory for lsh param\\.\n"}),
    CaseName());

TEST(HashFamilyTest, UnknownTypeIsRefusedBeforeAnyDraw) {
    // With dimension 0 there are no elements to fill, so a type check placed inside the element
    // loop would never run. The second round requires the refusal in that case too.
    for (const int32_t dimension : {3, 0}) {
        SCOPED_TRACE(dimension);
        const LshConf conf = record([&](LshConf& c) {
            c.w = 1.0F;
            c.k = 2;
            c.l = 2;
            c.dimension = dimension;
            c.lsh_type = 2;
        });
        const uint32_t uhf[2] = {1, 2};
        // The families start with null pointers and own nothing, so there is nothing to release
        // after the refusal.
        HashFamily families[2] = {};
        srandom(1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(initHashFamily(&conf, families, uhf, 2), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown LSH type.\n");
        const long next = random();
        EXPECT_EQ(next, drawAfter(0));
    }
}

// ---------------------------------------------------------------------------
// LSH values of hand-made sets

// Publishes a set of two families: family 1 holds the projections under test,
// family 0 only zeros, so a value taken from the wrong family comes out 0.
class LshValueTest : public testing::Test {
protected:
    // The global pointer refers to param_, a member of the fixture, and would dangle once the
    // fixture is destroyed.
    void TearDown() override { global_lsh_param = nullptr; }

    // Each row is one projection, and b and uhf must have one entry per row. The vectors are taken
    // by value and moved into the fixture, because the set holds only raw pointers and its storage
    // has to last until the test ends.
    void install(int32_t lsh_type, float r, float w, float p, std::vector<std::vector<float>> rows,
                 std::vector<float> b, std::vector<uint32_t> uhf) {
        // k and dimension are read before rows is moved away below. Without rows the dimension
        // falls back to 1, which fits the one-element vectors the tests pass.
        const auto k = static_cast<int32_t>(rows.size());
        const auto dimension = static_cast<int32_t>(rows.empty() ? 1 : rows[0].size());
        conf_ = record([&](LshConf& c) {
            c.r = r;
            c.w = w;
            c.k = k;
            c.l = 2;
            c.dimension = dimension;
            c.p = p;
            c.lsh_type = lsh_type;
        });
        const auto count = static_cast<size_t>(k);
        rows_ = std::move(rows);
        zero_row_.assign(static_cast<size_t>(dimension), 0.0F);
        // All projections of family 0 can share a single row of zeros, as nothing writes to them.
        row_ptrs_[0].assign(count, zero_row_.data());
        row_ptrs_[1].clear();
        // The row pointers are taken only after rows_ has its final contents; replacing or
        // resizing rows_ later would leave them pointing at old memory.
        for (auto& row : rows_) row_ptrs_[1].push_back(row.data());
        b_[0].assign(count, 0.0F);
        b_[1] = std::move(b);
        uhf_[0].assign(count, 0);
        uhf_[1] = std::move(uhf);
        // -1 marks a working value as not yet written: both types store magnitudes, so a computed
        // one is not negative.
        hash_values_.assign(count, -1.0);
        for (int t = 0; t < 2; ++t) {
            families_[t] = HashFamily{.a = row_ptrs_[t].data(), .b = b_[t].data(), .uhf = uhf_[t].data()};
        }
        param_ = LshParam{.conf = &conf_, .hash_family = families_, .hash_values = hash_values_.data()};
        global_lsh_param = &param_;
    }

    // The k working values the last call left.
    const std::vector<double>& hashValues() const { return hash_values_; }

    LshConf conf_{};
    std::vector<std::vector<float>> rows_;
    std::vector<float> zero_row_;
    std::vector<float*> row_ptrs_[2];
    std::vector<float> b_[2];
    std::vector<uint32_t> uhf_[2];
    std::vector<double> hash_values_;
    HashFamily families_[2] = {};
    LshParam param_{};
};

// Vector (6, -2) scaled by r = 2 is (3, -1). Projection 0: 3 - 2 + 3 = 4,
// over w = 4 gives 1. Projection 1: -9 + 0.5 = -8.5, over 4 gives -2.125,
// folded to 2.125, truncated to 2. Value: 1 * 7 + 2 * 11 = 29.
TEST_F(LshValueTest, E2lshScalesProjectsOffsetsDividesAndFolds) {
    install(0, 2.0F, 4.0F, 0.0F, {{1.0F, 2.0F}, {-3.0F, 0.0F}}, {3.0F, 0.5F}, {7, 11});
    std::vector<float> vector = {6.0F, -2.0F};
    EXPECT_EQ(computeLsh(vector.data(), 1), 29);
    EXPECT_EQ(hashValues(), (std::vector<double>{1.0, 2.125}));
    // Asking again must give the same value, so the scaling by r may not be written back into the
    // caller's vector.
    EXPECT_EQ(computeLsh(vector.data(), 1), 29);
}

struct TermCase {
    const char* name;
    float element;              // every projection is |element|: a = 1, b = 0, r = w = 1
    std::vector<uint32_t> uhf;  // one coefficient per projection
    int32_t expected;
    friend void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }
};

class E2lshTermTest : public LshValueTest, public testing::WithParamInterface<TermCase> {};

// Each term is reduced below the prime and the 64-bit total once more at the
// end; the value comes back as the low 32 bits of that remainder.
TEST_P(E2lshTermTest, SumsTheTermsModuloThePrime) {
    const TermCase& c = GetParam();
    // One row with a single 1 for each coefficient, so each projection is just the element and a
    // case needs only two inputs.
    const std::vector<std::vector<float>> rows(c.uhf.size(), std::vector<float>{1.0F});
    install(0, 1.0F, 1.0F, 0.0F, rows, std::vector<float>(c.uhf.size(), 0.0F), c.uhf);
    float vector[1] = {c.element};
    EXPECT_EQ(computeLsh(vector, 1), c.expected);
}

// The prime is 4294967291, that is 2^32 - 5. A term of 4294967295 therefore leaves 4, and
// 4294967290 stays and reads as -6 in an int32_t. Two such terms add up to 8589934580; less the
// prime that is 4294967289, which reads as -7. The projection -3.99 folds to 3.99 and truncates to
// 3, and 3 * 7 = 21.
INSTANTIATE_TEST_SUITE_P(
    Terms, E2lshTermTest,
    testing::Values(
        // 5 * (2^32 - 1) leaves 4294967291 in the low 32 bits.
        TermCase{"TermEqualToThePrimeBecomesZero", 5.0F, {4294967295u}, 0},
        TermCase{"TermOfAllOnesBecomesFour", 1.0F, {4294967295u}, 4},
        TermCase{"TermBelowThePrimeStays", 1.0F, {4294967290u}, -6},
        TermCase{"TwoTermsBelowThePrimeReduceOnceAtTheEnd", 1.0F, {4294967290u, 4294967290u}, -7},
        // 2 * 4000000000 - 4294967291 = 3705032709, which a 32-bit total would miss by 5.
        TermCase{"TermsAddUpInSixtyFourBits", 2.0F, {2000000000u, 2000000000u}, -589934587},
        TermCase{"NegativeProjectionTruncatesTowardZero", -3.99F, {7}, 21},
        TermCase{"ProjectionBelowOneGivesZero", 0.99F, {7}, 0},
        // -2^31 times 3 keeps 2^31 in the low bits.
        TermCase{"ProjectionBeyondInt32TruncatesToMinimum", 3e9F, {3}, kMin},
        TermCase{"NanProjectionTruncatesToMinimum", kNaN, {1}, kMin},
        TermCase{"NoProjectionsGiveZero", 1.0F, {}, 0}),
    CaseName());

struct MedianCase {
    const char* name;
    float p;
    std::vector<float> projections;  // one element each, vector (1), r = 1
    int32_t expected;
    std::vector<double> sorted;  // the working values afterwards
    friend void PrintTo(const MedianCase& c, std::ostream* os) { *os << c.name; }
};

class HammingMedianTest : public LshValueTest, public testing::WithParamInterface<MedianCase> {};

// The coefficients are garbage on purpose: Hamming LSH ignores them.
TEST_P(HammingMedianTest, ScalesTheMedianOfThePowers) {
    const MedianCase& c = GetParam();
    std::vector<std::vector<float>> rows;
    // With a vector of (1) and r = 1, each projection equals its single element, and the working
    // value is that element's magnitude raised to p.
    for (const float projection : c.projections) rows.push_back({projection});
    install(1, 1.0F, 1.0F, c.p, rows, std::vector<float>(rows.size(), 0.0F),
            std::vector<uint32_t>(rows.size(), 0xdeadbeef));
    float vector[1] = {1.0F};
    EXPECT_EQ(computeLsh(vector, 1), c.expected);
    // The array keeps the sorted powers without the scaling, which applies to the returned value
    // alone.
    EXPECT_EQ(hashValues(), c.sorted);
}

INSTANTIATE_TEST_SUITE_P(
    Medians, HammingMedianTest,
    testing::Values(
        MedianCase{"MedianOfFourIsTheThirdSmallest", 1.0F, {3, -1, 4, 2}, 4, {1, 2, 3, 4}},
        MedianCase{"MedianOfSquares", 2.0F, {1, -3, 2}, 5, {1, 4, 9}},
        MedianCase{"EvenCountTakesTheUpperMiddle", 1.0F, {2, 5}, 7, {2, 5}},
        MedianCase{"EqualValues", 0.5F, {4, 4, 4}, 2, {2, 2, 2}},
        MedianCase{"ScaledMedianJustBelowInt32", 1.0F, {1.5e9F}, 2137500000, {1.5e9}},
        MedianCase{"ScaledMedianBeyondInt32GivesMinimum", 1.0F, {2e9F}, kMin, {2e9}}),
    CaseName());

// The sort must keep every value in the array even though comp answers -1
// both ways for a NaN.
TEST_F(LshValueTest, HammingSortCopesWithNan) {
    install(1, 1.0F, 1.0F, 1.0F, {{1}, {kNaN}, {3}, {kNaN}, {2}, {kNaN}, {0.5F}},
            std::vector<float>(7, 0.0F), std::vector<uint32_t>(7, 1));
    float vector[1] = {1.0F};
    // The returned value is ignored: where NaNs end up in the order, and thus which element is the
    // median, is not fixed.
    static_cast<void>(computeLsh(vector, 1));
    std::vector<double> numbers;
    int nans = 0;
    // NaNs are counted apart because NaN never equals itself, and the numbers are sorted again
    // because only their presence matters here, not the order the sort left them in.
    for (const double value : hashValues()) {
        if (std::isnan(value)) ++nans;
        else numbers.push_back(value);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(nans, 3);
    EXPECT_EQ(numbers, (std::vector<double>{0.5, 1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Assertions and fatal ends

TEST(LshAssertionDeathTest, BrokenPreconditionsAbort) {
    LshConf conf{};
    // Gives the calls a plausible record, so that each breaks just the precondition its case
    // names.
    conf.k = 1;
    uint32_t* uhf = nullptr;
    HashFamily family{};
    // The patterns begin with the function name, which the assertion message prints before the
    // condition, so the same check in another function does not pass for it. A NaN bound trips the
    // range check because comparisons with NaN are false. The computeLsh case runs with no set
    // published, so the data check has to come before the one for the set.
    const struct {
        const char* message;
        std::function<void()> call;
    } cases[] = {
        {"loadConfigFile.*Assertion `filename != nullptr' failed",
         [&] { static_cast<void>(loadConfigFile(nullptr, &conf)); }},
        {"loadConfigFile.*Assertion `conf != nullptr' failed",
         [&] { static_cast<void>(loadConfigFile("vorn.conf", nullptr)); }},
        {"getUniformRandom.*Assertion `ret >= range_start && ret <= range_end' failed",
         [&] { static_cast<void>(getUniformRandom(0.0F, kNaN)); }},
        {"initUniformHashFunction.*Assertion `uhf != nullptr' failed",
         [&] { static_cast<void>(initUniformHashFunction(nullptr, &conf)); }},
        {"initUniformHashFunction.*Assertion `conf != nullptr' failed",
         [&] { static_cast<void>(initUniformHashFunction(&uhf, nullptr)); }},
        {"initHashFamily.*Assertion `conf != nullptr' failed",
         [&] { static_cast<void>(initHashFamily(nullptr, &family, uhf, 1)); }},
        {"initHashFamily.*Assertion `hash_family != nullptr' failed",
         [&] { static_cast<void>(initHashFamily(&conf, nullptr, uhf, 1)); }},
        {"initHashFamily.*Assertion `num > 0' failed",
         [&] { static_cast<void>(initHashFamily(&conf, &family, uhf, 0)); }},
        {"computeLsh.*Assertion `data != nullptr' failed",
         [&] { static_cast<void>(computeLsh(nullptr, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each call runs in its own child process, so one abort does not stop the remaining cases.
        // The build must keep assertions on, that is leave NDEBUG undefined.
        EXPECT_DEATH(c.call(), c.message);
    }
}

TEST(ComputeLshDeathTest, WithoutAParameterSetTheProcessEnds) {
    // Makes sure no earlier test left a set published; otherwise the call below would compute a
    // value instead of ending the process.
    ASSERT_EQ(global_lsh_param, nullptr);
    float vector[1] = {1.0F};
    // Eq compares the whole of stderr, where a plain string would be searched for as a pattern.
    // Status 255 is also how exit(-1) appears, since only the low 8 bits are kept.
    EXPECT_EXIT(static_cast<void>(computeLsh(vector, 0)), testing::ExitedWithCode(255),
                testing::Eq("Error: Need to initialize lsh parameters, exit.\n"));
}

using LshValueDeathTest = LshValueTest;

TEST_F(LshValueDeathTest, UnknownTypeEndsTheProcess) {
    // A hand-made set can carry type 2, which initHashFamily would have refused, so computeLsh's
    // own check of the type is reached.
    install(2, 1.0F, 1.0F, 1.0F, {{1.0F}}, {0.0F}, {1});
    float vector[1] = {1.0F};
    EXPECT_EXIT(static_cast<void>(computeLsh(vector, 1)), testing::ExitedWithCode(255),
                testing::Eq("Error for computer LSH : unknown LSH type\n"));
}

}  // namespace
