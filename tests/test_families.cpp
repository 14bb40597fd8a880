// test_families: the behaviour every position family shares, through the
// public header, one table of tests over the families: searching, batch
// searching on many threads, saving and loading, removing, and the exact
// answers of family=flat.
#include <vorn/index.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Has to equal the dimension=12 written in the configurations below, since the rows are cut to
// this length and handed to the index as bare pointers.
constexpr int kDimension = 12;
constexpr std::size_t kRows = 600;

// Rows lie one after another, so value e of row i is at i * 12 + e. A fixed seed repeats the same
// rows within a build, but the standard leaves the distribution's algorithm open, so tests should
// compare against computed answers, not recorded ones.
std::vector<float> randomRows(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.0F, 40.0F);
    std::vector<float> data(n * kDimension);
    for (float& x : data) x = value(generator);
    return data;
}

// A view, not a copy: data must outlive it, and i is not checked. Row 2 covers floats 24 to 35.
std::span<const float> row(const std::vector<float>& data, std::size_t i) {
    return {data.data() + i * kDimension, kDimension};
}

struct FamilyCase {
    const char* name;
    const char* config;
    vorn::SearchParams search;  // settings that find a stored vector's own row
};

// The name becomes part of the test's name and of its folder, so it must be unique and made of
// letters, digits or underscores. Search settings not named in a case keep their defaults.
const FamilyCase kCases[] = {
    {"lsh", "r=1\nw=40\nk=2\nl=4\nsize=400\ndimension=12\noffset=4\nmax_steps=50\nlsh_type=e\nseed=5\n",
     {.probes = 4}},
    {"cells", "family=cells\ncells=8\ndimension=12\nmax_steps=40\nseed=5\n", {.nprobe = 3}},
    {"flat", "family=flat\ndimension=12\nseed=5\n", {}},
};

class FamilyTest : public ::testing::TestWithParam<FamilyCase> {
protected:
    // Process id, family and test name together keep tests that run at the same time out of each
    // other's files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vorn_families_" + std::to_string(::getpid()) + "_" + GetParam().name + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The name of a parameterised test contains a slash, as in "SomeTest/lsh", so the path is
        // more than one level deep and the parents have to be created too.
        fs::create_directories(dir_);
        data_ = randomRows(kRows, 3);
        ids_.resize(kRows);
        // Ids run 100, 103, up to 1897. They differ from the row numbers, and they stay clear of
        // the ids 1, 2, 7 and 90000 onwards that tests use for new vectors.
        for (std::size_t i = 0; i < kRows; ++i) ids_[i] = 100 + 3 * i;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An index of the family holding the rows it could place, and which those are.
    vorn::Index filled(std::vector<std::size_t>* stored) const {
        vorn::Index index(vorn::Params::fromString(GetParam().config));
        // The count returned is taken as a prefix: rows 0 to first - 1 are stored, and the rest of
        // this half is not tried again. The second half goes in one by one, so both ways of adding
        // are exercised. What is pushed to stored are row numbers, not ids.
        const std::size_t first = index.addBatch(kRows / 2, ids_.data(), data_.data());
        for (std::size_t i = 0; i < first; ++i) stored->push_back(i);
        for (std::size_t i = kRows / 2; i < kRows; ++i) {
            if (index.add(ids_[i], row(data_, i))) stored->push_back(i);
        }
        return index;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::vector<float> data_;
    std::vector<std::uint64_t> ids_;
};

TEST_P(FamilyTest, AStoredVectorIsItsOwnNearestAndAnswersAreSorted) {
    std::vector<std::size_t> stored;
    const vorn::Index index = filled(&stored);
    // At most 300 rows can come from the batch, so passing this also proves that at least one
    // single add succeeded.
    ASSERT_GT(stored.size(), kRows / 2);
    EXPECT_EQ(index.size(), stored.size());
    for (std::size_t n = 0; n < stored.size(); n += 7) {
        const std::size_t i = stored[n];
        const std::vector<vorn::Neighbor> found = index.search(row(data_, i), 5, GetParam().search);
        ASSERT_FALSE(found.empty()) << "row " << i;
        EXPECT_EQ(found[0].id, ids_[i]) << "row " << i;
        // Exact comparison is right here: each difference of equal floats is zero, so no rounding
        // enters the sum.
        EXPECT_EQ(found[0].distance, 0.0F);
        for (std::size_t j = 1; j < found.size(); ++j) {
            // Nearer first, and the smaller id first on equal distances. The order is strict, so
            // an id listed twice with the same distance fails as well.
            const bool ordered = found[j - 1].distance < found[j].distance ||
                                 (found[j - 1].distance == found[j].distance && found[j - 1].id < found[j].id);
            EXPECT_TRUE(ordered) << "row " << i << ", answer " << j;
        }
        const std::span<const float> copy = index.vector(ids_[i]);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), row(data_, i).begin(), row(data_, i).end()));
        EXPECT_TRUE(index.slotOf(ids_[i]).has_value());
    }
}

TEST_P(FamilyTest, BatchesOnManyThreadsAnswerAsSearchAndMaySearchAtOnce) {
    std::vector<std::size_t> stored;
    const vorn::Index index = filled(&stored);
    const std::vector<float> queries = randomRows(64, 11);
    // The single-threaded batch is the reference for the rest of the test. Its answers are flat,
    // eight per query, so answer 3 of query 2 is at 19.
    const vorn::SearchResults one = index.searchBatch(64, queries.data(), 8, GetParam().search, 1);
    for (std::size_t q = 0; q < 64; ++q) {
        const std::vector<vorn::Neighbor> single = index.search(row(queries, q), 8, GetParam().search);
        for (std::size_t i = 0; i < 8; ++i) {
            // A query with fewer than eight answers has its remaining places filled with kNoId.
            ASSERT_EQ(one.ids[q * 8 + i], i < single.size() ? single[i].id : vorn::SearchResults::kNoId);
        }
    }
    // Several threads, each a batch on several threads of the index's pool.
    std::vector<vorn::SearchResults> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // Each thread writes only its own element of results, which already has its full size, so
        // nothing is reallocated under them. t is captured by value because the loop changes it
        // while threads run.
        threads.emplace_back([&, t] { results[t] = index.searchBatch(64, queries.data(), 8, GetParam().search, 3); });
    }
    // The results may be read only after every thread has finished.
    for (std::thread& thread : threads) thread.join();
    for (const vorn::SearchResults& r : results) {
        EXPECT_EQ(r.ids, one.ids);
        EXPECT_EQ(r.distances, one.distances);
        EXPECT_EQ(r.candidates, one.candidates);
    }
}

TEST_P(FamilyTest, RemovedVectorsAreGoneAndTheirIdsComeBack) {
    std::vector<std::size_t> stored;
    vorn::Index index = filled(&stored);
    const std::size_t before = index.size();
    std::vector<std::size_t> removed;
    for (std::size_t n = 0; n < stored.size(); n += 5) {
        ASSERT_TRUE(index.remove(ids_[stored[n]]));
        removed.push_back(stored[n]);
    }
    // Removing an id that is no longer there returns false and does not throw.
    EXPECT_FALSE(index.remove(ids_[removed[0]]));
    EXPECT_EQ(index.size(), before - removed.size());
    for (const std::size_t i : removed) {
        EXPECT_FALSE(index.contains(ids_[i]));
        EXPECT_TRUE(index.vector(ids_[i]).empty());
        // The removed vector itself is the query, since it would be its own nearest if anything of
        // it remained.
        for (const vorn::Neighbor& n : index.search(row(data_, i), 5, GetParam().search)) EXPECT_NE(n.id, ids_[i]);
    }
    // Added again, each is found as before.
    for (const std::size_t i : removed) {
        // An index may refuse a vector it cannot place, so a refusal is passed over and only the
        // vectors taken back are checked.
        if (!index.add(ids_[i], row(data_, i))) continue;
        const std::vector<vorn::Neighbor> found = index.search(row(data_, i), 1, GetParam().search);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].id, ids_[i]);
    }
}

TEST_P(FamilyTest, LoadedIndexAnswersAndSavesAsTheSavedOne) {
    std::vector<std::size_t> stored;
    vorn::Index saved = filled(&stored);
    // Removing some vectors first means the saved state includes gaps, not just a freshly filled
    // index.
    for (std::size_t n = 0; n < stored.size(); n += 9) ASSERT_TRUE(saved.remove(ids_[stored[n]]));
    saved.save(path("index.vorn"));
    vorn::Index loaded = vorn::Index::load(path("index.vorn"));
    ASSERT_EQ(loaded.params(), saved.params());
    ASSERT_EQ(loaded.size(), saved.size());
    const std::vector<float> queries = randomRows(32, 13);
    const vorn::SearchResults a = saved.searchBatch(32, queries.data(), 10, GetParam().search);
    const vorn::SearchResults b = loaded.searchBatch(32, queries.data(), 10, GetParam().search);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.distances, b.distances);
    // Both place the next vectors alike.
    const std::vector<float> more = randomRows(40, 17);
    for (std::size_t i = 0; i < 40; ++i) {
        // A refusal is fine as long as both refuse; slotOf must then agree too.
        ASSERT_EQ(saved.add(90000 + i, row(more, i)), loaded.add(90000 + i, row(more, i)));
        ASSERT_EQ(saved.slotOf(90000 + i), loaded.slotOf(90000 + i));
    }
    loaded.save(path("again.vorn"));
    // Written again after the same 40 adds, so that both files describe the same state.
    saved.save(path("index.vorn"));
    std::ifstream x(path("index.vorn"), std::ios::binary);
    std::ifstream y(path("again.vorn"), std::ios::binary);
    // With both ends given, files of different length compare unequal; the empty braces are the
    // end-of-stream iterator.
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {}));
}

TEST_P(FamilyTest, BadInputIsAnErrorThatChangesNothing) {
    std::vector<std::size_t> stored;
    vorn::Index index = filled(&stored);
    const std::size_t size = index.size();
    // The id is what clashes here; the vector passed with it does not matter.
    EXPECT_THROW(static_cast<void>(index.add(ids_[stored[0]], row(data_, 0))), vorn::Error);
    std::vector<float> bad(kDimension, 1.0F);
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    // Id 7 is unused and the length is right, so the NaN is the only thing left to reject.
    EXPECT_THROW(static_cast<void>(index.add(7, bad)), vorn::Error);
    // The repeat comes last, so the check for id 1 at the end shows that the rows before it were
    // not kept either.
    const std::uint64_t twice[] = {1, 2, 1};
    const std::vector<float> rows = randomRows(3, 5);
    EXPECT_THROW(static_cast<void>(index.addBatch(3, twice, rows.data())), vorn::Error);
    EXPECT_THROW(static_cast<void>(index.search(row(data_, 0), 0)), vorn::Error);
    EXPECT_EQ(index.size(), size);
    EXPECT_FALSE(index.contains(1));
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FamilyCase>& case_info) { return std::string(case_info.param.name); });

// family=flat is exact: its answers are those of ranking every vector.
TEST(FlatFamilyTest, AnswersAreTheExactNearest) {
    vorn::Index index(vorn::Params::fromString("family=flat\ndimension=12\n"));
    const std::vector<float> data = randomRows(kRows, 21);
    std::vector<std::uint64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = 5 * i;
    ASSERT_EQ(index.addBatch(kRows, ids.data(), data.data()), kRows);
    const std::vector<float> queries = randomRows(20, 22);
    for (std::size_t q = 0; q < 20; ++q) {
        // Distance comes first in the pair and id second, so plain sorting breaks ties by the
        // smaller id, as search does.
        std::vector<std::pair<float, std::uint64_t>> all;
        for (std::size_t i = 0; i < kRows; ++i) {
            float d = 0.0F;
            for (int e = 0; e < kDimension; ++e) {
                const float diff = queries[q * kDimension + e] - data[i * kDimension + e];
                // The square root is left out because it would not change the ranking, and only
                // ids are compared below.
                d += diff * diff;
            }
            all.emplace_back(d, ids[i]);
        }
        std::sort(all.begin(), all.end());
        const std::vector<vorn::Neighbor> found = index.search(row(queries, q), 10);
        ASSERT_EQ(found.size(), 10U);
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(found[i].id, all[i].second) << "query " << q << ", answer " << i;
        // Every stored vector is a candidate, whatever the query.
        EXPECT_EQ(index.candidates(row(queries, q)).size(), kRows);
    }
}

}  // namespace
