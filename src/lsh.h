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

struct LshParam {
    LshConf* conf;
    HashFamily* hash_family;  // l families, family t serves table t
    double* hash_values;      // k doubles: the projection values of the vector hashed last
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
int32_t computeLsh(void* data, int32_t index);
// Orders two doubles for the median sort: -1, 0 or 1; -1 when unordered.
int comp(const void* x, const void* y);
