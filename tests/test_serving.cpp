// test_serving: an index that serves while it is filtered and changed,
// through the public header, one table over the families: filtered search
// against an exhaustive search of the allowed ids, and searches on many
// threads beside adds and removes on others.
#include <vorn/index.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Equals the dimension=10 in each configuration below, and is also the stride by which flat float
// arrays are cut into rows.
constexpr int kDimension = 10;
constexpr std::size_t kRows = 200;

// Returns n rows packed end to end. The generator starts from the seed alone, so equal arguments
// give equal rows; seed 7 makes the stored rows, 8 and 9 make queries that differ from them.
std::vector<float> randomRows(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.0F, 20.0F);
    std::vector<float> data(n * kDimension);
    for (float& x : data) x = value(generator);
    return data;
}

// A view into data, not a copy: data must outlive it, and i must be below the row count, which is
// not checked. Row 3 covers floats 30 to 39.
std::span<const float> row(const std::vector<float>& data, std::size_t i) {
    return {data.data() + i * kDimension, kDimension};
}

// Each family with settings under which a search looks at every stored
// vector: lsh windows as wide as the tables, every cell probed.
struct ServingCase {
    const char* name;
    const char* config;
    // The base settings of a search; tests copy them before adding a filter or an id set.
    vorn::SearchParams everything;
};

// The names end up in test names and temporary file names, so they must be distinct and hold only
// letters, digits or underscores. The nprobe of 8 has to follow the cells=8 beside it.
const ServingCase kCases[] = {
    {"lsh", "r=1\nw=20\nk=2\nl=4\nsize=64\ndimension=10\noffset=64\nmax_steps=50\nlsh_type=e\nseed=5\n", {}},
    {"cells", "family=cells\ncells=8\ndimension=10\nmax_steps=40\nseed=5\n", {.nprobe = 8}},
    {"flat", "family=flat\ndimension=10\nseed=5\n", {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ServingCase& serving_case, std::ostream* out) { *out << serving_case.name; }

// Holds only the input rows and ids, made afresh for each test; every test builds its own index
// from them.
class ServingTest : public ::testing::TestWithParam<ServingCase> {
protected:
    void SetUp() override {
        data_ = randomRows(kRows, 7);
        ids_.resize(kRows);
        // Ids ascend from 1000 in steps of 7, so a prefix or a stride of ids_ is already sorted,
        // and (id - 1000) / 7 gives the row back: 1707 is row 101.
        for (std::size_t i = 0; i < kRows; ++i) ids_[i] = 1000 + 7 * i;
    }

    // The k nearest of the stored rows whose id passes, by squared distance
    // as the library measures it (float terms in dimension order).
    std::vector<std::uint64_t> exhaustive(const vorn::Index& index, std::span<const float> query, int k,
                                          const std::vector<std::uint64_t>& allowed) const {
        std::vector<std::pair<float, std::uint64_t>> all;
        for (const std::uint64_t id : allowed) {
            // The vector is read from the index, not from data_, so the reference covers what is
            // stored now. An id never stored or already removed gives an empty span and drops out.
            const std::span<const float> v = index.vector(id);
            if (v.empty()) continue;
            // Summed in float, since a double sum would round differently and could order close
            // neighbours another way than the library does.
            float d = 0.0F;
            for (int e = 0; e < kDimension; ++e) {
                const float diff = query[static_cast<std::size_t>(e)] - v[static_cast<std::size_t>(e)];
                d += diff * diff;
            }
            all.emplace_back(d, id);
        }
        // Pairs sort by distance and then by id, so of two equal distances the smaller id comes
        // first.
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
    // Removes rows 0, 9, 18 and so on, which takes the placed rows to be the first ones of the
    // batch. Some of these ids stay in the allowed sets below, so a removed id must not return
    // merely because it is allowed.
    for (std::size_t i = 0; i < stored; i += 9) ASSERT_TRUE(index.remove(ids_[i]));
    const std::vector<float> queries = randomRows(12, 8);
    // Half, a tenth and one in fifty of the ids; some never stored, some removed.
    for (const std::size_t every : {2U, 10U, 50U}) {
        std::vector<std::uint64_t> allowed;
        for (std::size_t i = 0; i < kRows; i += every) allowed.push_back(ids_[i]);
        allowed.push_back(5);  // never stored
        // The 5 was appended last but is the smallest id. Both the id set and binary_search need
        // ascending order.
        std::sort(allowed.begin(), allowed.end());
        vorn::SearchParams by_set = GetParam().everything;
        // The span and the lambda below only refer to allowed, which therefore has to live as long
        // as both settings are used.
        by_set.allowed_ids = std::span<const std::uint64_t>(allowed);
        vorn::SearchParams by_predicate = GetParam().everything;
        by_predicate.filter = [&](std::uint64_t id) { return std::binary_search(allowed.begin(), allowed.end(), id); };
        const vorn::SearchResults batch = index.searchBatch(12, queries.data(), 10, by_set, 3);
        for (std::size_t q = 0; q < 12; ++q) {
            const std::vector<std::uint64_t> want = exhaustive(index, row(queries, q), 10, allowed);
            const std::string where = "every " + std::to_string(every) + ", query " + std::to_string(q);
            // An empty reference would let the comparisons below pass without testing anything.
            ASSERT_FALSE(want.empty()) << where;
            EXPECT_EQ(idsOf(index.search(row(queries, q), 10, by_set)), want) << where;
            EXPECT_EQ(idsOf(index.search(row(queries, q), 10, by_predicate)), want) << where;
            for (std::size_t i = 0; i < 10; ++i) {
                // The batch gives each query ten slots, query q starting at q * 10, and fills
                // unused ones with kNoId. With one id in fifty, rows 0, 50, 100 and 150 are
                // allowed and row 0 is removed; if the others were placed, slots 3 to 9 are
                // padding.
                EXPECT_EQ(batch.ids[q * 10 + i], i < want.size() ? want[i] : vorn::SearchResults::kNoId) << where;
            }
            // The candidate budget counts what passes.
            vorn::SearchParams capped = by_set;
            capped.max_candidates = 3;
            const std::vector<std::uint64_t> listed = index.candidates(row(queries, q), capped);
            // A k of 1000 exceeds the row count, so the reference size is the number of stored
            // allowed ids. Were refused ids charged to the budget, a sparse set could list fewer
            // than three.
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
    // An id has to pass both tests: ids_[2] is in the set but refused here, and ids outside the
    // set pass here but are refused there.
    both.filter = [&](std::uint64_t id) { return id != ids_[2]; };
    for (const std::uint64_t id : idsOf(index.search(row(data_, 0), 10, both))) {
        EXPECT_TRUE(id == ids_[1] || id == ids_[3] || id == ids_[4]) << id;
    }
    vorn::SearchParams none = GetParam().everything;
    // Assigning an empty set allows no id at all, unlike leaving allowed_ids untouched, which puts
    // no limit on the search.
    none.allowed_ids = std::span<const std::uint64_t>();
    EXPECT_TRUE(index.search(row(data_, 0), 5, none).empty());
    // These are 1021 and then 1007, a descending pair, which single and batch search both have to
    // refuse.
    const std::vector<std::uint64_t> unsorted = {ids_[3], ids_[1]};
    vorn::SearchParams bad = GetParam().everything;
    bad.allowed_ids = std::span<const std::uint64_t>(unsorted);
    EXPECT_THROW(static_cast<void>(index.search(row(data_, 0), 5, bad)), vorn::Error);
    EXPECT_THROW(static_cast<void>(index.searchBatch(1, data_.data(), 5, bad)), vorn::Error);
}

// 8 threads search while 4 add, remove and add again ids of their own; the
// first half of the rows stays stored throughout. Every search must find a
// stored row's own vector at distance 0 (no torn vector), and no id whose
// removal returned before the search began and that was not added again
// since; afterwards the index holds exactly what the writers left, and the
// saved file answers alike.
TEST_P(ServingTest, SearchesRunBesideAddsAndRemoves) {
    constexpr std::size_t kStable = kRows / 2;
    constexpr int kReaders = 8;
    constexpr int kWriters = 4;
    // 100 rows over 4 writers gives 25 each: writer 0 owns rows 100 to 124, writer 3 rows 175 to
    // 199. As no id has two writers, each can track what it stored in a private vector.
    constexpr std::size_t kOwn = (kRows - kStable) / kWriters;
    constexpr int kSearches = 120;
    constexpr int kWrites = 240;
    vorn::Index index(vorn::Params::fromString(GetParam().config));
    // Every stable row must be placed, because the readers look for each of them by its own
    // vector.
    ASSERT_EQ(index.addBatch(kStable, ids_.data(), data_.data()), kStable);
    // The writers' ids: even while none of its adds has begun since its
    // last removal returned (or ever), odd from just before an add.
    std::vector<std::atomic<std::uint64_t>> state(kRows);
    for (auto& s : state) s.store(0);
    // Each writer appends only to its own element and the main thread reads them after the joins,
    // so no lock is needed.
    std::vector<std::vector<std::uint64_t>> left(kWriters);
    // Threads only count failures; the main thread checks the total once all have ended.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::size_t first = kStable + static_cast<std::size_t>(w) * kOwn;
            std::vector<bool> stored(kOwn, false);
            for (int op = 0; op < kWrites; ++op) {
                // 7 and 25 share no factor, so any 25 consecutive operations visit each owned row
                // once, in the order 0, 7, 14, 21, 3 and on. A later visit finds the row as the
                // last one left it and turns an add into a remove or back.
                const std::size_t i = first + static_cast<std::size_t>(op * 7) % kOwn;
                const std::size_t own = i - first;
                if (op % 11 == 0) {
                    // A bad add (an id of the stable half) changes nothing.
                    try {
                        // Pairs a stable id with another row's vector. If it were accepted it
                        // would count as a fault here, and if it replaced the stored vector,
                        // readers would no longer find that row at distance 0.
                        static_cast<void>(index.add(ids_[static_cast<std::size_t>(op) % kStable], row(data_, i)));
                        ++faults;
                    } catch (const vorn::Error&) {
                    }
                } else if (stored[own]) {
                    if (!index.remove(ids_[i])) ++faults;
                    // Must follow the return of remove. Counted earlier, a reader could note an
                    // even value while the id was still stored and report a correct answer as a
                    // fault.
                    state[i].fetch_add(1);  // even: gone
                    stored[own] = false;
                } else {
                    // Must precede the add, since a search may see the id before the call returns.
                    state[i].fetch_add(1);  // odd: may be stored from now on
                    const bool placed = op % 5 == 0 ? index.addBatch(1, &ids_[i], data_.data() + i * kDimension) == 1
                                                    : index.add(ids_[i], row(data_, i));
                    if (placed) {
                        stored[own] = true;
                    } else {
                        // Nothing was placed, so the count goes back to even and the id is again
                        // one that no search may return.
                        state[i].fetch_add(1);
                    }
                }
            }
            for (std::size_t own = 0; own < kOwn; ++own) {
                if (stored[own]) left[static_cast<std::size_t>(w)].push_back(ids_[first + own]);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::vector<std::uint64_t> before(kRows);
            for (int n = 0; n < kSearches; ++n) {
                const std::size_t i = static_cast<std::size_t>(r * 31 + n * 13) % kStable;
                // The counts have to be read before the search starts; only then does an even
                // value say that the removal had returned by that time.
                for (std::size_t j = kStable; j < kRows; ++j) before[j] = state[j].load();
                std::vector<std::uint64_t> found;
                if (n % 4 == 0) {
                    const vorn::SearchResults batch = index.searchBatch(1, data_.data() + i * kDimension, 20,
                                                                        GetParam().everything, 2);
                    // Equal floats subtract to exactly zero, so the distance is compared without
                    // tolerance; a vector mixed from two writes would give more.
                    if (batch.ids[0] != ids_[i] || batch.distances[0] != 0.0F) ++faults;
                    for (const std::uint64_t id : batch.ids) found.push_back(id);
                } else {
                    const std::vector<vorn::Neighbor> answer = index.search(row(data_, i), 20, GetParam().everything);
                    if (answer.empty() || answer[0].id != ids_[i] || answer[0].distance != 0.0F) ++faults;
                    found = idsOf(answer);
                }
                for (const std::uint64_t id : found) {
                    // Skips batch padding and the stable half, whose ids lie below 1700 and may
                    // always be found.
                    if (id == vorn::SearchResults::kNoId || id < ids_[kStable]) continue;
                    const std::size_t j = static_cast<std::size_t>((id - ids_[0]) / 7);
                    // Even and unchanged means the id was absent for the whole search. Counts only
                    // grow, so an add and removal in between shows as 2 becoming 4, where a plain
                    // flag would look untouched. From 2 to 3 an add had begun, and finding the id
                    // is allowed.
                    if (before[j] % 2 == 0 && state[j].load() == before[j]) ++faults;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);

    std::set<std::uint64_t> expected(ids_.begin(), ids_.begin() + kStable);
    for (const std::vector<std::uint64_t>& ids : left) expected.insert(ids.begin(), ids.end());
    EXPECT_EQ(index.size(), expected.size());
    // With k equal to the total number of rows, no stored id can be cut off.
    const std::vector<vorn::Neighbor> all =
        index.search(row(data_, 0), static_cast<int>(kRows), GetParam().everything);
    const std::vector<std::uint64_t> all_ids = idsOf(all);
    EXPECT_EQ(std::set<std::uint64_t>(all_ids.begin(), all_ids.end()), expected);
    for (const std::uint64_t id : expected) {
        const std::size_t j = static_cast<std::size_t>((id - ids_[0]) / 7);
        // Searching with each survivor's own row shows that its vector, and not just its id, came
        // through the concurrent writes.
        const std::vector<vorn::Neighbor> own = index.search(row(data_, j), 1, GetParam().everything);
        ASSERT_EQ(own.size(), 1U);
        EXPECT_EQ(own[0].id, id);
    }
    // The process id and family name keep test processes running at the same time from sharing a
    // file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("vorn_serving_" + std::to_string(::getpid()) + "_" + GetParam().name + ".vorn");
    index.save(file.string());
    const vorn::Index loaded = vorn::Index::load(file.string());
    std::filesystem::remove(file);
    EXPECT_EQ(loaded.size(), index.size());
    const std::vector<float> queries = randomRows(16, 9);
    const vorn::SearchResults a = index.searchBatch(16, queries.data(), 10, GetParam().everything);
    const vorn::SearchResults b = loaded.searchBatch(16, queries.data(), 10, GetParam().everything);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.distances, b.distances);
}

// One writer placing the same rows in the same order gives the same saved
// file whether or not searches run beside it.
TEST_P(ServingTest, SearchesBesideASingleWriterLeaveItsPlacementAlone) {
    const auto build = [&](bool with_searches) {
        vorn::Index index(vorn::Params::fromString(GetParam().config));
        static_cast<void>(index.addBatch(kRows / 4, ids_.data(), data_.data()));
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        // Without searches the condition fails at once and no reader starts, so both builds run
        // the same writer code.
        for (int r = 0; with_searches && r < 4; ++r) {
            readers.emplace_back([&, r] {
                for (std::size_t n = 0; !done.load(); ++n) {
                    static_cast<void>(index.search(row(data_, (n + static_cast<std::size_t>(r)) % kRows), 5,
                                                   GetParam().everything));
                }
            });
        }
        for (std::size_t i = kRows / 4; i < kRows; ++i) {
            static_cast<void>(index.add(ids_[i], row(data_, i)));
            // Takes out the row added two steps before, beginning with row 49 at i = 51, so later
            // adds are placed in an index that has had removals.
            if (i % 3 == 0) static_cast<void>(index.remove(ids_[i - 2]));
        }
        // Readers loop until they see this, so it must come before the joins, which would
        // otherwise wait forever.
        done.store(true);
        for (std::thread& reader : readers) reader.join();
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() /
            ("vorn_serving_one_" + std::to_string(::getpid()) + "_" + GetParam().name + ".vorn");
        index.save(file.string());
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(file);
        return bytes;
    };
    const std::string alone = build(false);
    // Two files that failed to read would both be empty and compare equal.
    EXPECT_FALSE(alone.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both binary files.
    EXPECT_TRUE(build(true) == alone);
}

INSTANTIATE_TEST_SUITE_P(Families, ServingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ServingCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
