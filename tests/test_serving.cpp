// test_serving: an index that serves filtered searches, through the public
// header, one table over the families: filtered search against an
// exhaustive search of the allowed ids.
#include <vorn/index.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kDimension = 10;
constexpr std::size_t kRows = 200;

std::vector<float> randomRows(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.0F, 20.0F);
    std::vector<float> data(n * kDimension);
    for (float& x : data) x = value(generator);
    return data;
}

std::span<const float> row(const std::vector<float>& data, std::size_t i) {
    return {data.data() + i * kDimension, kDimension};
}

// Each family with settings under which a search looks at every stored
// vector: lsh windows as wide as the tables, every cell probed.
struct ServingCase {
    const char* name;
    const char* config;
    vorn::SearchParams everything;
};

const ServingCase kCases[] = {
    {"lsh", "r=1\nw=20\nk=2\nl=4\nsize=64\ndimension=10\noffset=64\nmax_steps=50\nlsh_type=e\nseed=5\n", {}},
    {"cells", "family=cells\ncells=8\ndimension=10\nmax_steps=40\nseed=5\n", {.nprobe = 8}},
    {"flat", "family=flat\ndimension=10\nseed=5\n", {}},
};

class ServingTest : public ::testing::TestWithParam<ServingCase> {
protected:
    void SetUp() override {
        data_ = randomRows(kRows, 7);
        ids_.resize(kRows);
        for (std::size_t i = 0; i < kRows; ++i) ids_[i] = 1000 + 7 * i;
    }

    // The k nearest of the stored rows whose id passes, by squared distance
    // as the library measures it (float terms in dimension order).
    std::vector<std::uint64_t> exhaustive(const vorn::Index& index, std::span<const float> query, int k,
                                          const std::vector<std::uint64_t>& allowed) const {
        std::vector<std::pair<float, std::uint64_t>> all;
        for (const std::uint64_t id : allowed) {
            const std::span<const float> v = index.vector(id);
            if (v.empty()) continue;
            float d = 0.0F;
            for (int e = 0; e < kDimension; ++e) {
                const float diff = query[static_cast<std::size_t>(e)] - v[static_cast<std::size_t>(e)];
                d += diff * diff;
            }
            all.emplace_back(d, id);
        }
        std::sort(all.begin(), all.end());
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < all.size() && i < static_cast<std::size_t>(k); ++i) ids.push_back(all[i].second);
        return ids;
    }

    std::vector<float> data_;
    std::vector<std::uint64_t> ids_;
};

std::vector<std::uint64_t> idsOf(const std::vector<vorn::Neighbor>& found) {
    std::vector<std::uint64_t> ids;
    for (const vorn::Neighbor& n : found) ids.push_back(n.id);
    return ids;
}

TEST_P(ServingTest, FilteredSearchIsTheExhaustiveSearchOfTheAllowedIds) {
    vorn::Index index(vorn::Params::fromString(GetParam().config));
    const std::size_t stored = index.addBatch(kRows, ids_.data(), data_.data());
    ASSERT_GT(stored, kRows / 2);
    for (std::size_t i = 0; i < stored; i += 9) ASSERT_TRUE(index.remove(ids_[i]));
    const std::vector<float> queries = randomRows(12, 8);
    // Half, a tenth and one in fifty of the ids; some never stored, some removed.
    for (const std::size_t every : {2U, 10U, 50U}) {
        std::vector<std::uint64_t> allowed;
        for (std::size_t i = 0; i < kRows; i += every) allowed.push_back(ids_[i]);
        allowed.push_back(5);  // never stored
        std::sort(allowed.begin(), allowed.end());
        vorn::SearchParams by_set = GetParam().everything;
        by_set.allowed_ids = std::span<const std::uint64_t>(allowed);
        vorn::SearchParams by_predicate = GetParam().everything;
        by_predicate.filter = [&](std::uint64_t id) { return std::binary_search(allowed.begin(), allowed.end(), id); };
        const vorn::SearchResults batch = index.searchBatch(12, queries.data(), 10, by_set, 3);
        for (std::size_t q = 0; q < 12; ++q) {
            const std::vector<std::uint64_t> want = exhaustive(index, row(queries, q), 10, allowed);
            const std::string where = "every " + std::to_string(every) + ", query " + std::to_string(q);
            ASSERT_FALSE(want.empty()) << where;
            EXPECT_EQ(idsOf(index.search(row(queries, q), 10, by_set)), want) << where;
            EXPECT_EQ(idsOf(index.search(row(queries, q), 10, by_predicate)), want) << where;
            for (std::size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(batch.ids[q * 10 + i], i < want.size() ? want[i] : vorn::SearchResults::kNoId) << where;
            }
            // The candidate budget counts what passes.
            vorn::SearchParams capped = by_set;
            capped.max_candidates = 3;
            const std::vector<std::uint64_t> listed = index.candidates(row(queries, q), capped);
            EXPECT_EQ(listed.size(), std::min<std::size_t>(3, exhaustive(index, row(queries, q), 1000, allowed).size()))
                << where;
            for (const std::uint64_t id : listed) EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), id));
        }
    }
}

TEST_P(ServingTest, FiltersCombineAllowNothingAndRefuseAnUnsortedSet) {
    vorn::Index index(vorn::Params::fromString(GetParam().config));
    ASSERT_GT(index.addBatch(kRows, ids_.data(), data_.data()), kRows / 2);
    const std::vector<std::uint64_t> allowed = {ids_[1], ids_[2], ids_[3], ids_[4]};
    vorn::SearchParams both = GetParam().everything;
    both.allowed_ids = std::span<const std::uint64_t>(allowed);
    both.filter = [&](std::uint64_t id) { return id != ids_[2]; };
    for (const std::uint64_t id : idsOf(index.search(row(data_, 0), 10, both))) {
        EXPECT_TRUE(id == ids_[1] || id == ids_[3] || id == ids_[4]) << id;
    }
    vorn::SearchParams none = GetParam().everything;
    none.allowed_ids = std::span<const std::uint64_t>();
    EXPECT_TRUE(index.search(row(data_, 0), 5, none).empty());
    const std::vector<std::uint64_t> unsorted = {ids_[3], ids_[1]};
    vorn::SearchParams bad = GetParam().everything;
    bad.allowed_ids = std::span<const std::uint64_t>(unsorted);
    EXPECT_THROW(static_cast<void>(index.search(row(data_, 0), 5, bad)), vorn::Error);
    EXPECT_THROW(static_cast<void>(index.searchBatch(1, data_.data(), 5, bad)), vorn::Error);
}

INSTANTIATE_TEST_SUITE_P(Families, ServingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ServingCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
