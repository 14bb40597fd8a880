// test_cells_codes.cpp: the cells family with codes=sq8 through the public
// header: a shortlist as long as the candidates gives the exact answers, a
// short one keeps recall, and saving, loading, adds, removes and thread
// counts keep the answers of the codes.
#include <vorn/index.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int kDimension = 16;
constexpr int kK = 10;

// n vectors in clusters of twenty around random centres; the same for the same seed.
std::vector<float> clustered(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> centre(0.0F, 100.0F);
    std::normal_distribution<float> spread(0.0F, 2.0F);
    std::vector<float> data(n * kDimension);
    std::vector<float> c(kDimension);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 20 == 0) {
            for (float& x : c) x = centre(generator);
        }
        for (std::size_t e = 0; e < kDimension; ++e) data[i * kDimension + e] = c[e] + spread(generator);
    }
    return data;
}

vorn::Params codesParams(const std::string& more = "") {
    return vorn::Params::fromString("family=cells\ndimension=16\ncells=32\nnprobe=4\ncodes=sq8\n" + more);
}

std::vector<std::uint64_t> sequence(std::size_t n, std::uint64_t first = 0) {
    std::vector<std::uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

vorn::Index built(const vorn::Params& params, const std::vector<float>& data, int threads = 1) {
    vorn::Index index(params);
    const std::size_t n = data.size() / kDimension;
    const std::vector<std::uint64_t> ids = sequence(n);
    index.addBatch(n, ids.data(), data.data(), threads);
    return index;
}

vorn::SearchParams withRerank(int rerank, int nprobe = 0) {
    vorn::SearchParams search;
    search.nprobe = nprobe;
    search.rerank = rerank;
    return search;
}

// Rows q of queries answered one by one, ids and distances side by side.
void expectSameAnswers(const vorn::Index& a, const vorn::SearchParams& search_a, const vorn::Index& b,
                       const vorn::SearchParams& search_b, const std::vector<float>& queries) {
    for (std::size_t q = 0; q < queries.size() / kDimension; ++q) {
        const std::span<const float> query(queries.data() + q * kDimension, kDimension);
        const std::vector<vorn::Neighbor> x = a.search(query, kK, search_a);
        const std::vector<vorn::Neighbor> y = b.search(query, kK, search_b);
        ASSERT_EQ(x.size(), y.size()) << "query " << q;
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].id, y[i].id) << "query " << q << " rank " << i;
            EXPECT_EQ(x[i].distance, y[i].distance) << "query " << q << " rank " << i;
        }
    }
}

TEST(CellsCodesTest, ParamsReadAndWriteTheCodesKey) {
    const vorn::Params params = codesParams();
    EXPECT_EQ(params.codes, vorn::Codes::kSq8);
    EXPECT_EQ(vorn::Params::fromString(params.toString()), params);
    EXPECT_EQ(vorn::Params::fromString("family=cells\ndimension=4\ncodes=none\n").codes, vorn::Codes::kNone);
    EXPECT_THROW((void)vorn::Params::fromString("family=cells\ndimension=4\ncodes=pq4\n"), vorn::Error);
    EXPECT_THROW(vorn::Index(vorn::Params::fromString("family=cells\ndimension=4\ncodes=sq8\nmetric=ip\n")),
                 vorn::Error);
}

// A shortlist that keeps every candidate is the exact search of the same
// cells; one of a fifth of them keeps most of the neighbours.
TEST(CellsCodesTest, ShortlistsGiveExactDistancesAndKeepRecall) {
    const std::vector<float> data = clustered(4000, 7);
    const std::vector<float> queries = clustered(100, 8);
    const vorn::Index index = built(codesParams(), data);
    expectSameAnswers(index, withRerank(1000000), index, withRerank(0), queries);

    std::size_t found = 0;
    std::size_t wanted = 0;
    std::size_t scanned = 0;
    for (std::size_t q = 0; q < queries.size() / kDimension; ++q) {
        const std::span<const float> query(queries.data() + q * kDimension, kDimension);
        const std::vector<vorn::Neighbor> exact = index.search(query, kK, withRerank(0));
        const std::vector<vorn::Neighbor> shortlisted = index.search(query, kK, withRerank(50));
        scanned += index.candidates(query, withRerank(0)).size();
        EXPECT_LE(index.candidates(query, withRerank(50)).size(), 50U);
        for (const vorn::Neighbor& n : shortlisted) {
            // Every answer's distance is its exact one.
            const std::span<const float> stored = index.vector(n.id);
            float sum = 0.0F;
            for (std::size_t e = 0; e < kDimension; ++e) sum += (stored[e] - query[e]) * (stored[e] - query[e]);
            EXPECT_NEAR(n.distance, sum, 1e-3F * std::max(1.0F, sum));
            found += std::count_if(exact.begin(), exact.end(), [&](const vorn::Neighbor& e) { return e.id == n.id; });
        }
        wanted += exact.size();
    }
    EXPECT_GT(scanned, 50U * 3U * (queries.size() / kDimension)) << "the shortlist should be much shorter";
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.97);
}

TEST(CellsCodesTest, SavingAndLoadingKeepTheAnswers) {
    const std::vector<float> data = clustered(3000, 11);
    const std::vector<float> queries = clustered(60, 12);
    const vorn::Index index = built(codesParams(), data);
    const std::string path = ::testing::TempDir() + "cells_codes_" + std::to_string(::getpid()) + ".vorn";
    index.save(path);
    const vorn::Index loaded = vorn::Index::load(path);
    std::remove(path.c_str());
    EXPECT_EQ(loaded.params().codes, vorn::Codes::kSq8);
    expectSameAnswers(index, withRerank(20), loaded, withRerank(20), queries);
}

// Adds and removes after the build give the answers of an index built on
// what is left, the re-added vectors coded like the others.
TEST(CellsCodesTest, AddsAndRemovesKeepTheCodesRight) {
    const std::vector<float> data = clustered(3000, 21);
    const std::vector<float> queries = clustered(60, 22);
    vorn::Index index = built(codesParams(), data);
    // Remove every third vector, then put half of them back one by one and
    // add new ones past the old ids, enough to make the runs grow.
    for (std::uint64_t id = 0; id < 3000; id += 3) ASSERT_TRUE(index.remove(id));
    for (std::uint64_t id = 0; id < 3000; id += 6) {
        index.add(id, std::span<const float>(data.data() + id * kDimension, kDimension));
    }
    const std::vector<float> more = clustered(2000, 23);
    for (std::uint64_t i = 0; i < 2000; ++i) {
        index.add(3000 + i, std::span<const float>(more.data() + i * kDimension, kDimension));
    }
    // The same settings again: codes made fresh from the stored floats.
    const std::string path = ::testing::TempDir() + "cells_codes_edit_" + std::to_string(::getpid()) + ".vorn";
    index.save(path);
    const vorn::Index loaded = vorn::Index::load(path);
    std::remove(path.c_str());
    expectSameAnswers(index, withRerank(30), loaded, withRerank(30), queries);
    // Removed ids never come back; kept ones are found as the exact search finds them.
    for (std::size_t q = 0; q < queries.size() / kDimension; ++q) {
        const std::span<const float> query(queries.data() + q * kDimension, kDimension);
        for (const vorn::Neighbor& n : index.search(query, kK, withRerank(30))) {
            EXPECT_TRUE(index.contains(n.id));
        }
    }
    expectSameAnswers(index, withRerank(1000000), index, withRerank(0), queries);
    for (std::uint64_t i = 0; i < 2000; i += 5) {
        const std::span<const float> query(more.data() + i * kDimension, kDimension);
        const std::vector<vorn::Neighbor> found = index.search(query, 1, withRerank(30));
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].distance, 0.0F) << "added vector " << 3000 + i;
    }
}

TEST(CellsCodesTest, TheAnswersAreTheSameOnAnyThreadCount) {
    const std::vector<float> data = clustered(4000, 31);
    const std::vector<float> queries = clustered(200, 32);
    const vorn::Index one = built(codesParams(), data, 1);
    const vorn::Index many = built(codesParams(), data, 4);
    expectSameAnswers(one, withRerank(25), many, withRerank(25), queries);
    const std::size_t nq = queries.size() / kDimension;
    const vorn::SearchResults a = one.searchBatch(nq, queries.data(), kK, withRerank(25), 1);
    const vorn::SearchResults b = many.searchBatch(nq, queries.data(), kK, withRerank(25), 4);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.distances, b.distances);
}

TEST(CellsCodesTest, RerankIsRefusedWithoutCodes) {
    const std::vector<float> data = clustered(500, 41);
    const vorn::Index plain = built(vorn::Params::fromString("family=cells\ndimension=16\ncells=8\n"), data);
    const std::span<const float> query(data.data(), kDimension);
    EXPECT_THROW((void)plain.search(query, kK, withRerank(10)), vorn::Error);
    EXPECT_THROW((void)plain.searchBatch(1, data.data(), kK, withRerank(10)), vorn::Error);
    EXPECT_THROW((void)plain.candidates(query, withRerank(10)), vorn::Error);
    EXPECT_NO_THROW((void)plain.search(query, kK, withRerank(0)));
    const vorn::Index coded = built(codesParams(), data);
    EXPECT_THROW((void)coded.search(query, kK, withRerank(-1)), vorn::Error);
}

}  // namespace
