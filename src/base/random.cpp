// random.cpp: the generator object and the draws made from a source.
#include "random.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "vorn_assert.h"

void randomSourceInit(RandomSource* source, unsigned seed) {
    VORN_ASSERT(source != nullptr);
    // initstate_r reads fields of the record before it sets them.
    std::memset(source, 0, sizeof(*source));
    const int status = initstate_r(seed, source->state, sizeof(source->state), &source->data);
    // The arguments are non-null and the table has a fixed 128 bytes, so a nonzero status means a
    // programming error and aborts.
    VORN_ASSERT(status == 0);
}

int32_t randomSourceNext(RandomSource* source) {
    // random() returns a long between 0 and 2^31 - 1, so the narrowing keeps its value.
    if (source == nullptr) return static_cast<int32_t>(random());
    int32_t value = 0;
    random_r(&source->data, &value);
    return value;
}

int32_t randomSourceRand(RandomSource* source) {
    if (source == nullptr) return static_cast<int32_t>(std::rand());
    return randomSourceNext(source);
}

RandomSnapshot randomSourceSave(const RandomSource* source) {
    VORN_ASSERT(source != nullptr);
    RandomSnapshot snapshot{};
    std::memcpy(snapshot.state, source->state, sizeof(snapshot.state));
    // The two pointers are kept as distances from data.state, in 32-bit words, since their
    // addresses mean nothing in another source.
    snapshot.front = static_cast<int32_t>(source->data.fptr - source->data.state);
    snapshot.rear = static_cast<int32_t>(source->data.rptr - source->data.state);
    return snapshot;
}

// source must have been initialised before: its own data.state stays and the saved offsets are
// applied to it. The whole table is copied back because random_r rewrites an entry of it at each
// draw.
void randomSourceRestore(RandomSource* source, const RandomSnapshot& snapshot) {
    VORN_ASSERT(source != nullptr);
    std::memcpy(source->state, snapshot.state, sizeof(source->state));
    source->data.fptr = source->data.state + snapshot.front;
    source->data.rptr = source->data.state + snapshot.rear;
}

float getUniformRandom(float range_start, float range_end) {
    return getUniformRandom(nullptr, range_start, range_end);
}

float getUniformRandom(RandomSource* source, float range_start, float range_end) {
    if (range_start > range_end) std::swap(range_start, range_end);
    const float width = static_cast<float>(range_end - range_start);
    const long r = randomSourceNext(source);
    // r * width has at most 55 significant bits and the divisor is 2^31, so
    // both steps are exact in the 64-bit mantissa of long double.
    const long double scaled = static_cast<long double>(r) * width / 2147483648.0L;
    // The sum is rounded to float, so range_end itself can come out: for 0 to 1, a draw of 2^31 -
    // 1 rounds up to 1.0F. A draw of 2^30 in 2 to 6 gives 2 + 4 / 2 = 4.
    const float ret = static_cast<float>(range_start + scaled);
    VORN_ASSERT(ret >= range_start && ret <= range_end);
    return ret;
}

float getGaussianRandom() { return getGaussianRandom(nullptr); }

float getGaussianRandom(RandomSource* source) {
    // Zero is drawn again because its logarithm is infinite. The smallest value left is 2^-31,
    // which bounds the result at about 6.56 either way.
    float u1 = getUniformRandom(source, 0.0F, 1.0F);
    while (u1 == 0.0F) u1 = getUniformRandom(source, 0.0F, 1.0F);
    const float u2 = getUniformRandom(source, 0.0F, 1.0F);
    const double s = std::sqrt(-2.0 * static_cast<double>(logf(u1)));
    const float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return static_cast<float>(static_cast<double>(cosf(angle)) * s);
}

uint32_t getRandomUns32(uint32_t first, uint32_t second) { return getRandomUns32(nullptr, first, second); }

uint32_t getRandomUns32(RandomSource* source, uint32_t first, uint32_t second) {
    if (first > second) std::swap(first, second);
    const uint32_t difference = second - first;
    const uint64_t count = static_cast<uint64_t>(difference) + 1;  // up to 2^32
    // A difference below 2^31 needs one draw: r * count stays below 2^62 and the shift gives 0 to
    // count - 1. For 10 to 15 count is 6, and r = 2^30 gives 3, so 13.
    if (static_cast<int32_t>(difference) >= 0) {
        const uint64_t r = static_cast<uint64_t>(randomSourceNext(source));
        return first + static_cast<uint32_t>((r * count) >> 31);
    }
    // The draws stand in separate statements so that their order, upper 31 bits first, is fixed
    // for a given stream.
    const uint64_t high = static_cast<uint64_t>(randomSourceNext(source));
    const uint64_t low = static_cast<uint64_t>(randomSourceNext(source));
    const double v = static_cast<double>((high << 31) + low);
    const long double scaled =
        static_cast<long double>(v) * static_cast<long double>(static_cast<double>(count)) /
        4611686018427387904.0L;
    return first + static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(scaled)));
}
