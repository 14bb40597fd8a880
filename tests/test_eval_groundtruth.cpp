// Tests of vorn_eval's brute-force ground truth, its .ivecs cache, the
// exact ranking of candidates and recall@k.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundtruth.h"
#include "program_runner.h"

namespace {

// With one component per row, the id of a vector is simply the position of its value.
Dataset oneDimensional(const std::vector<float>& values) { return Dataset{1, values}; }

// Reproducible values without touching the generator the index draws from.
Dataset pseudoRandom(size_t count, int32_t dimension, uint32_t seed) {
    // The same seed gives the same data on each run, because unsigned arithmetic wraps modulo 2^32
    // by definition. Tests pass different seeds for base and queries so that the two sets differ.
    Dataset data{dimension, {}};
    uint32_t state = seed;
    for (size_t i = 0; i < count * static_cast<size_t>(dimension); ++i) {
        state = state * 1664525U + 1013904223U;
        // The top eight bits are taken because the low bits of such a generator repeat after short
        // periods.
        data.values.push_back(static_cast<float>(state >> 24));  // 0..255, so ties happen
    }
    return data;
}

// Seven is no multiple of 4 or 8, so a sum that works in blocks has components left over: 1 + 4 +
// 9 + 16 + 25 + 36 + 49 = 140. The last call swaps the arguments, which must not matter, and stops
// after four components.
TEST(SquaredDistanceTest, SumsEveryComponentIncludingTheTail) {
    const float a[] = {1, 2, 3, 4, 5, 6, 7};
    const float b[] = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(squaredDistance(a, b, 7), 140.0);
    EXPECT_EQ(squaredDistance(a, b, 3), 14.0);
    EXPECT_EQ(squaredDistance(b, a, 4), 30.0);
}

// Worked by hand: for query 4 the squared distances to the base points
// 0, 10, 3, 7, 3, -2 are 16, 36, 1, 9, 1, 36; for -1 they are 1, 121, 16,
// 64, 16, 1. Equal distances go to the smaller id.
TEST(GroundTruthTest, HandCheckedNeighboursWithTiesBrokenById) {
    const Dataset base = oneDimensional({0, 10, 3, 7, 3, -2});
    const Dataset queries = oneDimensional({4, -1});
    // The result is flat, k ids for each query in query order: 2, 4, 3, 0 belong to query 4 and 0,
    // 5, 2, 4 to query -1.
    EXPECT_EQ(computeGroundTruth(base, queries, 4, 1), (std::vector<int32_t>{2, 4, 3, 0, 0, 5, 2, 4}));
    // With k equal to the base size the tail is checked too: ids 1 and 5 both lie at 36 from query
    // 4, so 1 comes first.
    EXPECT_EQ(computeGroundTruth(base, queries, 6, 2), (std::vector<int32_t>{2, 4, 3, 0, 1, 5, 0, 5, 2, 4, 3, 1}));
}

TEST(GroundTruthTest, ThreadCountDoesNotChangeTheResult) {
    const Dataset base = pseudoRandom(300, 6, 1);
    const Dataset queries = pseudoRandom(37, 6, 2);
    // The single-threaded result is the reference. The small value range makes equal distances
    // likely, and those are where a result put together by several threads could differ.
    const std::vector<int32_t> one = computeGroundTruth(base, queries, 5, 1);
    EXPECT_EQ(computeGroundTruth(base, queries, 5, 3), one);
    EXPECT_EQ(computeGroundTruth(base, queries, 5, 64), one);  // more threads than queries
    // Asserted before the loop below, which indexes 37 rows of 5 ids.
    ASSERT_EQ(one.size(), 37U * 5U);
    // Each row is ordered by distance.
    for (size_t q = 0; q < 37; ++q) {
        for (size_t j = 1; j < 5; ++j) {
            const double before = squaredDistance(queries.row(q), base.row(static_cast<size_t>(one[q * 5 + j - 1])), 6);
            const double after = squaredDistance(queries.row(q), base.row(static_cast<size_t>(one[q * 5 + j])), 6);
            // Neighbours in a row may tie, so the distance must not fall but need not rise.
            EXPECT_LE(before, after);
        }
    }
}

// The candidates come in no useful order, and the same scratch and out serve three calls, so
// nothing from an earlier call may show up in a later one.
TEST(RankCandidatesTest, KeepsTheNearestInOrder) {
    const Dataset base = oneDimensional({0, 10, 3, 7, 3, -2});
    std::vector<Neighbour> scratch;
    int32_t out[4] = {-1, -1, -1, -1};
    const int32_t ids[] = {5, 1, 4, 2, 0};
    const float query = 4;
    // The distances of ids 5, 1, 4, 2, 0 from 4 are 36, 36, 1, 1, 16. The best three are 2 and 4,
    // tied and put in id order, then 0.
    EXPECT_EQ(rankCandidates(base, &query, ids, 5, 3, &scratch, out), 3U);
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{2, 4, 0}));
    // Fewer candidates than k: all of them, ranked.
    EXPECT_EQ(rankCandidates(base, &query, ids, 2, 3, &scratch, out), 2U);
    EXPECT_EQ(std::vector<int32_t>(out, out + 2), (std::vector<int32_t>{1, 5}));
    EXPECT_EQ(rankCandidates(base, &query, ids, 0, 3, &scratch, out), 0U);
}

// An answer made of every base vector ranks exactly the ground truth.
TEST(RankCandidatesTest, WholeBaseSetAsCandidatesGivesTheGroundTruth) {
    const Dataset base = pseudoRandom(200, 4, 3);
    const Dataset queries = pseudoRandom(20, 4, 4);
    const std::vector<int32_t> truth = computeGroundTruth(base, queries, 10, 2);
    std::vector<int32_t> all(200);
    // Ids run downwards so that ties can't come out right merely because candidates were met in
    // ascending order.
    for (int32_t i = 0; i < 200; ++i) all[static_cast<size_t>(i)] = 199 - i;
    std::vector<int32_t> found(20 * 10, -1);
    std::vector<Neighbour> scratch;
    for (size_t q = 0; q < 20; ++q) {
        // The returned count can be dropped: a row with fewer than 10 ids would keep a -1 and fail
        // the comparison below.
        static_cast<void>(rankCandidates(base, queries.row(q), all.data(), all.size(), 10, &scratch, found.data() + q * 10));
    }
    EXPECT_EQ(found, truth);
    // Recall is exactly 1.0 here, since each of the 200 places is a hit.
    EXPECT_EQ(recallAtK(found, 10, truth, 10), 1.0);
}

// Worked by hand in two dimensions. Base: (1, 0), (0, 2), (3, 3), (-1, 1),
// (2, 0). For the query (1, 1) the inner products are 1, 2, 6, 0, 2, so
// by ip the order is 2, then 1 and 4 tied (the smaller id first), 0, 3;
// the cosines are 0.707, 0.707, 1, 0, 0.707, so by cosine 2, then 0, 1, 4
// tied, then 3; by l2 the squared distances 1, 2, 8, 4, 2 give 0, 1, 4, 3, 2.
TEST(GroundTruthTest, EveryMetricRanksByItsOwnOrderWithTiesById) {
    // Rows are stored one after another, so the ten values are the five points of the comment
    // above.
    const Dataset raw{2, {1, 0, 0, 2, 3, 3, -1, 1, 2, 0}};
    Dataset queries{2, {1, 1}};
    struct Case {
        Metric metric;
        // The complete ranking of the five base vectors, nearest first.
        std::vector<int32_t> order;
    };
    const Case cases[] = {
        {Metric::kL2, {0, 1, 4, 3, 2}},
        {Metric::kIp, {2, 1, 4, 0, 3}},
        {Metric::kCosine, {2, 0, 1, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(metricName(c.metric));
        // normaliseRows works in place, so each metric gets its own copies and the raw vectors
        // stay as they are for the next case.
        Dataset base = raw;
        Dataset asked = queries;
        // Cosine is compared on unit vectors, so both sides are scaled before ranking.
        if (c.metric == Metric::kCosine) {
            ASSERT_EQ(normaliseRows(&base, "base.fvecs"), "");
            ASSERT_EQ(normaliseRows(&asked, "queries.fvecs"), "");
        }
        // The normalised rows tie in float exactly where the cosines tie.
        EXPECT_EQ(computeGroundTruth(base, asked, 5, 2, c.metric), c.order);
        std::vector<Neighbour> scratch;
        // Given in descending order, so the tied ids have to be sorted by the ranking itself.
        const int32_t ids[] = {4, 3, 2, 1, 0};
        int32_t out[5] = {};
        EXPECT_EQ(rankCandidates(base, asked.row(0), ids, 5, 5, &scratch, out, c.metric), 5U);
        EXPECT_EQ(std::vector<int32_t>(out, out + 5), c.order);
    }
    Metric parsed = Metric::kL2;
    EXPECT_TRUE(parseMetric("cosine", &parsed));
    EXPECT_EQ(parsed, Metric::kCosine);
    // An unknown name is refused and leaves the target alone, so parsed still holds the cosine
    // metric from the call before.
    EXPECT_FALSE(parseMetric("angular", &parsed));
    EXPECT_EQ(parsed, Metric::kCosine);
}

// Normalising makes unit rows; a zero row is refused by number and nothing
// changes.
TEST(GroundTruthTest, NormalisingRefusesAZeroRowAndChangesNothing) {
    // The rows are (3, 0, 4), (0, 0, 0) and (1, 1, 1).
    Dataset data{3, {3, 0, 4, 0, 0, 0, 1, 1, 1}};
    const Dataset before = data;
    EXPECT_EQ(normaliseRows(&data, "base.fvecs"),
              "base.fvecs: vector 1 is all zeros, which has no direction to compare by cosine.");
    // Row 0 stands before the zero row and could have been scaled by the time that one is met, yet
    // it must still be 3, 0, 4. A refusal leaves no half-normalised data.
    EXPECT_EQ(data.values, before.values);
    // Index 4 is the middle of row 1, which becomes (0, -2, 0) and now has a direction.
    data.values[4] = -2;
    ASSERT_EQ(normaliseRows(&data, "base.fvecs"), "");
    // Row 0 has length 5, so 3 / 5 and 4 / 5 must come out as the floats nearest to 0.6 and 0.8.
    // Row 1 has length 2 and keeps its sign.
    EXPECT_EQ(data.values[0], 0.6F);
    EXPECT_EQ(data.values[2], 0.8F);
    EXPECT_EQ(data.values[4], -1.0F);
    // The product is negated so that smaller means nearer, as with distances; turning the sign
    // back gives the squared length. A tolerance is needed because 1 / sqrt(3) is not exact in
    // float.
    EXPECT_NEAR(-negatedInnerProduct(data.row(2), data.row(2), 3), 1.0, 1e-7);
}

// Recall here is the number of distinct true neighbours found, divided by the six of the truth,
// even when an answer has fewer places.
TEST(RecallTest, CountsTrueNeighboursAmongTheFirstK) {
    const std::vector<int32_t> truth = {1, 2, 3, 4, 5, 6};  // two queries, k = 3
    struct Case {
        const char* what;
        std::vector<int32_t> found;
        // The width of a row in found, which may differ from the k of the truth.
        int32_t found_k;
        double recall;
    };
    // With width 4 the rows are 9, 1, 2, 3 and 4, 5, 6, 9. Their first three places hold 2 and 3
    // true ids, and the 3 in fourth place doesn't count, hence 5 / 6. With width 1 each query has
    // one hit, hence 2 / 6.
    const Case cases[] = {
        {"exact", {1, 2, 3, 4, 5, 6}, 3, 1.0},
        {"order does not matter", {3, 1, 2, 6, 5, 4}, 3, 1.0},
        {"half", {1, 9, 9, 4, 5, 6}, 3, 4.0 / 6.0},
        {"repeats count once", {1, 1, 1, 4, 4, 4}, 3, 2.0 / 6.0},
        {"empty places match nothing", {-1, -1, -1, 4, -1, 6}, 3, 2.0 / 6.0},
        {"only the first k count", {9, 1, 2, 3, 4, 5, 6, 9}, 4, 5.0 / 6.0},
        {"short answers", {2, 5}, 1, 2.0 / 6.0},
        {"none", {7, 8, 9, 7, 8, 9}, 3, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(recallAtK(c.found, c.found_k, truth, 3), c.recall);
    }
}

// The data of the hand-checked test with k = 2: ids 2 and 4 for query 4, then 0 and 5 for query
// -1, both pairs tied and in id order.
class GroundTruthCacheTest : public ProgramTest {
protected:
    Dataset base_ = oneDimensional({0, 10, 3, 7, 3, -2});
    Dataset queries_ = oneDimensional({4, -1});
    std::vector<int32_t> expected_ = {2, 4, 0, 5};  // k = 2
};

TEST_F(GroundTruthCacheTest, ComputesAndWritesWhenThereIsNoFile) {
    std::vector<int32_t> truth;
    GroundTruthSource source;
    ASSERT_EQ(loadOrComputeGroundTruth(path("gt.ivecs").string(), base_, queries_, 2, 2, &truth, &source), "");
    EXPECT_EQ(truth, expected_);
    EXPECT_FALSE(source.read_from_file);
    EXPECT_TRUE(source.written);
    EXPECT_EQ(source.note, "");
    std::vector<int32_t> stored;
    int32_t dimension = 0;
    size_t count = 0;
    // The file is read back with the general reader, which shows that the cache is an ordinary
    // .ivecs file with k as its dimension.
    ASSERT_EQ(loadIntVectors(path("gt.ivecs").string(), &stored, &dimension, &count), "");
    EXPECT_EQ(stored, expected_);
    EXPECT_EQ(dimension, 2);
}

// A cache of one metric is never taken for another: by inner product the
// query 4 has 10 and 7 nearest, and -1 has -2 and 0.
TEST_F(GroundTruthCacheTest, ACacheOfAnotherMetricIsComputedAgain) {
    std::vector<int32_t> truth;
    GroundTruthSource source;
    const std::string cache = path("gt.ivecs").string();
    // Leaves a cache made by the default metric, squared distance, for the next call to find.
    ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source), "");
    ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source, Metric::kIp), "");
    EXPECT_FALSE(source.read_from_file);
    EXPECT_EQ(source.note, cache + " holds neighbours by the squared-euclidean distance, not by "
                                   "negated-inner-product: computing the ground truth again.");
    // The products with 4 are 0, 40, 12, 28, 12, -8, so 1 and 3 lead; those with -1 are 0, -10,
    // -3, -7, -3, 2, so 5 and 0 lead.
    EXPECT_EQ(truth, (std::vector<int32_t>{1, 3, 5, 0}));
    // The second call has replaced the cache, so the same request is now served from the file.
    ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source, Metric::kIp), "");
    EXPECT_TRUE(source.read_from_file);
    EXPECT_EQ(truth, (std::vector<int32_t>{1, 3, 5, 0}));
}

TEST_F(GroundTruthCacheTest, ACacheWithItsKeyIsTakenAsItIs) {
    std::vector<int32_t> truth;
    GroundTruthSource source;
    ASSERT_EQ(loadOrComputeGroundTruth(path("gt.ivecs").string(), base_, queries_, 2, 1, &truth, &source), "");
    ASSERT_TRUE(source.written);
    EXPECT_TRUE(std::filesystem::exists(groundTruthKeyPath(path("gt.ivecs").string())));
    // Emptied so that the ids compared below must come from the second call.
    truth.clear();
    ASSERT_EQ(loadOrComputeGroundTruth(path("gt.ivecs").string(), base_, queries_, 2, 1, &truth, &source), "");
    EXPECT_TRUE(source.read_from_file);
    // A cache that fits is not rewritten, and source describes the latest call, not the one that
    // made the file.
    EXPECT_FALSE(source.written);
    EXPECT_EQ(source.note, "");
    EXPECT_EQ(truth, expected_);
}

// A cache of the right shape made from other data used to be trusted: with
// other queries of the same count, recall came out near 0 where it was 1.
// Each case changes one thing the key records, and the cache is computed
// again, saying why, and rewritten with a fitting key.
TEST_F(GroundTruthCacheTest, ACacheMadeFromOtherDataIsComputedAgain) {
    struct Case {
        const char* what;
        Dataset base;
        Dataset queries;
        int32_t k;
        // The key can describe several differences, so the test looks for this part after the
        // cache's name and for the fixed ending.
        std::string note;  // a part of the note
    };
    const Case cases[] = {
        {"other queries of the same count", base_, oneDimensional({-2, 9}), 2, "was computed for other queries"},
        {"other base vectors of the same count", oneDimensional({1, 10, 3, 7, 3, -2}), queries_, 2,
         "was computed for other base vectors"},
        {"another k", base_, queries_, 1, "holds 2 records of 2 ids, not 2 of 1 ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cache = path("gt.ivecs").string();
        std::vector<int32_t> truth;
        GroundTruthSource source;
        // Each round puts the fixture's own cache in place first, because the round before left
        // one made for its changed data.
        ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source), "");
        ASSERT_EQ(loadOrComputeGroundTruth(cache, c.base, c.queries, c.k, 1, &truth, &source), "");
        EXPECT_FALSE(source.read_from_file);
        EXPECT_TRUE(source.written);
        EXPECT_NE(source.note.find(cache + " " + c.note), std::string::npos) << source.note;
        EXPECT_TRUE(source.note.ends_with(": computing the ground truth again.")) << source.note;
        // The expected ids are computed afresh for the changed input, since a stale cache would
        // have the right shape in the first two cases.
        EXPECT_EQ(truth, computeGroundTruth(c.base, c.queries, c.k, 1));
        // The rewritten cache fits the new data.
        ASSERT_EQ(loadOrComputeGroundTruth(cache, c.base, c.queries, c.k, 1, &truth, &source), "");
        // Shows that the key was renewed along with the ids; with an old key the third call would
        // compute again.
        EXPECT_TRUE(source.read_from_file) << source.note;
    }
}

TEST_F(GroundTruthCacheTest, AKeyThatDoesNotFitTheCacheIsNotTrusted) {
    const std::string cache = path("gt.ivecs").string();
    const std::string key = groundTruthKeyPath(cache);
    std::vector<int32_t> truth;
    GroundTruthSource source;
    ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source), "");
    // Kept both to put beside altered ids and to compare with the key written after each
    // recomputation.
    const std::string good_key = slurp(key);
    struct Case {
        const char* what;
        std::vector<int32_t> ids;  // written over the cache, of the right shape
        std::string key;           // written over the key; empty removes it
        std::string note;
    };
    // In the first case the ids are in range and of the right shape, so only a key that covers the
    // cache's content can tell. In the other two the ids are even correct, but without a valid key
    // they are not used.
    const Case cases[] = {
        {"ids changed after the key", {5, 5, 1, 1}, good_key, cache + " was changed after its key file " + key + " was written"},
        {"no key", expected_, "", cache + " has no key file " + key + " saying what it was computed from"},
        {"not a key", expected_, "junk\n", key + " is not the key file of a ground-truth cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(writeIvecs(cache, c.ids, 2), "");
        // Removing a file that doesn't exist is no error here, so the step also works if no key is
        // left.
        std::filesystem::remove(key);
        if (!c.key.empty()) writeFile(key, c.key);
        ASSERT_EQ(loadOrComputeGroundTruth(cache, base_, queries_, 2, 1, &truth, &source), "");
        EXPECT_FALSE(source.read_from_file);
        EXPECT_EQ(source.note, c.note + ": computing the ground truth again.");
        EXPECT_EQ(truth, expected_);
        // The new key equals the first one byte for byte, so it depends on the data and the
        // settings and not on when it was written.
        EXPECT_EQ(slurp(key), good_key);
    }
}

TEST_F(GroundTruthCacheTest, AFileOfAnotherShapeIsComputedAgainAndReplaced) {
    struct Case {
        const char* what;
        std::string content;
    };
    // One fault each: 2 records of 3 ids where k is 2, a single record for two queries, and id 6
    // where six base vectors end at id 5. The junk file is too short for even one record. None of
    // them has a key file.
    const std::vector<int32_t> wrong_k = {2, 4, 3, 0, 5, 2};
    const std::vector<int32_t> wrong_count = {2, 4};
    const std::vector<int32_t> out_of_range = {2, 6, 0, 5};
    ASSERT_EQ(writeIvecs(path("k.ivecs").string(), wrong_k, 3), "");
    ASSERT_EQ(writeIvecs(path("count.ivecs").string(), wrong_count, 2), "");
    ASSERT_EQ(writeIvecs(path("range.ivecs").string(), out_of_range, 2), "");
    writeFile(path("junk.ivecs"), "junk");
    for (const char* name : {"k.ivecs", "count.ivecs", "range.ivecs", "junk.ivecs"}) {
        SCOPED_TRACE(name);
        std::vector<int32_t> truth;
        GroundTruthSource source;
        ASSERT_EQ(loadOrComputeGroundTruth(path(name).string(), base_, queries_, 2, 1, &truth, &source), "");
        EXPECT_EQ(truth, expected_);
        EXPECT_FALSE(source.read_from_file);
        EXPECT_TRUE(source.written);
        // The reasons differ from file to file, so only the path and the ending are looked for.
        EXPECT_NE(source.note.find(path(name).string()), std::string::npos) << source.note;
        EXPECT_NE(source.note.find("computing the ground truth again."), std::string::npos) << source.note;
        std::vector<int32_t> stored;
        int32_t dimension = 0;
        size_t count = 0;
        ASSERT_EQ(loadIntVectors(path(name).string(), &stored, &dimension, &count), "");
        // The faulty file is overwritten under the same name and not just passed over.
        EXPECT_EQ(stored, expected_);
    }
}

TEST_F(GroundTruthCacheTest, NoPathMeansNoFile) {
    std::vector<int32_t> truth;
    GroundTruthSource source;
    ASSERT_EQ(loadOrComputeGroundTruth("", base_, queries_, 2, 1, &truth, &source), "");
    // The ground truth doesn't depend on having a cache: the ids are the same as with a file.
    EXPECT_EQ(truth, expected_);
    EXPECT_FALSE(source.written);
}

TEST_F(GroundTruthCacheTest, AnUnwritableCacheIsAnError) {
    std::vector<int32_t> truth;
    GroundTruthSource source;
    const std::string error =
        loadOrComputeGroundTruth(path("no/such/dir/gt.ivecs").string(), base_, queries_, 2, 1, &truth, &source);
    // A cache that was asked for but can't be written is reported as an error, not as a note. The
    // missing directories are not created.
    EXPECT_EQ(error, path("no/such/dir/gt.ivecs").string() + ": can't write: No such file or directory.");
}

}  // namespace
