// distance.cpp: the squared-distance and inner-product kernels, scalar, AVX2
// and AVX-512, all adding in the order distance.h describes.
#include "distance.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_X86 1
#endif

namespace vorn {
namespace {

constexpr size_t kLanes = 32;

// Folds 32 lane sums into one: lane j takes lane j + 16, then j + 8, j + 4,
// j + 2 and j + 1. The vector kernels fold their registers in the same order.
// Lanes from `used` on are +0 and adding +0 changes no lane (a lane starts
// at +0 and a sum of floats is -0 only when both are, so no lane is ever
// -0), so the steps that would only add those lanes are left out.
float foldLanes(float* lanes, size_t used) {
    size_t width = kLanes / 2;
    while (width >= used && width > 1) width /= 2;
    for (; width >= 1; width /= 2) {
        for (size_t j = 0; j < width; ++j) lanes[j] = lanes[j] + lanes[j + width];
    }
    return lanes[0];
}

float l2SquaredScalar(const float* a, const float* b, size_t dimension) {
    float lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            const float d = a[i + lane] - b[i + lane];
            lanes[lane] = lanes[lane] + d * d;
        }
    }
    for (size_t lane = 0; i + lane < dimension; ++lane) {
        const float d = a[i + lane] - b[i + lane];
        lanes[lane] = lanes[lane] + d * d;
    }
    return foldLanes(lanes, dimension < kLanes ? dimension : kLanes);
}

float l2SquaredBoundedScalar(const float* a, const float* b, size_t dimension, float bound) {
    float lanes[kLanes] = {};
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) {
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const float d = a[i + lane] - b[i + lane];
                lanes[lane] = lanes[lane] + d * d;
            }
        }
        if (i < dimension) {
            float folded[kLanes];
            for (size_t lane = 0; lane < kLanes; ++lane) folded[lane] = lanes[lane];
            const float partial = foldLanes(folded, kLanes);
            if (partial > bound) return partial;
        }
    }
    for (size_t lane = 0; i + lane < dimension; ++lane) {
        const float d = a[i + lane] - b[i + lane];
        lanes[lane] = lanes[lane] + d * d;
    }
    return foldLanes(lanes, dimension < kLanes ? dimension : kLanes);
}

void l2SquaredBatchScalar(const float* query, const float* block, size_t count, size_t dimension,
                          float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = l2SquaredScalar(query, block + r * dimension, dimension);
}

void l2SquaredPairBatchScalar(const float* query0, const float* query1, const float* block, size_t count,
                              size_t dimension, float* out0, float* out1) {
    for (size_t r = 0; r < count; ++r) {
        out0[r] = l2SquaredScalar(query0, block + r * dimension, dimension);
        out1[r] = l2SquaredScalar(query1, block + r * dimension, dimension);
    }
}

// Each row of a panel gathered and measured as l2SquaredScalar measures it.
void l2SquaredPanelsScalar(const float* query, const float* panels, size_t count, size_t dimension, float* out) {
    constexpr size_t kChunk = 256;
    float row[kChunk];
    for (size_t g = 0; g * kPanelRows < count; ++g) {
        const float* panel = panels + g * dimension * kPanelRows;
        for (size_t r = 0; r < kPanelRows; ++r) {
            // Lanes as in l2SquaredScalar, the row taken kChunk elements at a
            // time (kChunk is a multiple of the 32 lanes).
            float lanes[kLanes] = {};
            for (size_t start = 0; start < dimension; start += kChunk) {
                const size_t length = dimension - start < kChunk ? dimension - start : kChunk;
                for (size_t j = 0; j < length; ++j) row[j] = panel[(start + j) * kPanelRows + r];
                for (size_t j = 0; j < length; ++j) {
                    const float d = query[start + j] - row[j];
                    lanes[j % kLanes] = lanes[j % kLanes] + d * d;
                }
            }
            out[g * kPanelRows + r] = foldLanes(lanes, dimension < kLanes ? dimension : kLanes);
        }
    }
}

float innerProductScalar(const float* a, const float* b, size_t dimension) {
    float lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) {
        for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = lanes[lane] + a[i + lane] * b[i + lane];
    }
    for (size_t lane = 0; i + lane < dimension; ++lane) lanes[lane] = lanes[lane] + a[i + lane] * b[i + lane];
    return foldLanes(lanes, dimension < kLanes ? dimension : kLanes);
}

void innerProductBatchScalar(const float* query, const float* block, size_t count, size_t dimension,
                             float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = innerProductScalar(query, block + r * dimension, dimension);
}

// Whether -(query . row) is certainly above bound, with `partial` the sum of
// the first `done` products (done a multiple of 32): what is left adds at
// most |query[done..]| x |row|, and the partial and the whole sums each lie
// within innerProductRoundingBound x |query| x |row| of their exact values.
// Plain double arithmetic on the same partial bits, so every instruction set
// stops at the same check.
bool ipBeyond(float partial, size_t done, size_t dimension, float bound, const double* query_tails,
              double row_norm) {
    const double negated = -static_cast<double>(partial);
    if (!(negated > static_cast<double>(bound))) return false;
    const double whole = query_tails[0] * row_norm;
    const double slack = 2.0 * innerProductRoundingBound(dimension) * whole +
                         static_cast<double>(dimension) * 0x1p-148;
    const double lower = negated - query_tails[done / kLanes] * row_norm - slack;
    return lower > static_cast<double>(bound);
}

float aboveBound(float bound) { return std::nextafter(bound, std::numeric_limits<float>::infinity()); }

float negatedIpBoundedScalar(const float* query, const float* row, size_t dimension, float bound,
                             const double* query_tails, double row_norm) {
    float lanes[kLanes] = {};
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) {
            for (size_t lane = 0; lane < kLanes; ++lane) {
                lanes[lane] = lanes[lane] + query[i + lane] * row[i + lane];
            }
        }
        if (i < dimension) {
            float folded[kLanes];
            for (size_t lane = 0; lane < kLanes; ++lane) folded[lane] = lanes[lane];
            if (ipBeyond(foldLanes(folded, kLanes), i, dimension, bound, query_tails, row_norm)) {
                return aboveBound(bound);
            }
        }
    }
    for (size_t lane = 0; i + lane < dimension; ++lane) lanes[lane] = lanes[lane] + query[i + lane] * row[i + lane];
    return -foldLanes(lanes, dimension < kLanes ? dimension : kLanes);
}

constexpr size_t kDotLanes = 8;

void dotTileScalar(const float* const* vectors, const float* block, size_t count, size_t dimension, float* out) {
    for (size_t v = 0; v < 4; ++v) {
        for (size_t r = 0; r < count; ++r) {
            const float* row = block + r * dimension;
            float lanes[kDotLanes] = {};
            for (size_t i = 0; i < dimension; ++i) lanes[i % kDotLanes] = lanes[i % kDotLanes] + vectors[v][i] * row[i];
            for (size_t width = kDotLanes / 2; width >= 1; width /= 2) {
                for (size_t j = 0; j < width; ++j) lanes[j] = lanes[j] + lanes[j + width];
            }
            out[v * count + r] = lanes[0];
        }
    }
}

#if defined(VORN_X86)

// The last lanes fold as in foldLanes, from eight lane sums (lanes 0 to 7)
// down to one.
__attribute__((target("avx2"))) inline float foldEight(__m256 s8) {
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
    return _mm_cvtss_f32(s1);
}

// Adds the squared differences of 32 elements into lanes 0-7, 8-15, 16-23
// and 24-31.
__attribute__((target("avx2"))) inline void blockAvx2(const float* a, const float* b, __m256& acc0,
                                                      __m256& acc1, __m256& acc2, __m256& acc3) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24));
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(d2, d2));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(d3, d3));
}

// Eight -1 then eight 0: the eight words from kTailMask + 8 - r select the
// first r floats of a register.
constexpr int32_t kTailMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// The squared differences of the first min(r, 8) floats at a and b in the
// lanes of one register, the other lanes +0; the masked load reads nothing
// past the r floats.
__attribute__((target("avx2"))) inline __m256 chunkAvx2(const float* a, const float* b, size_t r) {
    if (r >= 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
        return _mm256_mul_ps(d, d);
    }
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 8 - r));
    const __m256 d = _mm256_sub_ps(_mm256_maskload_ps(a, mask), _mm256_maskload_ps(b, mask));
    return _mm256_mul_ps(d, d);
}

__attribute__((target("avx2"))) inline float l2SquaredAvx2Inline(const float* a, const float* b,
                                                                 size_t dimension) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) blockAvx2(a + i, b + i, acc0, acc1, acc2, acc3);
    // The last dimension - i < 32 floats go to the registers of their lanes.
    // A register past the end gets nothing, which leaves its lanes (all +0 or
    // more) as they were.
    if (i < dimension) acc0 = _mm256_add_ps(acc0, chunkAvx2(a + i, b + i, dimension - i));
    if (i + 8 < dimension) acc1 = _mm256_add_ps(acc1, chunkAvx2(a + i + 8, b + i + 8, dimension - i - 8));
    if (i + 16 < dimension) acc2 = _mm256_add_ps(acc2, chunkAvx2(a + i + 16, b + i + 16, dimension - i - 16));
    if (i + 24 < dimension) acc3 = _mm256_add_ps(acc3, chunkAvx2(a + i + 24, b + i + 24, dimension - i - 24));
    const __m256 s16_low = _mm256_add_ps(acc0, acc2);   // lanes 0-7 with 16-23
    const __m256 s16_high = _mm256_add_ps(acc1, acc3);  // lanes 8-15 with 24-31
    return foldEight(_mm256_add_ps(s16_low, s16_high));
}

__attribute__((target("avx2"))) float l2SquaredAvx2(const float* a, const float* b, size_t dimension) {
    return l2SquaredAvx2Inline(a, b, dimension);
}

__attribute__((target("avx2"))) float l2SquaredBoundedAvx2(const float* a, const float* b, size_t dimension,
                                                          float bound) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) blockAvx2(a + i, b + i, acc0, acc1, acc2, acc3);
        if (i < dimension) {
            const float partial = foldEight(_mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3)));
            if (partial > bound) return partial;
        }
    }
    if (i < dimension) acc0 = _mm256_add_ps(acc0, chunkAvx2(a + i, b + i, dimension - i));
    if (i + 8 < dimension) acc1 = _mm256_add_ps(acc1, chunkAvx2(a + i + 8, b + i + 8, dimension - i - 8));
    if (i + 16 < dimension) acc2 = _mm256_add_ps(acc2, chunkAvx2(a + i + 16, b + i + 16, dimension - i - 16));
    if (i + 24 < dimension) acc3 = _mm256_add_ps(acc3, chunkAvx2(a + i + 24, b + i + 24, dimension - i - 24));
    return foldEight(_mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3)));
}

__attribute__((target("avx2"))) void l2SquaredBatchAvx2(const float* query, const float* block, size_t count,
                                                        size_t dimension, float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = l2SquaredAvx2Inline(query, block + r * dimension, dimension);
}

// One register of the AVX2 kernel for two queries against one row: the row
// loaded once, r floats of it (all 8 when r >= 8), the other lanes +0.
__attribute__((target("avx2"))) inline void pairChunkAvx2(const float* q0, const float* q1, const float* x,
                                                          size_t r, __m256& acc0, __m256& acc1) {
    if (r >= 8) {
        const __m256 row = _mm256_loadu_ps(x);
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q0), row);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(q1), row);
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(d0, d0));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(d1, d1));
        return;
    }
    acc0 = _mm256_add_ps(acc0, chunkAvx2(q0, x, r));
    acc1 = _mm256_add_ps(acc1, chunkAvx2(q1, x, r));
}

__attribute__((target("avx2"))) void l2SquaredPairBatchAvx2(const float* query0, const float* query1,
                                                            const float* block, size_t count, size_t dimension,
                                                            float* out0, float* out1) {
    for (size_t r = 0; r < count; ++r) {
        const float* x = block + r * dimension;
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        __m256 b0 = _mm256_setzero_ps();
        __m256 b1 = _mm256_setzero_ps();
        __m256 b2 = _mm256_setzero_ps();
        __m256 b3 = _mm256_setzero_ps();
        size_t i = 0;
        for (; i + kLanes <= dimension; i += kLanes) {
            pairChunkAvx2(query0 + i, query1 + i, x + i, 8, a0, b0);
            pairChunkAvx2(query0 + i + 8, query1 + i + 8, x + i + 8, 8, a1, b1);
            pairChunkAvx2(query0 + i + 16, query1 + i + 16, x + i + 16, 8, a2, b2);
            pairChunkAvx2(query0 + i + 24, query1 + i + 24, x + i + 24, 8, a3, b3);
        }
        if (i < dimension) pairChunkAvx2(query0 + i, query1 + i, x + i, dimension - i, a0, b0);
        if (i + 8 < dimension) pairChunkAvx2(query0 + i + 8, query1 + i + 8, x + i + 8, dimension - i - 8, a1, b1);
        if (i + 16 < dimension) {
            pairChunkAvx2(query0 + i + 16, query1 + i + 16, x + i + 16, dimension - i - 16, a2, b2);
        }
        if (i + 24 < dimension) {
            pairChunkAvx2(query0 + i + 24, query1 + i + 24, x + i + 24, dimension - i - 24, a3, b3);
        }
        out0[r] = foldEight(_mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3)));
        out1[r] = foldEight(_mm256_add_ps(_mm256_add_ps(b0, b2), _mm256_add_ps(b1, b3)));
    }
}

// The inner-product kernels of AVX2: the products of 32 elements into
// lanes 0-7, 8-15, 16-23 and 24-31, the last floats through masked loads
// (+0 past the end, so the products there are +0 and change no lane), the
// registers folded as l2SquaredAvx2 folds them.
__attribute__((target("avx2"))) inline void ipBlockAvx2(const float* a, const float* b, __m256& acc0,
                                                        __m256& acc1, __m256& acc2, __m256& acc3) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8)));
    acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16)));
    acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24)));
}

__attribute__((target("avx2"))) inline __m256 ipChunkAvx2(const float* a, const float* b, size_t r) {
    if (r >= 8) return _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 8 - r));
    return _mm256_mul_ps(_mm256_maskload_ps(a, mask), _mm256_maskload_ps(b, mask));
}

__attribute__((target("avx2"))) inline void ipTailAvx2(const float* a, const float* b, size_t i, size_t dimension,
                                                       __m256& acc0, __m256& acc1, __m256& acc2, __m256& acc3) {
    if (i < dimension) acc0 = _mm256_add_ps(acc0, ipChunkAvx2(a + i, b + i, dimension - i));
    if (i + 8 < dimension) acc1 = _mm256_add_ps(acc1, ipChunkAvx2(a + i + 8, b + i + 8, dimension - i - 8));
    if (i + 16 < dimension) acc2 = _mm256_add_ps(acc2, ipChunkAvx2(a + i + 16, b + i + 16, dimension - i - 16));
    if (i + 24 < dimension) acc3 = _mm256_add_ps(acc3, ipChunkAvx2(a + i + 24, b + i + 24, dimension - i - 24));
}

__attribute__((target("avx2"))) inline float innerProductAvx2Inline(const float* a, const float* b,
                                                                    size_t dimension) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) ipBlockAvx2(a + i, b + i, acc0, acc1, acc2, acc3);
    ipTailAvx2(a, b, i, dimension, acc0, acc1, acc2, acc3);
    return foldEight(_mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3)));
}

__attribute__((target("avx2"))) float innerProductAvx2(const float* a, const float* b, size_t dimension) {
    return innerProductAvx2Inline(a, b, dimension);
}

__attribute__((target("avx2"))) void innerProductBatchAvx2(const float* query, const float* block, size_t count,
                                                           size_t dimension, float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = innerProductAvx2Inline(query, block + r * dimension, dimension);
}

__attribute__((target("avx2"))) float negatedIpBoundedAvx2(const float* query, const float* row, size_t dimension,
                                                           float bound, const double* query_tails,
                                                           double row_norm) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) {
            ipBlockAvx2(query + i, row + i, acc0, acc1, acc2, acc3);
        }
        if (i < dimension) {
            const float partial = foldEight(_mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3)));
            if (ipBeyond(partial, i, dimension, bound, query_tails, row_norm)) return aboveBound(bound);
        }
    }
    ipTailAvx2(query, row, i, dimension, acc0, acc1, acc2, acc3);
    return -foldEight(_mm256_add_ps(_mm256_add_ps(acc0, acc2), _mm256_add_ps(acc1, acc3)));
}

// Eight floats at p, or with kTail the ones mask selects and +0 elsewhere.
template <bool kTail>
__attribute__((target("avx2"))) inline __m256 loadDotAvx2(const float* p, __m256i mask) {
    if constexpr (kTail) {
        return _mm256_maskload_ps(p, mask);
    } else {
        return _mm256_loadu_ps(p);
    }
}

// Four vectors against two rows (the same row twice for one): each row
// register serves four products and each vector register two. The last
// dimension % 8 floats come through masked loads, +0 past the end.
template <bool kTail>
__attribute__((target("avx2"))) inline void dotStepAvx2(const float* const* x, const float* c0, const float* c1,
                                                        size_t i, __m256i mask, __m256& a00, __m256& a01,
                                                        __m256& a10, __m256& a11, __m256& a20, __m256& a21,
                                                        __m256& a30, __m256& a31) {
    const __m256 r0 = loadDotAvx2<kTail>(c0 + i, mask);
    const __m256 r1 = loadDotAvx2<kTail>(c1 + i, mask);
    const __m256 v0 = loadDotAvx2<kTail>(x[0] + i, mask);
    a00 = _mm256_add_ps(a00, _mm256_mul_ps(v0, r0));
    a01 = _mm256_add_ps(a01, _mm256_mul_ps(v0, r1));
    const __m256 v1 = loadDotAvx2<kTail>(x[1] + i, mask);
    a10 = _mm256_add_ps(a10, _mm256_mul_ps(v1, r0));
    a11 = _mm256_add_ps(a11, _mm256_mul_ps(v1, r1));
    const __m256 v2 = loadDotAvx2<kTail>(x[2] + i, mask);
    a20 = _mm256_add_ps(a20, _mm256_mul_ps(v2, r0));
    a21 = _mm256_add_ps(a21, _mm256_mul_ps(v2, r1));
    const __m256 v3 = loadDotAvx2<kTail>(x[3] + i, mask);
    a30 = _mm256_add_ps(a30, _mm256_mul_ps(v3, r0));
    a31 = _mm256_add_ps(a31, _mm256_mul_ps(v3, r1));
}

__attribute__((target("avx2"))) void dotTileAvx2(const float* const* vectors, const float* block, size_t count,
                                                 size_t dimension, float* out) {
    const __m256i all = _mm256_set1_epi32(-1);
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 8 - dimension % 8));
    for (size_t r = 0; r < count; r += 2) {
        const float* c0 = block + r * dimension;
        const float* c1 = r + 1 < count ? c0 + dimension : c0;
        __m256 a00 = _mm256_setzero_ps();
        __m256 a01 = _mm256_setzero_ps();
        __m256 a10 = _mm256_setzero_ps();
        __m256 a11 = _mm256_setzero_ps();
        __m256 a20 = _mm256_setzero_ps();
        __m256 a21 = _mm256_setzero_ps();
        __m256 a30 = _mm256_setzero_ps();
        __m256 a31 = _mm256_setzero_ps();
        size_t i = 0;
        for (; i + 8 <= dimension; i += 8) {
            dotStepAvx2<false>(vectors, c0, c1, i, all, a00, a01, a10, a11, a20, a21, a30, a31);
        }
        if (i < dimension) dotStepAvx2<true>(vectors, c0, c1, i, tail, a00, a01, a10, a11, a20, a21, a30, a31);
        out[r] = foldEight(a00);
        out[count + r] = foldEight(a10);
        out[2 * count + r] = foldEight(a20);
        out[3 * count + r] = foldEight(a30);
        if (r + 1 < count) {
            out[r + 1] = foldEight(a01);
            out[count + r + 1] = foldEight(a11);
            out[2 * count + r + 1] = foldEight(a21);
            out[3 * count + r + 1] = foldEight(a31);
        }
    }
}

// Lane l of the 32 of l2SquaredAvx2 for the eight rows of a panel: the
// squared differences of elements l, l + 32, l + 64 ... added in that order
// (l < dimension).
__attribute__((target("avx2"), always_inline)) inline __m256 panelLaneAvx2(const float* query, const float* panel, size_t lane,
                                                           size_t dimension) {
    const __m256 d0 = _mm256_sub_ps(_mm256_broadcast_ss(query + lane), _mm256_loadu_ps(panel + lane * kPanelRows));
    __m256 sum = _mm256_mul_ps(d0, d0);
    for (size_t j = lane + kLanes; j < dimension; j += kLanes) {
        const __m256 d = _mm256_sub_ps(_mm256_broadcast_ss(query + j), _mm256_loadu_ps(panel + j * kPanelRows));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
    }
    return sum;
}

// Lane j of the eight that lanes j, j + 8, j + 16 and j + 24 fold into:
// (j + j16) + (j8 + j24), as l2SquaredAvx2 folds its four registers. Lanes at
// or past `used` hold +0 and are left out: adding +0 to a lane changes no
// bit, since every lane is +0 or more, or NaN.
__attribute__((target("avx2"), always_inline)) inline __m256 panelOctetAvx2(const float* query, const float* panel, size_t j,
                                                            size_t used, size_t dimension) {
    if (j >= used) return _mm256_setzero_ps();
    __m256 a = panelLaneAvx2(query, panel, j, dimension);
    if (j + 16 < used) a = _mm256_add_ps(a, panelLaneAvx2(query, panel, j + 16, dimension));
    if (j + 8 < used) {
        __m256 b = panelLaneAvx2(query, panel, j + 8, dimension);
        if (j + 24 < used) b = _mm256_add_ps(b, panelLaneAvx2(query, panel, j + 24, dimension));
        a = _mm256_add_ps(a, b);
    }
    return a;
}

// The fold of l2SquaredAvx2 done across the eight rows of a panel at once:
// the eight lanes of panelOctetAvx2, then j with j + 4, j + 2 and j + 1.
__attribute__((target("avx2"))) void l2SquaredPanelsAvx2(const float* query, const float* panels, size_t count,
                                                         size_t dimension, float* out) {
    const size_t used = dimension < kLanes ? dimension : kLanes;
    for (size_t g = 0; g * kPanelRows < count; ++g) {
        const float* panel = panels + g * dimension * kPanelRows;
        const __m256 w0 = _mm256_add_ps(panelOctetAvx2(query, panel, 0, used, dimension),
                                        panelOctetAvx2(query, panel, 4, used, dimension));
        const __m256 w1 = _mm256_add_ps(panelOctetAvx2(query, panel, 1, used, dimension),
                                        panelOctetAvx2(query, panel, 5, used, dimension));
        const __m256 w2 = _mm256_add_ps(panelOctetAvx2(query, panel, 2, used, dimension),
                                        panelOctetAvx2(query, panel, 6, used, dimension));
        const __m256 w3 = _mm256_add_ps(panelOctetAvx2(query, panel, 3, used, dimension),
                                        panelOctetAvx2(query, panel, 7, used, dimension));
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(w0, w2), _mm256_add_ps(w1, w3));
        _mm256_storeu_ps(out + g * kPanelRows, sum);
    }
}

// Adds the squared differences of 32 elements into lanes 0-15 and 16-31.
__attribute__((target("avx512f"))) inline void blockAvx512(const float* a, const float* b, __m512& acc0,
                                                           __m512& acc1) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + 16), _mm512_loadu_ps(b + 16));
    acc0 = _mm512_add_ps(acc0, _mm512_mul_ps(d0, d0));
    acc1 = _mm512_add_ps(acc1, _mm512_mul_ps(d1, d1));
}

// The squared differences of the first min(r, 16) floats at a and b, the
// other lanes +0.
__attribute__((target("avx512f"))) inline __m512 chunkAvx512(const float* a, const float* b, size_t r) {
    const auto mask = static_cast<__mmask16>(r >= 16 ? 0xFFFFU : (1U << r) - 1U);
    const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, a), _mm512_maskz_loadu_ps(mask, b));
    return _mm512_mul_ps(d, d);
}

__attribute__((target("avx512f"))) inline float l2SquaredAvx512Inline(const float* a, const float* b,
                                                                      size_t dimension) {
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) blockAvx512(a + i, b + i, acc0, acc1);
    // The last floats as in the AVX2 kernel: lanes past the end load +0.
    if (i < dimension) acc0 = _mm512_add_ps(acc0, chunkAvx512(a + i, b + i, dimension - i));
    if (i + 16 < dimension) acc1 = _mm512_add_ps(acc1, chunkAvx512(a + i + 16, b + i + 16, dimension - i - 16));
    // Through memory: gcc 12's 512-to-256-bit extracts trip -Wuninitialized.
    alignas(64) float s16[16];
    _mm512_store_ps(s16, _mm512_add_ps(acc0, acc1));
    return foldEight(_mm256_add_ps(_mm256_load_ps(s16), _mm256_load_ps(s16 + 8)));
}

__attribute__((target("avx512f"))) float l2SquaredAvx512(const float* a, const float* b, size_t dimension) {
    return l2SquaredAvx512Inline(a, b, dimension);
}

// The fold of the AVX-512 lanes: lane j with j + 16 in the two registers,
// then the eight-lane fold of the AVX2 kernel.
__attribute__((target("avx512f"))) inline float foldAvx512(__m512 acc0, __m512 acc1) {
    // Through memory: gcc 12's 512-to-256-bit extracts trip -Wuninitialized.
    alignas(64) float s16[16];
    _mm512_store_ps(s16, _mm512_add_ps(acc0, acc1));
    return foldEight(_mm256_add_ps(_mm256_load_ps(s16), _mm256_load_ps(s16 + 8)));
}

__attribute__((target("avx512f"))) float l2SquaredBoundedAvx512(const float* a, const float* b, size_t dimension,
                                                               float bound) {
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) blockAvx512(a + i, b + i, acc0, acc1);
        if (i < dimension) {
            const float partial = foldAvx512(acc0, acc1);
            if (partial > bound) return partial;
        }
    }
    if (i < dimension) acc0 = _mm512_add_ps(acc0, chunkAvx512(a + i, b + i, dimension - i));
    if (i + 16 < dimension) acc1 = _mm512_add_ps(acc1, chunkAvx512(a + i + 16, b + i + 16, dimension - i - 16));
    return foldAvx512(acc0, acc1);
}

__attribute__((target("avx512f"))) void l2SquaredBatchAvx512(const float* query, const float* block,
                                                             size_t count, size_t dimension, float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = l2SquaredAvx512Inline(query, block + r * dimension, dimension);
}

// The AVX-512 kernel for two queries against one row.
__attribute__((target("avx512f"))) void l2SquaredPairBatchAvx512(const float* query0, const float* query1,
                                                                 const float* block, size_t count,
                                                                 size_t dimension, float* out0, float* out1) {
    for (size_t r = 0; r < count; ++r) {
        const float* x = block + r * dimension;
        __m512 acc0[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        __m512 acc1[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        size_t i = 0;
        for (; i + kLanes <= dimension; i += kLanes) {
#pragma GCC unroll 2
            for (size_t k = 0; k < 2; ++k) {
                const __m512 row = _mm512_loadu_ps(x + i + 16 * k);
                const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(query0 + i + 16 * k), row);
                const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(query1 + i + 16 * k), row);
                acc0[k] = _mm512_add_ps(acc0[k], _mm512_mul_ps(d0, d0));
                acc1[k] = _mm512_add_ps(acc1[k], _mm512_mul_ps(d1, d1));
            }
        }
        for (size_t k = 0; k < 2 && i + 16 * k < dimension; ++k) {
            const size_t at = i + 16 * k;
            acc0[k] = _mm512_add_ps(acc0[k], chunkAvx512(query0 + at, x + at, dimension - at));
            acc1[k] = _mm512_add_ps(acc1[k], chunkAvx512(query1 + at, x + at, dimension - at));
        }
        alignas(64) float s16[2][16];
        _mm512_store_ps(s16[0], _mm512_add_ps(acc0[0], acc0[1]));
        _mm512_store_ps(s16[1], _mm512_add_ps(acc1[0], acc1[1]));
        out0[r] = foldEight(_mm256_add_ps(_mm256_load_ps(s16[0]), _mm256_load_ps(s16[0] + 8)));
        out1[r] = foldEight(_mm256_add_ps(_mm256_load_ps(s16[1]), _mm256_load_ps(s16[1] + 8)));
    }
}

// The inner-product kernels of AVX-512: lanes 0-15 and 16-31 in two
// registers, the last floats through masked loads, folded as foldAvx512.
__attribute__((target("avx512f"))) inline void ipBlockAvx512(const float* a, const float* b, __m512& acc0,
                                                             __m512& acc1) {
    acc0 = _mm512_add_ps(acc0, _mm512_mul_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b)));
    acc1 = _mm512_add_ps(acc1, _mm512_mul_ps(_mm512_loadu_ps(a + 16), _mm512_loadu_ps(b + 16)));
}

__attribute__((target("avx512f"))) inline __m512 ipChunkAvx512(const float* a, const float* b, size_t r) {
    const auto mask = static_cast<__mmask16>(r >= 16 ? 0xFFFFU : (1U << r) - 1U);
    return _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, a), _mm512_maskz_loadu_ps(mask, b));
}

__attribute__((target("avx512f"))) inline void ipTailAvx512(const float* a, const float* b, size_t i,
                                                            size_t dimension, __m512& acc0, __m512& acc1) {
    if (i < dimension) acc0 = _mm512_add_ps(acc0, ipChunkAvx512(a + i, b + i, dimension - i));
    if (i + 16 < dimension) acc1 = _mm512_add_ps(acc1, ipChunkAvx512(a + i + 16, b + i + 16, dimension - i - 16));
}

__attribute__((target("avx512f"))) inline float innerProductAvx512Inline(const float* a, const float* b,
                                                                        size_t dimension) {
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + kLanes <= dimension; i += kLanes) ipBlockAvx512(a + i, b + i, acc0, acc1);
    ipTailAvx512(a, b, i, dimension, acc0, acc1);
    return foldAvx512(acc0, acc1);
}

__attribute__((target("avx512f"))) float innerProductAvx512(const float* a, const float* b, size_t dimension) {
    return innerProductAvx512Inline(a, b, dimension);
}

__attribute__((target("avx512f"))) void innerProductBatchAvx512(const float* query, const float* block,
                                                               size_t count, size_t dimension, float* out) {
    for (size_t r = 0; r < count; ++r) out[r] = innerProductAvx512Inline(query, block + r * dimension, dimension);
}

__attribute__((target("avx512f"))) float negatedIpBoundedAvx512(const float* query, const float* row,
                                                               size_t dimension, float bound,
                                                               const double* query_tails, double row_norm) {
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    size_t i = 0;
    while (i + kLanes <= dimension) {
        const size_t check = i + kBoundedCheckFloats;
        for (; i + kLanes <= dimension && i < check; i += kLanes) ipBlockAvx512(query + i, row + i, acc0, acc1);
        if (i < dimension && ipBeyond(foldAvx512(acc0, acc1), i, dimension, bound, query_tails, row_norm)) {
            return aboveBound(bound);
        }
    }
    ipTailAvx512(query, row, i, dimension, acc0, acc1);
    return -foldAvx512(acc0, acc1);
}

#endif  // VORN_X86

constexpr DistanceKernel kScalarKernel{
    .isa = DistanceIsa::kScalar, .name = "scalar",
    .l2_squared = l2SquaredScalar, .l2_squared_bounded = l2SquaredBoundedScalar,
    .l2_squared_batch = l2SquaredBatchScalar,
    .l2_squared_pair_batch = l2SquaredPairBatchScalar, .dot_tile = dotTileScalar,
    .l2_squared_panels = l2SquaredPanelsScalar,
    .inner_product = innerProductScalar, .inner_product_batch = innerProductBatchScalar,
    .negated_ip_bounded = negatedIpBoundedScalar,
};
#if defined(VORN_X86)
constexpr DistanceKernel kAvx2Kernel{
    .isa = DistanceIsa::kAvx2, .name = "avx2",
    .l2_squared = l2SquaredAvx2, .l2_squared_bounded = l2SquaredBoundedAvx2,
    .l2_squared_batch = l2SquaredBatchAvx2,
    .l2_squared_pair_batch = l2SquaredPairBatchAvx2, .dot_tile = dotTileAvx2,
    .l2_squared_panels = l2SquaredPanelsAvx2,
    .inner_product = innerProductAvx2, .inner_product_batch = innerProductBatchAvx2,
    .negated_ip_bounded = negatedIpBoundedAvx2,
};
constexpr DistanceKernel kAvx512Kernel{
    .isa = DistanceIsa::kAvx512, .name = "avx512",
    .l2_squared = l2SquaredAvx512, .l2_squared_bounded = l2SquaredBoundedAvx512,
    .l2_squared_batch = l2SquaredBatchAvx512,
    .l2_squared_pair_batch = l2SquaredPairBatchAvx512,
    .dot_tile = dotTileAvx2,  // the same 8 lanes; every AVX-512 processor runs AVX2
    .l2_squared_panels = l2SquaredPanelsAvx2,  // the same bits
    .inner_product = innerProductAvx512, .inner_product_batch = innerProductBatchAvx512,
    .negated_ip_bounded = negatedIpBoundedAvx512,
};
#endif

}  // namespace

void toPanels(const float* rows, size_t count, size_t dimension, float* panels) {
    if (count == 0) return;
    const size_t padded = (count + kPanelRows - 1) / kPanelRows * kPanelRows;
    for (size_t r = 0; r < padded; ++r) {
        const float* row = rows + (r < count ? r : count - 1) * dimension;
        float* panel = panels + (r / kPanelRows) * dimension * kPanelRows + r % kPanelRows;
        for (size_t j = 0; j < dimension; ++j) panel[j * kPanelRows] = row[j];
    }
}

double distanceRoundingBound(size_t dimension) {
    return (static_cast<double>((dimension + kLanes - 1) / kLanes) + 8.0) * 0x1p-24;
}

double dotErrorBound(size_t dimension) {
    // Up to ceil(dimension / 8) additions in a lane, one rounding per
    // product and three fold steps, each at most 2^-24 of the sum of |terms|.
    return (static_cast<double>((dimension + kDotLanes - 1) / kDotLanes) + 5.0) * 0x1p-24;
}

double innerProductRoundingBound(size_t dimension) {
    // One rounding per product, ceil(dimension / 32) additions in a lane and
    // five fold steps, each at most 2^-24 of the sum of |terms| below it,
    // which Cauchy-Schwarz bounds by |a| x |b|; two more for the compounding.
    return (static_cast<double>((dimension + kLanes - 1) / kLanes) + 8.0) * 0x1p-24;
}

size_t ipTailCount(size_t dimension) { return dimension / kLanes + 1; }

namespace {

// The sum of squares in double is within dimension x 2^-53 of the exact
// one (each square of a float is exact in double); the factor below lifts
// it above, and the square root's own rounding is covered by the second.
double roundedUpNorm(double sum_of_squares, size_t terms) {
    const double lifted = sum_of_squares * (1.0 + static_cast<double>(terms + 2) * 0x1p-52);
    return std::sqrt(lifted) * (1.0 + 0x1p-51);
}

}  // namespace

void ipTailNorms(const float* vector, size_t dimension, double* out) {
    const size_t count = ipTailCount(dimension);
    double sum = 0.0;
    for (size_t c = count; c-- > 0;) {
        const size_t begin = c * kLanes;
        const size_t end = begin + kLanes < dimension ? begin + kLanes : dimension;
        for (size_t j = end; j > begin; --j) {
            const auto x = static_cast<double>(vector[j - 1]);
            sum = sum + x * x;
        }
        out[c] = roundedUpNorm(sum, dimension - begin);
    }
}

double rowNormBound(const float* vector, size_t dimension) {
    double sum = 0.0;
    for (size_t j = 0; j < dimension; ++j) sum = sum + static_cast<double>(vector[j]) * static_cast<double>(vector[j]);
    return roundedUpNorm(sum, dimension);
}

bool distanceIsaSupported(DistanceIsa isa) {
    switch (isa) {
        case DistanceIsa::kScalar: return true;
#if defined(VORN_X86)
        case DistanceIsa::kAvx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case DistanceIsa::kAvx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
#endif
        default: return false;
    }
}

const DistanceKernel* distanceKernelFor(DistanceIsa isa) {
    if (!distanceIsaSupported(isa)) return nullptr;
    switch (isa) {
#if defined(VORN_X86)
        case DistanceIsa::kAvx2: return &kAvx2Kernel;
        case DistanceIsa::kAvx512: return &kAvx512Kernel;
#endif
        default: return &kScalarKernel;
    }
}

const DistanceKernel& distanceKernel() {
    static const DistanceKernel& best = [] () -> const DistanceKernel& {
        for (const DistanceIsa isa : {DistanceIsa::kAvx512, DistanceIsa::kAvx2}) {
            if (const DistanceKernel* kernel = distanceKernelFor(isa)) return *kernel;
        }
        return kScalarKernel;
    }();
    return best;
}

}  // namespace vorn
