// distance.h: squared Euclidean distances and inner products between float
// vectors, one kernel per instruction set behind a table of function
// pointers. Every kernel adds the terms in the same order, so all of them
// give the same bits.
//
// The order: element i goes into lane i % 32 of 32 float accumulators, each
// lane summed front to back; the lanes are then folded pairwise, lane j with
// lane j + 16, then j + 8, j + 4, j + 2 and j + 1. The scalar kernel follows
// the same order, and no step is fused (no FMA). The inner product adds the
// products a_i b_i in that order, the squared distance the squares
// (a_i - b_i)^2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

enum class DistanceIsa : int32_t { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

// Squared distance between a and b, dimension floats each.
using L2SquaredFunc = float (*)(const float* a, const float* b, size_t dimension);
// The squared distance of a and b, the bits of L2SquaredFunc, whenever it
// is at most bound. Above bound it may stop early and return a partial sum
// instead: a value above bound and at most the full distance. Every term is
// non-negative, so no lane and no fold of the lanes ever shrinks as terms
// are added; the kernel looks at the folded lanes every
// kBoundedCheckFloats floats and stops once they exceed bound.
using L2SquaredBoundedFunc = float (*)(const float* a, const float* b, size_t dimension, float bound);
inline constexpr size_t kBoundedCheckFloats = 64;
// out[r] = squared distance between query and row r of block, for count rows
// of dimension floats stored one after another.
using L2SquaredBatchFunc = void (*)(const float* query, const float* block, size_t count,
                                    size_t dimension, float* out);

// The batch for two queries at once: out0[r] and out1[r] are the distances
// of query0 and query1 to row r, the same bits as two single batches; each
// row is read once for both.
using L2SquaredPairBatchFunc = void (*)(const float* query0, const float* query1, const float* block,
                                        size_t count, size_t dimension, float* out0, float* out1);

// Dot products of four vectors with each of count rows of block:
// out[v * count + r] = vectors[v] . row r. Each product is summed in 8 lanes
// (element i in lane i % 8) folded pairwise, on every instruction set, and
// is within dotErrorBound(dimension) x sum |x_j row_j| of the exact one. Fast
// enough to rule rows out before an exact distance is taken.
using DotTileFunc = void (*)(const float* const* vectors, const float* block, size_t count, size_t dimension,
                             float* out);

// Rows stored in panels of kPanelRows: panel g holds rows kPanelRows * g to
// kPanelRows * g + kPanelRows - 1 element by element, element j of row
// kPanelRows * g + r at panels[(g * dimension + j) * kPanelRows + r]; the rows
// of the last panel past count are padding. The kernel gives out[r] for every
// row of ceil(count / kPanelRows) panels, the same bits as l2_squared of query
// and row r, with eight rows in the lanes of one register: fast for short
// rows, where a row is too short to fill the registers itself.
inline constexpr size_t kPanelRows = 8;
using L2SquaredPanelsFunc = void (*)(const float* query, const float* panels, size_t count, size_t dimension,
                                     float* out);

// Writes count rows of dimension floats (row r at rows[r * dimension]) as
// ceil(count / kPanelRows) panels; the padding rows repeat the last row.
void toPanels(const float* rows, size_t count, size_t dimension, float* panels);

// The inner product of a and b, dimension floats each, in the order above.
using InnerProductFunc = float (*)(const float* a, const float* b, size_t dimension);
// out[r] = inner product of query and row r of block, for count rows of
// dimension floats stored one after another; the bits of InnerProductFunc.
using InnerProductBatchFunc = void (*)(const float* query, const float* block, size_t count, size_t dimension,
                                       float* out);
// The negated inner product -(query . row), the bits of -InnerProductFunc,
// whenever it is at most bound; above bound it may stop early and return a
// value above bound instead. The terms have either sign, so a partial sum
// alone says nothing of the whole one; what is left is bounded by the
// norms (Cauchy-Schwarz): every kBoundedCheckFloats floats, with s the
// partial sum so far and e the first element not yet added,
//   -(query . row) >= -s - |query[e..]| x |row| - slack,
// where slack covers the roundings of the partial sum and of the whole
// one, and the kernel stops once the right side is above bound.
// query_tails holds ipTailCount(dimension) norms from ipTailNorms(query),
// row_norm is |row| (any value at least |row|: rowNormBound gives one).
using NegatedIpBoundedFunc = float (*)(const float* query, const float* row, size_t dimension, float bound,
                                       const double* query_tails, double row_norm);

// How many norms ipTailNorms writes for vectors of dimension floats:
// dimension / 32 + 1, one for each 32-float block a check can follow.
[[nodiscard]] size_t ipTailCount(size_t dimension);
// out[c] = the Euclidean norm of vector from element 32 x c on (out[0] the
// whole norm), summed in double and rounded up so that it is never below
// the exact one; ipTailCount(dimension) entries.
void ipTailNorms(const float* vector, size_t dimension, double* out);
// A value at least the Euclidean norm of vector: its norm summed in double,
// rounded up.
[[nodiscard]] double rowNormBound(const float* vector, size_t dimension);
// How far a kernel's inner product may lie from the exact one, relative to
// |a| x |b|: one rounding per product, one per addition in a lane and five
// for the fold. Products below the normal range may lose 2^-149 each besides.
[[nodiscard]] double innerProductRoundingBound(size_t dimension);

struct DistanceKernel {
    DistanceIsa isa;
    const char* name;  // "scalar", "avx2", "avx512"
    L2SquaredFunc l2_squared;
    L2SquaredBoundedFunc l2_squared_bounded;
    L2SquaredBatchFunc l2_squared_batch;
    L2SquaredPairBatchFunc l2_squared_pair_batch;
    DotTileFunc dot_tile;
    L2SquaredPanelsFunc l2_squared_panels;
    InnerProductFunc inner_product;
    InnerProductBatchFunc inner_product_batch;
    NegatedIpBoundedFunc negated_ip_bounded;
};

// How far below the exact squared distance of two vectors of dimension
// floats each kernel's result may lie, relative to it: one rounding per
// difference and two per square, one per addition in a lane and five for
// the fold. Terms below the normal range may lose up to 2^-149 each besides.
[[nodiscard]] double distanceRoundingBound(size_t dimension);

// The relative error bound of dot_tile for vectors of dimension floats.
[[nodiscard]] double dotErrorBound(size_t dimension);

// Whether this processor can run the kernel of isa.
[[nodiscard]] bool distanceIsaSupported(DistanceIsa isa);

// The kernel of isa, or null when this processor cannot run it. Tests and
// benchmarks pick an instruction set with it; the kernels hold no state.
[[nodiscard]] const DistanceKernel* distanceKernelFor(DistanceIsa isa);

// The kernel of the widest instruction set this processor runs; detected on
// the first call, the same kernel afterwards.
[[nodiscard]] const DistanceKernel& distanceKernel();

// The fastest kernel's squared distance of a and b.
[[nodiscard]] inline float l2Squared(const float* a, const float* b, size_t dimension) {
    return distanceKernel().l2_squared(a, b, dimension);
}

// The fastest kernel's distances from query to each of count rows of block.
inline void l2SquaredBatch(const float* query, const float* block, size_t count, size_t dimension,
                           float* out) {
    distanceKernel().l2_squared_batch(query, block, count, dimension, out);
}

// The fastest kernel's inner product of a and b.
[[nodiscard]] inline float innerProduct(const float* a, const float* b, size_t dimension) {
    return distanceKernel().inner_product(a, b, dimension);
}

}  // namespace vorn
