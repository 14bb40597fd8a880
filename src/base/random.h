// random.h: the random sources. A RandomSource is a generator with its own
// state, so that an object can own one; a null source stands for the
// process's random()/rand() stream, which the programs use unseeded. The
// draws below take either and consume the stream in the same way.
#pragma once

#include <cstdint>
#include <cstdlib>

// glibc's reentrant generator: the state table and the record that walks it.
// data points into state, so a source is never copied or moved once made;
// initialise it again where it then lives.
struct RandomSource {
    struct random_data data;
    char state[128];
};

// Starts source from seed with the default 128-byte table. Seed 1 gives the
// stream of a random() that was never seeded. Null aborts.
void randomSourceInit(RandomSource* source, unsigned seed);
// The next value of source as random() gives it, 0 to 2^31 - 1; a null
// source draws from random() itself.
[[nodiscard]] int32_t randomSourceNext(RandomSource* source);
// The next value as rand() gives it; a null source calls rand(). glibc's
// rand() and random() are one stream, so this draws as randomSourceNext does.
[[nodiscard]] int32_t randomSourceRand(RandomSource* source);

// Where a source stands: its table and the two places in it that random_r
// reads next. Restoring makes the source draw again what it drew after the save.
struct RandomSnapshot {
    char state[128];
    int32_t front;  // fptr and rptr, as offsets into the table
    int32_t rear;
};

[[nodiscard]] RandomSnapshot randomSourceSave(const RandomSource* source);
void randomSourceRestore(RandomSource* source, const RandomSnapshot& snapshot);

// A float in [range_start, range_end] (bounds swapped when reversed); one draw.
[[nodiscard]] float getUniformRandom(float range_start, float range_end);
[[nodiscard]] float getUniformRandom(RandomSource* source, float range_start, float range_end);
// A standard normal float by the cosine form of Box-Muller; two or more draws.
[[nodiscard]] float getGaussianRandom();
[[nodiscard]] float getGaussianRandom(RandomSource* source);
// An unsigned integer between the two bounds, both included; one or two draws.
[[nodiscard]] uint32_t getRandomUns32(uint32_t first, uint32_t second);
[[nodiscard]] uint32_t getRandomUns32(RandomSource* source, uint32_t first, uint32_t second);
