// test_persist: Index::save and Index::load through the public header: a
// loaded index answers and grows as the saved one, and every kind of bad
// file is a clear vorn::Error that reads nothing out of bounds.
#include <vorn/index.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc32c.h"
#include "file_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDimension = 8;

std::vector<float> randomRows(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.0F, 40.0F);
    std::vector<float> data(n * kDimension);
    for (float& x : data) x = value(generator);
    return data;
}

std::span<const float> row(const std::vector<float>& data, std::uint64_t i) {
    return {data.data() + static_cast<std::size_t>(i) * kDimension, kDimension};
}

// A scratch folder of its own per test.
class PersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vorn_persist_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Tables small enough that some adds kick occupants out and some fail,
// with removals that leave free items behind.
vorn::Index busyIndex(const std::string& config, std::vector<float>* data) {
    vorn::Index index(vorn::Params::fromString(config));
    *data = randomRows(400, 5);
    for (std::uint64_t i = 0; i < 300; ++i) static_cast<void>(index.add(1000 + 7 * i, row(*data, i)));
    for (std::uint64_t i = 0; i < 300; i += 9) static_cast<void>(index.remove(1000 + 7 * i));
    return index;
}

void expectSameAnswers(const vorn::Index& a, const vorn::Index& b, const std::vector<float>& queries) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.params(), b.params());
    EXPECT_EQ(a.stats().kick_total, b.stats().kick_total);
    EXPECT_EQ(a.stats().table_used, b.stats().table_used);
    for (std::size_t q = 0; q < queries.size() / kDimension; ++q) {
        for (const int probes : {1, 3}) {
            const vorn::SearchParams search{.probes = probes};
            ASSERT_EQ(a.search(row(queries, q), 10, search), b.search(row(queries, q), 10, search))
                << "query " << q << ", " << probes << " probes";
        }
    }
}

const char* const kE2lsh =
    "r=1\nw=6\nk=2\nl=3\nsize=128\ndimension=8\noffset=2\nmax_steps=20\nlsh_type=e\noptimize_kickout=on\nseed=9\n";
const char* const kRobust =
    "r=1\nw=6\nk=2\nl=3\nsize=128\ndimension=8\noffset=2\nmax_steps=20\nlsh_type=e\nseed=9\nplacement=robust\n";
const char* const kHamming =
    "r=1\nw=1\nk=4\nl=4\nsize=96\ndimension=8\noffset=1\nmax_steps=30\np=1\nlsh_type=h\nseed=3\n";

TEST_F(PersistTest, LoadedIndexAnswersAndGrowsAsTheSavedOne) {
    for (const char* config : {kE2lsh, kRobust, kHamming}) {
        SCOPED_TRACE(config);
        std::vector<float> data;
        vorn::Index saved = busyIndex(config, &data);
        saved.save(path("index.vorn"));
        vorn::Index loaded = vorn::Index::load(path("index.vorn"));

        const std::vector<float> queries = randomRows(40, 17);
        expectSameAnswers(saved, loaded, queries);
        for (std::uint64_t i = 0; i < 300; ++i) {
            const std::uint64_t id = 1000 + 7 * i;
            ASSERT_EQ(saved.slotOf(id), loaded.slotOf(id)) << "id " << id;
            const std::span<const float> a = saved.vector(id);
            const std::span<const float> b = loaded.vector(id);
            ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "id " << id;
        }
        // The generator and the free items went with the file: the same adds
        // succeed or fail alike and land in the same slots.
        for (std::uint64_t i = 300; i < 400; ++i) {
            ASSERT_EQ(saved.add(5000 + i, row(data, i)), loaded.add(5000 + i, row(data, i))) << "row " << i;
            ASSERT_EQ(saved.slotOf(5000 + i), loaded.slotOf(5000 + i)) << "row " << i;
        }
        expectSameAnswers(saved, loaded, queries);

        // And saving the loaded index writes the same bytes.
        loaded.save(path("again.vorn"));
        saved.save(path("index.vorn"));
        std::ifstream a(path("index.vorn"), std::ios::binary);
        std::ifstream b(path("again.vorn"), std::ios::binary);
        EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
    }
}

// Sections of several megabytes pass through the writer's and the
// reader's buffers many times over, and the big float runs are read straight
// into the index: the loaded index holds every vector and slot as saved.
TEST_F(PersistTest, SectionsLargerThanTheBuffersRoundTrip) {
    const char* const configs[] = {
        "r=1\nw=1\nk=6\nl=3\nsize=60000\ndimension=8\noffset=2\nmax_steps=20\nlsh_type=e\nseed=9\n",
        "family=cells\ncells=16\ndimension=8\nseed=4\n"};
    constexpr std::size_t kRows = 50000;
    const std::vector<float> data = randomRows(kRows, 23);
    std::vector<std::uint64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = 3 * i + 1;
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        vorn::Index saved(vorn::Params::fromString(config));
        static_cast<void>(saved.addBatch(kRows, ids.data(), data.data()));
        ASSERT_GT(saved.size(), kRows / 2);
        saved.save(path("big.vorn"));
        ASSERT_GT(fs::file_size(path("big.vorn")), std::uintmax_t{2} << 20);
        const vorn::Index loaded = vorn::Index::load(path("big.vorn"));
        ASSERT_EQ(loaded.size(), saved.size());
        for (const std::uint64_t id : ids) {
            ASSERT_EQ(saved.slotOf(id), loaded.slotOf(id)) << "id " << id;
            const std::span<const float> a = saved.vector(id);
            const std::span<const float> b = loaded.vector(id);
            ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "id " << id;
        }
        expectSameAnswers(saved, loaded, randomRows(20, 29));
    }
}

TEST_F(PersistTest, EmptyIndexRoundTrips) {
    vorn::Index saved(vorn::Params::fromString(kE2lsh));
    saved.save(path("empty.vorn"));
    vorn::Index loaded = vorn::Index::load(path("empty.vorn"));
    EXPECT_EQ(loaded.size(), 0U);
    EXPECT_TRUE(loaded.search(row(randomRows(1, 2), 0), 5).empty());
}

const char* const kCells = "family=cells\ncells=6\ndimension=8\nmax_steps=40\nload=0.8\nseed=4\n";

TEST_F(PersistTest, CellsIndexAnswersAndGrowsAsTheSavedOne) {
    vorn::Index saved(vorn::Params::fromString(kCells));
    const std::vector<float> data = randomRows(600, 8);
    std::vector<std::uint64_t> ids(300);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 40 + 3 * i;
    ASSERT_EQ(saved.addBatch(ids.size(), ids.data(), data.data()), ids.size());  // trains, then stores
    for (std::size_t i = 0; i < ids.size(); i += 7) ASSERT_TRUE(saved.remove(ids[i]));
    saved.save(path("cells.vorn"));
    vorn::Index loaded = vorn::Index::load(path("cells.vorn"));

    const std::vector<float> queries = randomRows(30, 21);
    auto same = [&]() {
        ASSERT_EQ(saved.size(), loaded.size());
        ASSERT_EQ(saved.params(), loaded.params());
        for (std::size_t q = 0; q < 30; ++q) {
            for (const int nprobe : {1, 3, 6}) {
                const vorn::SearchParams search{.nprobe = nprobe};
                ASSERT_EQ(saved.search(row(queries, q), 10, search), loaded.search(row(queries, q), 10, search))
                    << "query " << q << ", nprobe " << nprobe;
            }
        }
    };
    same();
    // Growth past the first runs, and removed items reused, alike in both.
    for (std::uint64_t i = 300; i < 600; ++i) {
        ASSERT_EQ(saved.add(9000 + i, row(data, i)), loaded.add(9000 + i, row(data, i))) << "row " << i;
        ASSERT_EQ(saved.slotOf(9000 + i), loaded.slotOf(9000 + i)) << "row " << i;
    }
    same();

    // An untrained one keeps being untrained.
    vorn::Index(vorn::Params::fromString(kCells)).save(path("untrained.vorn"));
    EXPECT_FALSE(vorn::Index::load(path("untrained.vorn")).trained());
}

TEST_F(PersistTest, SaveReplacesTheFileWholeAndLeavesNoTemporary) {
    std::vector<float> data;
    vorn::Index index = busyIndex(kE2lsh, &data);
    {
        std::ofstream old(path("index.vorn"));
        old << "an older file";
    }
    index.save(path("index.vorn"));
    EXPECT_EQ(vorn::Index::load(path("index.vorn")).size(), index.size());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index.vorn"});

    // A folder that is not there, and a name that is a folder: an error
    // naming the path, and nothing left behind.
    for (const std::string& bad : {path("missing/index.vorn"), path("folder")}) {
        fs::create_directories(dir_ / "folder");
        try {
            index.save(bad);
            ADD_FAILURE() << "saved to " << bad;
        } catch (const vorn::Error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) count += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(count, 1U);
    }
}

std::vector<unsigned char> bytesOf(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned modeOf(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(::stat(name.c_str(), &info), 0) << name;
    return static_cast<unsigned>(info.st_mode & 07777);
}

// What a save does to the file it replaces and to a new one: the mode of
// the old file, the umask for a new one, through a symbolic link to its
// target, and a hard link keeping the old index whole.
TEST_F(PersistTest, SaveKeepsModesAndWritesThroughLinks) {
    std::vector<float> data;
    const vorn::Index index = busyIndex(kE2lsh, &data);
    const vorn::Index other(vorn::Params::fromString(kHamming));
    other.save(path("other.vorn"));
    const std::vector<unsigned char> old_bytes = bytesOf(path("other.vorn"));
    index.save(path("reference.vorn"));
    const std::vector<unsigned char> new_bytes = bytesOf(path("reference.vorn"));

    struct Case {
        const char* name;
        unsigned umask_bits;
        std::function<void()> before;  // makes the file saved to
        std::string saved_to;
        std::function<void()> after;   // checks what the save left
    };
    const std::string target = path("target.vorn");
    const std::vector<Case> cases = {
        {"an existing 0600 file stays 0600", 022, [&] {
             fs::copy_file(path("other.vorn"), target);
             ::chmod(target.c_str(), 0600);
         }, target, [&] { EXPECT_EQ(modeOf(target), 0600U); }},
        {"an existing 0640 file stays 0640 under umask 077", 077, [&] {
             fs::copy_file(path("other.vorn"), target);
             ::chmod(target.c_str(), 0640);
         }, target, [&] { EXPECT_EQ(modeOf(target), 0640U); }},
        {"a new file under umask 077 is 0600", 077, [] {}, target, [&] { EXPECT_EQ(modeOf(target), 0600U); }},
        {"a new file under umask 022 is 0644", 022, [] {}, target, [&] { EXPECT_EQ(modeOf(target), 0644U); }},
        {"through a symbolic link its target is replaced", 022, [&] {
             fs::copy_file(path("other.vorn"), target);
             fs::create_symlink("target.vorn", path("link.vorn"));
         }, path("link.vorn"), [&] {
             EXPECT_TRUE(fs::is_symlink(path("link.vorn")));
             EXPECT_EQ(bytesOf(target), new_bytes);
         }},
        {"a dangling symbolic link creates its target", 022, [&] {
             fs::create_symlink("target.vorn", path("link.vorn"));
         }, path("link.vorn"), [&] {
             EXPECT_TRUE(fs::is_symlink(path("link.vorn")));
             EXPECT_EQ(bytesOf(target), new_bytes);
         }},
        {"a hard link keeps the old index whole", 022, [&] {
             fs::copy_file(path("other.vorn"), target);
             fs::create_hard_link(target, path("hard.vorn"));
         }, target, [&] {
             EXPECT_EQ(bytesOf(path("hard.vorn")), old_bytes);
             EXPECT_EQ(vorn::Index::load(path("hard.vorn")).size(), 0U);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : {target, path("link.vorn"), path("hard.vorn")}) fs::remove(name);
        c.before();
        const mode_t previous = ::umask(static_cast<mode_t>(c.umask_bits));
        index.save(c.saved_to);
        ::umask(previous);
        EXPECT_EQ(bytesOf(target), new_bytes);
        c.after();
    }
}

// A FIFO (or any file that is not a regular one) is refused at once, by
// load and by save, whether or not anything writes to it.
TEST_F(PersistTest, FifoIsRefusedWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path("fifo.vorn").c_str(), 0600), 0);
    const vorn::Index index(vorn::Params::fromString(kHamming));
    try {
        static_cast<void>(vorn::Index::load(path("fifo.vorn")));
        ADD_FAILURE() << "loaded a FIFO";
    } catch (const vorn::Error& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
    try {
        index.save(path("fifo.vorn"));
        ADD_FAILURE() << "saved to a FIFO";
    } catch (const vorn::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"fifo.vorn"});
}

// The crash check: a child process saves the new index over the old one and
// is killed with SIGKILL at many points of the save. After every kill the
// file is the old one or the new one byte for byte, never a mix, and
// nothing but it is left under a name of the folder once the next save has
// swept the temporaries of dead writers.
TEST_F(PersistTest, SaveKilledAtAnyPointLeavesTheOldFileOrTheNew) {
    std::vector<float> data;
    vorn::Index old_index(vorn::Params::fromString(kHamming));
    vorn::Index new_index(vorn::Params::fromString(
        "r=1\nw=6\nk=2\nl=3\nsize=40000\ndimension=8\noffset=2\nmax_steps=20\nlsh_type=e\nseed=9\n"));
    const std::vector<float> rows = randomRows(20000, 11);
    std::vector<std::uint64_t> ids(20000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    static_cast<void>(new_index.addBatch(ids.size(), ids.data(), rows.data(), 1));
    fs::create_directories(dir_ / "reference");
    old_index.save(path("reference/old.vorn"));
    const auto started = std::chrono::steady_clock::now();
    new_index.save(path("reference/new.vorn"));
    const auto save_time = std::chrono::steady_clock::now() - started;
    const std::vector<unsigned char> old_bytes = bytesOf(path("reference/old.vorn"));
    const std::vector<unsigned char> new_bytes = bytesOf(path("reference/new.vorn"));
    fs::remove_all(dir_ / "reference");

    constexpr int kKills = 41;
    int saw_old = 0;
    int saw_new = 0;
    for (int kill_point = 0; kill_point < kKills; ++kill_point) {
        old_index.save(path("index.vorn"));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                new_index.save(path("index.vorn"));
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        // From at once to twice the time a save takes; the last one is not
        // killed at all.
        std::this_thread::sleep_for(save_time * 2 * kill_point / kKills);
        if (kill_point + 1 < kKills) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child's save failed";
        const std::vector<unsigned char> now = bytesOf(path("index.vorn"));
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "kill point " << kill_point << ": " << now.size()
                                                          << " bytes, neither the old file nor the new";
        (now == old_bytes ? saw_old : saw_new) += 1;
        for (const std::string& name : namesIn(dir_)) {
            EXPECT_TRUE(name == "index.vorn" || name.rfind(vorn::fileio::temporaryPrefix("index.vorn"), 0) == 0)
                << "kill point " << kill_point << " left " << name;
        }
    }
    // Where the file system has no unnamed files, a writer killed before its
    // rename leaves a named one; the next save removes it once its process
    // is gone (here a child that has ended), and keeps a live writer's.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string host_name = host;
    std::replace(host_name.begin(), host_name.end(), '.', '_');
    const std::string stem = vorn::fileio::temporaryPrefix("index.vorn") + host_name + ".";
    const std::string dead = stem + std::to_string(ended) + ".0badf00d";
    const std::string live = stem + std::to_string(::getpid()) + ".0badf00d";
    std::ofstream(path(dead)) << "a part of an index";
    std::ofstream(path(live)) << "a part of an index";
    old_index.save(path("index.vorn"));
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{live, "index.vorn"}));
    fs::remove(path(live));
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
}

// The layout the file promises: a 24-byte prefix, then sections of a 16-byte
// head (tag, reserved, length), the payload and a CRC-32C of head and payload.
struct SectionSpan {
    std::string tag;
    std::size_t begin;    // of the head
    std::size_t payload;  // of the payload
    std::size_t end;      // past the checksum
};

std::uint64_t getU64(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}
void putU32(std::vector<unsigned char>* b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU64(std::vector<unsigned char>* b, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<SectionSpan> sectionsOf(const std::vector<unsigned char>& b) {
    std::vector<SectionSpan> sections;
    std::size_t at = 24;
    while (at < b.size()) {
        const std::size_t length = static_cast<std::size_t>(getU64(b, at + 8));
        sections.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                                        b.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                            at, at + 16, at + 16 + length + 4});
        at += 16 + length + 4;
    }
    return sections;
}

// Makes the checksums right again after an edit, so that the edit itself is
// what the loader meets.
void reseal(std::vector<unsigned char>* b) {
    putU32(b, 20, vorn::crc32c(b->data(), 20));
    for (const SectionSpan& s : sectionsOf(*b)) {
        putU32(b, s.end - 4, vorn::crc32c(b->data() + s.begin, s.end - 4 - s.begin));
    }
}

TEST_F(PersistTest, EveryBadFileIsAClearErrorNamingIt) {
    std::vector<float> data;
    busyIndex(kE2lsh, &data).save(path("good.vorn"));
    std::vector<unsigned char> good;
    {
        std::ifstream in(path("good.vorn"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<SectionSpan> sections = sectionsOf(good);
    ASSERT_EQ(sections.size(), 5U);
    ASSERT_EQ(sections[1].tag, "LSHP");
    const std::size_t common = sections[0].payload;  // dimension, max_steps, seed, family, the counts
    const std::size_t params = sections[1].payload;  // r, w, k, l, size, offset, p, lsh_type, ...
    const std::size_t items = sections[4].payload;   // the item count first

    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        std::string expected;  // a piece of the message
    };
    std::vector<Case> cases;
    auto edited = [&](auto edit, bool sealed) {
        std::vector<unsigned char> b = good;
        edit(&b);
        if (sealed) reseal(&b);
        return b;
    };
    cases.push_back({"empty file", {}, "is not a vorn index"});
    cases.push_back({"inside the prefix", {good.begin(), good.begin() + 12}, "truncated"});
    for (const SectionSpan& s : sections) {
        cases.push_back({"cut before " + s.tag, {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(s.begin)},
                         "truncated"});
        cases.push_back({"cut inside the head of " + s.tag,
                         {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(s.begin + 10)}, "truncated"});
        cases.push_back({"cut before the checksum of " + s.tag,
                         {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(s.end - 4)}, "truncated"});
        const std::size_t middle = (s.payload + s.end - 4) / 2;
        cases.push_back({"flipped byte in " + s.tag,
                         edited([&](auto* b) { (*b)[middle] ^= 0x40; }, false),
                         "checksum of section"});
        cases.push_back({"flipped checksum of " + s.tag,
                         edited([&](auto* b) { (*b)[s.end - 1] ^= 0x01; }, false), "checksum of section"});
    }
    cases.push_back({"trailing bytes", edited([](auto* b) { b->push_back(0); }, false), "after its last section"});
    cases.push_back({"wrong magic", edited([](auto* b) { (*b)[0] = 'X'; }, false), "is not a vorn index"});
    cases.push_back({"version + 1", edited([](auto* b) { putU32(b, 8, 3); }, true), "format version 3"});
    cases.push_back({"version 0", edited([](auto* b) { putU32(b, 8, 0); }, true), "format version 0"});
    cases.push_back({"big-endian", edited([](auto* b) { putU32(b, 12, 0x04030201U); }, true), "big-endian"});
    cases.push_back({"flipped prefix", edited([](auto* b) { (*b)[17] ^= 1; }, false), "checksum of its prefix"});
    cases.push_back({"section count too large", edited([](auto* b) { putU32(b, 16, 0x7FFFFFFF); }, true),
                     "more than its"});
    cases.push_back({"section length too large",
                     edited([&](auto* b) { putU64(b, sections[3].begin + 8, std::uint64_t{1} << 60); }, false),
                     "truncated"});
    cases.push_back({"item count too large", edited([&](auto* b) { putU64(b, items, std::uint64_t{1} << 40); }, true),
                     "section 'ITEM' is malformed"});
    cases.push_back({"size too large for the slots",
                     edited([&](auto* b) { putU32(b, params + 16, 0x7FFFFFF0); }, true), "section 'SLOT' is malformed"});
    cases.push_back({"dimension too large to draw",
                     edited([&](auto* b) { putU32(b, common, 0x7FFFFFF0); }, true), "working space"});
    cases.push_back({"no projections but a large dimension",
                     edited([&](auto* b) {
                         putU32(b, params + 8, 0);        // k
                         putU32(b, common, 0x10000000);   // dimension: 1 GiB per vector buffer
                     }, true),
                     "working space"});
    cases.push_back({"unbuildable parameters", edited([&](auto* b) { putU32(b, params + 12, 0); }, true),
                     "cannot build an index"});
    cases.push_back({"other seed", edited([&](auto* b) { (*b)[common + 8] ^= 1; }, true),
                     "other hash families"});
    cases.push_back({"sections swapped",
                     edited([&](auto* b) {
                         std::memcpy(b->data() + sections[2].begin, "SLOT", 4);
                     }, true),
                     "where section 'RAND' belongs"});
    cases.push_back({"slot names a missing item",
                     edited([&](auto* b) {
                         // The first occupied slot's item number.
                         for (std::size_t at = sections[3].payload; at + 13 <= sections[3].end - 4; at += 13) {
                             if ((*b)[at + 4] == 1) {
                                 putU32(b, at, 0x00FFFFFF);
                                 return;
                             }
                         }
                     }, true),
                     "holds item"});
    {
        // The placement is the last byte of LSHP; a value past robust is unknown.
        busyIndex(kRobust, &data).save(path("robust.vorn"));
        std::ifstream in(path("robust.vorn"), std::ios::binary);
        std::vector<unsigned char> robust(std::istreambuf_iterator<char>(in), {});
        robust[sectionsOf(robust)[1].end - 5] = 2;
        reseal(&robust);
        cases.push_back({"unknown placement", robust, "names placement 2"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("bad.vorn");
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        try {
            static_cast<void>(vorn::Index::load(file));
            ADD_FAILURE() << "loaded";
        } catch (const vorn::Error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("index file '" + file + "'"), std::string::npos) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
    }

    for (const std::string& missing : {path("missing.vorn"), dir_.string()}) {
        EXPECT_THROW(static_cast<void>(vorn::Index::load(missing)), vorn::Error) << missing;
    }
}

// Every item keeps a bucket per table, so a file of many one-float items
// and many tables would call for far more memory than its size: refused
// before anything of that size is allocated.
TEST_F(PersistTest, ItemsOfManyTablesAreBoundedByTheFileSize) {
    vorn::Index index(vorn::Params::fromString(
        "r=1\nw=6\nk=1\nl=256\nsize=1\ndimension=1\noffset=0\nmax_steps=5\nlsh_type=e\nseed=9\n"));
    const float one = 1.0F;
    ASSERT_TRUE(index.add(1, std::span<const float>(&one, 1)));
    index.save(path("few.vorn"));
    std::vector<unsigned char> b;
    {
        std::ifstream in(path("few.vorn"), std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<SectionSpan> sections = sectionsOf(b);
    ASSERT_EQ(sections.size(), 5U);
    // 120,000 items: 1.4 MB of file, 123 MB of buckets.
    constexpr std::uint64_t kItems = 120000;
    putU64(&b, sections[0].end - 4 - 16, kItems);  // stored, items, free: the items
    std::vector<unsigned char> items(8 + kItems * 12 + 8, 0);
    putU64(&items, 0, kItems);
    b.resize(sections[4].payload);
    b.insert(b.end(), items.begin(), items.end());
    b.resize(b.size() + 4);
    putU64(&b, sections[4].begin + 8, items.size());
    reseal(&b);
    {
        std::ofstream out(path("many.vorn"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    try {
        static_cast<void>(vorn::Index::load(path("many.vorn")));
        ADD_FAILURE() << "loaded";
    } catch (const vorn::Error& e) {
        EXPECT_NE(std::string(e.what()).find("120000 items whose buckets in 256 tables"), std::string::npos)
            << e.what();
    }
}

TEST_F(PersistTest, BadCellsFilesAreClearErrors) {
    vorn::Index index(vorn::Params::fromString(kCells));
    const std::vector<float> data = randomRows(100, 3);
    std::vector<std::uint64_t> ids(100);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    ASSERT_EQ(index.addBatch(ids.size(), ids.data(), data.data()), ids.size());
    index.save(path("good.vorn"));
    std::vector<unsigned char> good;
    {
        std::ifstream in(path("good.vorn"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<SectionSpan> sections = sectionsOf(good);
    ASSERT_EQ(sections.size(), 3U);
    ASSERT_EQ(sections[1].tag, "CELP");
    ASSERT_EQ(sections[2].tag, "CELL");
    // CELL: trained u8, four 8-byte counters, cells u32, the centroids, the
    // run starts and counts, then the slot count.
    const std::size_t slot_count = sections[2].payload + 1 + 32 + 4 + 6 * 8 * 4 + 7 * 4 + 6 * 4;
    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        std::string expected;
    };
    std::vector<Case> cases;
    for (const SectionSpan& s : sections) {
        cases.push_back({"cut before the checksum of " + s.tag,
                         {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(s.end - 4)}, "truncated"});
        std::vector<unsigned char> flipped = good;
        flipped[(s.payload + s.end) / 2] ^= 0x10;
        cases.push_back({"flipped byte in " + s.tag, flipped, "checksum of section"});
    }
    std::vector<unsigned char> forged = good;
    putU64(&forged, slot_count, std::uint64_t{1} << 40);
    reseal(&forged);
    cases.push_back({"slot count too large", forged, "slots of 4 bytes, more than"});
    forged = good;
    putU32(&forged, sections[2].payload + 33, 7);  // cells
    reseal(&forged);
    cases.push_back({"other cell count", forged, "7 centroids"});
    forged = good;
    putU32(&forged, sections[2].payload + 1 + 32 + 4 + 6 * 8 * 4 + 4, 0x00FFFFFF);  // run 1 starts past the slots
    reseal(&forged);
    cases.push_back({"run out of order", forged, "ends before it begins"});
    forged = good;
    forged[sections[2].end - 4 - 9] ^= 0x01;  // in the last item's cells or the free count
    reseal(&forged);
    cases.push_back({"forged item", forged, "section 'CELL' is malformed"});
    for (const auto& [name, bytes, expected] : cases) {
        SCOPED_TRACE(name);
        {
            std::ofstream out(path("bad.vorn"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        try {
            static_cast<void>(vorn::Index::load(path("bad.vorn")));
            ADD_FAILURE() << "loaded";
        } catch (const vorn::Error& e) {
            EXPECT_NE(std::string(e.what()).find("index file '" + path("bad.vorn") + "'"), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

}  // namespace
