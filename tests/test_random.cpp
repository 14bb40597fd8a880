// test_random.cpp: the generator object against the process stream, the
// draws taken from either, and a parameter set built from a generator.
#include "random.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "lsh.h"
#include "engine_ptr.h"

namespace {

// Enough to go round the 31-word state of glibc's default generator more than 300 times.
constexpr int kDraws = 10000;

// rand() and random() are one stream in glibc: interleaving them gives the
// sequence random() alone gives. A source seeded 1 must follow that stream.
TEST(RandomSourceTest, SeedOneFollowsTheUnseededProcessStream) {
    // Seeding with 1 puts the process stream back to where an unseeded program starts, whatever
    // earlier tests in this process have drawn.
    srandom(1);
    RandomSource source;
    randomSourceInit(&source, 1);
    for (int i = 0; i < kDraws; ++i) {
        // The two choices have periods 3 and 2, so each pairing of a process call with a source
        // call comes up within six draws. Both source calls must therefore advance the same state
        // by one step and return the same value.
        const int32_t expected = (i % 3 == 0) ? static_cast<int32_t>(std::rand())
                                              : static_cast<int32_t>(random());
        const int32_t got = (i % 2 == 0) ? randomSourceNext(&source) : randomSourceRand(&source);
        ASSERT_EQ(got, expected) << "draw " << i;
    }
}

TEST(RandomSourceTest, NullSourceDrawsFromTheProcessStream) {
    srandom(1);
    const int32_t first = randomSourceNext(nullptr);
    const int32_t second = randomSourceRand(nullptr);
    // The stream is rewound so that the plain calls repeat the two draws just taken through the
    // null source.
    srandom(1);
    EXPECT_EQ(first, static_cast<int32_t>(random()));
    EXPECT_EQ(second, static_cast<int32_t>(random()));
}

// Two sources are independent: drawing from one leaves the other, and the
// process stream, where they were.
TEST(RandomSourceTest, SourcesKeepTheirOwnState) {
    RandomSource a;
    RandomSource b;
    randomSourceInit(&a, 7);
    randomSourceInit(&b, 7);
    srandom(1);
    // Only a moves here. If b shared its state, b's own 100 draws below would leave the two at
    // different places and the final comparison would fail.
    for (int i = 0; i < 100; ++i) static_cast<void>(randomSourceNext(&a));
    EXPECT_EQ(random(), 1804289383L);  // the process stream's first value
    for (int i = 0; i < 100; ++i) static_cast<void>(randomSourceNext(&b));
    EXPECT_EQ(randomSourceNext(&a), randomSourceNext(&b));

    RandomSource c;
    randomSourceInit(&c, 2);
    // Seeding a source already in use starts it afresh; seeds 1 and 2 must part at the first draw.
    randomSourceInit(&a, 1);
    EXPECT_NE(randomSourceNext(&a), randomSourceNext(&c));
}

// Each draw from a seed-1 source equals the process form from the default
// state, bit for bit, including the two-draw range of getRandomUns32.
TEST(RandomSourceTest, DrawsFromASourceEqualTheProcessForms) {
    RandomSource source;
    randomSourceInit(&source, 1);
    srandom(1);
    // The four kinds take turns on the same two streams. A form that used up more draws than its
    // counterpart would put the streams out of step, and later comparisons would fail even if its
    // own values agreed.
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        switch (i % 4) {
            case 0: ASSERT_EQ(getUniformRandom(&source, 0.0F, 100.0F), getUniformRandom(0.0F, 100.0F)); break;
            case 1: ASSERT_EQ(getGaussianRandom(&source), getGaussianRandom()); break;
            case 2: ASSERT_EQ(getRandomUns32(&source, 1, 536870912), getRandomUns32(1, 536870912)); break;
            // One random() call yields a value below 2^31, so a single draw cannot cover this
            // range.
            default: ASSERT_EQ(getRandomUns32(&source, 0, 4294967295u), getRandomUns32(0, 4294967295u)); break;
        }
    }
}

TEST(RandomSourceTest, UniformDrawsOfTheDefaultStateGiveTheBuiltInQuery) {
    RandomSource source;
    randomSourceInit(&source, 1);
    char text[64];
    std::string shown;
    for (int i = 0; i < 5; ++i) {
        // The first draw of seed 1 is 1804289383; divided by 2147483647 and scaled to 100 it gives
        // 84.0188.
        std::snprintf(text, sizeof text, "%.4f ", static_cast<double>(getUniformRandom(&source, 0.0F, 100.0F)));
        shown += text;
    }
    EXPECT_EQ(shown, "84.0188 39.4383 78.3099 79.8440 91.1647 ");
}

// Compares bytes, not values, so even 0.0 and -0.0 would count as different. A failed ASSERT
// leaves only this helper, not the test that called it.
void expectSameFamilies(const LshParam& a, const LshParam& b) {
    // The configurations come first because the loops below take l, k and dimension from a alone;
    // with unequal ones they could read past the arrays of b.
    ASSERT_EQ(std::memcmp(a.conf, b.conf, sizeof(LshConf)), 0);
    const LshConf& conf = *a.conf;
    for (int32_t t = 0; t < conf.l; ++t) {
        SCOPED_TRACE(t);
        // Each table has k vectors of dimension floats, then k floats in b and k integers in uhf.
        // With l=5, k=3 and dimension=7 that makes 105 vector components to compare.
        for (int32_t j = 0; j < conf.k; ++j) {
            ASSERT_EQ(std::memcmp(a.hash_family[t].a[j], b.hash_family[t].a[j],
                                  static_cast<size_t>(conf.dimension) * sizeof(float)), 0);
        }
        ASSERT_EQ(std::memcmp(a.hash_family[t].b, b.hash_family[t].b, static_cast<size_t>(conf.k) * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(a.hash_family[t].uhf, b.hash_family[t].uhf,
                              static_cast<size_t>(conf.k) * sizeof(uint32_t)), 0);
    }
}

class BuildParamTest : public testing::TestWithParam<const char*> {
protected:
    // Runs after the test body, also when an ASSERT left it early, so the global never carries a
    // pointer to a set whose owner has gone into the next test.
    void TearDown() override { global_lsh_param = nullptr; }
};

// A set built from a seed-1 source, silently and unpublished, has the
// families the program draws from the same file.
TEST_P(BuildParamTest, SeedOneSourceDrawsTheProgramsFamilies) {
    // The process id keeps test processes that run side by side from using each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vorn_random_" + std::to_string(getpid()) + ".conf");
    { std::ofstream(path) << GetParam(); }
    srandom(1);
    // Whatever initLshParam prints is caught and dropped; the second capture below, around parsing
    // and building, has to come back empty.
    testing::internal::CaptureStdout();
    ParamPtr published{initLshParam(path.c_str())};
    testing::internal::GetCapturedStdout();
    ASSERT_NE(published, nullptr);
    // The published set stays alive in its owner. The global is cleared so that the null check
    // further down shows whether buildLshParam sets it.
    global_lsh_param = nullptr;

    LshConf conf{};
    std::string error;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(parseConfig(GetParam(), "text", &conf, &error)) << error;
    RandomSource source;
    randomSourceInit(&source, 1);
    // With seed 1 here, a draw taken by mistake from the process stream could go unnoticed; with
    // 99 it would change the families.
    srandom(99);  // the process stream plays no part
    ParamPtr built{buildLshParam(conf, &source, "text", &error)};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::filesystem::remove(path);
    ASSERT_NE(built, nullptr) << error;
    EXPECT_EQ(global_lsh_param, nullptr);
    expectSameFamilies(*published, *built);
}

// The texts also leave keys out: the first has no p, the second no w, the third neither p, offset
// nor max_steps. Parsing must accept each of them.
INSTANTIATE_TEST_SUITE_P(Families, BuildParamTest, testing::Values(
    "r=1\nw=4\nk=3\nl=5\nsize=100\ndimension=7\noffset=2\nmax_steps=10\nlsh_type=e\n",
    "r=2\nk=5\nl=3\nsize=100\ndimension=4\noffset=1\nmax_steps=10\np=0.5\nlsh_type=h\n",
    "r=1\nw=1\nk=1\nl=1\nsize=1\ndimension=1\nlsh_type=e\n"));

TEST(BuildParamErrorTest, UnbuildableConfigurationsGiveTheProgramsSentence) {
    // The structures go straight to buildLshParam without parseConfig, so it has to do these
    // checks itself. The cases fail on l=0, on k=0 with lsh_type 1, and on lsh_type 5. The word
    // "here" is the source name passed in, which the first two sentences repeat.
    const struct {
        LshConf conf;
        const char* error;
    } cases[] = {
        {LshConf{.r = 1, .w = 1, .k = 1, .l = 0, .size = 1, .dimension = 1, .offset = 0, .max_steps = 1,
                 .p = 0, .lsh_type = 0, .optimize_kickout = 0},
         "param l is missing from here: it must be 1 or more."},
        {LshConf{.r = 1, .w = 1, .k = 0, .l = 2, .size = 1, .dimension = 1, .offset = 0, .max_steps = 1,
                 .p = 1, .lsh_type = 1, .optimize_kickout = 0},
         "param k is missing from here: Hamming LSH needs 1 or more."},
        {LshConf{.r = 1, .w = 1, .k = 1, .l = 2, .size = 1, .dimension = 1, .offset = 0, .max_steps = 1,
                 .p = 1, .lsh_type = 5, .optimize_kickout = 0},
         "unknown LSH type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        RandomSource source;
        randomSourceInit(&source, 1);
        std::string error;
        // The sentence may reach the caller only through the error string; nothing may be printed
        // as well.
        testing::internal::CaptureStderr();
        EXPECT_EQ(buildLshParam(c.conf, &source, "here", &error), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
