// lsh_kernel.h: internal to the library. The all-tables LSH kernel: every
// table's projection vectors interleaved eight at a time, with the
// instruction-set variants that fill the projections and the E2LSH terms.
// Users hold it only through LshParam::kernel and include lsh.h. It knows
// a set's shape and its families, nothing of the configuration record.
#pragma once

#include <cstdint>
#include <limits>

// One table's hash functions.
struct HashFamily {
    float** a;      // k projection vectors of dimension floats
    float* b;       // k offsets
    uint32_t* uhf;  // k coefficients, the same in every family of a set
};

// The instruction sets the all-tables path can run on; every one gives the
// same bits.
enum class LshIsa : int32_t { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
// Whether this processor can run isa.
[[nodiscard]] bool lshIsaSupported(LshIsa isa);
// The widest instruction set this processor runs, found once (on the first
// call, safely from any thread) and never changed: every kernel made starts on it.
[[nodiscard]] LshIsa lshBestIsa();

// What one hashing of a vector writes: a caller that owns one can hash
// beside others on the same parameter set. Made for a configuration's shape.
struct LshScratch {
    float* scaled;         // dimension: the vector divided by r
    double* projections;   // l x k rounded up to 8: the projection values, q = t x k + j
    uint32_t* terms;       // as many: the reduced E2LSH terms
    double* hash_values;   // k: one table's values being combined (Hamming LSH sorts them here)
};

// The all-tables path, made once with the parameter set: every table's
// projection vectors interleaved eight at a time, so that one pass over a
// vector's elements advances the l x k projection sums together.
// Projection q = t x k + j is lane q % 8 of group q / 8; the lanes past l x k
// hold zeros and are never read back. It is a copy: families changed after
// the build are not seen by the all-tables path (writers change both). The
// kernel itself is only read while hashing; the process-wide functions
// (computeLsh, computeLshAll) write the set's own scratch.
struct LshKernel {
    LshIsa isa;               // the instruction set this kernel hashes with
    int32_t l;                // the shape the copy was made for
    int32_t k;
    int32_t dimension;
    int32_t groups;           // (l x k + 7) / 8
    float* rows;              // groups x dimension x 8: for group g, element e, the 8 a values
    double* offsets;          // groups x 8: b widened to double
    uint32_t* coefficients;   // groups x 8: the uhf entry of each projection (E2LSH terms)
    LshScratch* scratch;      // the working space of computeLsh and computeLshAll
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

// The interleaved copy of the l families of a built set of k projections
// per table on vectors of dimension floats, hashing with lshBestIsa(); null
// when the shape does not fit or memory runs out, and the set then hashes
// table by table.
[[nodiscard]] LshKernel* makeLshKernel(int32_t l, int32_t k, int32_t dimension, const HashFamily* families);
// Makes kernel hash with isa (tests and benchmarks comparing them); false,
// changing nothing, when the processor cannot run it. It writes the kernel:
// no thread may hash with it meanwhile.
[[nodiscard]] bool lshKernelSetIsa(LshKernel* kernel, LshIsa isa);
// Releases a kernel and its arrays. Null is ignored.
void releaseLshKernel(LshKernel* kernel);

// Working space for l tables of k projections on vectors of dimension
// floats, or null when memory runs out.
[[nodiscard]] LshScratch* makeLshScratch(int32_t l, int32_t k, int32_t dimension);
// Releases a scratch and its arrays. Null is ignored.
void releaseLshScratch(LshScratch* scratch);

// Scales data into scratch->scaled, then fills scratch->projections with the
// kernel's instruction set: projection q of every group is |(sum + b) / w|,
// each sum taken over the elements in order. True when some lane came out
// not a number (padding lanes included). The kernel is only read.
[[nodiscard]] bool lshKernelProject(const LshKernel* kernel, LshScratch* scratch, const float* data, float r,
                                    float w);
// Fills scratch->terms with the E2LSH term of every lane of scratch->projections.
void lshKernelTerms(const LshKernel* kernel, LshScratch* scratch);
