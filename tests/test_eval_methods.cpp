// Tests of the indexes vorn_eval measures: vorn::Index, the classic LSH on
// the same hash families, and the FAISS and hnswlib peers when they are built in.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_configs.h"
#include "groundtruth.h"
#include "index_methods.h"
#include "lsh_methods.h"
#include "peers.h"
#include "program_runner.h"
#include "vorn.h"

namespace {

// Reproducible vectors of whole numbers 0..255, without drawing from the
// generator the hash families come from.
Dataset pseudoRandom(size_t count, int32_t dimension, uint32_t seed) {
    Dataset data{dimension, {}};
    uint32_t state = seed;
    for (size_t i = 0; i < count * static_cast<size_t>(dimension); ++i) {
        state = state * 1664525U + 1013904223U;
        data.values.push_back(static_cast<float>(state >> 24));
    }
    return data;
}

// Builds the parameter set of a configuration text for each test and
// releases it after.
class LshMethodTest : public ProgramTest {
protected:
    void TearDown() override {
        if (global_lsh_param != nullptr) freeVornParam();
        global_lsh_param = nullptr;
        ProgramTest::TearDown();
    }
    void publish(const std::string& text) {
        srandom(1);
        writeFile(path("c.conf"), text);
        ASSERT_EQ(initVornParamQuietly(path("c.conf").string().c_str()), 1);
    }
    void truth(int32_t k) { truth_ = computeGroundTruth(base_, queries_, k, 2); }

    Dataset base_ = pseudoRandom(50, 3, 11);
    Dataset queries_ = pseudoRandom(12, 3, 12);
    std::vector<int32_t> truth_;
};

// Measures vorn::Index on text with one probe (the "vorn" row) and the
// given probes (the "vorn-search" rows).
std::vector<Row> measureIndexRows(const std::string& text, const Dataset& base, const Dataset& queries,
                                  const std::vector<int32_t>& truth, int32_t k, std::vector<int32_t> probes = {},
                                  bool stop_at_failure = false) {
    IndexMeasureOptions options;
    options.k = k;
    options.probes = std::move(probes);
    options.threads = 2;
    options.stop_at_failure = stop_at_failure;
    std::vector<Row> rows;
    EXPECT_EQ(measureIndex(text, base, queries, truth, options, &rows), "");
    return rows;
}

// A single table whose window (offset 64 around any bucket of 64 slots)
// covers every slot: each query sees the whole base set, so recall is 1.
TEST_F(LshMethodTest, VornWhoseWindowCoversTheTableHasRecallOne) {
    truth(5);
    const std::vector<Row> rows = measureIndexRows(
        "r=1\nw=4\nk=3\nl=1\nsize=64\ndimension=3\noffset=64\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=on\n",
        base_, queries_, truth_, 5, {4});
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1].method, "vorn-search");
    EXPECT_EQ(describeSettings(rows[1].settings), "probes=4");
    EXPECT_EQ(rows[1].recall, 1.0);
    EXPECT_EQ(rows[1].threads, 2);
    EXPECT_GT(rows[1].queries_per_second_threads, 0.0);
    const Row& row = rows[0];
    EXPECT_EQ(row.method, "vorn");
    EXPECT_EQ(row.base_count, 50U);
    EXPECT_EQ(row.inserted, 50U);
    EXPECT_EQ(row.failures, 0U);
    EXPECT_EQ(row.first_failure, -1);
    ASSERT_EQ(row.table_loads.size(), 1U);
    EXPECT_DOUBLE_EQ(row.table_loads[0], 50.0 / 64.0);
    EXPECT_DOUBLE_EQ(row.load, 50.0 / 64.0);
    EXPECT_EQ(row.query_count, 12U);
    EXPECT_EQ(row.candidates_mean, 50.0);
    EXPECT_EQ(row.candidates_p99, 50.0);
    EXPECT_EQ(row.k, 5);
    EXPECT_EQ(row.recall, 1.0);
    EXPECT_GT(row.bytes_per_vector, 3.0 * 4.0);
    EXPECT_GT(row.overhead_per_vector, 0.0);
    EXPECT_NEAR(row.bytes_per_vector - row.overhead_per_vector, 3.0 * 4.0, 1e-9);  // two quotients apart
}

// A bucket width far beyond every projection puts all vectors in bucket 0
// of every table: each query lists the whole base set once, not l times.
TEST_F(LshMethodTest, ClassicWithOneBucketListsEveryVectorOnce) {
    publish("r=1\nw=1e30\nk=2\nl=3\nsize=7\ndimension=3\noffset=0\nmax_steps=5\np=1\nlsh_type=e\noptimize_kickout=off\n");
    truth(4);
    for (const ClassicKey key : {ClassicKey::kModSize, ClassicKey::kFull}) {
        SCOPED_TRACE(key == ClassicKey::kFull ? "full" : "mod");
        Row row;
        ASSERT_EQ(measureClassic(base_, queries_, truth_, MeasureOptions{4, false}, key, &row), "");
        EXPECT_EQ(row.method, "classic-lsh");
        EXPECT_EQ(row.inserted, 50U);
        EXPECT_EQ(row.candidates_mean, 50.0);
        EXPECT_EQ(row.recall, 1.0);
        EXPECT_EQ(row.kicks, -1);
        EXPECT_TRUE(row.table_loads.empty());
    }
}

// With offset 0 a vorn candidate of table t sits in the query's bucket, so
// the classic index keyed by the same buckets lists it too; and a shared
// full 32-bit value means a shared bucket. So candidates and recall can only
// grow from the vorn to classic key=mod, and shrink from key=mod to key=full.
TEST_F(LshMethodTest, CandidatesNestFromVornToClassicBuckets) {
    base_ = pseudoRandom(300, 6, 21);
    queries_ = pseudoRandom(40, 6, 22);
    const std::string text =
        "r=1\nw=200\nk=2\nl=4\nsize=150\ndimension=6\noffset=0\nmax_steps=30\np=1\nlsh_type=e\noptimize_kickout=on\n";
    publish(text);
    truth(10);
    const std::vector<Row> rows = measureIndexRows(text, base_, queries_, truth_, 10);
    ASSERT_EQ(rows.size(), 1U);
    const Row& vorn = rows[0];
    Row by_mod;
    Row by_value;
    ASSERT_EQ(measureClassic(base_, queries_, truth_, MeasureOptions{10, false}, ClassicKey::kModSize, &by_mod), "");
    ASSERT_EQ(measureClassic(base_, queries_, truth_, MeasureOptions{10, false}, ClassicKey::kFull, &by_value), "");
    EXPECT_LE(vorn.candidates_mean, by_mod.candidates_mean);
    EXPECT_LE(vorn.recall, by_mod.recall);
    EXPECT_LE(by_value.candidates_mean, by_mod.candidates_mean);
    EXPECT_LE(by_value.recall, by_mod.recall);
    EXPECT_LE(vorn.candidates_p99, 4.0);  // at most one slot per table
    EXPECT_GT(by_mod.recall, 0.0);
}

// One table of four slots, no window: the fifth vector at the latest cannot
// be placed, and each failure leaves one vector out.
TEST_F(LshMethodTest, FailedInsertionsAreCountedAndLoadingGoesOn) {
    base_ = pseudoRandom(10, 3, 31);
    const std::string text = "r=1\nw=1\nk=3\nl=1\nsize=4\ndimension=3\noffset=0\nmax_steps=3\np=1\nlsh_type=e\noptimize_kickout=off\n";
    truth(2);
    const Row going_on = measureIndexRows(text, base_, queries_, truth_, 2).at(0);
    EXPECT_GE(going_on.first_failure, 0);
    EXPECT_LE(going_on.first_failure, 4);
    EXPECT_EQ(going_on.inserted + going_on.failures, 10U);
    EXPECT_LE(going_on.inserted, 4U);
    EXPECT_DOUBLE_EQ(going_on.load, static_cast<double>(going_on.inserted) / 4.0);

    const Row stopped = measureIndexRows(text, base_, queries_, truth_, 2, {}, true).at(0);
    EXPECT_EQ(stopped.first_failure, going_on.first_failure);  // the same draws up to there
    EXPECT_EQ(stopped.failures, 1U);
    EXPECT_EQ(static_cast<int64_t>(stopped.inserted), stopped.first_failure);
}

TEST(PeerRequestTest, FillsInTheDefaults) {
    PeerRequest peer;
    ASSERT_EQ(parsePeer("hnswlib:ef=80", &peer), "");
    EXPECT_EQ(peer.name, "hnswlib");
    EXPECT_EQ(describeSettings(peer.options), "M=16 efConstruction=200 ef=80");
    ASSERT_EQ(parsePeer("faiss-hnsw", &peer), "");
    EXPECT_EQ(describeSettings(peer.options), "M=16 efConstruction=40 efSearch=64");
    ASSERT_EQ(parsePeer("faiss-lsh:rotate=0", &peer), "");
    EXPECT_EQ(describeSettings(peer.options), "bits=1024 rotate=0 train_thresholds=0");
    ASSERT_EQ(parsePeer("faiss-flat", &peer), "");
    EXPECT_TRUE(peer.options.empty());
    ASSERT_EQ(parsePeer("classic-lsh:l=50,key=full,w=4500", &peer), "");
    EXPECT_EQ(describeSettings(peer.options), "key=full");
    EXPECT_EQ(describeSettings(peer.config), "l=50 w=4500");
}

TEST(PeerRequestTest, RefusesUnknownNamesOptionsAndValues) {
    PeerRequest peer;
    const std::pair<const char*, const char*> cases[] = {
        {"annoy", "unknown peer 'annoy' (classic-lsh, faiss-flat, faiss-lsh, faiss-hnsw, faiss-ivf, hnswlib)."},
        {"hnswlib:M", "peer hnswlib: option 'M' is not of the form option=value."},
        {"hnswlib:M=0", "peer hnswlib: option M must be a whole number of 1 or more, not '0'."},
        {"hnswlib:M=8,M=9", "peer hnswlib: option M is given twice."},
        {"hnswlib:efSearch=9", "peer hnswlib has no option 'efSearch' (M, efConstruction, ef)."},
        {"faiss-lsh:rotate=2", "peer faiss-lsh: option rotate must be 0 or 1, not '2'."},
        {"faiss-flat:M=4", "peer faiss-flat has no option 'M'."},
        {"classic-lsh:key=half", "peer classic-lsh: option key must be mod or full, not 'half'."},
        {"classic-lsh:dimension=5",
         "peer classic-lsh has no option 'dimension' (key, or a configuration key other than dimension)."},
        {"classic-lsh:l=", "peer classic-lsh: configuration key l has no value."},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsePeer(text, &peer), message);
    }
}

class PeerTest : public testing::TestWithParam<std::string> {};

TEST_P(PeerTest, AnswersWithTheNearestOrSaysItIsNotBuilt) {
    const Dataset base = pseudoRandom(400, 16, 41);
    const Dataset queries = pseudoRandom(25, 16, 42);
    const std::vector<int32_t> truth = computeGroundTruth(base, queries, 5, 2);
    PeerRequest peer;
    ASSERT_EQ(parsePeer(GetParam(), &peer), "");
    Row row;
    const std::string error = measurePeer(peer, base, queries, truth, 5, &row);
    if (!peerBuilt(peer.name)) {
        EXPECT_EQ(error, "peer " + peer.name + " is not built into this vorn_eval.");
        return;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(row.method, peer.name);
    EXPECT_EQ(row.inserted, 400U);
    EXPECT_EQ(row.query_count, 25U);
    EXPECT_EQ(row.candidates_mean, -1.0);
    EXPECT_GT(row.bytes_per_vector, 0.0);
    // Every peer row says how the peer was compiled: hnswlib by the compiler of this build.
#ifdef __clang__
    const char* compiler = "clang";
#else
    const char* compiler = "gcc";
#endif
    EXPECT_NE(row.compiled.find(peer.name == "hnswlib" ? compiler : "as packaged"), std::string::npos) << row.compiled;
    // Exact search, or graphs searched more widely than the set is large.
    if (peer.name == "faiss-lsh") {
        EXPECT_GT(row.recall, 0.0);
        EXPECT_LE(row.recall, 1.0);
    } else {
        EXPECT_EQ(row.recall, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTest,
                         testing::Values("faiss-flat", "faiss-lsh:bits=64", "faiss-hnsw:efSearch=400", "hnswlib:ef=400"),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                             std::string name = param_info.param.substr(0, param_info.param.find(':'));
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

TEST(PeerThreadsTest, HnswlibIsBuiltAndSearchedOnTheThreadsGiven) {
    if (!peerBuilt("hnswlib")) GTEST_SKIP() << "this vorn_eval was built without hnswlib";
    const Dataset base = pseudoRandom(400, 16, 41);
    const Dataset queries = pseudoRandom(25, 16, 42);
    const std::vector<int32_t> truth = computeGroundTruth(base, queries, 5, 2);
    PeerRequest peer;
    ASSERT_EQ(parsePeer("hnswlib:ef=400/50", &peer), "");
    for (const int32_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<Row> rows;
        ASSERT_EQ(measurePeerRows(peer, base, queries, truth, 5, threads, &rows), "");
        ASSERT_EQ(rows.size(), 2U);
        for (const Row& row : rows) {
            EXPECT_EQ(row.threads, threads > 1 ? threads : -1);
            EXPECT_EQ(row.queries_per_second_threads > 0.0, threads > 1);
            EXPECT_EQ(row.build_seconds_threads >= 0.0, threads > 1);
        }
        EXPECT_EQ(rows[0].recall, 1.0);
    }
}

TEST(PeerBuildTest, MatchesTheBuild) {
    EXPECT_TRUE(peerBuilt("classic-lsh"));
#ifdef VORN_EVAL_WITH_FAISS
    EXPECT_TRUE(peerBuilt("faiss-flat"));
#else
    EXPECT_FALSE(peerBuilt("faiss-flat"));
#endif
#ifdef VORN_EVAL_WITH_HNSWLIB
    EXPECT_TRUE(peerBuilt("hnswlib"));
#else
    EXPECT_FALSE(peerBuilt("hnswlib"));
#endif
}

}  // namespace
