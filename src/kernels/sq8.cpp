// sq8.cpp: the 8-bit scalar quantiser and its code-distance kernels.
#include "sq8.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "vorn/error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Turns float rows into one byte per element, with one step shared by all elements and an offset
// for each, and compares the codes in integer arithmetic. train measures the ranges and passes
// them to fromParts, which checks the parts before any encoding. The scalar, AVX2 and AVX-512
// functions compute the same integers and are grouped into one constant kernel per instruction
// set. sq8KernelFor hands out a kernel only if the processor can run it, and sq8Kernel remembers
// the widest one.
#define VORN_SQ8_X86 1
#endif

namespace vorn {

ScalarQuantizer8::ScalarQuantizer8(size_t dimension) : offsets_(dimension, 0.0F) {}


// Each element's offset is its minimum, but the step comes from the widest range alone, so that
// one unit of code difference means the same in every element. With ranges 0..1 and 0..51 the step
// is 0.2, and the first element uses only levels 0 to 5.
ScalarQuantizer8 ScalarQuantizer8::train(size_t count, size_t dimension, const float* rows) {
    if (count == 0 || dimension == 0) {
        throw Error("ScalarQuantizer8::train: there must be at least one row of at least one element, not " +
                    std::to_string(count) + " rows of " + std::to_string(dimension) + ".");
    }
    std::vector<float> low(rows, rows + dimension);
    std::vector<float> high(low);
    for (size_t r = 0; r < count; ++r) {
        const float* row = rows + r * dimension;
        for (size_t j = 0; j < dimension; ++j) {
            // Tested before the comparisons, since min and max would not reliably carry a
            // not-a-number through to a later check.
            if (!std::isfinite(row[j])) {
                throw Error("ScalarQuantizer8::train: element " + std::to_string(j) + " of row " + std::to_string(r) +
                            " is not a finite number.");
            }
            low[j] = std::min(low[j], row[j]);
            high[j] = std::max(high[j], row[j]);
        }
    }
    double widest = 0.0;
    for (size_t j = 0; j < dimension; ++j) {
        // Subtracted in double: a range from -3e38 to 3e38 is too wide for a float, while its
        // 255th part fits one again.
        widest = std::max(widest, static_cast<double>(high[j]) - static_cast<double>(low[j]));
    }
    // Rounded up, so that the widest range maps into 0..255 with the last
    // value at most a rounding beyond 255 (clamped by encode).
    auto step = static_cast<float>(widest / 255.0);
    // When all rows are equal the range is 0 and a step of 1 serves, as every level is 0 anyway. A
    // range above 0 whose step underflows gets the smallest positive float, because fromParts
    // refuses 0.
    if (!(step > 0.0F) || !std::isfinite(step)) step = widest > 0.0 ? std::nextafter(0.0F, 1.0F) : 1.0F;
    return fromParts(dimension, step, std::move(low));
}

// Both train and callers with saved parts come through here, so the same conditions hold for
// either. The offsets are moved in, not copied.
ScalarQuantizer8 ScalarQuantizer8::fromParts(size_t dimension, float step, std::vector<float> offsets) {
    if (offsets.size() != dimension) {
        throw Error("ScalarQuantizer8: " + std::to_string(offsets.size()) + " offsets given for " +
                    std::to_string(dimension) + " elements.");
    }
    // Written as a negation so that not-a-number, which fails every comparison, is refused too.
    if (!(step > 0.0F) || !std::isfinite(step)) {
        throw Error("ScalarQuantizer8: the step must be a finite number above 0.");
    }
    for (size_t j = 0; j < dimension; ++j) {
        if (!std::isfinite(offsets[j])) {
            throw Error("ScalarQuantizer8: offset " + std::to_string(j) + " is not a finite number.");
        }
    }
    if (dimension > kMaxDimension) {
        throw Error("ScalarQuantizer8: " + std::to_string(dimension) + " elements, more than the " +
                    std::to_string(kMaxDimension) + " a code may have.");
    }
    ScalarQuantizer8 quantizer(0);
    quantizer.step_ = step;
    // Encoding multiplies by this reciprocal instead of dividing, so it must change together with
    // step_.
    quantizer.inverse_ = 1.0F / step;
    quantizer.offsets_ = std::move(offsets);
    return quantizer;
}

namespace {

// One element's byte: level = (x - offset) x inverse, each operation in float.
inline uint8_t levelByte(float level) {
    // Not-a-number fails both tests and lands on 0.
    if (!(level > 0.0F)) return 0;
    // Tested before the cast, because converting a float beyond the range of a byte is undefined;
    // infinity ends here as well.
    if (level >= 254.5F) return 255;
    // Adding a half and truncating rounds to the nearest level, halves upward: 2.4 gives 2 and 2.5
    // gives 3.
    return static_cast<uint8_t>(level + 0.5F);
}

}  // namespace

// With offset -1 and step 0.5, an element of 0.3 has level 1.3 x 2 = 2.6 and becomes 3. Values
// outside the trained range are clamped to 0 or 255.
void ScalarQuantizer8::encode(const float* row, uint8_t* code) const {
    const float* offsets = offsets_.data();
    for (size_t j = 0; j < offsets_.size(); ++j) code[j] = levelByte((row[j] - offsets[j]) * inverse_);
}

// Gives the code encode would give for the row of differences, without storing that row. The
// offsets and step therefore have to describe differences from centroids, not the rows themselves.
void ScalarQuantizer8::encodeResidual(const float* row, const float* centroid, uint8_t* code) const {
    const float* offsets = offsets_.data();
    for (size_t j = 0; j < offsets_.size(); ++j) {
        const float difference = row[j] - centroid[j];
        code[j] = levelByte((difference - offsets[j]) * inverse_);
    }
}

// The sum is kept in 32 bits, which hold at most 66051 elements of 255^2; a longer code could wrap
// around.
uint32_t ScalarQuantizer8::codeNorm(const uint8_t* code, size_t dimension) {
    uint32_t norm = 0;
    for (size_t j = 0; j < dimension; ++j) norm += static_cast<uint32_t>(code[j]) * code[j];
    return norm;
}

// Rows and codes are both packed without gaps, so codes needs count x dimension bytes.
void ScalarQuantizer8::encodeBatch(size_t count, const float* rows, uint8_t* codes) const {
    const size_t d = offsets_.size();
    for (size_t r = 0; r < count; ++r) encode(rows + r * d, codes + r * d);
}

namespace {

uint64_t distanceScalar(const uint8_t* a, const uint8_t* b, size_t dimension) {
    uint64_t total = 0;
    for (size_t j = 0; j < dimension; ++j) {
        // Widened to signed first, as the difference may be negative; its square is at most 65025.
        const int32_t difference = static_cast<int32_t>(a[j]) - static_cast<int32_t>(b[j]);
        total += static_cast<uint64_t>(difference * difference);
    }
    return total;
}

uint64_t dotScalar(const uint8_t* a, const uint8_t* b, size_t dimension) {
    uint64_t total = 0;
    for (size_t j = 0; j < dimension; ++j) total += static_cast<uint64_t>(static_cast<uint32_t>(a[j]) * b[j]);
    return total;
}

template <Sq8DotFunc kDot>
void normsBatchOf(const uint8_t* query, uint64_t query_norm, const uint8_t* codes, const uint32_t* norms,
                  size_t count, size_t dimension, uint64_t* out) {
    for (size_t r = 0; r < count; ++r) {
        // Uses |q - c|^2 = |q|^2 + |c|^2 - 2 q.c, exact in integers. For q = {1, 2} and c = {3, 4}
        // it is 5 + 25 - 2 x 11 = 8. Both norms must be the codeNorm of these very codes, or the
        // unsigned result can wrap to a huge distance.
        out[r] = query_norm + norms[r] - 2 * kDot(query, codes + r * dimension, dimension);
    }
}

template <Sq8DistanceFunc kDistance>
void batchOf(const uint8_t* query, const uint8_t* codes, size_t count, size_t dimension, uint64_t* out) {
    for (size_t r = 0; r < count; ++r) out[r] = kDistance(query, codes + r * dimension, dimension);
}

#if defined(VORN_SQ8_X86)

// The vector kernels add squares of byte differences in 32-bit lanes, a
// block of kBlock bytes at a time: each lane then holds at most kBlock / 8 x
// 2 x 255^2 (about 66 million), far from overflowing, and the lanes are
// added into the 64-bit total after each block.
constexpr size_t kBlock = 16384;

__attribute__((target("avx2"))) uint64_t distanceAvx2(const uint8_t* a, const uint8_t* b, size_t dimension) {
    uint64_t total = 0;
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    while (dimension - i >= 32) {
        // Both bounds are multiples of 32, so the inner loop stops exactly at end. For dimension
        // 20010 the blocks end at 16384 and 20000, and the scalar code takes the last 10 bytes.
        const size_t end = i + std::min(kBlock, (dimension - i) / 32 * 32);
        __m256i sum = _mm256_setzero_si256();
        for (; i < end; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            // The larger minus the smaller is the absolute difference and fits a byte; a plain
            // subtraction would wrap, 3 - 5 giving 254.
            const __m256i difference = _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y));
            // Interleaving with zeros widens the bytes to 16 bits. It works within each 128-bit
            // half, so the order is not the row's, which a sum does not notice.
            const __m256i low = _mm256_unpacklo_epi8(difference, zero);
            const __m256i high = _mm256_unpackhi_epi8(difference, zero);
            // Squares the 16-bit values and adds neighbouring pairs into 32-bit lanes.
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(low, low));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(high, high));
        }
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
        for (const uint32_t lane : lanes) total += lane;
    }
    return total + distanceScalar(a + i, b + i, dimension - i);
}

__attribute__((target("avx512f,avx512bw"))) uint64_t distanceAvx512(const uint8_t* a, const uint8_t* b,
                                                                    size_t dimension) {
    uint64_t total = 0;
    const __m512i zero = _mm512_setzero_si512();
    size_t i = 0;
    while (i < dimension) {
        const size_t end = std::min(dimension, i + kBlock);
        __m512i sum = _mm512_setzero_si512();
        for (; i < end; i += 64) {
            // The last bytes of a row under a mask: nothing past it is read.
            const size_t left = end - i;
            // With 5 bytes left the mask is binary 11111. A full 64 is handled apart because
            // shifting a 64-bit value by 64 is undefined.
            const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
            const __m512i x = _mm512_maskz_loadu_epi8(mask, a + i);
            const __m512i y = _mm512_maskz_loadu_epi8(mask, b + i);
            const __m512i difference = _mm512_sub_epi8(_mm512_max_epu8(x, y), _mm512_min_epu8(x, y));
            const __m512i low = _mm512_unpacklo_epi8(difference, zero);
            const __m512i high = _mm512_unpackhi_epi8(difference, zero);
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(low, low));
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(high, high));
        }
        // The loop steps by 64 and may overshoot the end of the last block, reaching 128 for a
        // dimension of 100.
        i = end;
        alignas(64) uint32_t lanes[16];
        _mm512_store_si512(lanes, sum);
        for (const uint32_t lane : lanes) total += lane;
    }
    return total;
}

__attribute__((target("avx2"))) uint64_t dotAvx2(const uint8_t* a, const uint8_t* b, size_t dimension) {
    uint64_t total = 0;
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    while (dimension - i >= 32) {
        const size_t end = i + std::min(kBlock, (dimension - i) / 32 * 32);
        __m256i sum = _mm256_setzero_si256();
        for (; i < end; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            // The multiply takes signed 16-bit inputs, so both sides are widened with zeros first
            // and stay within 0..255.
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero)));
        }
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
        for (const uint32_t lane : lanes) total += lane;
    }
    return total + dotScalar(a + i, b + i, dimension - i);
}

// With the byte dot product of AVX-512 VNNI, which multiplies unsigned by
// signed bytes: b is read as b - 128 (its top bit flipped), and 128 x sum a
// is added back, the sum from the sums of absolute differences against 0.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) uint64_t dotAvx512(const uint8_t* a, const uint8_t* b,
                                                                          size_t dimension) {
    // Signed, since the products with b - 128 can be negative. For a = 2 and b = 3 the sum is 2 x
    // -125 = -250, and adding 128 x 2 gives 6.
    int64_t total = 0;
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i zero = _mm512_setzero_si512();
    __m512i sums_of_a = _mm512_setzero_si512();
    size_t i = 0;
    while (i < dimension) {
        const size_t end = std::min(dimension, i + kBlock);
        __m512i sum = _mm512_setzero_si512();
        for (; i < end; i += 64) {
            const size_t left = end - i;
            const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
            const __m512i x = _mm512_maskz_loadu_epi8(mask, a + i);
            // Bytes masked off become -128 after the flip, but x is 0 there, so they add nothing.
            const __m512i y = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, b + i), flip);
            // The instruction saturates, which would silently spoil the sum; a block adds at most
            // 256 x 4 x 255 x 128, about 33 million, to a lane.
            sum = _mm512_dpbusd_epi32(sum, x, y);
            // Collected in 64-bit lanes, so this sum can run across blocks and is read out once at
            // the end.
            sums_of_a = _mm512_add_epi64(sums_of_a, _mm512_sad_epu8(x, zero));
        }
        i = end;
        alignas(64) int32_t lanes[16];
        _mm512_store_si512(lanes, sum);
        for (const int32_t lane : lanes) total += lane;
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, sums_of_a);
    uint64_t sum_a = 0;
    for (const uint64_t lane : lanes) sum_a += lane;
    return static_cast<uint64_t>(total + 128 * static_cast<int64_t>(sum_a));
}

// normsBatchOf for AVX-512: the query's bytes read once and their sum taken
// once; each row folded into 16 lanes, then across them.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void normsBatchAvx512(
    const uint8_t* query, uint64_t query_norm, const uint8_t* codes, const uint32_t* norms, size_t count,
    size_t dimension, uint64_t* out) {
    // The loop below keeps a whole row in 32-bit lanes, so rows longer than a block go to the
    // version that empties its lanes block by block.
    if (dimension > kBlock) {
        normsBatchOf<dotAvx512>(query, query_norm, codes, norms, count, dimension, out);
        return;
    }
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    uint64_t sum_query = 0;
    // The correction of 128 x this sum depends on the query alone and so serves every row.
    for (size_t j = 0; j < dimension; ++j) sum_query += query[j];
    const size_t whole = dimension / 64 * 64;
    const size_t left = dimension - whole;
    // left is below 64, so the shift is defined. A dimension of 100 gives 64 whole bytes and a
    // mask of 36 bits.
    const __mmask64 tail = left == 0 ? 0 : (__mmask64{1} << left) - 1;
    constexpr auto kHalf = static_cast<__mmask8>(0x0F);
    for (size_t r = 0; r < count; ++r) {
        const uint8_t* row = codes + r * dimension;
        __m512i sum = _mm512_setzero_si512();
        for (size_t i = 0; i < whole; i += 64) {
            const __m512i y = _mm512_xor_si512(_mm512_loadu_si512(row + i), flip);
            // The operand order matters: the query is read as unsigned bytes, the flipped row as
            // signed ones.
            sum = _mm512_dpbusd_epi32(sum, _mm512_loadu_si512(query + i), y);
        }
        if (left != 0) {
            const __m512i y = _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, row + whole), flip);
            sum = _mm512_dpbusd_epi32(sum, _mm512_maskz_loadu_epi8(tail, query + whole), y);
        }
        // Lanes of at most kBlock / 16 x 4 x 255 x 128 in magnitude: the
        // folds in 32 bits cannot overflow.
        const __m256i eight = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(kHalf, sum, 0),
                                               _mm512_maskz_extracti64x4_epi64(kHalf, sum, 1));
        // Folds eight lanes to four, two and one: 0x4E swaps the two 64-bit halves, 0xB1 the
        // neighbours within each half.
        const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
        const __m128i two = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0x4E));
        const __m128i one = _mm_add_epi32(two, _mm_shuffle_epi32(two, 0xB1));
        const int64_t dot = static_cast<int64_t>(_mm_cvtsi128_si32(one)) + 128 * static_cast<int64_t>(sum_query);
        out[r] = query_norm + norms[r] - 2 * static_cast<uint64_t>(dot);
    }
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// Requires VNNI as well, which the dot products are compiled for. Without it the AVX-512 kernel is
// withheld entirely, its distance function included.
bool hasAvx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vnni") != 0;
}

#endif

// The entries are matched to the fields of Sq8Kernel by position, so the three tables must keep
// the same order.
constexpr Sq8Kernel kScalar{DistanceIsa::kScalar, "scalar", distanceScalar, batchOf<distanceScalar>, dotScalar,
                            normsBatchOf<dotScalar>};
#if defined(VORN_SQ8_X86)
constexpr Sq8Kernel kAvx2{DistanceIsa::kAvx2, "avx2", distanceAvx2, batchOf<distanceAvx2>, dotAvx2,
                          normsBatchOf<dotAvx2>};
constexpr Sq8Kernel kAvx512{DistanceIsa::kAvx512, "avx512", distanceAvx512, batchOf<distanceAvx512>, dotAvx512,
                            normsBatchAvx512};
#endif

}  // namespace

// Null means the kernel cannot run here, either because the processor lacks the instructions or
// because the build is not for x86, where only the scalar case exists.
const Sq8Kernel* sq8KernelFor(DistanceIsa isa) {
    switch (isa) {
        case DistanceIsa::kScalar: return &kScalar;
#if defined(VORN_SQ8_X86)
        case DistanceIsa::kAvx2: return hasAvx2() ? &kAvx2 : nullptr;
        case DistanceIsa::kAvx512: return hasAvx512bw() ? &kAvx512 : nullptr;
#endif
        default: return nullptr;
    }
}

const Sq8Kernel& sq8Kernel() {
    // A function-local static is initialised once, even when several threads arrive together. It
    // points at constants of static lifetime, so the reference returned stays valid.
    static const Sq8Kernel* const best = [] {
        // Widest first: the first kernel the processor can run wins, and the scalar one below
        // guarantees a result.
        for (const DistanceIsa isa : {DistanceIsa::kAvx512, DistanceIsa::kAvx2}) {
            if (const Sq8Kernel* kernel = sq8KernelFor(isa)) return kernel;
        }
        return &kScalar;
    }();
    return *best;
}

}  // namespace vorn
