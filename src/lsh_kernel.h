// lsh_kernel.h: internal to the library. The all-tables LSH kernel: every
// table's projection vectors interleaved eight at a time, with the
// instruction-set variants that fill the projections and the E2LSH terms.
// Users hold it only through LshParam::kernel and include lsh.h.
#pragma once

#include <cstdint>
#include <limits>

#include "lsh.h"

// Working space of the all-tables path, made once with the parameter set:
// every table's projection vectors interleaved eight at a time, so that one
// pass over a vector's elements advances the l x k projection sums together.
// Projection q = t x k + j is lane q % 8 of group q / 8; the lanes past l x k
// hold zeros and are never read back. It is a copy: families changed after
// the build are not seen by the all-tables path (writers change both).
struct LshKernel {
    int32_t l;                // the shape the copy was made for
    int32_t k;
    int32_t dimension;
    int32_t groups;           // (l x k + 7) / 8
    float* rows;              // groups x dimension x 8: for group g, element e, the 8 a values
    double* offsets;          // groups x 8: b widened to double
    float* scaled;            // dimension: the vector divided by r
    double* projections;      // groups x 8: the projection values of the vector hashed last
    uint32_t* coefficients;   // groups x 8: the uhf entry of each projection (E2LSH terms)
    uint32_t* terms;          // groups x 8: the reduced E2LSH terms of the vector hashed last
    uint32_t* values;         // l: scratch for callers of computeLshAll
};

constexpr int64_t kLshPrime = 4294967291LL;  // 2^32 - 5

// Float-to-int conversion as the hardware does it for a double: truncation
// toward zero, and -2^31 for a value out of range or not a number.
inline int32_t truncDoubleToInt32(double value) {
    if (!(value >= -2147483648.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The E2LSH term of one projection value and its coefficient: the value
// truncated as the hardware does, times the coefficient in 32 bits, reduced
// once below the prime.
inline uint32_t e2lshTerm(double value, uint32_t coefficient) {
    uint32_t m = static_cast<uint32_t>(truncDoubleToInt32(value)) * coefficient;
    if (m >= static_cast<uint32_t>(kLshPrime)) m = m - static_cast<uint32_t>(kLshPrime);
    return m;
}

// The interleaved copy of the l families of a built set; null when the
// shape does not fit or memory runs out, and the set then hashes table by table.
[[nodiscard]] LshKernel* makeLshKernel(const LshConf* conf, const HashFamily* families);
// Releases a kernel and its arrays. Null is ignored.
void releaseLshKernel(LshKernel* kernel);

// Scales data into kernel->scaled, then fills kernel->projections with the
// instruction set in use: projection q of every group is |(sum + b) / w|,
// each sum taken over the elements in order. True when some lane came out
// not a number (padding lanes included).
[[nodiscard]] bool lshKernelProject(LshKernel* kernel, const float* data, float r, float w);
// Fills kernel->terms with the E2LSH term of every lane of kernel->projections.
void lshKernelTerms(LshKernel* kernel);
