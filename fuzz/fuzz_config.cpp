// fuzz_config.cpp: arbitrary text as the configuration file. The loader must
// answer 0 or -1 and, on success, leave only valid values or zeros. A
// configuration small enough to build quickly is then built into a parameter
// set, tables and an index; a few fixed vectors are hashed through every LSH
// path, which must agree bit for bit, and are stored and searched for before
// everything is released.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "vorn.h"

namespace {

bool zeroOrValidPositive(float value) { return value == 0.0F || (value > 0.0F && std::isfinite(value)); }

// What a successful load promises: every field the file set passed its test,
// every other field is still zero, and Hamming LSH has a width of 1.
void checkLoaded(const LshConf& conf) {
    FUZZ_CHECK(zeroOrValidPositive(conf.r));
    FUZZ_CHECK(zeroOrValidPositive(conf.p));
    FUZZ_CHECK(conf.k >= 0 && conf.l >= 0 && conf.size >= 0 && conf.dimension >= 0);
    FUZZ_CHECK(conf.max_steps >= 0 && conf.offset >= 0);
    FUZZ_CHECK(conf.lsh_type == 0 || conf.lsh_type == 1);
    FUZZ_CHECK(conf.optimize_kickout == 0 || conf.optimize_kickout == 1);
    if (conf.lsh_type == 1) {
        FUZZ_CHECK(conf.w == 1.0F);
    } else {
        FUZZ_CHECK(zeroOrValidPositive(conf.w));
    }
}

// Keeps one build well under a millisecond.
bool smallEnough(const LshConf& conf) {
    if (conf.l > 16 || conf.k > 64 || conf.dimension > 256) return false;
    const int64_t elements = int64_t{conf.l} * conf.k * std::max(conf.dimension, 1);
    return elements <= 20000 && conf.size <= 4096 && conf.offset <= 64 && conf.max_steps <= 64;
}

// Vectors that reach the corners of the arithmetic: zero, ordinary values,
// values whose projections overflow int32, subnormals, an infinity and a NaN.
std::vector<std::vector<float>> probeVectors(int32_t dimension) {
    const size_t n = static_cast<size_t>(dimension);
    std::vector<std::vector<float>> vectors;
    vectors.emplace_back(n, 0.0F);
    std::vector<float> ordinary(n);
    for (size_t e = 0; e < n; ++e) ordinary[e] = getUniformRandom(0.0F, 100.0F);
    vectors.push_back(ordinary);
    std::vector<float> huge(n);
    for (size_t e = 0; e < n; ++e) huge[e] = e % 2 == 0 ? 3e37F : -1e30F;
    vectors.push_back(huge);
    vectors.emplace_back(n, 1e-40F);
    std::vector<float> special = ordinary;
    special[0] = INFINITY;
    special[n - 1] = NAN;
    vectors.push_back(special);
    return vectors;
}

// computeLsh, the plain reference and the all-tables path of every
// instruction set this processor has must give the same values and leave the
// same working array.
void checkLshPathsAgree(const std::vector<float>& vector) {
    const LshConf& conf = *global_lsh_param->conf;
    const size_t k = static_cast<size_t>(conf.k);
    auto* data = const_cast<float*>(vector.data());
    std::vector<uint32_t> plain(static_cast<size_t>(conf.l));
    std::vector<double> plain_work(k);
    for (int32_t t = 0; t < conf.l; ++t) {
        plain[static_cast<size_t>(t)] = static_cast<uint32_t>(computeLshPlain(data, t));
        if (k > 0) std::memcpy(plain_work.data(), global_lsh_param->hash_values, k * sizeof(double));
        FUZZ_CHECK(static_cast<uint32_t>(computeLsh(data, t)) == plain[static_cast<size_t>(t)]);
        FUZZ_CHECK(k == 0 || std::memcmp(plain_work.data(), global_lsh_param->hash_values,
                                         k * sizeof(double)) == 0);
    }
    const LshIsa chosen = lshParamIsa(global_lsh_param);
    for (const LshIsa isa : {LshIsa::kScalar, LshIsa::kAvx2, LshIsa::kAvx512}) {
        if (!lshParamSetIsa(global_lsh_param, isa)) continue;
        std::vector<uint32_t> all(static_cast<size_t>(conf.l), 0xDEADBEEFu);
        computeLshAll(vector.data(), all.data());
        FUZZ_CHECK(all == plain);
        FUZZ_CHECK(k == 0 || std::memcmp(plain_work.data(), global_lsh_param->hash_values,
                                         k * sizeof(double)) == 0);
    }
    FUZZ_CHECK(global_lsh_param->kernel == nullptr || lshParamSetIsa(global_lsh_param, chosen));
}

// Builds what vorn_test builds, stores the probes and a few random vectors,
// queries, and releases it all.
void buildAndUse(const char* path) {
    if (initVornParam(path) < 0) {
        FUZZ_CHECK(global_lsh_param == nullptr);  // a refused set is not published
        return;
    }
    const int32_t dimension = global_lsh_param->conf->dimension;
    HashTable** tables = hashTablesCreate(free, nullptr);
    FUZZ_CHECK(tables != nullptr);
    CuckooHash* vorn = vornCreate(tables);
    FUZZ_CHECK(vorn != nullptr);

    std::vector<std::vector<float>> vectors = probeVectors(dimension);
    for (const std::vector<float>& vector : vectors) checkLshPathsAgree(vector);
    for (int32_t i = 0; i < 16; ++i) {
        std::vector<float> extra(static_cast<size_t>(dimension));
        for (float& element : extra) element = getUniformRandom(0.0F, 10.0F);
        vectors.push_back(extra);
    }
    const int32_t stored = insertAll(vorn, vectors);
    uint32_t used = 0;
    for (int32_t t = 0; t < vorn->table_count; ++t) used += tables[t]->used;
    FUZZ_CHECK(used == static_cast<uint32_t>(stored));

    NNResult* result = vornGetNN(vorn, vectors[1].data());
    FUZZ_CHECK(result != nullptr);
    FUZZ_CHECK(result->num >= 0 && result->num <= stored);
    freeNNResult(result);
    vornDestroy(vorn);
    std::free(static_cast<void*>(tables));
    freeVornParam();
    global_lsh_param = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file("vorn.conf");
    file.write(data, size);
    srandom(1);

    LshConf conf;
    std::memset(&conf, 0xA5, sizeof(conf));  // the loader clears it first
    const int32_t status = loadConfigFile(file.path(), &conf);
    FUZZ_CHECK(status == 0 || status == -1);
    if (status != 0) return 0;
    checkLoaded(conf);
    if (smallEnough(conf)) buildAndUse(file.path());
    return 0;
}
