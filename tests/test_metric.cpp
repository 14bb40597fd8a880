// Tests of the metrics of vorn::Index through its public header, one table
// of cases over metric and family: where every bucket or cell is probed the
// answer is the exact one in the metric, ties go to the smaller id, the
// distance means what the metric says, cosine stores unit vectors and
// refuses zero ones, and a saved index answers the same after loading.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn/index.h"

namespace {

constexpr int kDimension = 12;
constexpr std::size_t kRows = 300;
constexpr std::size_t kCopies = 20;  // rows 0..19 stored again under ids 1000..1019: exact ties
constexpr int kK = 10;

struct Case {
    const char* name;
    const char* settings;  // without dimension and metric
    vorn::SearchParams search;
};

// Every family with settings under which a search sees every vector: one
// lsh table whose window spans it, and cells all probed.
const Case kCases[] = {
    {"lsh_e2lsh", "family=lsh\nr=1\nw=1000000\nk=2\nl=1\nsize=512\noffset=512\nmax_steps=50\np=1\nlsh_type=e\n",
     {.probes = 1}},
    {"lsh_sign", "family=lsh\nk=3\nl=2\nsize=512\noffset=512\nmax_steps=50\nlsh_type=s\n", {.probes = 1}},
    // Every key of both tables probed (2^k of them), narrow windows.
    {"lsh_sign_probes", "family=lsh\nk=3\nl=2\nsize=4096\noffset=64\nmax_steps=400\nlsh_type=s\n", {.probes = 8}},
    {"lsh_sign_robust", "family=lsh\nk=3\nl=2\nsize=4096\noffset=64\nmax_steps=400\nlsh_type=s\nplacement=robust\n",
     {.probes = 8}},
    {"cells", "family=cells\ncells=8\ntrain_iterations=4\n", {.nprobe = 8}},
    {"flat", "family=flat\n", {}},
};

const vorn::Metric kMetrics[] = {vorn::Metric::kL2, vorn::Metric::kIp, vorn::Metric::kCosine};

const char* metricName(vorn::Metric metric) {
    return metric == vorn::Metric::kIp ? "ip" : metric == vorn::Metric::kCosine ? "cosine" : "l2";
}

// Small whole numbers, so that every product, sum and squared distance in
// float is exact; no row is all zeros.
std::vector<float> rows(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(-6, 6);
    std::vector<float> out(count * kDimension);
    for (std::size_t i = 0; i < count; ++i) {
        bool zero = true;
        for (int j = 0; j < kDimension; ++j) {
            const int v = value(gen);
            out[i * kDimension + static_cast<std::size_t>(j)] = static_cast<float>(v);
            zero = zero && v == 0;
        }
        if (zero) out[i * kDimension] = 1.0F;
    }
    return out;
}

// The distance of the metric in double, from the vectors as given.
double reference(vorn::Metric metric, const float* q, const float* x) {
    double dot = 0.0;
    double qq = 0.0;
    double xx = 0.0;
    double l2 = 0.0;
    for (int j = 0; j < kDimension; ++j) {
        dot += static_cast<double>(q[j]) * x[j];
        qq += static_cast<double>(q[j]) * q[j];
        xx += static_cast<double>(x[j]) * x[j];
        l2 += (static_cast<double>(q[j]) - x[j]) * (static_cast<double>(q[j]) - x[j]);
    }
    if (metric == vorn::Metric::kL2) return l2;
    if (metric == vorn::Metric::kIp) return -dot;
    return 1.0 - dot / std::sqrt(qq * xx);
}

class MetricTableTest : public testing::TestWithParam<std::tuple<Case, vorn::Metric>> {
protected:
    void SetUp() override {
        const auto& [c, metric] = GetParam();
        params_ = vorn::Params::fromString(std::string(c.settings) + "dimension=" + std::to_string(kDimension) +
                                           "\nmetric=" + metricName(metric) + "\n");
        data_ = rows(kRows, 5);
        for (std::size_t i = 0; i < kRows; ++i) ids_.push_back(i);
        for (std::size_t i = 0; i < kCopies; ++i) {
            data_.insert(data_.end(), data_.begin() + static_cast<std::ptrdiff_t>(i * kDimension),
                         data_.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDimension));
            ids_.push_back(1000 + i);
        }
        queries_ = rows(15, 6);
        // The first queries are stored rows and a scaled copy of one.
        std::copy_n(data_.begin(), kDimension, queries_.begin());
        for (int j = 0; j < kDimension; ++j) queries_[kDimension + static_cast<std::size_t>(j)] = 3.0F * data_[7 * kDimension + static_cast<std::size_t>(j)];
    }

    // The exact answer: ids by (reference distance, id).
    std::vector<std::uint64_t> exact(const float* query) const {
        std::vector<std::size_t> order(ids_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        const vorn::Metric metric = std::get<1>(GetParam());
        std::vector<double> d(ids_.size());
        for (std::size_t i = 0; i < ids_.size(); ++i) d[i] = reference(metric, query, data_.data() + i * kDimension);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // Cosines of whole-number vectors that tie are equal in double only
            // up to rounding; 1e-9 takes them as tied.
            if (std::fabs(d[a] - d[b]) > 1e-9) return d[a] < d[b];
            return ids_[a] < ids_[b];
        });
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < static_cast<std::size_t>(kK); ++i) out.push_back(ids_[order[i]]);
        return out;
    }

    vorn::Params params_;
    std::vector<float> data_;
    std::vector<std::uint64_t> ids_;
    std::vector<float> queries_;
};

TEST_P(MetricTableTest, SearchingEverythingGivesTheExactAnswerInTheMetric) {
    const auto& [c, metric] = GetParam();
    vorn::Index index(params_);
    ASSERT_EQ(index.addBatch(ids_.size(), ids_.data(), data_.data(), 2), ids_.size());
    const std::size_t nq = queries_.size() / kDimension;
    const vorn::SearchResults batch = index.searchBatch(nq, queries_.data(), kK, c.search, 3);
    if (c.search.probes > 1) {  // the probes, not the windows, reach every vector
        const std::span<const float> query(queries_.data() + 2 * kDimension, kDimension);
        EXPECT_LT(index.candidates(query, {.probes = 1}).size(), ids_.size());
        EXPECT_EQ(index.candidates(query, c.search).size(), ids_.size());
    }
    for (std::size_t q = 0; q < nq; ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        const float* query = queries_.data() + q * kDimension;
        const std::vector<vorn::Neighbor> found = index.search(std::span<const float>(query, kDimension), kK, c.search);
        ASSERT_EQ(found.size(), static_cast<std::size_t>(kK));
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < found.size(); ++i) {
            ids.push_back(found[i].id);
            EXPECT_EQ(batch.ids[q * kK + i], found[i].id);
            EXPECT_EQ(batch.distances[q * kK + i], found[i].distance);
            if (i > 0) {  // nearest first, ties by id
                EXPECT_TRUE(found[i - 1].distance < found[i].distance ||
                            (found[i - 1].distance == found[i].distance && found[i - 1].id < found[i].id));
            }
            const auto row = static_cast<std::size_t>(found[i].id >= 1000 ? found[i].id - 1000 : found[i].id);
            const double expected = reference(metric, query, data_.data() + row * kDimension);
            if (metric == vorn::Metric::kCosine) {
                EXPECT_NEAR(found[i].distance, expected, 1e-6) << "id " << found[i].id;
            } else {
                EXPECT_EQ(static_cast<double>(found[i].distance), expected) << "id " << found[i].id;
            }
        }
        const std::vector<std::uint64_t> want = exact(query);
        if (metric == vorn::Metric::kCosine) {
            // Cosines that tie in exact arithmetic may differ in their last
            // bit as the index rounds them: any of a tied group will do.
            const std::uint64_t last = want.back();
            const auto last_row = static_cast<std::size_t>(last >= 1000 ? last - 1000 : last);
            const double kth = reference(metric, query, data_.data() + last_row * kDimension);
            for (const std::uint64_t id : ids) {
                const auto row = static_cast<std::size_t>(id >= 1000 ? id - 1000 : id);
                EXPECT_LE(reference(metric, query, data_.data() + row * kDimension), kth + 1e-6) << "id " << id;
            }
            EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
        } else {
            EXPECT_EQ(ids, want);
        }
        // A stored row and its copy tie exactly, the smaller id first.
        if (q == 0 && metric != vorn::Metric::kIp) {
            EXPECT_EQ(ids[0], 0U);
            EXPECT_EQ(ids[1], 1000U);
            EXPECT_EQ(found[0].distance, found[1].distance);
        }
        // Under cosine a scaled query is the same query.
        if (q == 1 && metric == vorn::Metric::kCosine) {
            EXPECT_EQ(ids[0], 7U);
            EXPECT_LT(found[0].distance, 1e-6F);
        }
    }
}

TEST_P(MetricTableTest, CosineStoresUnitVectorsAndRefusesZeroOnes) {
    const auto& [c, metric] = GetParam();
    vorn::Index index(params_);
    ASSERT_EQ(index.addBatch(ids_.size(), ids_.data(), data_.data(), 1), ids_.size());
    const std::span<const float> stored = index.vector(3);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kDimension));
    double norm = 0.0;
    double dot = 0.0;
    double given = 0.0;
    for (int j = 0; j < kDimension; ++j) {
        const float x = data_[3 * kDimension + static_cast<std::size_t>(j)];
        norm += static_cast<double>(stored[static_cast<std::size_t>(j)]) * stored[static_cast<std::size_t>(j)];
        dot += static_cast<double>(stored[static_cast<std::size_t>(j)]) * x;
        given += static_cast<double>(x) * x;
    }
    if (metric == vorn::Metric::kCosine) {
        EXPECT_NEAR(norm, 1.0, 1e-6);
        EXPECT_NEAR(dot, std::sqrt(given), 1e-5);  // the same direction
    } else {
        EXPECT_EQ(norm, given);  // the vector as given
    }
    const std::vector<float> zero(kDimension, 0.0F);
    const std::vector<float> zeros(3 * kDimension, 0.0F);
    const std::uint64_t more[] = {5000, 5001, 5002};
    if (metric == vorn::Metric::kCosine) {
        try {
            static_cast<void>(index.add(5000, zero));
            FAIL() << "a zero vector was taken";
        } catch (const vorn::Error& e) {
            EXPECT_STREQ(e.what(), "vector is all zeros, which has no direction to compare by metric=cosine.");
        }
        try {
            static_cast<void>(index.search(zero, 3, c.search));
            FAIL() << "a zero query was taken";
        } catch (const vorn::Error& e) {
            EXPECT_STREQ(e.what(), "query is all zeros, which has no direction to compare by metric=cosine.");
        }
        std::vector<float> batch = rows(3, 9);
        std::fill_n(batch.begin() + kDimension, kDimension, 0.0F);
        try {
            static_cast<void>(index.addBatch(3, more, batch.data(), 1));
            FAIL() << "a zero row was taken";
        } catch (const vorn::Error& e) {
            EXPECT_STREQ(e.what(), "vector in row 1 is all zeros, which has no direction to compare by metric=cosine.");
        }
        EXPECT_EQ(index.size(), ids_.size());
        EXPECT_FALSE(index.contains(5000));
    } else {
        EXPECT_TRUE(index.add(5000, zero));
        EXPECT_EQ(index.search(zero, 1, c.search).size(), 1U);
    }
}

TEST_P(MetricTableTest, ASavedIndexAnswersTheSameAfterLoading) {
    const auto& [c, metric] = GetParam();
    vorn::Index index(params_);
    ASSERT_EQ(index.addBatch(ids_.size(), ids_.data(), data_.data(), 1), ids_.size());
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vorn-metric-" + std::to_string(::getpid()) + "-" +
                                                  std::string(c.name) + metricName(metric) + ".vorn");
    index.save(file.string());
    const vorn::Index loaded = vorn::Index::load(file.string());
    std::filesystem::remove(file);
    EXPECT_EQ(loaded.params(), index.params());
    EXPECT_EQ(loaded.params().metric, metric);
    EXPECT_EQ(index.params().toString().find("metric=") != std::string::npos, metric != vorn::Metric::kL2);
    EXPECT_EQ(vorn::Params::fromString(index.params().toString()), index.params());
    const std::size_t nq = queries_.size() / kDimension;
    const vorn::SearchResults before = index.searchBatch(nq, queries_.data(), kK, c.search, 1);
    const vorn::SearchResults after = loaded.searchBatch(nq, queries_.data(), kK, c.search, 1);
    EXPECT_EQ(after.ids, before.ids);
    EXPECT_EQ(after.distances, before.distances);
}

INSTANTIATE_TEST_SUITE_P(Table, MetricTableTest, testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kMetrics)),
                         [](const testing::TestParamInfo<MetricTableTest::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    metricName(std::get<1>(param.param));
                         });

// What toString writes and fromString reads: metric only when it is not
// l2, so that the settings of before read and write as they did.
TEST(MetricParamsTest, TheKeyReadsAndWritesOnlyWhenNotTheDefault) {
    const vorn::Params l2 = vorn::Params::fromString("family=cells\ndimension=4\n");
    EXPECT_EQ(l2.metric, vorn::Metric::kL2);
    EXPECT_EQ(l2.toString().find("metric"), std::string::npos);
    const vorn::Params ip = vorn::Params::fromString("family=cells\ndimension=4\nmetric=ip\n");
    EXPECT_EQ(ip.metric, vorn::Metric::kIp);
    EXPECT_NE(ip.toString().find("metric=ip\n"), std::string::npos);
    try {
        static_cast<void>(vorn::Params::fromString("dimension=4\nmetric=dot\n"));
        FAIL();
    } catch (const vorn::Error& e) {
        EXPECT_STREQ(e.what(), "param metric on line 2 of the given text is 'dot': it must be l2, ip or cosine.");
    }
}

}  // namespace
