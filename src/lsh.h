// lsh.h: the configuration record and its file, the random sources, the
// L hash families drawn from them, and the LSH value of a vector for one
// table. The parameter set owns its configuration, families and working array.
#pragma once

#include <cassert>
#include <cstdint>

// Aborts like assert, naming the function as __func__ does. Assertions are
// part of the behaviour: no build defines NDEBUG.
#define VORN_ASSERT(expr) \
    (static_cast<bool>(expr) ? void(0) : __assert_fail(#expr, __FILE__, __LINE__, __func__))

// The configuration: eleven 4-byte fields, each named after its key.
// A key absent from the file leaves its field 0.
struct LshConf {
    float r;                   // divisor applied to every element before projection
    float w;                   // bucket width; 1.0 for Hamming LSH
    int32_t k;                 // projections per hash function
    int32_t l;                 // hash functions and tables
    int32_t size;              // slots per table
    int32_t dimension;         // floats per vector
    int32_t offset;            // locality window either side of a bucket
    int32_t max_steps;         // kick-out budget of one insertion
    float p;                   // Hamming LSH: stable index and power
    int32_t lsh_type;          // 0 E2LSH, 1 Hamming LSH
    int32_t optimize_kickout;  // 1 on, 0 off
};
static_assert(sizeof(LshConf) == 11 * 4);

// One table's hash functions.
struct HashFamily {
    float** a;      // k projection vectors of dimension floats
    float* b;       // k offsets
    uint32_t* uhf;  // k coefficients, the same in every family of a set
};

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

struct LshParam {
    LshConf* conf;
    HashFamily* hash_family;  // l families, family t serves table t
    double* hash_values;      // k doubles: the projection values of the vector hashed last
    LshKernel* kernel = nullptr;  // null when it could not be made (or the set is hand-made):
                                  // the per-table paths then serve
};

// The current parameter set; null until a build succeeds.
extern LshParam* global_lsh_param;

// A hash function: the item and a table index in, 32 bits out (read as unsigned).
using HashFunc = int32_t (*)(void* data, int32_t index);

// Reads filename into conf (cleared first), echoes it on stdout and returns 0;
// returns -1 with a message on stderr when the file cannot be read or a value
// is invalid. Null arguments abort.
[[nodiscard]] int32_t loadConfigFile(const char* filename, LshConf* conf);

// A float in [range_start, range_end] (bounds swapped when reversed); one draw.
[[nodiscard]] float getUniformRandom(float range_start, float range_end);
// A standard normal float by the cosine form of Box-Muller; two or more draws.
[[nodiscard]] float getGaussianRandom();
// An unsigned integer between the two bounds, both included; one or two draws.
[[nodiscard]] uint32_t getRandomUns32(uint32_t first, uint32_t second);

// Loads the configuration, draws the coefficients and the l families in their
// fixed order and publishes the set in global_lsh_param. Returns the set, or
// null with everything released and global_lsh_param unchanged.
[[nodiscard]] LshParam* initLshParam(const char* filename);
// Allocates k coefficients into *uhf and draws them. 0, or -1 with a message.
[[nodiscard]] int32_t initUniformHashFunction(uint32_t** uhf, const LshConf* conf);
// Fills num families. 0, or -1 with a message and every family array released.
[[nodiscard]] int32_t initHashFamily(const LshConf* conf, HashFamily* hash_family,
                                     const uint32_t* uhf, int32_t num);
// Releases the arrays of one family with k projection vectors.
void freeHashFamily(HashFamily* family, int32_t k);
// Releases a whole set; global_lsh_param is left as it is.
void freeLshParam(LshParam* param);

// The LSH value of data (dimension floats) for table index. Overwrites
// hash_values; ends the process when no set exists or lsh_type is unknown.
// Allocates nothing when the set has its kernel (the scaled copy goes
// there), except in programs built with VORN_PLAIN, which call computeLshPlain.
int32_t computeLsh(void* data, int32_t index);
// Orders two doubles for the median sort: -1, 0 or 1; -1 when unordered.
int comp(const void* x, const void* y);

// computeLsh as first written: a scaled copy allocated per call and one
// projection after the other. The reference the faster paths must match bit
// for bit; the programs use it when built with VORN_PLAIN.
int32_t computeLshPlain(void* data, int32_t index);

// The LSH values of data for all l tables at once, values_out[t] (l
// entries) being what computeLsh(data, t) returns, read as unsigned. Leaves
// hash_values as the call for table l - 1 would, and ends the process in the
// same cases. Allocates nothing; a set without a kernel that fits its
// configuration is hashed table by table with computeLsh.
void computeLshAll(const float* data, uint32_t* values_out);

// The instruction sets the all-tables path can run on. The best one the
// processor supports is chosen at start-up; every one gives the same bits.
enum class LshIsa : int32_t { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
// Whether this processor can run isa.
[[nodiscard]] bool lshIsaSupported(LshIsa isa);
// The instruction set computeLshAll uses now.
[[nodiscard]] LshIsa lshIsa();
// Makes computeLshAll use isa (tests, benchmarks); false, changing nothing,
// when the processor cannot run it.
[[nodiscard]] bool lshSetIsa(LshIsa isa);
