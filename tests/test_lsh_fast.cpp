// test_lsh_fast.cpp: the all-tables LSH path and the allocation-free
// computeLsh against the plain per-table computation, bit for bit, on every
// instruction set this processor runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lsh.h"
#include "lsh_kernel.h"
#include "program_runner.h"
#include "vorn.h"
#include "engine_ptr.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMaxFloat = std::numeric_limits<float>::max();
constexpr float kTiniest = std::numeric_limits<float>::denorm_min();

const LshIsa kAllIsas[] = {LshIsa::kScalar, LshIsa::kAvx2, LshIsa::kAvx512};

const char* isaName(LshIsa isa) {
    switch (isa) {
        case LshIsa::kScalar: return "scalar";
        case LshIsa::kAvx2: return "avx2";
        case LshIsa::kAvx512: return "avx512";
    }
    return "?";
}

// A float with the given bits: NaNs with payloads, signed zeros.
float fromBits(uint32_t bits) {
    float value = 0.0F;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Vectors from ordinary to hostile. Kinds: 0 moderate values, 1 moderate
// values sprinkled with special ones, 2 huge magnitudes, 3 subnormals,
// 4 signed zeros, 5 every element special.
std::vector<float> makeVector(std::mt19937& gen, int32_t dimension, int kind) {
    std::uniform_real_distribution<float> moderate(-100.0F, 100.0F);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    auto special = [&]() {
        const float choices[] = {0.0F, -0.0F, kInf, -kInf, kMaxFloat, -kMaxFloat, kTiniest, -kTiniest,
                                 1e-40F, -3e38F, std::numeric_limits<float>::min(), kNaN};
        const auto pick = static_cast<size_t>(gen() % (sizeof(choices) / sizeof(choices[0]) + 2));
        if (pick < sizeof(choices) / sizeof(choices[0])) return choices[pick];
        // A quiet NaN of either sign with a payload of its own.
        return fromBits(0x7fc00000u | (gen() & 0x803fffffu));
    };
    std::vector<float> v(static_cast<size_t>(dimension));
    for (float& x : v) {
        switch (kind) {
            case 0: x = moderate(gen); break;
            case 1: x = unit(gen) < 0.15F ? special() : moderate(gen); break;
            case 2: x = (gen() % 2 != 0 ? 1.0F : -1.0F) * kMaxFloat * unit(gen); break;
            case 3: x = fromBits((gen() & 0x807fffffu)); break;
            case 4: x = gen() % 2 != 0 ? 0.0F : -0.0F; break;
            default: x = special(); break;
        }
    }
    return v;
}

std::string bitsOf(const double* values, int32_t count) {
    std::string text;
    char word[24];
    for (int32_t i = 0; i < count; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, &values[i], sizeof(bits));
        std::snprintf(word, sizeof(word), "%016llx ", static_cast<unsigned long long>(bits));
        text += word;
    }
    return text;
}

struct FastCase {
    int32_t lsh_type;
    int32_t dimension;
    int32_t k;
    int32_t l;
    float r;  // stored into the built set, past the loader's checks
    float w;
    float p;
    friend void PrintTo(const FastCase& c, std::ostream* os) {
        *os << (c.lsh_type == 0 ? "e" : "h") << " dim " << c.dimension << " k " << c.k << " l " << c.l
            << " r " << c.r << " w " << c.w << " p " << c.p;
    }
};

std::vector<FastCase> fastCases() {
    std::vector<FastCase> cases = {
        {0, 1, 1, 1, 1.0F, 8.0F, 1.0F},
        {1, 1, 1, 1, 1.0F, 1.0F, 1.0F},
        {0, 5, 10, 10, 1.0F, 8.0F, 1.0F},
        {1, 5, 10, 10, 1.0F, 1.0F, 0.5F},
        {0, 784, 10, 10, 255.0F, 4.0F, 1.0F},
        {1, 784, 7, 3, 255.0F, 1.0F, 1.5F},
        {0, 800, 20, 20, 1.0F, 16.0F, 1.0F},
        {0, 3, 20, 1, 1.0F, 8.0F, 1.0F},
        {0, 9, 1, 20, 1.0F, 8.0F, 1.0F},
        // Scale and width at the ends of the float range.
        {0, 17, 5, 3, kTiniest, 8.0F, 1.0F},
        {0, 17, 5, 3, kMaxFloat, kTiniest, 1.0F},
        {0, 16, 4, 2, 1e-30F, kMaxFloat, 1.0F},
        {0, 12, 3, 3, kInf, 4.0F, 1.0F},
        {0, 12, 3, 3, 1.0F, kInf, 1.0F},
        {0, 12, 3, 3, 0.0F, 4.0F, 1.0F},
        {0, 12, 3, 3, -0.0F, -0.0F, 1.0F},
        {0, 12, 3, 3, kNaN, 4.0F, 1.0F},
        {1, 12, 5, 3, kTiniest, 1.0F, 2.0F},
        {1, 12, 5, 3, 1.0F, kNaN, 0.1F},
        {1, 33, 6, 4, -2.0F, 1.0F, 1.9F},
        // Powers of two, whose reciprocals may stand in for the divisions,
        // next to divisors that are not.
        {0, 20, 6, 3, 0x1p127F, 0x1p-126F, 1.0F},
        {0, 20, 6, 3, 0x1p-126F, 0x1p127F, 1.0F},
        {0, 19, 4, 2, -2.0F, -8.0F, 1.0F},
        {0, 19, 6, 3, 3.7F, 5.5F, 1.0F},
        {1, 24, 5, 2, 0.5F, 1.0F, 1.0F},
    };
    // Shapes around the vector widths: dimensions, k and l that are and are
    // not multiples of 4 and 8.
    std::mt19937 gen(20261222);
    const int32_t dimensions[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 33, 63, 100, 127, 128, 129, 255, 257, 511, 784};
    for (int i = 0; i < 40; ++i) {
        const int32_t dimension = dimensions[gen() % (sizeof(dimensions) / sizeof(dimensions[0]))];
        const auto k = static_cast<int32_t>(1 + gen() % 20);
        const auto l = static_cast<int32_t>(1 + gen() % 20);
        const auto type = static_cast<int32_t>(gen() % 2);
        const float p = type == 1 ? 0.25F + 0.25F * static_cast<float>(gen() % 8) : 1.0F;
        cases.push_back({type, dimension, k, l, type == 0 ? 1.0F : 10.0F, type == 0 ? 4.0F : 1.0F, p});
    }
    return cases;
}

class LshFastTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        srandom(1);
    }
    void TearDown() override {
        global_lsh_param = nullptr;
        ProgramTest::TearDown();
    }

    // Builds a real set, so that it has its kernel, from a configuration of
    // the case's shape.
    ParamPtr build(const FastCase& c) const {
        const std::string file = path("vorn.conf").string();
        const std::string text = std::string("lsh_type=") + (c.lsh_type == 0 ? "e" : "h") +
                                 "\nk=" + std::to_string(c.k) + "\nl=" + std::to_string(c.l) +
                                 "\ndimension=" + std::to_string(c.dimension) + "\nsize=10\nr=1\nw=4\np=" +
                                 std::to_string(c.lsh_type == 1 ? c.p : 1.0F) + "\n";
        writeFile(file, text);
        testing::internal::CaptureStdout();
        ParamPtr param{initLshParam(file.c_str())};
        static_cast<void>(testing::internal::GetCapturedStdout());
        return param;
    }
};

class LshFastMatchTest : public LshFastTest, public testing::WithParamInterface<FastCase> {};

// Every value, and the working array the last table leaves, must come out of
// each path with the same bits as from the plain one; the hostile vectors
// catch a kernel that rounds, contracts or orders its NaNs differently.
TEST_P(LshFastMatchTest, EveryPathGivesThePlainBits) {
    const FastCase& c = GetParam();
    ParamPtr param = build(c);
    ASSERT_NE(param, nullptr);
    ASSERT_NE(param->kernel, nullptr);
    param->conf->r = c.r;
    param->conf->w = c.w;
    param->conf->p = c.p;

    std::mt19937 gen(static_cast<uint32_t>(c.dimension * 7919 + c.k * 31 + c.l));
    std::vector<int32_t> plain(static_cast<size_t>(c.l));
    std::vector<std::string> plain_working(static_cast<size_t>(c.l));
    std::vector<uint32_t> all(static_cast<size_t>(c.l));
    for (int v = 0; v < 36; ++v) {
        std::vector<float> vector = makeVector(gen, c.dimension, v % 6);
        SCOPED_TRACE("vector " + std::to_string(v) + " of kind " + std::to_string(v % 6));
        for (int32_t t = 0; t < c.l; ++t) {
            plain[static_cast<size_t>(t)] = computeLshPlain(vector.data(), t);
            plain_working[static_cast<size_t>(t)] = bitsOf(param->hash_values, c.k);
        }
        for (int32_t t = 0; t < c.l; ++t) {
            SCOPED_TRACE("computeLsh table " + std::to_string(t));
            ASSERT_EQ(computeLsh(vector.data(), t), plain[static_cast<size_t>(t)]);
            ASSERT_EQ(bitsOf(param->hash_values, c.k), plain_working[static_cast<size_t>(t)]);
        }
        for (const LshIsa isa : kAllIsas) {
            if (!lshParamSetIsa(param.get(), isa)) continue;
            SCOPED_TRACE(isaName(isa));
            std::fill(all.begin(), all.end(), 0xdeadbeefu);
            computeLshAll(vector.data(), all.data());
            for (int32_t t = 0; t < c.l; ++t) {
                ASSERT_EQ(all[static_cast<size_t>(t)], static_cast<uint32_t>(plain[static_cast<size_t>(t)]))
                    << "table " << t;
            }
            ASSERT_EQ(bitsOf(param->hash_values, c.k), plain_working.back());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, LshFastMatchTest, testing::ValuesIn(fastCases()));

// A NaN that enters a sum early and a different one later: the plain sum
// keeps the first, a fused multiply-add would pass on the later one.
TEST_F(LshFastTest, SumsThatTurnNanKeepThePlainPayload) {
    for (const int32_t lsh_type : {0, 1}) {
        SCOPED_TRACE(lsh_type);
        const FastCase c{lsh_type, 40, 9, 3, 1.0F, lsh_type == 0 ? 4.0F : 1.0F, 1.0F};
        ParamPtr param = build(c);
        ASSERT_NE(param, nullptr);
        std::vector<float> vector(40, 1.5F);
        vector[3] = fromBits(0x7fc00001u);
        vector[20] = fromBits(0xffc12345u);
        vector[39] = fromBits(0x7fc54321u);
        for (int32_t t = 0; t < c.l; ++t) static_cast<void>(computeLshPlain(vector.data(), t));
        const std::string expected = bitsOf(param->hash_values, c.k);
        for (const LshIsa isa : kAllIsas) {
            if (!lshParamSetIsa(param.get(), isa)) continue;
            SCOPED_TRACE(isaName(isa));
            std::vector<uint32_t> values(3);
            computeLshAll(vector.data(), values.data());
            EXPECT_EQ(bitsOf(param->hash_values, c.k), expected);
        }
    }
}

// Writes one element of projection j of table t into the family and into
// the kernel's interleaved copy, so that both paths see it.
void setElement(LshParam* param, int32_t t, int32_t j, int32_t e, float value) {
    const int32_t k = param->conf->k;
    const int32_t dimension = param->conf->dimension;
    const int64_t q = static_cast<int64_t>(t) * k + j;
    param->hash_family[t].a[j][e] = value;
    param->kernel->rows[((q / 8) * dimension + e) * 8 + q % 8] = value;
}

// Some projections of a table not a number and the rest numbers: comp is no
// order then, and only qsort itself leaves its arrangement of the powers.
TEST_F(LshFastTest, HammingPowersMixingNanAndNumbersSortAsQsortDoes) {
    const FastCase c{1, 6, 9, 4, 1.0F, 1.0F, 1.0F};
    ParamPtr param = build(c);
    ASSERT_NE(param, nullptr);
    std::mt19937 gen(99);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // A fresh choice of poisoned projections per table each round.
        for (int32_t t = 0; t < c.l; ++t) {
            for (int32_t j = 0; j < c.k; ++j) {
                const bool poisoned = gen() % 3 == 0;
                setElement(param.get(), t, j, 0, poisoned ? fromBits(0x7fc00000u | (gen() & 0x3fffffu)) : 0.5F);
            }
        }
        const std::vector<float> vector = makeVector(gen, c.dimension, 0);
        std::vector<int32_t> plain(static_cast<size_t>(c.l));
        for (int32_t t = 0; t < c.l; ++t) {
            plain[static_cast<size_t>(t)] = computeLshPlain(const_cast<float*>(vector.data()), t);
        }
        const std::string expected = bitsOf(param->hash_values, c.k);
        for (const LshIsa isa : kAllIsas) {
            if (!lshParamSetIsa(param.get(), isa)) continue;
            SCOPED_TRACE(isaName(isa));
            std::vector<uint32_t> values(static_cast<size_t>(c.l));
            computeLshAll(vector.data(), values.data());
            for (int32_t t = 0; t < c.l; ++t) {
                EXPECT_EQ(values[static_cast<size_t>(t)], static_cast<uint32_t>(plain[static_cast<size_t>(t)]));
            }
            EXPECT_EQ(bitsOf(param->hash_values, c.k), expected);
        }
        const int32_t last = computeLsh(const_cast<float*>(vector.data()), c.l - 1);
        EXPECT_EQ(last, plain.back());
        EXPECT_EQ(bitsOf(param->hash_values, c.k), expected);
    }
}

// A set that was not built by initLshParam has no kernel, and a set whose
// shape was changed after the build must not use its stale copy: both take
// the per-table path and still agree with the plain one.
TEST_F(LshFastTest, WithoutAMatchingKernelEveryTableIsHashedOnItsOwn) {
    const FastCase c{0, 6, 4, 3, 1.0F, 4.0F, 1.0F};
    ParamPtr param = build(c);
    ASSERT_NE(param, nullptr);
    std::mt19937 gen(7);
    const std::vector<float> vector = makeVector(gen, c.dimension, 0);

    LshParam hand_made{.conf = param->conf, .hash_family = param->hash_family,
                       .hash_values = param->hash_values, .kernel = nullptr};
    for (LshParam* set : {&hand_made, param.get()}) {
        global_lsh_param = set;
        if (set == param.get()) param->conf->k = 3;  // fewer projections than the copy holds
        std::vector<uint32_t> values(3);
        computeLshAll(vector.data(), values.data());
        const std::string working = bitsOf(set->hash_values, set->conf->k);
        for (int32_t t = 0; t < 3; ++t) {
            EXPECT_EQ(values[static_cast<size_t>(t)],
                      static_cast<uint32_t>(computeLshPlain(const_cast<float*>(vector.data()), t)));
        }
        EXPECT_EQ(working, bitsOf(set->hash_values, set->conf->k));
    }
    param->conf->k = 4;
}

// ---------------------------------------------------------------------------
// The index on the all-tables path against the same index hashing table by
// table: the same slots, kick counts, dropped items, query results and
// working array, insertion by insertion.

// Stands in for computeLsh, so that an index holding it hashes table by table.
int32_t plainHash(void* data, int32_t index) { return computeLshPlain(data, index); }

struct IndexPair {
    HashTable** tables[2] = {};
    VornPtr index[2];
    ~IndexPair() {
        for (int i = 0; i < 2; ++i) {
            index[i].reset();
            std::free(static_cast<void*>(tables[i]));
        }
    }
};

class VornFastPathTest : public LshFastTest, public testing::WithParamInterface<bool> {
protected:
    // Index 0 takes the all-tables path, index 1 hashes table by table.
    bool makePair(IndexPair& pair, const std::string& text) {
        const std::string file = path("vorn.conf").string();
        writeFile(file, text);
        testing::internal::CaptureStdout();
        param_.reset(initLshParam(file.c_str()));
        static_cast<void>(testing::internal::GetCapturedStdout());
        if (!param_) return false;
        for (int i = 0; i < 2; ++i) {
            pair.tables[i] = hashTablesCreate(nullptr, nullptr);
            if (pair.tables[i] == nullptr) return false;
            pair.index[i].reset(vornCreate(pair.tables[i]));
            if (!pair.index[i]) return false;
        }
        for (int32_t t = 0; t < param_->conf->l; ++t) pair.index[1]->hash_funcs[t] = plainHash;
        return true;
    }

    ParamPtr param_;
};

// Clustered vectors, ten to a cluster, so that buckets collide and the
// neighbourhoods and kick-outs come into play.
std::vector<std::vector<float>> clusteredVectors(int32_t count, int32_t dimension) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> centre(0.0F, 100.0F);
    std::uniform_int_distribution<int> step(-2, 2);
    std::vector<std::vector<float>> vectors;
    for (int32_t v = 0; v < count; ++v) {
        std::vector<float> x(static_cast<size_t>(dimension));
        for (int32_t e = 0; e < dimension; ++e) {
            x[static_cast<size_t>(e)] = v % 10 == 0 ? centre(gen) : vectors[static_cast<size_t>(v - v % 10)][static_cast<size_t>(e)] + static_cast<float>(step(gen));
        }
        vectors.push_back(std::move(x));
    }
    return vectors;
}

TEST_P(VornFastPathTest, BothPathsFillAndSearchTheIndexAlike) {
    const bool hamming = GetParam();
    IndexPair pair;
    ASSERT_TRUE(makePair(pair, std::string("r=1\nw=8\nk=3\nl=4\nsize=70\ndimension=5\noffset=1\nmax_steps=20\np=1\n") +
                                   (hamming ? "lsh_type=h\n" : "lsh_type=e\n") + "optimize_kickout=on\n"));
    const int32_t l = 4;
    const int32_t k = 3;
    auto vectors = clusteredVectors(300, 5);

    // Loads both, each from the generator's default state, and stops both at
    // the first failed insertion.
    bool failed[2] = {false, false};
    std::vector<std::string> working[2];
    for (int i = 0; i < 2; ++i) {
        srandom(1);
        for (auto& v : vectors) {
            const bool placed = vornInsertItem(pair.index[i].get(), v.data(), 7) != nullptr;
            working[i].push_back(bitsOf(param_->hash_values, k));
            if (!placed) {
                failed[i] = true;
                break;
            }
        }
    }
    EXPECT_TRUE(failed[0]) << "the tables should overflow";
    ASSERT_EQ(failed[0], failed[1]);
    ASSERT_EQ(working[0], working[1]);
    EXPECT_EQ(pair.index[0]->kick_total, pair.index[1]->kick_total);
    EXPECT_EQ(pair.index[0]->dropped_data, pair.index[1]->dropped_data);
    for (int32_t t = 0; t < l; ++t) {
        const HashTable* a = pair.tables[0][t];
        const HashTable* b = pair.tables[1][t];
        ASSERT_EQ(a->used, b->used);
        for (uint32_t p = 0; p < a->size; ++p) {
            ASSERT_EQ(a->slots[p].flag, b->slots[p].flag) << t << " " << p;
            ASSERT_EQ(a->slots[p].data, b->slots[p].data) << t << " " << p;
            ASSERT_EQ(a->slots[p].kick_count, b->slots[p].kick_count) << t << " " << p;
        }
    }

    // The searches: every candidate list, and the working array each search
    // leaves, also when a lookup stops in a table before the last.
    static void* wanted = nullptr;
    const CompareFunc accept = [](void*, void* data) -> int32_t { return data == wanted ? 1 : 0; };
    for (size_t v = 0; v < vectors.size(); v += 7) {
        SCOPED_TRACE(v);
        float* key = vectors[v].data();
        std::vector<void*> lists[2];
        std::string left[2];
        for (int i = 0; i < 2; ++i) {
            NNResult* result = vornGetNN(pair.index[i].get(), key);
            ASSERT_NE(result, nullptr);
            lists[i].assign(result->data, result->data + result->num);
            freeNNResult(result);
            left[i] = bitsOf(param_->hash_values, k);
        }
        ASSERT_EQ(lists[0], lists[1]);
        ASSERT_EQ(left[0], left[1]);
        wanted = lists[0].empty() ? nullptr : lists[0][lists[0].size() / 3];
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(vornGetItem(pair.index[i].get(), key, accept), wanted);
            left[i] = bitsOf(param_->hash_values, k);
        }
        ASSERT_EQ(left[0], left[1]);
    }

    // Removal decides on the first occupied slot of the region alone.
    for (size_t v = 0; v < vectors.size(); v += 11) {
        wanted = vectors[v].data();
        std::string left[2];
        CuckooHash* results[2];
        for (int i = 0; i < 2; ++i) {
            results[i] = vornRemoveItem(pair.index[i].get(), vectors[v].data(), accept);
            left[i] = bitsOf(param_->hash_values, k);
        }
        EXPECT_EQ(results[0] == nullptr, results[1] == nullptr);
        ASSERT_EQ(left[0], left[1]);
        for (int32_t t = 0; t < l; ++t) ASSERT_EQ(pair.tables[0][t]->used, pair.tables[1][t]->used);
    }
}

INSTANTIATE_TEST_SUITE_P(LshTypes, VornFastPathTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& type) { return type.param ? "Hamming" : "E2lsh"; });

// ---------------------------------------------------------------------------
// The engine's least-kicked choice sorts its candidates in place without
// allocating; the order must be std::stable_sort's, ties in finder order,
// also for lists long enough to be merged.

std::vector<CandidatePos> offered;  // what the finder reports at its last call
int32_t finder_calls = 0;

// Nothing for the first three steps, then the offered free slots, so that
// the only choice is made at budget 0, where max_steps 3 sorts.
int32_t offerLate(CuckooHash*, CandidatePos* candidates, void*) {
    if (++finder_calls < 4) return 0;
    std::copy(offered.begin(), offered.end(), candidates);
    return static_cast<int32_t>(offered.size());
}

TEST(EngineSortTest, LeastKickedChoiceSortsLikeStableSort) {
    LshConf conf{};
    conf.optimize_kickout = 1;
    LshParam param{.conf = &conf, .hash_family = nullptr, .hash_values = nullptr, .kernel = nullptr};
    global_lsh_param = &param;
    std::mt19937 gen(17);
    for (const int32_t m : {1, 2, 15, 16, 17, 31, 32, 33, 64, 100, 250}) {
        for (const uint32_t spread : {2u, 7u, 1000u}) {
            SCOPED_TRACE(std::to_string(m) + " candidates, kick counts below " + std::to_string(spread));
            HashTable* tables[1] = {tableCreate(256)};
            ASSERT_NE(tables[0], nullptr);
            CuckooHash* engine = cuckooInit(tables, 1, nullptr, 1, 3, 256);
            ASSERT_NE(engine, nullptr);
            engine->find_pos = offerLate;
            offered.clear();
            for (int32_t i = 0; i < m; ++i) {
                offered.push_back(CandidatePos{.pos = i, .hash_index = 0, .table_index = 0,
                                               .kick_count = static_cast<int32_t>(gen() % spread)});
            }
            std::vector<CandidatePos> expected = offered;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const CandidatePos& a, const CandidatePos& b) { return a.kick_count < b.kick_count; });
            finder_calls = 0;
            int item = 0;
            EXPECT_EQ(cuckooInsertItem(engine, &item, 0), engine);
            for (int32_t i = 0; i < m; ++i) {
                ASSERT_EQ(engine->candidates[i].pos, expected[static_cast<size_t>(i)].pos) << "record " << i;
            }
            EXPECT_EQ(tableGetItemData(tables[0], static_cast<uint32_t>(expected[0].pos)), &item);
            cuckooDestroy(engine);
        }
    }
    global_lsh_param = nullptr;
}

TEST_F(LshFastTest, SetsStartOnTheWidestIsaAvailableAndRefuseMissingOnes) {
    const LshIsa best = lshIsaSupported(LshIsa::kAvx512) ? LshIsa::kAvx512
                        : lshIsaSupported(LshIsa::kAvx2)  ? LshIsa::kAvx2
                                                          : LshIsa::kScalar;
    EXPECT_EQ(lshBestIsa(), best);
    EXPECT_TRUE(lshIsaSupported(LshIsa::kScalar));
    ParamPtr param = build(FastCase{0, 16, 4, 3, 1.0F, 4.0F, 1.0F});
    ParamPtr other = build(FastCase{0, 16, 4, 3, 1.0F, 4.0F, 1.0F});
    ASSERT_NE(param, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(lshParamIsa(param.get()), best);
    for (const LshIsa isa : kAllIsas) {
        SCOPED_TRACE(isaName(isa));
        const LshIsa before = lshParamIsa(param.get());
        const bool supported = lshIsaSupported(isa);
        EXPECT_EQ(lshParamSetIsa(param.get(), isa), supported);
        EXPECT_EQ(lshParamIsa(param.get()), supported ? isa : before);
        // One set's choice is its own: the other set and new ones keep the best.
        EXPECT_EQ(lshParamIsa(other.get()), best);
        EXPECT_EQ(lshBestIsa(), best);
    }
    global_lsh_param = nullptr;
}

using LshFastDeathTest = LshFastTest;

TEST_F(LshFastDeathTest, EndsTheProcessAsComputeLshDoes) {
    float vector[3] = {1.0F, 2.0F, 3.0F};
    uint32_t values[2] = {};
    ASSERT_EQ(global_lsh_param, nullptr);
    EXPECT_EXIT(computeLshAll(vector, values), testing::ExitedWithCode(255),
                testing::Eq("Error: Need to initialize lsh parameters, exit.\n"));
    EXPECT_DEATH(computeLshAll(nullptr, values), "computeLshAll.*Assertion `data != nullptr' failed");

    ParamPtr param = build(FastCase{0, 3, 2, 2, 1.0F, 4.0F, 1.0F});
    ASSERT_NE(param, nullptr);
    param->conf->lsh_type = 2;
    EXPECT_EXIT(computeLshAll(vector, values), testing::ExitedWithCode(255),
                testing::Eq("Error for computer LSH : unknown LSH type\n"));
}

}  // namespace
