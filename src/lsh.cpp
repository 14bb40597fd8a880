// lsh.cpp: configuration file, random sources, hash families and LSH values.
#include "lsh.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORN_X86 1
#endif

LshParam* global_lsh_param = nullptr;

namespace {

constexpr int64_t kPrime = 4294967291LL;  // 2^32 - 5
constexpr double kMedianScale = 1.425;
constexpr double kPi = 3.141592653589793;

// calloc that never asks for zero bytes, so a count of 0 is no failure.
void* allocZeroed(int64_t count, size_t size) {
    if (count < 0) return nullptr;
    if (count == 0) count = 1;
    if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(static_cast<size_t>(count), size);
}

// atoi with the saturation of a 32-bit long: beyond the range gives its nearest end.
int32_t toInt32(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Float-to-int conversion as the hardware does it: truncation toward zero,
// and -2^31 for a value out of range or not a number.
int32_t truncToInt32(long double value) {
    if (!(value >= -2147483648.0L && value < 2147483648.0L)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// A float value passes when it is greater than 0 and finite.
bool validPositive(float value) { return value > 0.0F && !std::isinf(value); }

void printConfig(const LshConf* conf) {
    std::printf(
        "r = %.2f\nw = %.2f\nk = %d\nl = %d\nsize = %d\noffset = %d\ndimension = %d\n"
        "max_steps = %d\np = %.4f\nlsh_type = %s\noptimize %s\n\n",
        static_cast<double>(conf->r), static_cast<double>(conf->w), conf->k, conf->l, conf->size,
        conf->offset, conf->dimension, conf->max_steps, static_cast<double>(conf->p),
        conf->lsh_type == 0 ? "E2LSH" : "Hamming LSH", conf->optimize_kickout == 1 ? "on" : "off");
}

// Converts, stores and tests one value. False when the value fails its test;
// a key that is none of the eleven is ignored and passes.
bool storeValue(LshConf* conf, const char* key, const char* value) {
    auto real = [&](float* field) {
        *field = static_cast<float>(std::atof(value));
        return validPositive(*field);
    };
    auto count = [&](int32_t* field, int32_t minimum) {
        *field = toInt32(value);
        return *field >= minimum;
    };
    if (std::strcmp(key, "r") == 0) return real(&conf->r);
    if (std::strcmp(key, "w") == 0) return real(&conf->w);
    if (std::strcmp(key, "k") == 0) return count(&conf->k, 1);
    if (std::strcmp(key, "l") == 0) return count(&conf->l, 1);
    if (std::strcmp(key, "dimension") == 0) return count(&conf->dimension, 1);
    if (std::strcmp(key, "size") == 0) return count(&conf->size, 1);
    if (std::strcmp(key, "max_steps") == 0) return count(&conf->max_steps, 1);
    if (std::strcmp(key, "p") == 0) return real(&conf->p);
    if (std::strcmp(key, "lsh_type") == 0) {
        if (std::strcmp(value, "e") == 0) conf->lsh_type = 0;
        else if (std::strcmp(value, "h") == 0) conf->lsh_type = 1;
        else return false;
        return true;
    }
    if (std::strcmp(key, "optimize_kickout") == 0) {
        if (std::strcmp(value, "on") == 0) conf->optimize_kickout = 1;
        else if (std::strcmp(value, "off") == 0) conf->optimize_kickout = 0;
        else return false;
        return true;
    }
    if (std::strcmp(key, "offset") == 0) return count(&conf->offset, 0);
    return true;
}

// One element of a symmetric p-stable variable (Chambers-Mallows-Stuck),
// with the narrowings of each step written out.
float drawStableElement(double p) {
    const float u1 = getUniformRandom(0.0F, 1.0F);
    const float u2 = getUniformRandom(0.0F, 1.0F);
    const double theta = (static_cast<double>(u1) - 0.5) * kPi;
    const float s = sinf(static_cast<float>(p * theta));
    const float g = powf(cosf(static_cast<float>(theta)), static_cast<float>(1.0 / p));
    const float q = static_cast<float>(s / g);
    const float e = static_cast<float>((1.0 - p) / p);
    const float h = cosf(static_cast<float>((1.0 - p) * theta));
    const float d = static_cast<float>(static_cast<double>(h) / -std::log(static_cast<double>(u2)));
    return static_cast<float>(powf(d, e) * q);
}

void releaseFamilies(HashFamily* hash_family, int32_t num, int32_t k) {
    for (int32_t i = 0; i < num; ++i) {
        freeHashFamily(&hash_family[i], k);
        hash_family[i] = HashFamily{.a = nullptr, .b = nullptr, .uhf = nullptr};
    }
}

// ---------------------------------------------------------------------------
// The all-tables kernel

constexpr int32_t kLanes = 8;  // projections per group of the interleaved copy

// 64-byte aligned, zeroed storage for count elements of size bytes (at least
// one element); null when the size does not fit or memory runs out.
void* allocAligned(int64_t count, size_t size) {
    if (count < 0) return nullptr;
    if (count == 0) count = 1;
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), size, &bytes)) return nullptr;
    if (bytes > std::numeric_limits<size_t>::max() - 63) return nullptr;
    bytes = (bytes + 63) & ~static_cast<size_t>(63);
    void* block = std::aligned_alloc(64, bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void releaseKernel(LshKernel* kernel) {
    if (kernel == nullptr) return;
    std::free(kernel->rows);
    std::free(kernel->offsets);
    std::free(kernel->scaled);
    std::free(kernel->projections);
    std::free(kernel->coefficients);
    std::free(kernel->terms);
    std::free(kernel->values);
    std::free(kernel);
}

// The interleaved copy of the families of a built set; null when memory
// runs out, and the set then hashes table by table.
LshKernel* makeKernel(const LshConf* conf, const HashFamily* families) {
    const int32_t l = conf->l;
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    if (l < 1 || k < 0 || dimension < 0) return nullptr;
    const int64_t projections = static_cast<int64_t>(l) * k;
    const int64_t groups = (projections + kLanes - 1) / kLanes;
    if (groups * kLanes > std::numeric_limits<int32_t>::max()) return nullptr;

    auto* kernel = static_cast<LshKernel*>(std::calloc(1, sizeof(LshKernel)));
    if (kernel == nullptr) return nullptr;
    *kernel = LshKernel{
        .l = l, .k = k, .dimension = dimension, .groups = static_cast<int32_t>(groups),
        .rows = static_cast<float*>(allocAligned(groups * dimension * kLanes, sizeof(float))),
        .offsets = static_cast<double*>(allocAligned(groups * kLanes, sizeof(double))),
        .scaled = static_cast<float*>(allocAligned(dimension, sizeof(float))),
        .projections = static_cast<double*>(allocAligned(groups * kLanes, sizeof(double))),
        .coefficients = static_cast<uint32_t*>(allocAligned(groups * kLanes, sizeof(uint32_t))),
        .terms = static_cast<uint32_t*>(allocAligned(groups * kLanes, sizeof(uint32_t))),
        .values = static_cast<uint32_t*>(allocZeroed(l, sizeof(uint32_t))),
    };
    if (kernel->rows == nullptr || kernel->offsets == nullptr || kernel->scaled == nullptr ||
        kernel->projections == nullptr || kernel->coefficients == nullptr || kernel->terms == nullptr ||
        kernel->values == nullptr) {
        releaseKernel(kernel);
        return nullptr;
    }
    for (int32_t t = 0; t < l; ++t) {
        for (int32_t j = 0; j < k; ++j) {
            const int64_t q = static_cast<int64_t>(t) * k + j;
            float* group = kernel->rows + (q / kLanes) * dimension * kLanes;
            const int64_t lane = q % kLanes;
            const float* a = families[t].a[j];
            for (int32_t e = 0; e < dimension; ++e) group[static_cast<int64_t>(e) * kLanes + lane] = a[e];
            kernel->offsets[q] = static_cast<double>(families[t].b[j]);
            kernel->coefficients[q] = families[t].uhf[j];
        }
    }
    return kernel;
}

// The kernel of param when it still matches the configuration, else null.
LshKernel* usableKernel(const LshParam* param) {
    LshKernel* kernel = param->kernel;
    const LshConf* conf = param->conf;
    if (kernel == nullptr || kernel->l != conf->l || kernel->k != conf->k ||
        kernel->dimension != conf->dimension) {
        return nullptr;
    }
    return kernel;
}

const LshParam* requireParam() {
    const LshParam* param = global_lsh_param;
    if (param == nullptr) {
        std::fputs("Error: Need to initialize lsh parameters, exit.\n", stderr);
        std::exit(-1);
    }
    return param;
}

// truncToInt32 for a double: widening it to long double is exact, so the
// comparisons and the truncation come out the same.
int32_t truncDoubleToInt32(double value) {
    if (!(value >= -2147483648.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// One projection value, formed step by step as computeLshPlain forms it. The
// vector kernels reach the same numbers; where a sum is not a number its bits
// depend on the order in which two such values met, so those are redone here.
double projectRow(const float* scaled, const float* a, int32_t dimension, float b, float w) {
    double sum = 0.0;
    for (int32_t e = 0; e < dimension; ++e) {
        sum = sum + static_cast<double>(scaled[e]) * static_cast<double>(a[e]);
    }
    sum = sum + static_cast<double>(b);
    sum = sum / static_cast<double>(w);
    return std::fabs(sum);
}

// total % 4294967291 for a total of k terms below 2^32, k below 2^31:
// 2^32 leaves 5 modulo the prime, so folding the high half down twice
// leaves less than 2^32 + 40, and one subtraction finishes.
uint32_t reduceTotal(uint64_t total) {
    uint64_t folded = (total >> 32) * 5 + (total & 0xFFFFFFFFu);
    folded = (folded >> 32) * 5 + (folded & 0xFFFFFFFFu);
    if (folded >= static_cast<uint64_t>(kPrime)) folded -= static_cast<uint64_t>(kPrime);
    return static_cast<uint32_t>(folded);
}

// Sorts the k powers of a Hamming LSH value as qsort with comp does. Among
// finite values comp is a total order and equal values have equal bits (no
// power is a negative zero), so every correct sort leaves the same array and
// a short insertion sort stands in; a NaN or an infinity makes comp
// inconsistent, and then only qsort itself gives qsort's arrangement.
void sortPowers(double* values, int32_t k, bool finite) {
    if (!finite || k > 32) {
        std::qsort(values, static_cast<size_t>(k), sizeof(double), comp);
        return;
    }
    for (int32_t i = 1; i < k; ++i) {
        const double value = values[i];
        int32_t j = i;
        for (; j > 0 && values[j - 1] > value; --j) values[j] = values[j - 1];
        values[j] = value;
    }
}

// The value of one table from its k projection values, as computeLshPlain
// combines them: for Hamming LSH values turns into the sorted p-th powers.
// An unknown lsh_type ends the process.
uint32_t combineTable(const LshConf* conf, const uint32_t* uhf, double* values) {
    const int32_t k = conf->k;
    int64_t total = 0;
    if (conf->lsh_type == 0) {
        uint64_t sum = 0;
        for (int32_t j = 0; j < k; ++j) {
            const int32_t t = truncDoubleToInt32(values[j]);
            uint32_t m = static_cast<uint32_t>(t) * uhf[j];
            if (m >= static_cast<uint32_t>(kPrime)) m = m - static_cast<uint32_t>(kPrime);
            sum = sum + static_cast<uint64_t>(m);
        }
        total = static_cast<int64_t>(sum);
    } else if (conf->lsh_type == 1) {
        const float p = conf->p;
        bool ordered = true;
        for (int32_t j = 0; j < k; ++j) {
            values[j] = static_cast<double>(powf(static_cast<float>(values[j]), p));
            ordered = ordered && std::isfinite(values[j]);
        }
        sortPowers(values, k, ordered);
        const double median = values[k / 2];
        const long double scaled = static_cast<long double>(median) * static_cast<long double>(kMedianScale);
        total = static_cast<int64_t>(truncToInt32(scaled));
    } else {
        std::fputs("Error for computer LSH : unknown LSH type\n", stderr);
        std::exit(-1);
    }
    const int64_t result = total % kPrime;
    return static_cast<uint32_t>(static_cast<uint64_t>(result));
}

// The E2LSH term of one projection value and its coefficient: the value
// truncated as the hardware does, times the coefficient in 32 bits, reduced
// once below the prime.
uint32_t e2lshTerm(double value, uint32_t coefficient) {
    uint32_t m = static_cast<uint32_t>(truncDoubleToInt32(value)) * coefficient;
    if (m >= static_cast<uint32_t>(kPrime)) m = m - static_cast<uint32_t>(kPrime);
    return m;
}

// 1 / w when w is a normal power of two, else 0. Dividing by a power of
// two and multiplying by its reciprocal, which double holds exactly, both
// round the same exact quotient once, so the cheaper multiplication may
// stand in.
double exactReciprocal(float w) {
    const auto bits = std::bit_cast<uint32_t>(w);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    if ((bits & 0x7FFFFFu) != 0 || exponent == 0 || exponent == 0xFFu) return 0.0;
    const uint64_t sign = static_cast<uint64_t>(bits >> 31) << 63;
    return std::bit_cast<double>(sign | (static_cast<uint64_t>(1023 + 127 - exponent) << 52));
}

// The same for the single-precision scale: 1 / r when r is a normal power of
// two, else 0; for r = 2^127 the reciprocal is the subnormal 2^-127.
float exactReciprocalFloat(float r) {
    const auto bits = std::bit_cast<uint32_t>(r);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    if ((bits & 0x7FFFFFu) != 0 || exponent == 0 || exponent == 0xFFu) return 0.0F;
    const uint32_t sign = bits & 0x80000000u;
    if (exponent == 254) return std::bit_cast<float>(sign | 0x00400000u);
    return std::bit_cast<float>(sign | ((254 - exponent) << 23));
}

// Elements from first on of kernel->scaled: data[i] / r in single precision.
void scaleTail(LshKernel* kernel, const float* data, float r, float reciprocal, int32_t first) {
    for (int32_t i = first; i < kernel->dimension; ++i) {
        kernel->scaled[i] = reciprocal != 0.0F ? data[i] * reciprocal : data[i] / r;
    }
}

// Scales data into kernel->scaled, then fills kernel->projections:
// projection q of every group is |(sum + b) / w|, each sum taken over the
// elements in order. True when some lane came out not a number (padding
// lanes included).
using ProjectFunc = bool (*)(LshKernel* kernel, const float* data, float r, float w);
// Fills kernel->terms with the E2LSH term of every lane of kernel->projections.
using TermsFunc = void (*)(LshKernel* kernel);

void termsScalar(LshKernel* kernel) {
    const int64_t lanes = static_cast<int64_t>(kernel->groups) * kLanes;
    for (int64_t q = 0; q < lanes; ++q) kernel->terms[q] = e2lshTerm(kernel->projections[q], kernel->coefficients[q]);
}

bool projectScalar(LshKernel* kernel, const float* data, float r, float w) {
    scaleTail(kernel, data, r, exactReciprocalFloat(r), 0);
    const int64_t dimension = kernel->dimension;
    const float* scaled = kernel->scaled;
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    for (int32_t g = 0; g < kernel->groups; ++g) {
        const float* rows = kernel->rows + g * dimension * kLanes;
        double sums[kLanes] = {};
        for (int64_t e = 0; e < dimension; ++e) {
            const double x = static_cast<double>(scaled[e]);
            for (int32_t i = 0; i < kLanes; ++i) {
                sums[i] = sums[i] + x * static_cast<double>(rows[e * kLanes + i]);
            }
        }
        for (int32_t i = 0; i < kLanes; ++i) {
            double sum = sums[i] + kernel->offsets[g * kLanes + i];
            sum = reciprocal != 0.0 ? sum * reciprocal : sum / width;
            kernel->projections[g * kLanes + i] = std::fabs(sum);
            some_nan = some_nan || std::isnan(sum);
        }
    }
    return some_nan;
}

// The groups split into passes of at most max_width groups, as even as they
// come: a pass keeps one chain of sums per vector, so a narrow pass wastes
// latency. The first `wider` passes take base + 1 groups, the others base.
struct PassPlan {
    int32_t passes;
    int32_t base;
    int32_t wider;
};

PassPlan planPasses(int32_t groups, int32_t max_width) {
    const int32_t passes = (groups + max_width - 1) / max_width;
    if (passes == 0) return PassPlan{.passes = 0, .base = 0, .wider = 0};
    return PassPlan{.passes = passes, .base = groups / passes, .wider = groups % passes};
}

#if defined(VORN_X86)

// The product of two floats is exact in double, so a fused multiply-add
// rounds once, exactly where the separate addition rounds.
template <int kGroups>
__attribute__((target("avx2,fma"))) bool projectPassAvx2(LshKernel* kernel, int32_t first, double w, double reciprocal) {
    const __m256d width = _mm256_set1_pd(w);
    const __m256d inverse = _mm256_set1_pd(reciprocal);
    const int64_t dimension = kernel->dimension;
    const float* rows = kernel->rows + first * dimension * kLanes;
    const float* scaled = kernel->scaled;
    __m256d sums[2 * kGroups];
#pragma GCC unroll 16
    for (int i = 0; i < 2 * kGroups; ++i) sums[i] = _mm256_setzero_pd();
    for (int64_t e = 0; e < dimension; ++e) {
        const __m256d x = _mm256_set1_pd(static_cast<double>(scaled[e]));
#pragma GCC unroll 16
        for (int i = 0; i < kGroups; ++i) {
            const float* a = rows + (i * dimension + e) * kLanes;
            sums[2 * i] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(a)), sums[2 * i]);
            sums[2 * i + 1] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(a + 4)), sums[2 * i + 1]);
        }
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    const double* offsets = kernel->offsets + first * kLanes;
    double* out = kernel->projections + first * kLanes;
    __m256d nan = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int i = 0; i < 2 * kGroups; ++i) {
        __m256d sum = _mm256_add_pd(sums[i], _mm256_loadu_pd(offsets + 4 * i));
        sum = reciprocal != 0.0 ? _mm256_mul_pd(sum, inverse) : _mm256_div_pd(sum, width);
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(sum, sum, _CMP_UNORD_Q));
        _mm256_storeu_pd(out + 4 * i, _mm256_andnot_pd(sign, sum));
    }
    return _mm256_movemask_pd(nan) != 0;
}

__attribute__((target("avx2,fma"))) void scaleAvx2(LshKernel* kernel, const float* data, float r) {
    const float reciprocal = exactReciprocalFloat(r);
    const __m256 divisor = _mm256_set1_ps(r);
    const __m256 inverse = _mm256_set1_ps(reciprocal);
    int32_t i = 0;
    for (; static_cast<int64_t>(i) + 8 <= kernel->dimension; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        _mm256_storeu_ps(kernel->scaled + i, reciprocal != 0.0F ? _mm256_mul_ps(x, inverse) : _mm256_div_ps(x, divisor));
    }
    scaleTail(kernel, data, r, reciprocal, i);
}

__attribute__((target("avx2,fma"))) bool projectAvx2(LshKernel* kernel, const float* data, float r, float w) {
    scaleAvx2(kernel, data, r);
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    const PassPlan plan = planPasses(kernel->groups, 4);
    for (int32_t pass = 0, first = 0; pass < plan.passes; ++pass) {
        const int32_t groups = plan.base + (pass < plan.wider ? 1 : 0);
        switch (groups) {
            case 1: some_nan |= projectPassAvx2<1>(kernel, first, width, reciprocal); break;
            case 2: some_nan |= projectPassAvx2<2>(kernel, first, width, reciprocal); break;
            case 3: some_nan |= projectPassAvx2<3>(kernel, first, width, reciprocal); break;
            default: some_nan |= projectPassAvx2<4>(kernel, first, width, reciprocal); break;
        }
        first += groups;
    }
    return some_nan;
}

// Conversion of a value of 2^31 or more, or not a number, gives -2^31 as
// truncDoubleToInt32 does; the minimum of m and m + 5 (modulo 2^32) is m -
// prime exactly when m is at least the prime.
__attribute__((target("avx2,fma"))) void termsAvx2(LshKernel* kernel) {
    const int64_t lanes = static_cast<int64_t>(kernel->groups) * kLanes;
    const __m128i five = _mm_set1_epi32(5);
    for (int64_t q = 0; q < lanes; q += 4) {
        const __m128i t = _mm256_cvttpd_epi32(_mm256_loadu_pd(kernel->projections + q));
        const __m128i uhf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kernel->coefficients + q));
        const __m128i m = _mm_mullo_epi32(t, uhf);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kernel->terms + q), _mm_min_epu32(m, _mm_add_epi32(m, five)));
    }
}

template <int kGroups>
__attribute__((target("avx512f"))) bool projectPassAvx512(LshKernel* kernel, int32_t first, double w, double reciprocal) {
    const __m512d width = _mm512_set1_pd(w);
    const __m512d inverse = _mm512_set1_pd(reciprocal);
    const int64_t dimension = kernel->dimension;
    const float* rows = kernel->rows + first * dimension * kLanes;
    const float* scaled = kernel->scaled;
    __m512d sums[kGroups];
#pragma GCC unroll 16
    for (int i = 0; i < kGroups; ++i) sums[i] = _mm512_setzero_pd();
    for (int64_t e = 0; e < dimension; ++e) {
        const __m512d x = _mm512_set1_pd(static_cast<double>(scaled[e]));
#pragma GCC unroll 16
        for (int i = 0; i < kGroups; ++i) {
            const float* a = rows + (i * dimension + e) * kLanes;
            // The all-lanes mask form: the plain form reads an undefined
            // vector that gcc then reports as uninitialised.
            const __m512d widened = _mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xFF), _mm256_loadu_ps(a));
            sums[i] = _mm512_fmadd_pd(x, widened, sums[i]);
        }
    }
    const double* offsets = kernel->offsets + first * kLanes;
    double* out = kernel->projections + first * kLanes;
    __mmask8 nan = 0;
#pragma GCC unroll 16
    for (int i = 0; i < kGroups; ++i) {
        __m512d sum = _mm512_add_pd(sums[i], _mm512_loadu_pd(offsets + kLanes * i));
        sum = reciprocal != 0.0 ? _mm512_mul_pd(sum, inverse) : _mm512_div_pd(sum, width);
        nan = static_cast<__mmask8>(nan | _mm512_cmp_pd_mask(sum, sum, _CMP_UNORD_Q));
        _mm512_storeu_pd(out + kLanes * i, _mm512_abs_pd(sum));
    }
    return nan != 0;
}

__attribute__((target("avx512f"))) bool projectAvx512(LshKernel* kernel, const float* data, float r, float w) {
    scaleAvx2(kernel, data, r);
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    const PassPlan plan = planPasses(kernel->groups, 8);
    for (int32_t pass = 0, first = 0; pass < plan.passes; ++pass) {
        const int32_t groups = plan.base + (pass < plan.wider ? 1 : 0);
        switch (groups) {
            case 1: some_nan |= projectPassAvx512<1>(kernel, first, width, reciprocal); break;
            case 2: some_nan |= projectPassAvx512<2>(kernel, first, width, reciprocal); break;
            case 3: some_nan |= projectPassAvx512<3>(kernel, first, width, reciprocal); break;
            case 4: some_nan |= projectPassAvx512<4>(kernel, first, width, reciprocal); break;
            case 5: some_nan |= projectPassAvx512<5>(kernel, first, width, reciprocal); break;
            case 6: some_nan |= projectPassAvx512<6>(kernel, first, width, reciprocal); break;
            case 7: some_nan |= projectPassAvx512<7>(kernel, first, width, reciprocal); break;
            default: some_nan |= projectPassAvx512<8>(kernel, first, width, reciprocal); break;
        }
        first += groups;
    }
    return some_nan;
}

#endif  // VORN_X86

bool isaSupported(LshIsa isa) {
    switch (isa) {
        case LshIsa::kScalar: return true;
#if defined(VORN_X86)
        case LshIsa::kAvx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case LshIsa::kAvx512:
            // The terms are formed with the AVX2 code on these processors too.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
#endif
        default: return false;
    }
}

struct IsaKernel {
    ProjectFunc project;
    TermsFunc terms;
};

IsaKernel kernelFor(LshIsa isa) {
    switch (isa) {
#if defined(VORN_X86)
        case LshIsa::kAvx2: return IsaKernel{.project = projectAvx2, .terms = termsAvx2};
        case LshIsa::kAvx512: return IsaKernel{.project = projectAvx512, .terms = termsAvx2};
#endif
        default: return IsaKernel{.project = projectScalar, .terms = termsScalar};
    }
}

LshIsa bestIsa() {
    if (isaSupported(LshIsa::kAvx512)) return LshIsa::kAvx512;
    if (isaSupported(LshIsa::kAvx2)) return LshIsa::kAvx2;
    return LshIsa::kScalar;
}

LshIsa active_isa = bestIsa();
IsaKernel active_kernel = kernelFor(active_isa);

}  // namespace

int32_t loadConfigFile(const char* filename, LshConf* conf) {
    VORN_ASSERT(filename != nullptr);
    VORN_ASSERT(conf != nullptr);
    std::memset(conf, 0, sizeof(*conf));

    FILE* file = std::fopen(filename, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "can't read configration file: %s.\n", filename);
        return -1;
    }
    // Each fgets piece is one line; a line over 1023 characters arrives as
    // several pieces, each handled as a line of its own.
    char line[1024];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (line[0] == '#' || line[0] == '\n') continue;
        const size_t length = std::strlen(line);
        char* equals = nullptr;
        if (length > 0) {
            line[length - 1] = '\0';  // normally the newline, unseen
            equals = std::strchr(line, '=');
        }
        if (equals == nullptr) {
            std::fprintf(stderr, "read configuration file failed: %s.\n", filename);
            std::fclose(file);
            return -1;
        }
        *equals = '\0';
        if (!storeValue(conf, line, equals + 1)) {
            std::fprintf(stderr, "param %s need to be setted correctly.\n", line);
            std::fclose(file);
            return -1;
        }
    }
    std::fclose(file);
    printConfig(conf);
    if (conf->lsh_type == 1) conf->w = 1.0F;
    return 0;
}

float getUniformRandom(float range_start, float range_end) {
    if (range_start > range_end) std::swap(range_start, range_end);
    const float width = static_cast<float>(range_end - range_start);
    const long r = random();
    // r * width has at most 55 significant bits and the divisor is 2^31, so
    // both steps are exact in the 64-bit mantissa of long double.
    const long double scaled = static_cast<long double>(r) * width / 2147483648.0L;
    const float ret = static_cast<float>(range_start + scaled);
    VORN_ASSERT(ret >= range_start && ret <= range_end);
    return ret;
}

float getGaussianRandom() {
    float u1 = getUniformRandom(0.0F, 1.0F);
    while (u1 == 0.0F) u1 = getUniformRandom(0.0F, 1.0F);
    const float u2 = getUniformRandom(0.0F, 1.0F);
    const double s = std::sqrt(-2.0 * static_cast<double>(logf(u1)));
    const float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return static_cast<float>(static_cast<double>(cosf(angle)) * s);
}

uint32_t getRandomUns32(uint32_t first, uint32_t second) {
    if (first > second) std::swap(first, second);
    const uint32_t difference = second - first;
    const uint64_t count = static_cast<uint64_t>(difference) + 1;  // up to 2^32
    if (static_cast<int32_t>(difference) >= 0) {
        const uint64_t r = static_cast<uint64_t>(random());
        return first + static_cast<uint32_t>((r * count) >> 31);
    }
    const uint64_t high = static_cast<uint64_t>(random());
    const uint64_t low = static_cast<uint64_t>(random());
    const double v = static_cast<double>((high << 31) + low);
    const long double scaled =
        static_cast<long double>(v) * static_cast<long double>(static_cast<double>(count)) /
        4611686018427387904.0L;
    return first + static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(scaled)));
}

int32_t initUniformHashFunction(uint32_t** uhf, const LshConf* conf) {
    VORN_ASSERT(uhf != nullptr);
    VORN_ASSERT(conf != nullptr);
    auto* values = static_cast<uint32_t*>(allocZeroed(conf->k, sizeof(uint32_t)));
    if (values == nullptr) {
        std::fputs("can't allocate memory for uniform hash function.\n", stderr);
        return -1;
    }
    for (int32_t j = 0; j < conf->k; ++j) values[j] = getRandomUns32(1, 536870912);
    *uhf = values;
    return 0;
}

int32_t initHashFamily(const LshConf* conf, HashFamily* hash_family, const uint32_t* uhf,
                       int32_t num) {
    VORN_ASSERT(conf != nullptr);
    VORN_ASSERT(hash_family != nullptr);
    VORN_ASSERT(num > 0);
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    auto out_of_memory = [&] {
        releaseFamilies(hash_family, num, k);
        std::fputs("can't allocate memory for lsh param.\n", stderr);
        return -1;
    };
    auto unknown_type = [&] {
        releaseFamilies(hash_family, num, k);
        std::fputs("unknown LSH type.\n", stderr);
        return -1;
    };

    for (int32_t i = 0; i < num; ++i) hash_family[i] = HashFamily{.a = nullptr, .b = nullptr, .uhf = nullptr};
    // Every family's arrays exist before the first draw.
    for (int32_t i = 0; i < num; ++i) {
        HashFamily& family = hash_family[i];
        family.a = static_cast<float**>(allocZeroed(k, sizeof(float*)));
        family.b = static_cast<float*>(allocZeroed(k, sizeof(float)));
        family.uhf = static_cast<uint32_t*>(allocZeroed(k, sizeof(uint32_t)));
        if (family.a == nullptr || family.b == nullptr || family.uhf == nullptr) return out_of_memory();
    }
    // Family by family, projection by projection: the elements in order, then
    // the offset. Any other order gives other hash functions for the same file.
    const double p = static_cast<double>(conf->p);
    for (int32_t i = 0; i < num; ++i) {
        HashFamily& family = hash_family[i];
        for (int32_t j = 0; j < k; ++j) {
            family.a[j] = static_cast<float*>(allocZeroed(dimension, sizeof(float)));
            if (family.a[j] == nullptr) return out_of_memory();
            for (int32_t e = 0; e < dimension; ++e) {
                if (conf->lsh_type == 0) family.a[j][e] = getGaussianRandom();
                else if (conf->lsh_type == 1) family.a[j][e] = drawStableElement(p);
                else return unknown_type();
            }
            if (conf->lsh_type == 0) family.b[j] = getUniformRandom(0.0F, conf->w);
            else if (conf->lsh_type == 1) family.b[j] = 0.0F;
            else return unknown_type();
        }
        if (k > 0) std::memcpy(family.uhf, uhf, static_cast<size_t>(k) * sizeof(uint32_t));
    }
    return 0;
}

void freeHashFamily(HashFamily* family, int32_t k) {
    if (family->a != nullptr) {
        for (int32_t j = 0; j < k; ++j) std::free(family->a[j]);
        std::free(static_cast<void*>(family->a));
    }
    std::free(family->b);
    std::free(family->uhf);
}

LshParam* initLshParam(const char* filename) {
    auto* conf = static_cast<LshConf*>(std::calloc(1, sizeof(LshConf)));
    if (conf == nullptr) return nullptr;
    if (loadConfigFile(filename, conf) != 0) {
        std::free(conf);
        return nullptr;
    }
    // A key left out of the file leaves its field 0; a set needs one table,
    // and Hamming LSH takes a median of at least one projection.
    if (conf->l < 1) {
        std::fprintf(stderr, "param l is missing from %s: it must be 1 or more.\n", filename);
        std::free(conf);
        return nullptr;
    }
    if (conf->lsh_type == 1 && conf->k < 1) {
        std::fprintf(stderr, "param k is missing from %s: Hamming LSH needs 1 or more.\n", filename);
        std::free(conf);
        return nullptr;
    }

    uint32_t* uhf = nullptr;
    if (initUniformHashFunction(&uhf, conf) != 0) {
        std::free(conf);
        return nullptr;
    }
    auto* families = static_cast<HashFamily*>(allocZeroed(conf->l, sizeof(HashFamily)));
    if (families == nullptr) {
        std::free(uhf);
        std::free(conf);
        return nullptr;
    }
    const int32_t built = initHashFamily(conf, families, uhf, conf->l);
    std::free(uhf);  // the families hold copies
    if (built != 0) {
        std::free(families);
        std::free(conf);
        return nullptr;
    }
    auto* hash_values = static_cast<double*>(allocZeroed(conf->k, sizeof(double)));
    auto* param = static_cast<LshParam*>(std::malloc(sizeof(LshParam)));
    if (hash_values == nullptr || param == nullptr) {
        std::free(param);
        std::free(hash_values);
        releaseFamilies(families, conf->l, conf->k);
        std::free(families);
        std::free(conf);
        return nullptr;
    }
    // Without its kernel the set is still whole: the values are then
    // computed table by table, with a scaled copy allocated per call.
    *param = LshParam{.conf = conf, .hash_family = families, .hash_values = hash_values,
                      .kernel = makeKernel(conf, families)};
    global_lsh_param = param;
    return param;
}

void freeLshParam(LshParam* param) {
    if (param == nullptr) return;
    const int32_t l = param->conf->l;
    const int32_t k = param->conf->k;
    std::free(param->conf);
    std::free(param->hash_values);
    for (int32_t i = 0; i < l; ++i) freeHashFamily(&param->hash_family[i], k);
    std::free(param->hash_family);
    releaseKernel(param->kernel);
    std::free(param);
}

int comp(const void* x, const void* y) {
    const double d = *static_cast<const double*>(x) - *static_cast<const double*>(y);
    if (d == 0.0) return 0;
    if (d > 0.0) return 1;
    return -1;
}

int32_t computeLshPlain(void* data, int32_t index) {
    VORN_ASSERT(data != nullptr);
    const LshParam* param = global_lsh_param;
    if (param == nullptr) {
        std::fputs("Error: Need to initialize lsh parameters, exit.\n", stderr);
        std::exit(-1);
    }
    const LshConf* conf = param->conf;
    const HashFamily& family = param->hash_family[index];
    const float r = conf->r;
    const float w = conf->w;
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    double* hash_values = param->hash_values;
    const auto* vector = static_cast<const float*>(data);

    auto* buffer = static_cast<float*>(allocZeroed(dimension, sizeof(float)));
    if (buffer == nullptr) {
        std::fputs("computeLsh: allocate memory failed, exit!\n", stderr);
        std::exit(-1);
    }
    for (int32_t i = 0; i < dimension; ++i) buffer[i] = vector[i] / r;

    // Each projection sums its products in element order; the product of two
    // floats is exact in double, so only the additions round.
    for (int32_t j = 0; j < k; ++j) {
        const float* a = family.a[j];
        double sum = 0.0;
        for (int32_t e = 0; e < dimension; ++e) {
            sum = sum + static_cast<double>(buffer[e]) * static_cast<double>(a[e]);
        }
        sum = sum + static_cast<double>(family.b[j]);
        sum = sum / static_cast<double>(w);
        hash_values[j] = std::fabs(sum);
    }
    std::free(buffer);

    int64_t total = 0;
    if (conf->lsh_type == 0) {
        // Each term is reduced once; the 64-bit total once, at the end.
        uint64_t sum = 0;
        for (int32_t j = 0; j < k; ++j) {
            const int32_t t = truncToInt32(static_cast<long double>(hash_values[j]));
            uint32_t m = static_cast<uint32_t>(t) * family.uhf[j];
            if (m >= static_cast<uint32_t>(kPrime)) m = m - static_cast<uint32_t>(kPrime);
            sum = sum + static_cast<uint64_t>(m);
        }
        total = static_cast<int64_t>(sum);
    } else if (conf->lsh_type == 1) {
        const float p = conf->p;
        for (int32_t j = 0; j < k; ++j) {
            hash_values[j] = static_cast<double>(powf(static_cast<float>(hash_values[j]), p));
        }
        // qsort copes with comp's answers for values that are not numbers.
        std::qsort(hash_values, static_cast<size_t>(k), sizeof(double), comp);
        const double median = hash_values[k / 2];
        const long double scaled = static_cast<long double>(median) * static_cast<long double>(kMedianScale);
        total = static_cast<int64_t>(truncToInt32(scaled));
    } else {
        std::fputs("Error for computer LSH : unknown LSH type\n", stderr);
        std::exit(-1);
    }
    const int64_t result = total % kPrime;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
}

int32_t computeLsh(void* data, int32_t index) {
    VORN_ASSERT(data != nullptr);
#if defined(VORN_PLAIN)
    return computeLshPlain(data, index);
#else
    const LshParam* param = requireParam();
    LshKernel* kernel = usableKernel(param);
    if (kernel == nullptr) return computeLshPlain(data, index);
    const LshConf* conf = param->conf;
    const HashFamily& family = param->hash_family[index];
    const float r = conf->r;
    const float w = conf->w;
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    const auto* vector = static_cast<const float*>(data);
    float* scaled = kernel->scaled;
    for (int32_t i = 0; i < dimension; ++i) scaled[i] = vector[i] / r;
    for (int32_t j = 0; j < k; ++j) {
        param->hash_values[j] = projectRow(scaled, family.a[j], dimension, family.b[j], w);
    }
    return static_cast<int32_t>(combineTable(conf, family.uhf, param->hash_values));
#endif
}

void computeLshAll(const float* data, uint32_t* values_out) {
    VORN_ASSERT(data != nullptr);
    const LshParam* param = requireParam();
    const LshConf* conf = param->conf;
    const int32_t l = conf->l;
    LshKernel* kernel = usableKernel(param);
    if (kernel == nullptr) {
        for (int32_t t = 0; t < l; ++t) {
            values_out[t] = static_cast<uint32_t>(computeLsh(const_cast<float*>(data), t));
        }
        return;
    }
    const float r = conf->r;
    const float w = conf->w;
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    const int32_t lsh_type = conf->lsh_type;
    const float* scaled = kernel->scaled;
    double* projections = kernel->projections;
    if (active_kernel.project(kernel, data, r, w)) {
        const int64_t count = static_cast<int64_t>(l) * k;
        for (int64_t q = 0; q < count; ++q) {
            if (!std::isnan(projections[q])) continue;
            const HashFamily& family = param->hash_family[q / k];
            const int64_t j = q % k;
            projections[q] = projectRow(scaled, family.a[j], dimension, family.b[j], w);
        }
    }

    double* hash_values = param->hash_values;
    const size_t row_bytes = static_cast<size_t>(k) * sizeof(double);
    if (lsh_type == 0) {
        // Each term reduced once; each table's 64-bit total once, at the end.
        active_kernel.terms(kernel);
        const uint32_t* terms = kernel->terms;
        for (int32_t t = 0; t < l; ++t) {
            uint64_t sum = 0;
            for (int32_t j = 0; j < k; ++j) sum = sum + static_cast<uint64_t>(terms[j]);
            terms += k;
            values_out[t] = reduceTotal(sum);
        }
        if (k > 0) std::memcpy(hash_values, projections + static_cast<int64_t>(l - 1) * k, row_bytes);
        return;
    }
    // Hamming LSH sorts in hash_values, which so keeps the last table's
    // powers; any other type ends the process once the first table's
    // projection values are there.
    for (int32_t t = 0; t < l; ++t) {
        if (k > 0) std::memcpy(hash_values, projections + static_cast<int64_t>(t) * k, row_bytes);
        values_out[t] = combineTable(conf, param->hash_family[t].uhf, hash_values);
    }
}

bool lshIsaSupported(LshIsa isa) { return isaSupported(isa); }

LshIsa lshIsa() { return active_isa; }

bool lshSetIsa(LshIsa isa) {
    if (!isaSupported(isa)) return false;
    active_isa = isa;
    active_kernel = kernelFor(isa);
    return true;
}
