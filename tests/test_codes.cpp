// test_codes.cpp: the 8-bit scalar quantiser, its code-distance kernels on
// every instruction set, and the centroid router.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "router.h"
#include "sq8.h"
#include "vorn/error.h"

namespace {

using vorn::CentroidRouter;
using vorn::DistanceIsa;
using vorn::ScalarQuantizer8;

// Rows lie end to end, so element j of row r is at r * dimension + j. A fixed seed repeats the
// same values on each run, though normal_distribution may draw others under another standard
// library; checks on this data should not rest on particular values.
std::vector<float> gaussianRows(size_t count, size_t dimension, uint32_t seed, float spread = 10.0F) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0F, spread);
    std::vector<float> rows(count * dimension);
    for (float& x : rows) x = normal(rng);
    return rows;
}

// The quantiser keeps one offset per element, its minimum, but a single step for all of them. The
// test works out both from the rows, then decodes each code to bound its error.
TEST(ScalarQuantizer8Test, CodesLieWithinHalfAStepOfTheTrainingRows) {
    const size_t n = 300;
    const size_t d = 37;
    std::vector<float> rows = gaussianRows(n, d, 3);
    // One element far wider than the others sets the step for all.
    for (size_t r = 0; r < n; ++r) rows[r * d + 5] *= 8.0F;
    // Training comes after the widening above, so element 5, about eight times as spread as the
    // rest, is in the data the step is taken from.
    const ScalarQuantizer8 q = ScalarQuantizer8::train(n, d, rows.data());
    ASSERT_EQ(q.dimension(), d);
    float widest = 0.0F;
    for (size_t j = 0; j < d; ++j) {
        float low = rows[j];
        float high = rows[j];
        for (size_t r = 0; r < n; ++r) {
            low = std::min(low, rows[r * d + j]);
            high = std::max(high, rows[r * d + j]);
        }
        // The offset is one of the input values, with no arithmetic on it, so exact equality
        // holds. The step comes from a subtraction and a division, so it gets a tolerance below.
        EXPECT_EQ(q.offsets()[j], low) << j;
        widest = std::max(widest, high - low);
    }
    // Codes 0 to 255 span 255 intervals, not 256: the widest element's minimum codes to 0 and its
    // maximum to 255.
    EXPECT_NEAR(q.step(), widest / 255.0F, widest * 1e-6F);

    std::vector<uint8_t> code(d);
    for (size_t r = 0; r < n; ++r) {
        q.encode(rows.data() + r * d, code.data());
        for (size_t j = 0; j < d; ++j) {
            const float back = q.offsets()[j] + q.step() * static_cast<float>(code[j]);
            // Rounding to the nearest code is off by at most half a step; the factor 1.0001 leaves
            // room for float rounding in encoding and decoding.
            ASSERT_LE(std::fabs(back - rows[r * d + j]), 0.5F * q.step() * 1.0001F) << r << " " << j;
        }
    }
    // The same rows in another order train the same quantiser.
    std::vector<float> reversed(rows.size());
    // Row r moves to place n - 1 - r as a whole, so each value stays in its own column. Minimum
    // and maximum do not depend on row order, hence the exact comparisons below.
    for (size_t r = 0; r < n; ++r) std::copy_n(rows.data() + r * d, d, reversed.data() + (n - 1 - r) * d);
    const ScalarQuantizer8 again = ScalarQuantizer8::train(n, d, reversed.data());
    EXPECT_EQ(again.step(), q.step());
    EXPECT_EQ(again.offsets(), q.offsets());
}

TEST(ScalarQuantizer8Test, OutOfRangeValuesClampAndConstantElementsGetStepOne) {
    const std::vector<float> rows = {1.0F, 2.0F, 1.0F, 2.0F};  // two rows, both elements constant
    const ScalarQuantizer8 flat = ScalarQuantizer8::train(2, 2, rows.data());
    // Both ranges are 0, and 0 / 255 would give a step that cannot be divided by; the step is 1
    // instead.
    EXPECT_EQ(flat.step(), 1.0F);
    const ScalarQuantizer8 q = ScalarQuantizer8::fromParts(3, 0.5F, {0.0F, 0.0F, 0.0F});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With offset 0 and step 0.5 the code is the value doubled and rounded: 0.24 gives 0.48 and
    // code 0, while 0.25 gives exactly 0.5, which rounds up to 1. 127.4 gives 254.8 and code 255.
    // Values beyond either end take the end's code, and NaN takes 0.
    const struct {
        float value;
        uint8_t code;
    } cases[] = {{-3.0F, 0}, {0.0F, 0}, {0.24F, 0}, {0.25F, 1}, {0.26F, 1}, {127.0F, 254}, {127.4F, 255},
                 {1e30F, 255}, {nan, 0}, {std::numeric_limits<float>::infinity(), 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const float row[3] = {c.value, 0.0F, 1.0F};
        uint8_t code[3];
        q.encode(row, code);
        EXPECT_EQ(code[0], c.code);
        EXPECT_EQ(code[2], 2);
        // The residual to a centroid: the same code as the difference itself.
        const float centroid[3] = {1.0F, -2.0F, 0.5F};
        // Subtracting the centroid gives back c.value, 0 and 1, which code to c.code, 0 and 2.
        const float shifted[3] = {c.value + 1.0F, -2.0F, 1.5F};
        uint8_t residual[3];
        q.encodeResidual(shifted, centroid, residual);
        // Adding 1 to 1e30 is lost in float, so the difference is no longer c.value. The
        // comparison is also false for infinity and NaN, which leaves those rows out.
        if (std::fabs(c.value) < 1e6F) {
            EXPECT_EQ(residual[0], c.code);
        }
        EXPECT_EQ(residual[1], 0);
        EXPECT_EQ(residual[2], 2);
    }
}

TEST(ScalarQuantizer8Test, BadInputIsRefusedWithOneSentence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> with_nan = {1.0F, nan};
    const struct {
        const char* name;
        // The calls with a zero count pass a null pointer, so the counts must be checked before
        // any row is read.
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"no rows", [] { ScalarQuantizer8::train(0, 4, nullptr); },
         "ScalarQuantizer8::train: there must be at least one row of at least one element, not 0 rows of 4."},
        {"no elements", [] { ScalarQuantizer8::train(3, 0, nullptr); },
         "ScalarQuantizer8::train: there must be at least one row of at least one element, not 3 rows of 0."},
        {"not a number", [&] { ScalarQuantizer8::train(1, 2, with_nan.data()); },
         "ScalarQuantizer8::train: element 1 of row 0 is not a finite number."},
        {"offsets", [] { ScalarQuantizer8::fromParts(3, 1.0F, {0.0F}); },
         "ScalarQuantizer8: 1 offsets given for 3 elements."},
        {"step", [] { ScalarQuantizer8::fromParts(1, 0.0F, {0.0F}); },
         "ScalarQuantizer8: the step must be a finite number above 0."},
        {"offset", [&] { ScalarQuantizer8::fromParts(1, 1.0F, {nan}); },
         "ScalarQuantizer8: offset 0 is not a finite number."},
        {"too long", [] { ScalarQuantizer8::fromParts(70000, 1.0F, std::vector<float>(70000)); },
         "ScalarQuantizer8: 70000 elements, more than the 66051 a code may have."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returns normally; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const vorn::Error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Every kernel this processor runs gives the scalar kernel's integers, on
// lengths around every vector width, past a 16,384-byte block, and on codes
// of 0 and 255 only, where the lanes hold the most.
TEST(Sq8KernelTest, EveryInstructionSetGivesTheSameDistances) {
    const vorn::Sq8Kernel* scalar = vorn::sq8KernelFor(DistanceIsa::kScalar);
    ASSERT_NE(scalar, nullptr);
    std::mt19937 rng(9);
    // Lengths 0 to 129 cover each possible remainder after full 16-, 32- or 64-byte vectors, the
    // empty code included.
    std::vector<size_t> lengths(130);
    std::iota(lengths.begin(), lengths.end(), size_t{0});
    for (const size_t n : {255, 256, 257, 784, 16383, 16384, 16385, 40000}) lengths.push_back(n);
    int checked = 0;
    for (const DistanceIsa isa : {DistanceIsa::kAvx2, DistanceIsa::kAvx512}) {
        const vorn::Sq8Kernel* kernel = vorn::sq8KernelFor(isa);
        if (kernel == nullptr) continue;
        SCOPED_TRACE(kernel->name);
        for (const size_t n : lengths) {
            for (const bool extreme : {false, true}) {
                // The spare byte gives the vectors real storage even at n = 0; the kernels are
                // still told n.
                std::vector<uint8_t> a(n + 1);
                std::vector<uint8_t> b(n + 1);
                for (size_t j = 0; j < n; ++j) {
                    a[j] = static_cast<uint8_t>(extreme ? 0 : rng() & 0xFF);
                    b[j] = static_cast<uint8_t>(extreme ? 255 : rng() & 0xFF);
                }
                const uint64_t expected = scalar->distance(a.data(), b.data(), n);
                if (extreme) {
                    // Each element adds 255 * 255 = 65025. At n = 40000 the sum is 2,601,000,000,
                    // more than a signed 32-bit total can hold.
                    EXPECT_EQ(expected, uint64_t{65025} * n);
                }
                ASSERT_EQ(kernel->distance(a.data(), b.data(), n), expected) << n;
                const uint64_t dot = scalar->dot(a.data(), b.data(), n);
                ASSERT_EQ(kernel->dot(a.data(), b.data(), n), dot) << n;
                ASSERT_EQ(kernel->dot(b.data(), b.data(), n), ScalarQuantizer8::codeNorm(b.data(), n)) << n;
                ++checked;
            }
        }
        // The batch: row r of the block against the query, and the same
        // integers from the dot products and the norms.
        for (const size_t d : {size_t{1}, size_t{64}, size_t{100}, size_t{784}, size_t{20000}}) {
            SCOPED_TRACE(d);
            std::vector<uint8_t> block(7 * d);
            for (uint8_t& x : block) x = static_cast<uint8_t>(rng() & 0xFF);
            std::vector<uint64_t> got(7);
            std::vector<uint64_t> expected(7);
            // The query is row 0 of the block itself, so the first distance must be 0.
            kernel->distance_batch(block.data(), block.data(), 7, d, got.data());
            scalar->distance_batch(block.data(), block.data(), 7, d, expected.data());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(got[0], 0U);
            // A norm is at most 65025 per element. At the longest code, 66051 elements, that is
            // 4,294,966,275, which still fits 32 bits.
            std::vector<uint32_t> norms(7);
            for (size_t r = 0; r < 7; ++r) norms[r] = ScalarQuantizer8::codeNorm(block.data() + r * d, d);
            std::vector<uint64_t> from_norms(7);
            // The squared distance is the two norms less twice the dot product: for codes 3 and 5,
            // 9 + 25 - 30 = 4. In integers this is exact, so the results must equal the direct
            // ones.
            kernel->norms_batch(block.data(), norms[0], block.data(), norms.data(), 7, d, from_norms.data());
            EXPECT_EQ(from_norms, expected);
        }
    }
    // With no vector kernel the loops compared nothing, so the test reports a skip rather than a
    // pass.
    if (checked == 0) GTEST_SKIP() << "no vector kernel runs on this processor";
}

// The reference scan: pairs sort by distance and then by id, so equal distances put the lower id
// first. It returns all the centroids when nprobe exceeds their number.
std::vector<uint32_t> exactNearest(const float* query, const std::vector<float>& centroids, size_t d, size_t nprobe) {
    const size_t count = centroids.size() / d;
    std::vector<std::pair<float, uint32_t>> all;
    for (size_t c = 0; c < count; ++c) {
        all.emplace_back(vorn::l2Squared(query, centroids.data() + c * d, d), static_cast<uint32_t>(c));
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < std::min(nprobe, count); ++i) ids.push_back(all[i].second);
    return ids;
}

// With the whole list ranked exactly the router is the exact scan, ties to
// the lower id; with its default shortlist it finds the exact nearest cells
// of almost every query near the data, from a quarter of the bytes.
TEST(CentroidRouterTest, FindsTheExactNearestCells) {
    const size_t d = 48;
    const size_t count = 512;
    std::vector<float> centroids = gaussianRows(count, d, 21);
    // Two copies of centroid 7: the tie goes to the lower id.
    std::copy_n(centroids.data() + 7 * d, d, centroids.data() + 300 * d);
    const CentroidRouter router(count, d, centroids.data());
    // One byte per element and one 32-bit value per centroid, plus d floats: 512 * 52 + 192 =
    // 26,816 bytes, against 98,304 for the float centroids.
    EXPECT_EQ(router.bytes(), count * (d + sizeof(uint32_t)) + d * sizeof(float));
    vorn::RouterScratch scratch;
    std::vector<uint32_t> cells;

    // The arguments after the centroids are the number of cells wanted and the shortlist length.
    // The query is centroid 7, so cells 7 and 300 are both at distance 0.
    router.route(centroids.data() + 7 * d, centroids.data(), 2, count, &cells, &scratch);
    EXPECT_EQ(cells[0], 7U);
    EXPECT_EQ(cells[1], 300U);
    // Asking for more cells than there are gives all 512, even with a shortlist of 0.
    router.route(centroids.data(), centroids.data(), count + 5, 0, &cells, &scratch);
    EXPECT_EQ(cells.size(), count);
    // cells still holds the 512 ids of the last call, so this also shows that route replaces its
    // output.
    router.route(centroids.data(), centroids.data(), 0, 10, &cells, &scratch);
    EXPECT_TRUE(cells.empty());

    // Queries near the centroids, as the data of the cells are.
    const std::vector<float> noise = gaussianRows(400, d, 22, 4.0F);
    size_t exact = 0;
    for (size_t q = 0; q < 400; ++q) {
        // There are fewer queries than centroids, so each starts from a different one.
        std::vector<float> query(centroids.begin() + static_cast<std::ptrdiff_t>((q % count) * d),
                                 centroids.begin() + static_cast<std::ptrdiff_t>((q % count + 1) * d));
        for (size_t j = 0; j < d; ++j) query[j] += noise[q * d + j];
        const std::vector<uint32_t> want = exactNearest(query.data(), centroids, d, 8);
        router.route(query.data(), centroids.data(), 8, count, &cells, &scratch);
        ASSERT_EQ(cells, want) << q;
        router.route(query.data(), centroids.data(), 8, CentroidRouter::defaultShortlist(8), &cells, &scratch);
        // The vectors must agree in order as well as in members; one swapped pair counts as a
        // miss. At least 396 of 400, or 99%, must match.
        if (cells == want) ++exact;
    }
    EXPECT_GE(exact, 396U);
}

}  // namespace
