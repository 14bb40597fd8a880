// test_fixtures: indexes saved by an earlier version of the library, kept in
// tests/data, keep loading and answering as they did when they were saved,
// bit for bit: the same neighbours and distances, the same candidates, the
// same statistics, and later adds and removals that place alike (the saved
// generator and free items are used as saved).
//
// Each fixture_<name>.vorn comes with fixture_<name>.txt, the description
// below of the index saved, taken from the library that saved it. Setting
// VORN_WRITE_FIXTURES to a folder makes the test write both files there
// instead of comparing (to add a fixture; the kept ones are never remade).
//
// Beside them, when Fashion-MNIST is installed (FASHION_MNIST, or Debian's
// dataset-fashion-mnist), both families built on a part of it answer with
// the checksum their answers had when this test was written.
#include <vorn/index.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc32c.h"
#if defined(VORN_FIXTURES_WITH_DATA)
#include "datasets.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kDimension = 8;

// splitmix64, so that the rows are the same on every platform and library.
struct Rows {
    std::uint64_t state;
    float next() {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<float>(z >> 40) * 0x1p-24F * 40.0F;
    }
    std::vector<float> take(std::size_t n) {
        std::vector<float> data(n * kDimension);
        for (float& x : data) x = next();
        return data;
    }
};

std::span<const float> row(const std::vector<float>& data, std::size_t i) {
    return {data.data() + i * kDimension, kDimension};
}

struct Fixture {
    const char* name;
    const char* config;
    bool batch;     // stored by one addBatch (the cells family trains on it), else add by add
    std::size_t rows;
};

// Every key given, so that later defaults change nothing here.
const Fixture kFixtures[] = {
    {"lsh_e2lsh",
     "r=1\nw=6\nk=2\nl=3\nsize=96\ndimension=8\noffset=2\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=on\n"
     "seed=9\nfamily=lsh\n",
     false, 300},
    {"lsh_robust",
     "r=1\nw=6\nk=2\nl=3\nsize=96\ndimension=8\noffset=2\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=off\n"
     "seed=9\nfamily=lsh\nplacement=robust\n",
     false, 300},
    {"lsh_hamming",
     "r=1\nw=1\nk=4\nl=4\nsize=96\ndimension=8\noffset=1\nmax_steps=30\np=1\nlsh_type=h\noptimize_kickout=off\n"
     "seed=3\nfamily=lsh\n",
     true, 300},
    {"cells", "family=cells\ncells=6\ndimension=8\nmax_steps=40\nload=0.8\ntrain_sample=0\ntrain_iterations=10\nseed=4\n",
     true, 400},
    {"cells_untrained",
     "family=cells\ncells=6\ndimension=8\nmax_steps=40\nload=0.8\ntrain_sample=0\ntrain_iterations=10\nseed=4\n", true,
     0},
};

std::string hex(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
    return text;
}

// Every answer the fixture's index gives to a fixed set of queries.
void describeAnswers(const vorn::Index& index, std::ostringstream* out) {
    const vorn::IndexStats stats = index.stats();
    *out << "size " << index.size() << " trained " << index.trained() << " kicks " << stats.kick_total << " slots "
         << stats.slots << " used";
    for (const std::size_t used : stats.table_used) *out << ' ' << used;
    *out << '\n';
    Rows generator{77};
    const std::vector<float> queries = generator.take(12);
    for (std::size_t q = 0; q < 12; ++q) {
        for (const int probes : {1, 3}) {
            const vorn::SearchParams search{.probes = probes, .nprobe = probes};
            *out << "query " << q << " probes " << probes << ':';
            for (const vorn::Neighbor& n : index.search(row(queries, q), 10, search)) {
                *out << ' ' << n.id << '/' << hex(n.distance);
            }
            *out << "\n candidates:";
            for (const std::uint64_t id : index.candidates(row(queries, q), search)) *out << ' ' << id;
            *out << '\n';
        }
    }
}

// What the fixture's index says, then what it does: adds (their answers and
// slots), removals and a second look at the answers.
std::string describe(vorn::Index* index) {
    std::ostringstream out;
    describeAnswers(*index, &out);
    if (!index->trained()) return out.str();
    Rows generator{1234};
    const std::vector<float> more = generator.take(60);
    for (std::size_t i = 0; i < 60; ++i) {
        const std::uint64_t id = 70000 + i;
        const bool added = index->add(id, row(more, i));
        out << "add " << id << ' ' << added;
        if (const auto slot = index->slotOf(id)) out << " at " << slot->table << '/' << slot->position;
        out << '\n';
    }
    for (std::uint64_t id = 1000; id < 1200; id += 13) out << "remove " << id << ' ' << index->remove(id) << '\n';
    describeAnswers(*index, &out);
    return out.str();
}

vorn::Index build(const Fixture& fixture) {
    vorn::Index index(vorn::Params::fromString(fixture.config));
    Rows generator{5};
    const std::vector<float> data = generator.take(fixture.rows);
    std::vector<std::uint64_t> ids(fixture.rows);
    for (std::size_t i = 0; i < fixture.rows; ++i) ids[i] = 1000 + 7 * i;
    if (fixture.batch) {
        static_cast<void>(index.addBatch(fixture.rows, ids.data(), data.data(), 1));
    } else {
        for (std::size_t i = 0; i < fixture.rows; ++i) static_cast<void>(index.add(ids[i], row(data, i)));
    }
    for (std::size_t i = 0; i < fixture.rows; i += 9) static_cast<void>(index.remove(ids[i]));
    return index;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path dataFolder() { return fs::path(VORN_TEST_DATA); }

TEST(FixtureTest, SavedIndexesAnswerAsWhenTheyWereSaved) {
    const char* write = std::getenv("VORN_WRITE_FIXTURES");
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string base = std::string("fixture_") + fixture.name;
        if (write != nullptr) {
            vorn::Index index = build(fixture);
            index.save((fs::path(write) / (base + ".vorn")).string());
            std::ofstream(fs::path(write) / (base + ".txt"), std::ios::binary) << describe(&index);
            continue;
        }
        const fs::path file = dataFolder() / (base + ".vorn");
        ASSERT_TRUE(fs::exists(file)) << file;
        vorn::Index index = vorn::Index::load(file.string());
        EXPECT_EQ(index.params(), vorn::Params::fromString(fixture.config));
        // searchBatch on several threads answers as search does.
        Rows generator{77};
        const std::vector<float> queries = generator.take(12);
        const vorn::SearchResults batch = index.searchBatch(12, queries.data(), 10, {.probes = 3, .nprobe = 3}, 3);
        for (std::size_t q = 0; q < 12; ++q) {
            const std::vector<vorn::Neighbor> one = index.search(row(queries, q), 10, {.probes = 3, .nprobe = 3});
            for (std::size_t i = 0; i < one.size(); ++i) {
                ASSERT_EQ(batch.ids[q * 10 + i], one[i].id);
                ASSERT_EQ(batch.distances[q * 10 + i], one[i].distance);
            }
        }
        // Compared line by line, so that a failure names the first that differs.
        std::istringstream expected(readText(dataFolder() / (base + ".txt")));
        std::istringstream actual(describe(&index));
        std::string want;
        std::string got;
        for (int line = 1; std::getline(expected, want); ++line) {
            ASSERT_TRUE(std::getline(actual, got)) << "line " << line << " missing: " << want;
            ASSERT_EQ(got, want) << "line " << line;
        }
        EXPECT_FALSE(std::getline(actual, got)) << "an extra line: " << got;
    }
}

#if defined(VORN_FIXTURES_WITH_DATA)

// The CRC-32C of every answer of a batch search: ids and distance bits.
std::uint32_t answerChecksum(const vorn::SearchResults& results) {
    std::uint32_t crc = 0;
    crc = vorn::crc32c(results.ids.data(), results.ids.size() * sizeof(std::uint64_t), crc);
    crc = vorn::crc32c(results.distances.data(), results.distances.size() * sizeof(float), crc);
    return crc;
}

TEST(FixtureTest, FashionMnistAnswersKeepTheirChecksum) {
    const char* folder = std::getenv("FASHION_MNIST");
    const fs::path data = folder != nullptr ? fs::path(folder) : fs::path("/usr/share/datasets/fashion-mnist");
    const fs::path train = data / "train-images-idx3-ubyte.gz";
    const fs::path test = data / "t10k-images-idx3-ubyte.gz";
    if (!fs::exists(train) || !fs::exists(test)) GTEST_SKIP() << "Fashion-MNIST is not installed";
    Dataset base;
    Dataset queries;
    LoadOptions options;
    options.limit = 4000;
    ASSERT_EQ(loadVectors(train.string(), options, &base), "");
    options.limit = 200;
    ASSERT_EQ(loadVectors(test.string(), options, &queries), "");
    std::vector<std::uint64_t> ids(base.count());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 3 * i + 5;
    struct Case {
        const char* config;
        vorn::SearchParams search;
        std::uint32_t checksum;
    };
    const Case cases[] = {
        {"r=1\nw=3000\nk=12\nl=8\nsize=1000\ndimension=784\noffset=16\nmax_steps=100\np=1\nlsh_type=e\n"
         "optimize_kickout=on\nseed=1\nfamily=lsh\n",
         {.probes = 8}, 0xB274A816U},
        {"family=cells\ncells=32\ndimension=784\nmax_steps=100\nload=0.9\ntrain_sample=0\ntrain_iterations=10\nseed=1\n",
         {.nprobe = 3}, 0xA85E88C7U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        vorn::Index index(vorn::Params::fromString(c.config));
        const std::size_t stored = index.addBatch(ids.size(), ids.data(), base.values.data());
        ASSERT_GT(stored, ids.size() / 2);
        const vorn::SearchResults results = index.searchBatch(queries.count(), queries.values.data(), 10, c.search);
        const std::uint32_t crc = answerChecksum(results);
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", crc);
        EXPECT_EQ(crc, c.checksum) << "the answers' checksum is " << text << " (stored " << stored << ")";
    }
}

#endif

}  // namespace
