// lsh.cpp: hash families, parameter sets and LSH values.
#include "lsh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "lsh_kernel.h"
#include "vorn_assert.h"

LshParam* global_lsh_param = nullptr;

namespace {

constexpr double kMedianScale = 1.425;
constexpr double kPi = 3.141592653589793;
constexpr int64_t kPrime = kLshPrime;

// calloc that never asks for zero bytes, so a count of 0 is no failure.
void* allocZeroed(int64_t count, size_t size) {
    if (count < 0) return nullptr;
    if (count == 0) count = 1;
    if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max()) return nullptr;
    return std::calloc(static_cast<size_t>(count), size);
}

// Float-to-int conversion as the hardware does it: truncation toward zero,
// and -2^31 for a value out of range or not a number.
int32_t truncToInt32(long double value) {
    if (!(value >= -2147483648.0L && value < 2147483648.0L)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}


// One element of a symmetric p-stable variable (Chambers-Mallows-Stuck),
// with the narrowings of each step written out.
float drawStableElement(RandomSource* source, double p) {
    const float u1 = getUniformRandom(source, 0.0F, 1.0F);
    const float u2 = getUniformRandom(source, 0.0F, 1.0F);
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

}  // namespace

bool drawUniformHashFunction(uint32_t** uhf, const LshConf* conf, RandomSource* source,
                             std::string* error) {
    VORN_ASSERT(uhf != nullptr);
    VORN_ASSERT(conf != nullptr);
    auto* values = static_cast<uint32_t*>(allocZeroed(conf->k, sizeof(uint32_t)));
    if (values == nullptr) {
        *error = "can't allocate memory for uniform hash function.";
        return false;
    }
    for (int32_t j = 0; j < conf->k; ++j) values[j] = getRandomUns32(source, 1, 536870912);
    *uhf = values;
    return true;
}

int32_t initUniformHashFunction(uint32_t** uhf, const LshConf* conf) {
    VORN_ASSERT(uhf != nullptr);
    VORN_ASSERT(conf != nullptr);
    std::string error;
    if (drawUniformHashFunction(uhf, conf, nullptr, &error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}

bool drawHashFamilies(const LshConf* conf, HashFamily* hash_family, const uint32_t* uhf, int32_t num,
                      RandomSource* source, std::string* error) {
    VORN_ASSERT(conf != nullptr);
    VORN_ASSERT(hash_family != nullptr);
    VORN_ASSERT(num > 0);
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    auto out_of_memory = [&] {
        releaseFamilies(hash_family, num, k);
        *error = "can't allocate memory for lsh param.";
        return false;
    };
    auto unknown_type = [&] {
        releaseFamilies(hash_family, num, k);
        *error = "unknown LSH type.";
        return false;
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
                if (conf->lsh_type == 0) family.a[j][e] = getGaussianRandom(source);
                else if (conf->lsh_type == 1) family.a[j][e] = drawStableElement(source, p);
                else return unknown_type();
            }
            if (conf->lsh_type == 0) family.b[j] = getUniformRandom(source, 0.0F, conf->w);
            else if (conf->lsh_type == 1) family.b[j] = 0.0F;
            else return unknown_type();
        }
        if (k > 0) std::memcpy(family.uhf, uhf, static_cast<size_t>(k) * sizeof(uint32_t));
    }
    return true;
}

int32_t initHashFamily(const LshConf* conf, HashFamily* hash_family, const uint32_t* uhf,
                       int32_t num) {
    VORN_ASSERT(conf != nullptr);
    VORN_ASSERT(hash_family != nullptr);
    VORN_ASSERT(num > 0);
    std::string error;
    if (drawHashFamilies(conf, hash_family, uhf, num, nullptr, &error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}

void freeHashFamily(HashFamily* family, int32_t k) {
    if (family->a != nullptr) {
        for (int32_t j = 0; j < k; ++j) std::free(family->a[j]);
        std::free(static_cast<void*>(family->a));
    }
    std::free(family->b);
    std::free(family->uhf);
}

LshParam* buildLshParam(const LshConf& conf_in, RandomSource* source, const char* name,
                        std::string* error) {
    VORN_ASSERT(name != nullptr);
    VORN_ASSERT(error != nullptr);
    error->clear();
    if (!checkConfForLsh(conf_in, name, error)) return nullptr;
    auto* conf = static_cast<LshConf*>(std::malloc(sizeof(LshConf)));
    if (conf == nullptr) return nullptr;
    *conf = conf_in;

    // The coefficients are drawn before the families, and family t before
    // t + 1: any other order gives different hash functions for the same file.
    uint32_t* uhf = nullptr;
    if (!drawUniformHashFunction(&uhf, conf, source, error)) {
        std::free(conf);
        return nullptr;
    }
    auto* families = static_cast<HashFamily*>(allocZeroed(conf->l, sizeof(HashFamily)));
    if (families == nullptr) {
        std::free(uhf);
        std::free(conf);
        return nullptr;
    }
    const bool built = drawHashFamilies(conf, families, uhf, conf->l, source, error);
    std::free(uhf);  // the families hold copies
    if (!built) {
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
                      .kernel = makeLshKernel(conf->l, conf->k, conf->dimension, families)};
    return param;
}

LshParam* initLshParam(const char* filename) {
    LshConf conf{};
    if (loadConfigFile(filename, &conf) != 0) return nullptr;
    std::string error;
    LshParam* param = buildLshParam(conf, nullptr, filename, &error);
    if (param == nullptr) {
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    global_lsh_param = param;
    return param;
}

LshParam* publishLshParam(std::string_view text, const char* name, std::string* error) {
    LshConf conf{};
    if (!parseConfig(text, name, &conf, error)) return nullptr;
    LshParam* param = buildLshParam(conf, nullptr, name, error);
    if (param != nullptr) global_lsh_param = param;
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
    releaseLshKernel(param->kernel);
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
    float* scaled = kernel->scratch->scaled;
    for (int32_t i = 0; i < dimension; ++i) scaled[i] = vector[i] / r;
    for (int32_t j = 0; j < k; ++j) {
        param->hash_values[j] = projectRow(scaled, family.a[j], dimension, family.b[j], w);
    }
    return static_cast<int32_t>(combineTable(conf, family.uhf, param->hash_values));
#endif
}

namespace {

// The values of data for every table of param, writing nothing but scratch
// and values_out: with the kernel in one pass, without it table by table.
// scratch->hash_values ends as the last table's combination leaves it.
void hashAllTables(const LshParam* param, const LshKernel* kernel, LshScratch* scratch, const float* data,
                   uint32_t* values_out) {
    const LshConf* conf = param->conf;
    const int32_t l = conf->l;
    const float r = conf->r;
    const float w = conf->w;
    const int32_t k = conf->k;
    const int32_t dimension = conf->dimension;
    const float* scaled = scratch->scaled;
    double* projections = scratch->projections;
    double* hash_values = scratch->hash_values;
    const size_t row_bytes = static_cast<size_t>(k) * sizeof(double);
    if (kernel == nullptr) {
        for (int32_t i = 0; i < dimension; ++i) scratch->scaled[i] = data[i] / r;
        for (int32_t t = 0; t < l; ++t) {
            const HashFamily& family = param->hash_family[t];
            double* row = projections + static_cast<int64_t>(t) * k;
            for (int32_t j = 0; j < k; ++j) row[j] = projectRow(scaled, family.a[j], dimension, family.b[j], w);
            if (k > 0) std::memcpy(hash_values, row, row_bytes);
            values_out[t] = combineTable(conf, family.uhf, hash_values);
        }
        return;
    }
    if (lshKernelProject(kernel, scratch, data, r, w)) {
        const int64_t count = static_cast<int64_t>(l) * k;
        for (int64_t q = 0; q < count; ++q) {
            if (!std::isnan(projections[q])) continue;
            const HashFamily& family = param->hash_family[q / k];
            const int64_t j = q % k;
            projections[q] = projectRow(scaled, family.a[j], dimension, family.b[j], w);
        }
    }
    if (conf->lsh_type == 0) {
        // Each term reduced once; each table's 64-bit total once, at the end.
        lshKernelTerms(kernel, scratch);
        const uint32_t* terms = scratch->terms;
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

}  // namespace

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
    hashAllTables(param, kernel, kernel->scratch, data, values_out);
    if (conf->k > 0) {
        std::memcpy(param->hash_values, kernel->scratch->hash_values, static_cast<size_t>(conf->k) * sizeof(double));
    }
}

LshScratch* lshScratchCreate(const LshParam* param) {
    return makeLshScratch(param->conf->l, param->conf->k, param->conf->dimension);
}

LshIsa lshParamIsa(const LshParam* param) {
    return param->kernel != nullptr ? param->kernel->isa : lshBestIsa();
}

bool lshParamSetIsa(LshParam* param, LshIsa isa) {
    return param->kernel != nullptr && lshKernelSetIsa(param->kernel, isa);
}

void lshScratchRelease(LshScratch* scratch) { releaseLshScratch(scratch); }

void computeLshAllWith(const LshParam* param, LshScratch* scratch, const float* data, uint32_t* values_out) {
    VORN_ASSERT(param != nullptr && scratch != nullptr && data != nullptr);
    hashAllTables(param, usableKernel(param), scratch, data, values_out);
}

size_t lshParamBytes(const LshParam* param) {
    const LshConf* conf = param->conf;
    const auto k = static_cast<size_t>(std::max(conf->k, 0));
    const auto l = static_cast<size_t>(std::max(conf->l, 0));
    const auto dimension = static_cast<size_t>(std::max(conf->dimension, 0));
    size_t bytes = sizeof(LshParam) + sizeof(LshConf) + k * sizeof(double) +
                   l * (sizeof(HashFamily) + k * (sizeof(float*) + dimension * sizeof(float) + sizeof(float) +
                                                  sizeof(uint32_t)));
    if (param->kernel != nullptr) {
        const auto lanes = static_cast<size_t>(param->kernel->groups) * 8;
        bytes += sizeof(LshKernel) + lanes * (dimension * sizeof(float) + sizeof(double) + sizeof(uint32_t)) +
                 l * sizeof(uint32_t) + sizeof(LshScratch) + dimension * sizeof(float) +
                 lanes * (sizeof(double) + sizeof(uint32_t)) + k * sizeof(double);
    }
    return bytes;
}
