// lsh_kernel.cpp: the all-tables kernel: its build, and the scalar, AVX2
// and AVX-512 passes behind one choice made at start-up.
#include "lsh_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86, so on other processors the vector passes are left out, isaSupported answers
// false for them and the scalar pass does the work.
#define VORN_X86 1
#endif

namespace {

// calloc that never asks for zero bytes, so a count of 0 is no failure.
void* allocZeroed(int64_t count, size_t size) {
    if (count < 0) return nullptr;
    if (count == 0) count = 1;
    // Where size_t has 32 bits the cast below would drop the high bits of a large count and
    // allocate too little. The product of count and size is left to calloc, which checks it for
    // overflow itself.
    if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(static_cast<size_t>(count), size);
}

// Eight doubles fill one AVX-512 register or two AVX2 registers. The row data is laid out as
// group, then element, then lane, so changing this value means changing the vector passes, which
// load eight or four lanes by hand.
constexpr int32_t kLanes = 8;  // projections per group of the interleaved copy

// 64-byte aligned, zeroed storage for count elements of size bytes (at least
// one element); null when the size does not fit or memory runs out.
void* allocAligned(int64_t count, size_t size) {
    if (count < 0) return nullptr;
    if (count == 0) count = 1;
    size_t bytes = 0;
    // The product is checked here because aligned_alloc, unlike calloc, receives one finished byte
    // count and could not notice that it had wrapped.
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), size, &bytes)) return nullptr;
    // Leaves room for the rounding below, which adds up to 63 bytes and would otherwise wrap to a
    // tiny size.
    if (bytes > std::numeric_limits<size_t>::max() - 63) return nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 163 & ~63 =
    // 128.
    bytes = (bytes + 63) & ~static_cast<size_t>(63);
    void* block = std::aligned_alloc(64, bytes);
    // aligned_alloc leaves the block uninitialised. The kernel build writes only the lanes of real
    // projections, so the spare lanes of the last group get their zero rows, offsets and
    // coefficients from here.
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

}  // namespace

// Working memory for one project and terms run. Negative sizes count as 0, which still gives valid
// one-element blocks. The caller owns the result and gives it back through releaseLshScratch; null
// means that memory ran out, with nothing left allocated.
LshScratch* makeLshScratch(int32_t tables, int32_t projections, int32_t width) {
    const int64_t l = std::max(tables, 0);
    const int64_t k = std::max(projections, 0);
    const int64_t dimension = std::max(width, 0);
    // Rounded up to whole groups because the passes store full vectors: 3 tables of 5 projections
    // need 15 lanes and get 16. Without the spare lane the last store would run past the block.
    const int64_t lanes = (l * k + kLanes - 1) / kLanes * kLanes;
    auto* scratch = static_cast<LshScratch*>(std::calloc(1, sizeof(LshScratch)));
    if (scratch == nullptr) return nullptr;
    *scratch = LshScratch{
        .scaled = static_cast<float*>(allocAligned(dimension, sizeof(float))),
        .projections = static_cast<double*>(allocAligned(lanes, sizeof(double))),
        .terms = static_cast<uint32_t*>(allocAligned(lanes, sizeof(uint32_t))),
        .hash_values = static_cast<double*>(allocZeroed(k, sizeof(double))),
    };
    // One check after the four allocations is enough: the release passes each pointer to free,
    // which ignores null, so whichever blocks were obtained are returned.
    if (scratch->scaled == nullptr || scratch->projections == nullptr || scratch->terms == nullptr ||
        scratch->hash_values == nullptr) {
        releaseLshScratch(scratch);
        return nullptr;
    }
    return scratch;
}

void releaseLshScratch(LshScratch* scratch) {
    if (scratch == nullptr) return;
    std::free(scratch->scaled);
    std::free(scratch->projections);
    std::free(scratch->terms);
    std::free(scratch->hash_values);
    std::free(scratch);
}

// Frees the kernel's own scratch along with its arrays, so that scratch must not be released
// separately. Also used on a half-built kernel, where some members are still null.
void releaseLshKernel(LshKernel* kernel) {
    if (kernel == nullptr) return;
    std::free(kernel->rows);
    std::free(kernel->offsets);
    std::free(kernel->coefficients);
    releaseLshScratch(kernel->scratch);
    std::free(kernel->values);
    std::free(kernel);
}

// Copies the hash families into the interleaved layout that the passes read. families must hold l
// entries, each with k vectors of dimension floats, k offsets and k coefficients; the kernel keeps
// no pointer into them. A k of 0 is accepted and gives a kernel of zero groups. Null means an
// argument out of range or no memory.
LshKernel* makeLshKernel(int32_t l, int32_t k, int32_t dimension, const HashFamily* families) {
    if (l < 1 || k < 0 || dimension < 0) return nullptr;
    const int64_t projections = static_cast<int64_t>(l) * k;
    const int64_t groups = (projections + kLanes - 1) / kLanes;
    // The passes compute lane numbers such as first * kLanes in 32 bits, and groups is stored as
    // int32_t, so the padded lane count has to fit there.
    if (groups * kLanes > std::numeric_limits<int32_t>::max()) return nullptr;

    auto* kernel = static_cast<LshKernel*>(std::calloc(1, sizeof(LshKernel)));
    if (kernel == nullptr) return nullptr;
    *kernel = LshKernel{
        .isa = lshBestIsa(),
        .l = l, .k = k, .dimension = dimension, .groups = static_cast<int32_t>(groups),
        .rows = static_cast<float*>(allocAligned(groups * dimension * kLanes, sizeof(float))),
        .offsets = static_cast<double*>(allocAligned(groups * kLanes, sizeof(double))),
        .coefficients = static_cast<uint32_t*>(allocAligned(groups * kLanes, sizeof(uint32_t))),
        .scratch = makeLshScratch(l, k, dimension),
        .values = static_cast<uint32_t*>(allocZeroed(l, sizeof(uint32_t))),
    };
    if (kernel->rows == nullptr || kernel->offsets == nullptr || kernel->coefficients == nullptr ||
        kernel->scratch == nullptr || kernel->values == nullptr) {
        releaseLshKernel(kernel);
        return nullptr;
    }
    for (int32_t t = 0; t < l; ++t) {
        for (int32_t j = 0; j < k; ++j) {
            // Projections are numbered across the tables. With k = 10, table 2 and projection 3
            // give q = 23, which is lane 7 of group 2.
            const int64_t q = static_cast<int64_t>(t) * k + j;
            float* group = kernel->rows + (q / kLanes) * dimension * kLanes;
            const int64_t lane = q % kLanes;
            const float* a = families[t].a[j];
            // Transposes the vector: element e of eight projections lies side by side, so a single
            // load yields the next factor for eight sums.
            for (int32_t e = 0; e < dimension; ++e) group[static_cast<int64_t>(e) * kLanes + lane] = a[e];
            // Widening float to double is exact, so converting once here gives the same sums as
            // converting in each pass.
            kernel->offsets[q] = static_cast<double>(families[t].b[j]);
            kernel->coefficients[q] = families[t].uhf[j];
        }
    }
    return kernel;
}

namespace {

// 1 / w when w is a normal power of two, else 0. Dividing by a power of
// two and multiplying by its reciprocal, which double holds exactly, both
// round the same exact quotient once, so the cheaper multiplication may
// stand in.
double exactReciprocal(float w) {
    const auto bits = std::bit_cast<uint32_t>(w);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    // A set mantissa bit means no power of two, as for 3. Exponent 0 covers zero and the
    // subnormals, 255 infinity and NaN. The returned 0 tells the callers to divide, and cannot be
    // mistaken for a reciprocal, since none is 0.
    if ((bits & 0x7FFFFFu) != 0 || exponent == 0 || exponent == 0xFFu) return 0.0;
    const uint64_t sign = static_cast<uint64_t>(bits >> 31) << 63;
    // Negates the exponent and moves it from the float bias 127 to the double bias 1023. For w = 4
    // the field is 129, and 1023 + 127 - 129 = 1021 stands for 2^-2 = 0.25. The field stays
    // between 896 and 1149, so the result is a normal double.
    return std::bit_cast<double>(sign | (static_cast<uint64_t>(1023 + 127 - exponent) << 52));
}

// The same for the single-precision scale: 1 / r when r is a normal power of
// two, else 0; for r = 2^127 the reciprocal is the subnormal 2^-127.
float exactReciprocalFloat(float r) {
    const auto bits = std::bit_cast<uint32_t>(r);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    if ((bits & 0x7FFFFFu) != 0 || exponent == 0 || exponent == 0xFFu) return 0.0F;
    const uint32_t sign = bits & 0x80000000u;
    // The general formula would give exponent field 0 with an empty mantissa, which is zero, and
    // zero means "divide" to the callers. The top mantissa bit alone encodes the subnormal.
    if (exponent == 254) return std::bit_cast<float>(sign | 0x00400000u);
    // For r = 8 the field is 130, and 254 - 130 = 124 stands for 2^-3 = 0.125.
    return std::bit_cast<float>(sign | ((254 - exponent) << 23));
}

// Elements from first on of scratch->scaled: data[i] / r in single precision.
void scaleTail(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float reciprocal, int32_t first) {
    // The scalar pass calls this with first = 0 for the whole vector, the AVX2 scaling for the
    // elements after its last full eight. Both must round in single precision, or the kernels
    // would feed different values into the sums.
    for (int32_t i = first; i < kernel->dimension; ++i) {
        scratch->scaled[i] = reciprocal != 0.0F ? data[i] * reciprocal : data[i] / r;
    }
}

// One instruction set's lshKernelProject and lshKernelTerms.
using ProjectFunc = bool (*)(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float w);
using TermsFunc = void (*)(const LshKernel* kernel, LshScratch* scratch);

void termsScalar(const LshKernel* kernel, LshScratch* scratch) {
    const int64_t lanes = static_cast<int64_t>(kernel->groups) * kLanes;
    // Runs over the padding lanes as well, as the vector version does, so both fill the same range
    // of terms.
    for (int64_t q = 0; q < lanes; ++q) scratch->terms[q] = e2lshTerm(scratch->projections[q], kernel->coefficients[q]);
}

// The plain form of the computation, whose steps the vector passes follow in the same order:
// scale, sum over the elements, add the offset, divide by w, take the magnitude. Returns true when
// a lane came out as NaN.
bool projectScalar(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float w) {
    scaleTail(kernel, scratch, data, r, exactReciprocalFloat(r), 0);
    const int64_t dimension = kernel->dimension;
    const float* scaled = scratch->scaled;
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    for (int32_t g = 0; g < kernel->groups; ++g) {
        const float* rows = kernel->rows + g * dimension * kLanes;
        double sums[kLanes] = {};
        for (int64_t e = 0; e < dimension; ++e) {
            const double x = static_cast<double>(scaled[e]);
            for (int32_t i = 0; i < kLanes; ++i) {
                // Each lane has its own running sum, extended in the order of e and never split
                // into partial sums. Floating-point addition is not associative, so reordering
                // here or in one vector pass would make their last bits differ.
                sums[i] = sums[i] + x * static_cast<double>(rows[e * kLanes + i]);
            }
        }
        for (int32_t i = 0; i < kLanes; ++i) {
            double sum = sums[i] + kernel->offsets[g * kLanes + i];
            sum = reciprocal != 0.0 ? sum * reciprocal : sum / width;
            // Only the magnitude is kept, so -2.5 and 2.5 are stored alike. A NaN stays NaN.
            scratch->projections[g * kLanes + i] = std::fabs(sum);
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

// For 9 groups and a width of 4 this gives 3 passes of 3, not 4, 4 and 1; for 10 groups it gives
// 4, 3 and 3. base + 1 cannot exceed max_width, because a remainder is left only when base is
// below it.
PassPlan planPasses(int32_t groups, int32_t max_width) {
    const int32_t passes = (groups + max_width - 1) / max_width;
    // A kernel with k = 0 has no groups; returning here avoids the division by zero below.
    if (passes == 0) return PassPlan{.passes = 0, .base = 0, .wider = 0};
    return PassPlan{.passes = passes, .base = groups / passes, .wider = groups % passes};
}

#if defined(VORN_X86)

// The product of two floats is exact in double, so a fused multiply-add
// rounds once, exactly where the separate addition rounds.
template <int kGroups>
__attribute__((target("avx2,fma"))) bool projectPassAvx2(const LshKernel* kernel, LshScratch* scratch, int32_t first, double w, double reciprocal) {
    // kGroups is a template argument so that the loops over the groups have a fixed length and can
    // be unrolled completely. first is the number of the first group of this pass, not a lane.
    const __m256d width = _mm256_set1_pd(w);
    const __m256d inverse = _mm256_set1_pd(reciprocal);
    const int64_t dimension = kernel->dimension;
    const float* rows = kernel->rows + first * dimension * kLanes;
    const float* scaled = scratch->scaled;
    // Two vectors of four doubles per group: lanes 0 to 3 at 2 * i, lanes 4 to 7 at 2 * i + 1.
    __m256d sums[2 * kGroups];
#pragma GCC unroll 16
    for (int i = 0; i < 2 * kGroups; ++i) sums[i] = _mm256_setzero_pd();
    for (int64_t e = 0; e < dimension; ++e) {
        const __m256d x = _mm256_set1_pd(static_cast<double>(scaled[e]));
#pragma GCC unroll 16
        for (int i = 0; i < kGroups; ++i) {
            // The blocks of neighbouring groups lie dimension * kLanes floats apart. With
            // dimension 100, group 2 and element 5 start at (200 + 5) * 8 = 1640.
            const float* a = rows + (i * dimension + e) * kLanes;
            sums[2 * i] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(a)), sums[2 * i]);
            sums[2 * i + 1] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(a + 4)), sums[2 * i + 1]);
        }
    }
    // -0.0 has only the sign bit set, so the and-not below clears the sign and works as fabs.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const double* offsets = kernel->offsets + first * kLanes;
    double* out = scratch->projections + first * kLanes;
    __m256d nan = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int i = 0; i < 2 * kGroups; ++i) {
        __m256d sum = _mm256_add_pd(sums[i], _mm256_loadu_pd(offsets + 4 * i));
        sum = reciprocal != 0.0 ? _mm256_mul_pd(sum, inverse) : _mm256_div_pd(sum, width);
        // A value compares unordered with itself only when it is NaN. The hits are gathered over
        // the whole pass and tested once at the end, which keeps branches out of the loop.
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(sum, sum, _CMP_UNORD_Q));
        _mm256_storeu_pd(out + 4 * i, _mm256_andnot_pd(sign, sum));
    }
    return _mm256_movemask_pd(nan) != 0;
}

__attribute__((target("avx2,fma"))) void scaleAvx2(const LshKernel* kernel, LshScratch* scratch, const float* data, float r) {
    const float reciprocal = exactReciprocalFloat(r);
    const __m256 divisor = _mm256_set1_ps(r);
    const __m256 inverse = _mm256_set1_ps(reciprocal);
    int32_t i = 0;
    // The sum is formed in 64 bits because i + 8 could overflow int32_t for a dimension near its
    // maximum.
    for (; static_cast<int64_t>(i) + 8 <= kernel->dimension; i += 8) {
        const __m256 x = _mm256_loadu_ps(data + i);
        _mm256_storeu_ps(scratch->scaled + i, reciprocal != 0.0F ? _mm256_mul_ps(x, inverse) : _mm256_div_ps(x, divisor));
    }
    scaleTail(kernel, scratch, data, r, reciprocal, i);
}

__attribute__((target("avx2,fma"))) bool projectAvx2(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float w) {
    scaleAvx2(kernel, scratch, data, r);
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    // Four groups of two vectors make eight independent chains of sums in a full pass.
    const PassPlan plan = planPasses(kernel->groups, 4);
    for (int32_t pass = 0, first = 0; pass < plan.passes; ++pass) {
        const int32_t groups = plan.base + (pass < plan.wider ? 1 : 0);
        switch (groups) {
            case 1: some_nan |= projectPassAvx2<1>(kernel, scratch, first, width, reciprocal); break;
            case 2: some_nan |= projectPassAvx2<2>(kernel, scratch, first, width, reciprocal); break;
            case 3: some_nan |= projectPassAvx2<3>(kernel, scratch, first, width, reciprocal); break;
            // The plan yields widths from 1 to 4 here, so the default case is width 4. A larger
            // maximum in planPasses would need more cases.
            default: some_nan |= projectPassAvx2<4>(kernel, scratch, first, width, reciprocal); break;
        }
        first += groups;
    }
    return some_nan;
}

// Conversion of a value of 2^31 or more, or not a number, gives -2^31 as
// truncDoubleToInt32 does; the minimum of m and m + 5 (modulo 2^32) is m -
// prime exactly when m is at least the prime.
__attribute__((target("avx2,fma"))) void termsAvx2(const LshKernel* kernel, LshScratch* scratch) {
    const int64_t lanes = static_cast<int64_t>(kernel->groups) * kLanes;
    const __m128i five = _mm_set1_epi32(5);
    // Steps of four end exactly at lanes, a multiple of eight, so no scalar remainder is needed.
    for (int64_t q = 0; q < lanes; q += 4) {
        const __m128i t = _mm256_cvttpd_epi32(_mm256_loadu_pd(scratch->projections + q));
        const __m128i uhf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kernel->coefficients + q));
        // Keeps the low 32 bits of the product, which are the same for signed and unsigned
        // factors.
        const __m128i m = _mm_mullo_epi32(t, uhf);
        // The prime is 2^32 - 5 = 4294967291. For m = 4294967293, m + 5 wraps to 2, the reduced
        // value, and the minimum picks it; for m = 10 the choice is between 10 and 15, and 10
        // stays.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch->terms + q), _mm_min_epu32(m, _mm_add_epi32(m, five)));
    }
}

// The AVX2 pass with one vector per group in place of two. The additions within a lane come in the
// same order, so the stored projections match.
template <int kGroups>
__attribute__((target("avx512f"))) bool projectPassAvx512(const LshKernel* kernel, LshScratch* scratch, int32_t first, double w, double reciprocal) {
    const __m512d width = _mm512_set1_pd(w);
    const __m512d inverse = _mm512_set1_pd(reciprocal);
    const int64_t dimension = kernel->dimension;
    const float* rows = kernel->rows + first * dimension * kLanes;
    const float* scaled = scratch->scaled;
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
    double* out = scratch->projections + first * kLanes;
    // One bit per lane, gathered over the groups of the pass.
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

__attribute__((target("avx512f"))) bool projectAvx512(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float w) {
    // The scaling is shared with the AVX2 kernel, which is one reason why isaSupported asks for
    // AVX2 and FMA beside AVX-512.
    scaleAvx2(kernel, scratch, data, r);
    const double width = static_cast<double>(w);
    const double reciprocal = exactReciprocal(w);
    bool some_nan = false;
    // Eight groups of one vector each again make eight chains in a full pass; the switch below
    // must cover the widths up to this maximum.
    const PassPlan plan = planPasses(kernel->groups, 8);
    for (int32_t pass = 0, first = 0; pass < plan.passes; ++pass) {
        const int32_t groups = plan.base + (pass < plan.wider ? 1 : 0);
        switch (groups) {
            case 1: some_nan |= projectPassAvx512<1>(kernel, scratch, first, width, reciprocal); break;
            case 2: some_nan |= projectPassAvx512<2>(kernel, scratch, first, width, reciprocal); break;
            case 3: some_nan |= projectPassAvx512<3>(kernel, scratch, first, width, reciprocal); break;
            case 4: some_nan |= projectPassAvx512<4>(kernel, scratch, first, width, reciprocal); break;
            case 5: some_nan |= projectPassAvx512<5>(kernel, scratch, first, width, reciprocal); break;
            case 6: some_nan |= projectPassAvx512<6>(kernel, scratch, first, width, reciprocal); break;
            case 7: some_nan |= projectPassAvx512<7>(kernel, scratch, first, width, reciprocal); break;
            default: some_nan |= projectPassAvx512<8>(kernel, scratch, first, width, reciprocal); break;
        }
        first += groups;
    }
    return some_nan;
}

#endif  // VORN_X86

// Tells whether this build contains the code for isa and the processor can run it. Where the x86
// cases are compiled out, their values fall to the default and give false.
bool isaSupported(LshIsa isa) {
    switch (isa) {
        case LshIsa::kScalar: return true;
#if defined(VORN_X86)
        case LshIsa::kAvx2:
            // Fills in the processor data that __builtin_cpu_supports reads. Calling it here keeps
            // the answer right even when a static initialiser asks early, and repeating it does no
            // harm.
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

// Does not test the processor: an unsupported choice would end in an illegal instruction.
// lshBestIsa and lshKernelSetIsa do that test before a value reaches kernel->isa.
IsaKernel kernelFor(LshIsa isa) {
    switch (isa) {
#if defined(VORN_X86)
        case LshIsa::kAvx2: return IsaKernel{.project = projectAvx2, .terms = termsAvx2};
        case LshIsa::kAvx512: return IsaKernel{.project = projectAvx512, .terms = termsAvx2};
#endif
        default: return IsaKernel{.project = projectScalar, .terms = termsScalar};
    }
}

}  // namespace

// Tries the widest set first. The static is initialised once, even when several threads make the
// first call together, and later calls only read it.
LshIsa lshBestIsa() {
    static const LshIsa best = isaSupported(LshIsa::kAvx512) ? LshIsa::kAvx512
                               : isaSupported(LshIsa::kAvx2) ? LshIsa::kAvx2
                                                             : LshIsa::kScalar;
    return best;
}

// Must run before lshKernelTerms on the same scratch, since the terms are formed from the
// projections left there. It writes only to the scratch, so threads sharing a kernel need one
// scratch each. True reports a NaN among the lanes.
bool lshKernelProject(const LshKernel* kernel, LshScratch* scratch, const float* data, float r, float w) {
    return kernelFor(kernel->isa).project(kernel, scratch, data, r, w);
}

void lshKernelTerms(const LshKernel* kernel, LshScratch* scratch) { kernelFor(kernel->isa).terms(kernel, scratch); }

bool lshIsaSupported(LshIsa isa) { return isaSupported(isa); }

// An unsupported set leaves the kernel as it was. No rebuild is needed after a change, because the
// passes share one data layout; the next project or terms call picks up the new choice.
bool lshKernelSetIsa(LshKernel* kernel, LshIsa isa) {
    if (!isaSupported(isa)) return false;
    kernel->isa = isa;
    return true;
}
