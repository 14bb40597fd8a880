// Tests of the random-hyperplane hash family: what it draws and from
// where, its keys and bucket values, the probe sequence by least confident
// bits, and that it is locality-sensitive for angles.
#include "sign_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <set>
#include <vector>

#include "distance.h"
#include "random.h"

namespace {

using vorn::SignHash;

// The planes are the source's normals in order, then the coefficients; a
// second source seeded alike draws the same family, and the source stands
// after exactly those draws.
TEST(SignHashTest, DrawsPlanesThenCoefficientsFromTheGivenSource) {
    RandomSource source;
    randomSourceInit(&source, 7);
    const SignHash hash(3, 5, 4, &source);
    const int32_t after = randomSourceNext(&source);
    RandomSource replay;
    randomSourceInit(&replay, 7);
    for (size_t i = 0; i < 3 * 5 * 4; ++i) {
        ASSERT_EQ(hash.planes()[i], getGaussianRandom(&replay)) << "element " << i;
    }
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(hash.coefficients()[j], getRandomUns32(&replay, 1, 536870912));
    EXPECT_EQ(randomSourceNext(&replay), after);
    RandomSource again;
    randomSourceInit(&again, 7);
    EXPECT_EQ(SignHash(3, 5, 4, &again).planes(), hash.planes());
    const SignHash rebuilt = SignHash::fromParts(3, 5, 4, hash.planes(), hash.coefficients());
    EXPECT_EQ(rebuilt.planes(), hash.planes());
    EXPECT_EQ(rebuilt.value(0b10110), hash.value(0b10110));
}

// Projections are the inner-product kernel's; bit j is the side of
// hyperplane j (+0 counts as above), so v and -v differ in every bit whose
// projection is not zero; the value sums the coefficients of the set bits.
TEST(SignHashTest, KeysAreTheSidesOfTheHyperplanesAndValuesMixThem) {
    RandomSource source;
    randomSourceInit(&source, 3);
    const SignHash hash(2, 12, 9, &source);
    std::vector<float> v = {0.5F, -1, 2, 0.25F, 3, -2, 1, 0, 4};
    std::vector<float> minus(v.size());
    std::transform(v.begin(), v.end(), minus.begin(), [](float x) { return -x; });
    std::vector<float> p(24);
    std::vector<float> q(24);
    hash.project(v.data(), p.data());
    hash.project(minus.data(), q.data());
    for (int t = 0; t < 2; ++t) {
        for (int j = 0; j < 12; ++j) {
            const size_t at = static_cast<size_t>(t * 12 + j);
            EXPECT_EQ(p[at], vorn::innerProduct(v.data(), hash.planes().data() + at * 9, 9));
        }
        const std::uint32_t key = hash.key(p.data() + t * 12);
        EXPECT_EQ(hash.key(q.data() + t * 12), ~key & 0xFFFU) << "table " << t;
        std::uint64_t sum = 0;
        for (int j = 0; j < 12; ++j) {
            EXPECT_EQ((key >> j) & 1U, p[static_cast<size_t>(t * 12 + j)] >= 0.0F ? 1U : 0U);
            if ((key >> j) & 1U) sum += hash.coefficients()[static_cast<size_t>(j)];
        }
        EXPECT_EQ(hash.value(key), static_cast<std::uint32_t>(sum % 4294967291ULL));
    }
    const float zeros[12] = {};
    EXPECT_EQ(hash.key(zeros), 0xFFFU);
    EXPECT_EQ(hash.value(0), 0U);
}

// Worked by hand: |projections| 0.5, 0.1, 2, 0.3 give the bits by
// confidence 1, 3, 0, 2 and the flip sets in increasing total: {} 0,
// {1} 0.1, {3} 0.3, {1,3} 0.4, {0} 0.5, {0,1} 0.6, {0,3} 0.8, {0,1,3} 0.9,
// {2} 2, ... all sixteen keys once each.
TEST(SignHashTest, ProbesFlipTheLeastConfidentBitsFirst) {
    const SignHash hash = SignHash::fromParts(1, 4, 1, std::vector<float>(4, 1.0F), {1, 2, 3, 4});
    const float projections[4] = {0.5F, -0.1F, 2.0F, 0.3F};
    const std::uint32_t own = 0b1101;
    std::vector<std::uint32_t> keys;
    hash.probeKeys(projections, 9, &keys);
    const std::uint32_t b0 = 1;
    const std::uint32_t b1 = 2;
    const std::uint32_t b2 = 4;
    const std::uint32_t b3 = 8;
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{own, own ^ b1, own ^ b3, own ^ b1 ^ b3, own ^ b0, own ^ b0 ^ b1,
                                                own ^ b0 ^ b3, own ^ b0 ^ b1 ^ b3, own ^ b2}));
    hash.probeKeys(projections, 100, &keys);
    EXPECT_EQ(keys.size(), 16U);
    EXPECT_EQ(std::set<std::uint32_t>(keys.begin(), keys.end()).size(), 16U);
    hash.probeKeys(projections, 1, &keys);
    EXPECT_EQ(keys, std::vector<std::uint32_t>{own});
    hash.probeKeys(projections, 0, &keys);
    EXPECT_TRUE(keys.empty());
}

// A bit agrees with probability 1 - angle / pi: over 64 hyperplanes and 200
// pairs the share of agreeing bits follows the angle within a few hundredths.
TEST(SignHashTest, BitsAgreeAsOftenAsTheAngleSays) {
    constexpr int kDimension = 32;
    RandomSource source;
    randomSourceInit(&source, 11);
    const SignHash hash(2, 32, kDimension, &source);
    RandomSource data;
    randomSourceInit(&data, 12);
    for (const double angle : {0.2, 0.8, 1.6, 2.6}) {
        double agree = 0.0;
        std::vector<float> pa(64);
        std::vector<float> pb(64);
        for (int pair = 0; pair < 200; ++pair) {
            // b = cos(angle) a + sin(angle) u, u orthogonal to a, both unit.
            std::vector<double> a(kDimension);
            std::vector<double> u(kDimension);
            for (double& x : a) x = getGaussianRandom(&data);
            for (double& x : u) x = getGaussianRandom(&data);
            double na = 0.0;
            for (const double x : a) na += x * x;
            for (double& x : a) x /= std::sqrt(na);
            double dot = 0.0;
            for (int e = 0; e < kDimension; ++e) dot += a[static_cast<size_t>(e)] * u[static_cast<size_t>(e)];
            double nu = 0.0;
            for (int e = 0; e < kDimension; ++e) {
                u[static_cast<size_t>(e)] -= dot * a[static_cast<size_t>(e)];
                nu += u[static_cast<size_t>(e)] * u[static_cast<size_t>(e)];
            }
            std::vector<float> fa(kDimension);
            std::vector<float> fb(kDimension);
            for (int e = 0; e < kDimension; ++e) {
                const auto i = static_cast<size_t>(e);
                fa[i] = static_cast<float>(a[i]);
                fb[i] = static_cast<float>(std::cos(angle) * a[i] + std::sin(angle) * u[i] / std::sqrt(nu));
            }
            hash.project(fa.data(), pa.data());
            hash.project(fb.data(), pb.data());
            for (int t = 0; t < 2; ++t) {
                const std::uint32_t same = ~(hash.key(pa.data() + 32 * t) ^ hash.key(pb.data() + 32 * t));
                agree += std::popcount(same);
            }
        }
        EXPECT_NEAR(agree / (200.0 * 64.0), 1.0 - angle / std::numbers::pi, 0.03) << "angle " << angle;
    }
}

}  // namespace
