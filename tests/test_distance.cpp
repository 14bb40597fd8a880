// Tests of the squared-distance and inner-product kernels: every instruction
// set this processor runs against the scalar kernel bit for bit, and the
// scalar kernel against a double-precision sum.
#include "distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using vorn::DistanceIsa;
using vorn::DistanceKernel;

constexpr DistanceIsa kAllIsas[] = {DistanceIsa::kScalar, DistanceIsa::kAvx2, DistanceIsa::kAvx512};

// Lengths around the 32-lane blocks and the 8- and 16-float registers, and
// the Fashion-MNIST dimension.
constexpr size_t kLengths[] = {0, 1, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 784, 1000, 4099};

// Values over six orders of magnitude, so that a different order of the
// additions changes the rounded sum.
std::vector<float> randomValues(size_t count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> mantissa(-1.0F, 1.0F);
    std::uniform_int_distribution<int> exponent(-10, 10);
    std::vector<float> values(count);
    for (float& v : values) v = std::ldexp(mantissa(gen), exponent(gen));
    return values;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& values) {
    std::vector<uint32_t> bits;
    for (const float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

std::vector<const DistanceKernel*> kernelsHere() {
    std::vector<const DistanceKernel*> kernels;
    for (const DistanceIsa isa : kAllIsas) {
        if (const DistanceKernel* kernel = vorn::distanceKernelFor(isa)) kernels.push_back(kernel);
    }
    return kernels;
}

TEST(DistanceKernelTest, ScalarAlwaysRunsAndTheDefaultIsOneOfTheKernels) {
    ASSERT_NE(vorn::distanceKernelFor(DistanceIsa::kScalar), nullptr);
    EXPECT_TRUE(vorn::distanceIsaSupported(DistanceIsa::kScalar));
    const DistanceKernel& best = vorn::distanceKernel();
    EXPECT_EQ(vorn::distanceKernelFor(best.isa), &best);
    for (const DistanceIsa isa : kAllIsas) {
        EXPECT_EQ(vorn::distanceIsaSupported(isa), vorn::distanceKernelFor(isa) != nullptr);
    }
}

// Catches a vector kernel whose lanes, tail or fold differ from the scalar
// order: the inputs start one float past an aligned address and the lengths
// end anywhere inside a block.
TEST(DistanceKernelTest, EveryInstructionSetGivesTheScalarBits) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::vector<float> a = randomValues(n + 1, 11U + static_cast<uint32_t>(n));
        const std::vector<float> b = randomValues(n + 1, 7919U * static_cast<uint32_t>(n) + 3U);
        const float expected = scalar->l2_squared(a.data() + 1, b.data() + 1, n);
        for (const DistanceKernel* kernel : kernelsHere()) {
            SCOPED_TRACE(kernel->name);
            const float got = kernel->l2_squared(a.data() + 1, b.data() + 1, n);
            EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << got << " vs " << expected;
        }
    }
}

TEST(DistanceKernelTest, BatchesGiveTheSingleDistancesOfEveryRow) {
    for (const size_t n : {size_t{1}, size_t{17}, size_t{784}}) {
        SCOPED_TRACE("dimension " + std::to_string(n));
        constexpr size_t kRows = 9;
        const std::vector<float> query = randomValues(n, 5);
        const std::vector<float> block = randomValues(kRows * n, 6);
        const float expected_last = vorn::distanceKernelFor(DistanceIsa::kScalar)
                                        ->l2_squared(query.data(), block.data() + (kRows - 1) * n, n);
        for (const DistanceKernel* kernel : kernelsHere()) {
            SCOPED_TRACE(kernel->name);
            std::vector<float> out(kRows + 1, -1.0F);
            kernel->l2_squared_batch(query.data(), block.data(), kRows, n, out.data());
            for (size_t r = 0; r < kRows; ++r) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out[r]),
                          std::bit_cast<uint32_t>(kernel->l2_squared(query.data(), block.data() + r * n, n)))
                    << "row " << r;
            }
            EXPECT_EQ(std::bit_cast<uint32_t>(out[kRows - 1]), std::bit_cast<uint32_t>(expected_last));
            // The pair batch: block row 3 is the second query, so one of its
            // distances is exactly 0.
            std::vector<float> out0(kRows + 1, -1.0F);
            std::vector<float> out1(kRows + 1, -1.0F);
            const float* query1 = block.data() + 3 * n;
            kernel->l2_squared_pair_batch(query.data() + 0, query1, block.data(), kRows, n, out0.data(), out1.data());
            for (size_t r = 0; r < kRows; ++r) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out0[r]), std::bit_cast<uint32_t>(out[r])) << "pair, row " << r;
                EXPECT_EQ(std::bit_cast<uint32_t>(out1[r]),
                          std::bit_cast<uint32_t>(kernel->l2_squared(query1, block.data() + r * n, n)))
                    << "pair, second query, row " << r;
            }
            EXPECT_EQ(out1[3], 0.0F);
            EXPECT_EQ(out0[kRows], -1.0F);
            EXPECT_EQ(out1[kRows], -1.0F);
            EXPECT_EQ(out[kRows], -1.0F);  // nothing written past count
            kernel->l2_squared_batch(query.data(), block.data(), 0, n, out.data());
            EXPECT_EQ(std::bit_cast<uint32_t>(out[0]),
                      std::bit_cast<uint32_t>(kernel->l2_squared(query.data(), block.data(), n)));
        }
    }
}

// The bounded distance is the whole one, bit for bit, whenever that is at
// most the bound; above it, a value above the bound and at most the whole
// one. Every instruction set stops at the same place with the same bits,
// and a far pair of long vectors does stop before its end.
TEST(DistanceKernelTest, BoundedDistanceIsWholeWithinTheBoundAndAPartialSumAboveIt) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    const float inf = std::numeric_limits<float>::infinity();
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::vector<float> a = randomValues(n + 1, 401U + static_cast<uint32_t>(n));
        const std::vector<float> b = randomValues(n + 1, 503U + static_cast<uint32_t>(n));
        const float whole = scalar->l2_squared(a.data() + 1, b.data() + 1, n);
        for (const float bound : {-1.0F, 0.0F, whole / 64.0F, whole / 4.0F, std::nextafter(whole, 0.0F), whole,
                                  std::nextafter(whole, inf), inf}) {
            SCOPED_TRACE("bound " + std::to_string(bound));
            const float expected = scalar->l2_squared_bounded(a.data() + 1, b.data() + 1, n, bound);
            if (whole <= bound) {
                EXPECT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(whole));
            } else {
                EXPECT_GT(expected, bound);
                EXPECT_LE(expected, whole);
            }
            for (const DistanceKernel* kernel : kernelsHere()) {
                SCOPED_TRACE(kernel->name);
                const float got = kernel->l2_squared_bounded(a.data() + 1, b.data() + 1, n, bound);
                EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << got << " vs " << expected;
            }
        }
        if (n > 2 * vorn::kBoundedCheckFloats) {
            for (const DistanceKernel* kernel : kernelsHere()) {
                EXPECT_LT(kernel->l2_squared_bounded(a.data() + 1, b.data() + 1, n, 0.0F), whole) << kernel->name;
            }
        }
    }
}

// Catches a panel kernel whose lanes or fold differ from the row kernel's, or
// that reads the wrong element of a panel: every length above, row counts
// that fill panels and leave the last one short, the row kernel's bits for
// every row, padding rows repeating the last one. Overflow and a NaN in the
// query stay what the row kernel makes of them.
TEST(DistanceKernelTest, PanelsGiveTheRowKernelsBitsForEveryRow) {
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        for (const size_t rows : {size_t{1}, size_t{8}, size_t{13}}) {
            SCOPED_TRACE(std::to_string(rows) + " rows");
            std::vector<float> query = randomValues(n, 41U + static_cast<uint32_t>(n));
            std::vector<float> block = randomValues(rows * n, 43U + static_cast<uint32_t>(n + rows));
            if (n > 3 && rows > 2) {
                block[n + 3] = 3e38F;  // row 1 overflows to infinity
                query[2] = rows == 13 ? std::numeric_limits<float>::quiet_NaN() : query[2];
            }
            const size_t padded = (rows + vorn::kPanelRows - 1) / vorn::kPanelRows * vorn::kPanelRows;
            std::vector<float> panels(padded * n + 1, -1.0F);
            vorn::toPanels(block.data(), rows, n, panels.data());
            EXPECT_EQ(panels[padded * n], -1.0F);  // nothing written past the panels
            for (const DistanceKernel* kernel : kernelsHere()) {
                SCOPED_TRACE(kernel->name);
                std::vector<float> out(padded + 1, -1.0F);
                kernel->l2_squared_panels(query.data(), panels.data(), rows, n, out.data());
                for (size_t r = 0; r < padded; ++r) {
                    const float* row = block.data() + std::min(r, rows - 1) * n;
                    EXPECT_EQ(std::bit_cast<uint32_t>(out[r]),
                              std::bit_cast<uint32_t>(kernel->l2_squared(query.data(), row, n)))
                        << "row " << r;
                }
                EXPECT_EQ(out[padded], -1.0F);
            }
        }
    }
}

// Every difference 1, so that the partial sums at the checks are exact
// whole numbers: a partial sum equal to the bound is not above it, and the
// sum goes on to the next check.
TEST(DistanceKernelTest, BoundedDistanceStopsAtTheFirstCheckAboveTheBound) {
    constexpr size_t c = vorn::kBoundedCheckFloats;
    constexpr size_t n = 3 * c + 8;
    const std::vector<float> a(n, 1.0F);
    std::vector<float> b(n, 0.0F);
    for (size_t i = c; i < n; ++i) b[i] = 2.0F;
    const auto f = [](size_t x) { return static_cast<float>(x); };
    const std::pair<float, float> cases[] = {  // bound, result
        {f(c) - 1.0F, f(c)}, {f(c), f(2 * c)}, {f(2 * c), f(3 * c)}, {f(3 * c), f(n)}, {f(n), f(n)}};
    for (const DistanceKernel* kernel : kernelsHere()) {
        SCOPED_TRACE(kernel->name);
        for (const auto& [bound, result] : cases) {
            EXPECT_EQ(kernel->l2_squared_bounded(a.data(), b.data(), n, bound), result) << "bound " << bound;
        }
    }
}

// The dot products behind the distance filter: the same bits on every
// instruction set, and within their error bound of a double sum.
TEST(DistanceKernelTest, DotTilesAgreeEverywhereAndStayWithinTheirBound) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        constexpr size_t kRows = 5;  // two pairs and one row alone
        const std::vector<float> x = randomValues(4 * n + 1, 31U + static_cast<uint32_t>(n));
        const std::vector<float> block = randomValues(kRows * n + 1, 37U + static_cast<uint32_t>(n));
        const float* vectors[4] = {x.data() + 1, x.data() + 1 + n, x.data() + 1 + 2 * n, x.data() + 1 + 3 * n};
        std::vector<float> expected(4 * kRows);
        scalar->dot_tile(vectors, block.data() + 1, kRows, n, expected.data());
        for (size_t v = 0; v < 4; ++v) {
            for (size_t r = 0; r < kRows; ++r) {
                double exact = 0.0;
                double magnitude = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    const double term = static_cast<double>(vectors[v][i]) * static_cast<double>(block[1 + r * n + i]);
                    exact += term;
                    magnitude += std::fabs(term);
                }
                EXPECT_LE(std::fabs(static_cast<double>(expected[v * kRows + r]) - exact),
                          vorn::dotErrorBound(n) * magnitude)
                    << "vector " << v << ", row " << r;
            }
        }
        for (const DistanceKernel* kernel : kernelsHere()) {
            SCOPED_TRACE(kernel->name);
            std::vector<float> got(4 * kRows + 1, -1.0F);
            kernel->dot_tile(vectors, block.data() + 1, kRows, n, got.data());
            EXPECT_EQ(got[4 * kRows], -1.0F);
            got.pop_back();
            EXPECT_EQ(bitsOf(got), bitsOf(expected));
        }
    }
}

// All terms are non-negative, so the float sum stays within (terms per lane
// + 8) roundings of the exact one: 3 for each term, one per addition in a
// lane and 5 for the fold.
TEST(DistanceKernelTest, ScalarSumIsWithinItsRoundingBoundOfADoubleSum) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::vector<float> a = randomValues(n, 101U + static_cast<uint32_t>(n));
        const std::vector<float> b = randomValues(n, 202U + static_cast<uint32_t>(n));
        double exact = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            exact += d * d;
        }
        const double got = static_cast<double>(scalar->l2_squared(a.data(), b.data(), n));
        const double per_lane = std::ceil(static_cast<double>(n) / 32.0);
        const double bound = (per_lane + 8.0) * std::ldexp(1.0, -24) * exact;
        EXPECT_LE(std::fabs(got - exact), bound) << "exact " << exact << ", got " << got;
        // The bound the index relies on to pass over rows unread.
        EXPECT_GE(got, exact * (1.0 - vorn::distanceRoundingBound(n))) << "exact " << exact;
    }
}

// The inner product as the squared distance is tested: every instruction set
// gives the scalar bits at every length (inputs one float past an aligned
// address), the batch gives the single products, and the scalar sum lies
// within its rounding bound of a double sum.
TEST(DistanceKernelTest, InnerProductGivesTheScalarBitsEverywhereAndStaysWithinItsBound) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    for (const size_t n : kLengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::vector<float> a = randomValues(n + 1, 211U + static_cast<uint32_t>(n));
        const std::vector<float> b = randomValues(n + 1, 307U * static_cast<uint32_t>(n) + 5U);
        const float expected = scalar->inner_product(a.data() + 1, b.data() + 1, n);
        double exact = 0.0;
        double a_norm = 0.0;
        double b_norm = 0.0;
        for (size_t i = 1; i <= n; ++i) {
            exact += static_cast<double>(a[i]) * static_cast<double>(b[i]);
            a_norm += static_cast<double>(a[i]) * static_cast<double>(a[i]);
            b_norm += static_cast<double>(b[i]) * static_cast<double>(b[i]);
        }
        EXPECT_LE(std::fabs(static_cast<double>(expected) - exact),
                  vorn::innerProductRoundingBound(n) * std::sqrt(a_norm * b_norm));
        for (const DistanceKernel* kernel : kernelsHere()) {
            SCOPED_TRACE(kernel->name);
            const float got = kernel->inner_product(a.data() + 1, b.data() + 1, n);
            EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << got << " vs " << expected;
        }
    }
    for (const size_t n : {size_t{1}, size_t{17}, size_t{100}, size_t{384}}) {
        SCOPED_TRACE("dimension " + std::to_string(n));
        constexpr size_t kRows = 7;
        const std::vector<float> query = randomValues(n, 15);
        const std::vector<float> block = randomValues(kRows * n, 16);
        for (const DistanceKernel* kernel : kernelsHere()) {
            SCOPED_TRACE(kernel->name);
            std::vector<float> out(kRows + 1, -1.0F);
            kernel->inner_product_batch(query.data(), block.data(), kRows, n, out.data());
            for (size_t r = 0; r < kRows; ++r) {
                EXPECT_EQ(std::bit_cast<uint32_t>(out[r]),
                          std::bit_cast<uint32_t>(scalar->inner_product(query.data(), block.data() + r * n, n)))
                    << "row " << r;
            }
            EXPECT_EQ(out[kRows], -1.0F);  // nothing written past count
        }
    }
}

// The bounded negated inner product is the whole one, bit for bit, whenever
// that is at most the bound, and above the bound otherwise, with the same
// bits on every instruction set. The rows are the query's mirror image
// half the time, so that the norm test can stop early.
TEST(DistanceKernelTest, BoundedNegatedInnerProductIsWholeWithinTheBoundAndAboveItOtherwise) {
    const DistanceKernel* scalar = vorn::distanceKernelFor(DistanceIsa::kScalar);
    const float inf = std::numeric_limits<float>::infinity();
    for (const size_t n : kLengths) {
        for (const bool mirrored : {false, true}) {
            SCOPED_TRACE("length " + std::to_string(n) + (mirrored ? ", mirrored" : ""));
            const std::vector<float> q = randomValues(n, 601U + static_cast<uint32_t>(n));
            std::vector<float> x = randomValues(n, 701U + static_cast<uint32_t>(n));
            if (mirrored) {
                for (size_t i = 0; i < n; ++i) x[i] = -q[i] * 0.5F + x[i] * 0x1p-8F;
            }
            std::vector<double> tails(vorn::ipTailCount(n));
            vorn::ipTailNorms(q.data(), n, tails.data());
            const double x_norm = vorn::rowNormBound(x.data(), n);
            const float whole = -scalar->inner_product(q.data(), x.data(), n);
            for (const float bound : {-inf, -1.0F, 0.0F, whole / 2.0F, std::nextafter(whole, -inf), whole,
                                      std::nextafter(whole, inf), inf}) {
                SCOPED_TRACE("bound " + std::to_string(bound));
                const float expected = scalar->negated_ip_bounded(q.data(), x.data(), n, bound, tails.data(), x_norm);
                if (whole <= bound) {
                    EXPECT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(whole));
                } else {
                    EXPECT_GT(expected, bound);
                }
                for (const DistanceKernel* kernel : kernelsHere()) {
                    SCOPED_TRACE(kernel->name);
                    const float got = kernel->negated_ip_bounded(q.data(), x.data(), n, bound, tails.data(), x_norm);
                    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected))
                        << got << " vs " << expected;
                }
            }
        }
    }
}

// A row whose weight is all in its first 64 floats, the opposite of the
// query there: the partial sum is -64 from the first check on, and the
// norm of what is left of the query (every element 1) shrinks check by
// check, so the kernel stops at the first check where 64 - 8 x |q[e..]| is
// above the bound, and runs to the end (the whole value 64) when none is.
TEST(DistanceKernelTest, BoundedNegatedInnerProductStopsOnceTheNormsRuleTheRowOut) {
    constexpr size_t n = 3 * vorn::kBoundedCheckFloats + 8;
    const std::vector<float> q(n, 1.0F);
    std::vector<float> x(n, 0.0F);
    for (size_t i = 0; i < 64; ++i) x[i] = -1.0F;
    std::vector<double> tails(vorn::ipTailCount(n));
    vorn::ipTailNorms(q.data(), n, tails.data());
    EXPECT_EQ(tails.size(), n / 32 + 1);
    EXPECT_GE(tails[0], std::sqrt(static_cast<double>(n)));
    EXPECT_LE(tails[0], std::sqrt(static_cast<double>(n)) * (1.0 + 1e-12));
    EXPECT_GE(tails[2], std::sqrt(static_cast<double>(n - 64)));
    const double x_norm = vorn::rowNormBound(x.data(), n);
    EXPECT_GE(x_norm, 8.0);
    for (const DistanceKernel* kernel : kernelsHere()) {
        SCOPED_TRACE(kernel->name);
        // After 192 floats 8 x sqrt(8) = 22.6 is left: 64 - 22.6 = 41.4.
        EXPECT_EQ(kernel->negated_ip_bounded(q.data(), x.data(), n, 30.0F, tails.data(), x_norm),
                  std::nextafter(30.0F, 100.0F));
        EXPECT_EQ(kernel->negated_ip_bounded(q.data(), x.data(), n, 50.0F, tails.data(), x_norm), 64.0F);
        EXPECT_EQ(kernel->negated_ip_bounded(q.data(), x.data(), n, 64.0F, tails.data(), x_norm), 64.0F);
    }
}

TEST(DistanceKernelTest, KnownValuesAndNonFiniteInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a(40, 1.0F);
    std::vector<float> b(40, 3.0F);
    for (const DistanceKernel* kernel : kernelsHere()) {
        SCOPED_TRACE(kernel->name);
        EXPECT_EQ(kernel->l2_squared(a.data(), b.data(), 0), 0.0F);
        EXPECT_FALSE(std::signbit(kernel->l2_squared(a.data(), a.data(), 40)));
        EXPECT_EQ(kernel->l2_squared(a.data(), b.data(), 40), 160.0F);
        EXPECT_EQ(kernel->inner_product(a.data(), b.data(), 40), 120.0F);
        EXPECT_EQ(kernel->inner_product(a.data(), b.data(), 0), 0.0F);
        EXPECT_FALSE(std::signbit(kernel->inner_product(a.data(), b.data(), 0)));
        for (const size_t at : {size_t{0}, size_t{33}, size_t{39}}) {
            std::vector<float> c = a;
            c[at] = nan;
            EXPECT_TRUE(std::isnan(kernel->l2_squared(c.data(), b.data(), 40))) << "NaN at " << at;
            c[at] = inf;
            EXPECT_EQ(kernel->l2_squared(c.data(), b.data(), 40), inf) << "infinity at " << at;
            EXPECT_EQ(kernel->inner_product(c.data(), b.data(), 40), inf) << "infinity at " << at;
            c[at] = nan;
            EXPECT_TRUE(std::isnan(kernel->inner_product(c.data(), b.data(), 40))) << "NaN at " << at;
        }
    }
}

}  // namespace
