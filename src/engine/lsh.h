// lsh.h: the L hash families of a parameter set and the LSH value of a
// vector for one table or for all of them. The parameter set owns its
// configuration, families, working array and all-tables kernel; the
// configuration record and the random sources have units of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "lsh_kernel.h"
#include "random.h"

// HashFamily (one table's hash functions) and LshKernel (the all-tables
// kernel of a set) are in lsh_kernel.h, internal to the library.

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

// Loads the configuration, draws the coefficients and the l families in their
// fixed order and publishes the set in global_lsh_param. Returns the set, or
// null with everything released and global_lsh_param unchanged.
[[nodiscard]] LshParam* initLshParam(const char* filename);
// The set initLshParam builds from conf (copied), drawn from source (null:
// the process's random()) in the same order, printing and publishing
// nothing; name stands for the configuration's source in the messages.
// Null with the sentence initLshParam prints (no newline; empty when
// memory ran out) in *error, and nothing left allocated.
[[nodiscard]] LshParam* buildLshParam(const LshConf& conf, RandomSource* source, const char* name,
                                      std::string* error);
// initLshParam for the tools and tests that hold a configuration as text:
// parses text as the bytes of a file called name, builds the set from the
// process's random() as initLshParam does and publishes it, printing
// nothing. Null with the sentence initLshParam would print (no newline) in
// *error, and global_lsh_param unchanged.
[[nodiscard]] LshParam* publishLshParam(std::string_view text, const char* name, std::string* error);
// Allocates k coefficients into *uhf and draws them. 0, or -1 with a message.
[[nodiscard]] int32_t initUniformHashFunction(uint32_t** uhf, const LshConf* conf);
// The same drawn from source, printing nothing: false with the sentence in *error.
[[nodiscard]] bool drawUniformHashFunction(uint32_t** uhf, const LshConf* conf, RandomSource* source,
                                           std::string* error);
// Fills num families. 0, or -1 with a message and every family array released.
[[nodiscard]] int32_t initHashFamily(const LshConf* conf, HashFamily* hash_family,
                                     const uint32_t* uhf, int32_t num);
// The same drawn from source, printing nothing: false with the sentence in *error.
[[nodiscard]] bool drawHashFamilies(const LshConf* conf, HashFamily* hash_family, const uint32_t* uhf,
                                    int32_t num, RandomSource* source, std::string* error);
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

// What one hashing writes (lsh_kernel.h): with one of its own, a caller
// hashes with computeLshAllWith beside any other caller of the same set.
struct LshScratch;
// Working space for param's shape; null when memory runs out.
[[nodiscard]] LshScratch* lshScratchCreate(const LshParam* param);
// Releases it. Null is ignored.
void lshScratchRelease(LshScratch* scratch);
// computeLshAll on param rather than global_lsh_param, writing only scratch
// (which keeps every table's projection values for callers that probe near
// them) and values_out: the set itself is only read, so any number of
// threads may hash at once, each with its own scratch. The same values as
// computeLshAll; an unknown lsh_type ends the process as there.
void computeLshAllWith(const LshParam* param, LshScratch* scratch, const float* data, uint32_t* values_out);
// The bytes a built set holds: configuration, families, kernel and scratch.
[[nodiscard]] size_t lshParamBytes(const LshParam* param);

// The instruction set of a set's all-tables path (LshIsa, lsh_kernel.h):
// every kernel starts on lshBestIsa(), chosen once per process; no global
// is written afterwards. The one param hashes with (lshBestIsa() without a kernel).
[[nodiscard]] LshIsa lshParamIsa(const LshParam* param);
// Makes param's all-tables path use isa (tests, benchmarks comparing them);
// false, changing nothing, when the processor cannot run it or param has no
// kernel. It writes the set: no thread may hash on it meanwhile.
[[nodiscard]] bool lshParamSetIsa(LshParam* param, LshIsa isa);
