// test_cli: the vorn command line, run for real in a temporary directory:
// build, add, search and info on small data files, the answer formats, and
// bad input and bad command lines with their exit codes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vorn/index.h>

#include "program_runner.h"
#include "vector_files.h"

namespace {

const std::string kVorn = VORN_BIN;

// Four-dimensional points on a line: point i is (i, 2i, 0, 1).
std::string textRows(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += std::to_string(i) + " " + std::to_string(2 * i) + " 0 1\n";
    }
    return text;
}

const char* const kConfig =
    "r=1\nw=16\nk=2\nl=4\nsize=256\ndimension=4\noffset=3\nmax_steps=50\nlsh_type=e\noptimize_kickout=on\n";

class CliTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(path("index.conf"), kConfig);
        writeFile(path("base.txt"), textRows(0, 40));
    }
    RunResult vorn(const std::string& arguments) const { return runIn("'" + kVorn + "' " + arguments); }
    void build() const {
        const RunResult r = vorn("build --config index.conf --data base.txt --out base.vorn");
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(CliTest, BuildSearchAddInfo) {
    build();
    // (10, 21, 0, 1) lies nearest point 10, then 11 and 9, at squared
    // distances 1, 1 + 1 and 1 + 9.
    writeFile(path("queries.fvecs"), fvecs({{10.0F, 21.0F, 0.0F, 1.0F}, {30.0F, 60.0F, 0.0F, 1.0F}}));
    RunResult r = vorn("search base.vorn queries.fvecs --k 3 --probes 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10:1 11:2 9:10\n30:0 29:5 31:5\n");

    // Ids by --ids, added in place; the row-number ids of base stay.
    writeFile(path("more.txt"), textRows(100, 3));
    writeFile(path("more.ids"), "7000\n7001 7002\n");
    r = vorn("add base.vorn more.txt --ids more.ids");
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(path("near.txt"), "101 202 0 1\n");
    r = vorn("search base.vorn near.txt --k 2 --probes 4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7001:0 7000:5\n");

    r = vorn("info base.vorn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vectors: 43\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dimension: 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  size=256\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, CellsFamilySearchesByNprobe) {
    // No dimension in the configuration: the data's.
    writeFile(path("cells.conf"), "family=cells\ncells=4\nmax_steps=20\n");
    writeFile(path("base.fvecs"), fvecs({{0, 0, 0, 1}, {1, 2, 0, 1}, {2, 4, 0, 1}, {3, 6, 0, 1}}));
    ASSERT_EQ(vorn("build --config cells.conf --data base.fvecs --out two.vorn").status, 0);
    EXPECT_NE(vorn("info two.vorn").out.find("dimension: 4\n"), std::string::npos);
    // A text trace says no dimension: the configuration must.
    RunResult r = vorn("build --config cells.conf --data base.txt --out cells.vorn");
    EXPECT_EQ(r.status, 1) << r.err;
    writeFile(path("cells.conf"), "family=cells\ncells=4\ndimension=4\nmax_steps=20\n");
    r = vorn("build --config cells.conf --data base.txt --out cells.vorn");
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(path("q.txt"), "10 21 0 1\n");
    // Every cell scanned: the exact answer.
    r = vorn("search cells.vorn q.txt --k 3 --nprobe 4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10:1 11:2 9:10\n");
    r = vorn("search cells.vorn q.txt --k 3 --nprobe 4 --probes 2");
    EXPECT_EQ(r.status, 2) << r.err;
    // --probes alone is a setting of the other family: refused, not ignored.
    r = vorn("search cells.vorn q.txt --k 3 --probes 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorn: --probes is a setting of family=lsh; 'cells.vorn' is of family=cells, whose queries "
                     "scan their --nprobe nearest cells.\n");
}

// Ids from 2^63 on are shown as the unsigned numbers they are, in text and
// JSON; an .ivecs file refuses any id past 2^31 - 1 instead of writing it
// cut, and writes nothing.
TEST_F(CliTest, LargeIdsAreShownUnsigned) {
    writeFile(path("big.ids"), "9223372036854775808\n18446744073709551614\n5\n");
    writeFile(path("three.txt"), textRows(0, 3));
    ASSERT_EQ(vorn("build --config index.conf --data three.txt --ids big.ids --out big.vorn").status, 0);
    RunResult r = vorn("search big.vorn three.txt --k 1 --probes 4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "9223372036854775808:0\n18446744073709551614:0\n5:0\n");
    r = vorn("search big.vorn three.txt --k 1 --probes 4 --out answers.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(path("answers.json")).find("\"ids\":[18446744073709551614]"), std::string::npos);
    for (const char* first : {"9223372036854775808", "2147483648", "4294967295"}) {
        writeFile(path("one.ids"), std::string(first) + "\n");
        writeFile(path("one.txt"), textRows(0, 1));
        ASSERT_EQ(vorn("build --config index.conf --data one.txt --ids one.ids --out one.vorn").status, 0);
        r = vorn("search one.vorn one.txt --k 1 --probes 4 --out answers.ivecs");
        EXPECT_EQ(r.status, 1) << first;
        EXPECT_EQ(r.err, "vorn: id " + std::string(first) +
                             " does not fit the 32-bit values of 'answers.ivecs'; write text or JSON lines instead.\n");
        EXPECT_FALSE(std::filesystem::exists(path("answers.ivecs")));
    }
}

// --k past the vectors stored is cut to them, saying so; the answers of
// many queries at a large k count against the memory budget and are
// refused before the search when they would not fit.
TEST_F(CliTest, KIsCappedAndAnswersAreBudgeted) {
    RunResult r = vorn("build --config index.conf --data base.txt --out base.vorn");
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(path("q.txt"), textRows(3, 2));
    r = vorn("search base.vorn q.txt --k 100000 --probes 64");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorn: --k 100000 is more than the 40 vectors 'base.vorn' holds; each answer has at most 40.\n");
    for (const std::string& line : {r.out.substr(0, r.out.find('\n'))}) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 40) << line;
    }
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer cannot start under a 1 GiB address space
    // 2,000 vectors, 20,000 queries at k = 2,000: 2.4 GB of answers, over
    // the budget of a 1 GiB address space.
    writeFile(path("cells.conf"), "family=cells\ncells=4\ndimension=4\nmax_steps=20\n");
    writeFile(path("two_thousand.txt"), textRows(0, 2000));
    ASSERT_EQ(vorn("build --config cells.conf --data two_thousand.txt --out many.vorn").status, 0);
    std::string queries;
    for (int i = 0; i < 10; ++i) queries += textRows(0, 2000);
    writeFile(path("many.txt"), queries);
    r = runIn("(ulimit -v 1048576; '" + kVorn + "' search many.vorn many.txt --k 2000 --nprobe 1 --out answers.txt)");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the answers to the 20000 queries of 'many.txt' at --k 2000 need "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left of the memory budget"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("answers.txt")));
#endif
}

// Two `vorn add` of disjoint ids at once: the second waits for the first
// (an advisory lock on the index file) and adds to what it saved, so the
// index ends with both batches; neither is lost.
TEST_F(CliTest, ConcurrentAddsLoseNothing) {
    writeFile(path("cells.conf"), "family=cells\ncells=8\ndimension=4\nmax_steps=20\n");
    writeFile(path("first.txt"), textRows(0, 1000));
    std::string ids_a;
    std::string ids_b;
    for (int i = 0; i < 30000; ++i) {
        ids_a += std::to_string(100000 + i) + "\n";
        ids_b += std::to_string(200000 + i) + "\n";
    }
    writeFile(path("a.ids"), ids_a);
    writeFile(path("b.ids"), ids_b);
    writeFile(path("batch.txt"), textRows(1000, 30000));
    for (int trial = 0; trial < 3; ++trial) {
        ASSERT_EQ(vorn("build --config cells.conf --data first.txt --out grow.vorn").status, 0);
        const RunResult r = runIn("('" + kVorn + "' add grow.vorn batch.txt --ids a.ids 2>a.err & '" + kVorn +
                                  "' add grow.vorn batch.txt --ids b.ids 2>b.err & wait) && cat a.err b.err");
        ASSERT_EQ(r.status, 0) << r.out;
        const RunResult info = vorn("info grow.vorn");
        EXPECT_NE(info.out.find("vectors: 61000\n"), std::string::npos) << "trial " << trial << "\n" << r.out;
    }
}

TEST_F(CliTest, FlatFamilyAnswersExactly) {
    writeFile(path("flat.conf"), "family=flat\n");
    writeFile(path("base.fvecs"), fvecs({{0, 0, 0, 1}, {1, 2, 0, 1}, {2, 4, 0, 1}, {3, 6, 0, 1}}));
    RunResult r = vorn("build --config flat.conf --data base.fvecs --out flat.vorn");
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(path("q.txt"), "1 2 0 2\n");
    r = vorn("search flat.vorn q.txt --k 3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:1 0:6 2:6\n");
    EXPECT_NE(vorn("info flat.vorn").out.find("  family=flat\n"), std::string::npos);
}

// --allowed: only the ids of the file are answered; a line that is not one
// id is refused, naming the file and the line.
TEST_F(CliTest, AllowedIdsRestrictTheAnswers) {
    writeFile(path("flat.conf"), "family=flat\n");
    writeFile(path("base.fvecs"), fvecs({{0, 0, 0, 1}, {1, 2, 0, 1}, {2, 4, 0, 1}, {3, 6, 0, 1}}));
    ASSERT_EQ(vorn("build --config flat.conf --data base.fvecs --out flat.vorn").status, 0);
    writeFile(path("q.txt"), "1 2 0 2\n");
    writeFile(path("allowed.txt"), "3\n\n 0 \n3\n");
    RunResult r = vorn("search flat.vorn q.txt --k 3 --allowed allowed.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:6 3:21 -1:inf\n");
    writeFile(path("bad.txt"), "3\n1 2\n");
    r = vorn("search flat.vorn q.txt --k 3 --allowed bad.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2 of the allowed ids file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad.txt"), std::string::npos) << r.err;
    r = vorn("search flat.vorn q.txt --k 3 --allowed missing.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.txt"), std::string::npos) << r.err;
}

TEST_F(CliTest, AnswerFormatsPadMissingNeighbours) {
    writeFile(path("base.txt"), textRows(0, 3));
    build();
    writeFile(path("q.txt"), "0 0 0 1\n");
    // Two candidates ranked, k = 3: the third neighbour is -1 and infinitely far.
    RunResult r = vorn("search base.vorn q.txt --k 3 --probes 4 --max-candidates 2 --out answers.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    // (The first two candidates gathered, 1 and 2, are the ones ranked.)
    EXPECT_EQ(slurp(path("answers.txt")), "1:5 2:20 -1:inf\n");
    r = vorn("search base.vorn q.txt --k 3 --probes 4 --max-candidates 2 --out answers.jsonl");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("answers.jsonl")), "{\"query\":0,\"ids\":[1,2,-1],\"distances\":[5,20,null]}\n");
    r = vorn("search base.vorn q.txt --k 3 --probes 4 --max-candidates 2 --out answers.ivecs");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ivecs = slurp(path("answers.ivecs"));
    ASSERT_EQ(ivecs.size(), 16U);
    std::int32_t record[4];
    std::memcpy(record, ivecs.data(), 16);
    EXPECT_EQ(record[0], 3);
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[2], 2);
    EXPECT_EQ(record[3], -1);
}

TEST_F(CliTest, BadInputIsOneSentenceAndExitOne) {
    build();
    writeFile(path("wrong_dim.fvecs"), fvecs({{1.0F, 2.0F}}));
    writeFile(path("nan.txt"), "1 2 nan 4\n");
    writeFile(path("dup.ids"), "500\n500\n");
    writeFile(path("two.txt"), textRows(0, 2));
    writeFile(path("broken.vorn"), "VORNIDX");
    writeFile(path("five.txt"), "84.0188 39.4383 78.3099 79.8440 91.1647 \n");
    writeFile(path("no_id.ids"), "600\n18446744073709551615\n");
    ASSERT_EQ(::mkfifo(path("fifo.vorn").c_str(), 0600), 0);
    struct Case {
        const char* arguments;
        const char* expected;  // a piece of the message
    };
    const Case cases[] = {
        {"search missing.vorn base.txt", "missing.vorn"},
        {"search broken.vorn base.txt", "broken.vorn"},
        {"search base.vorn wrong_dim.fvecs", "wrong_dim.fvecs"},
        {"add base.vorn two.txt", "id 0 of vector 0 of 'two.txt' is in the index already"},
        {"add base.vorn two.txt --ids dup.ids", "id 500 comes twice"},
        {"build --config index.conf --data nan.txt --out x.vorn", "nan.txt"},
        {"build --config missing.conf --data base.txt --out x.vorn", "missing.conf"},
        // Without a configuration, a text trace says no dimension.
        {"build --data base.txt --out x.vorn", "does not say its dimension"},
        // A trace of another dimension names the line and both counts.
        {"search base.vorn five.txt", "five.txt: line 1 has 5 numbers; each line must hold one vector of dimension 4."},
        {"build --config index.conf --data base.txt --out base.txt", "--out"},
        {"search base.vorn base.txt --out base.vorn", "--out"},
        // The other family's search settings are refused, not ignored.
        {"search base.vorn base.txt --nprobe 4", "--nprobe is a setting of family=cells; 'base.vorn' is of family=lsh"},
        // 2^64 - 1 marks a missing neighbour in every answer.
        {"add base.vorn two.txt --ids no_id.ids", "id 18446744073709551615 in row 1 cannot be stored"},
        // Not a regular file: refused at once, not waited on.
        {"info fifo.vorn", "'fifo.vorn' is not a regular file"},
        {"search fifo.vorn base.txt", "'fifo.vorn' is not a regular file"},
    };
    const std::string index_before = slurp(path("base.vorn"));
    const std::string base_before = slurp(path("base.txt"));
    for (const Case& c : cases) {
        const RunResult r = vorn(c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.arguments << "\n" << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.arguments << ": more than one line\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.arguments;
    }
    // Nothing was lost or half written.
    EXPECT_EQ(slurp(path("base.vorn")), index_before);
    EXPECT_EQ(slurp(path("base.txt")), base_before);
    EXPECT_FALSE(std::filesystem::exists(path("x.vorn")));
}

TEST_F(CliTest, FullTablesFailUnlessSkipped) {
    writeFile(path("tiny.conf"), "r=1\nw=16\nk=2\nl=1\nsize=4\ndimension=4\noffset=0\nmax_steps=3\n");
    RunResult r = vorn("build --config tiny.conf --data base.txt --out tiny.vorn");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("found no slot"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("tiny.vorn")));
    r = vorn("build --config tiny.conf --data base.txt --out tiny.vorn --skip-unplaced");
    ASSERT_EQ(r.status, 0) << r.err;
    // "added N of 40 vectors (M found no slot); the index holds N"
    std::size_t stored = 0;
    std::size_t unplaced = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "added %zu of 40 vectors (%zu found no slot)", &stored, &unplaced), 2)
        << r.err;
    EXPECT_EQ(stored + unplaced, 40U);
    EXPECT_GT(unplaced, 0U);
    r = vorn("info tiny.vorn");
    EXPECT_NE(r.out.find("vectors: " + std::to_string(stored) + "\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, UsageErrorsExitTwoAndHelpExitsZero) {
    for (const char* arguments : {"", "frobnicate", "build --config index.conf --out x.vorn", "search a.vorn",
                                  "search a.vorn q.txt --k 0", "search a.vorn q.txt --k ten", "info"}) {
        const RunResult r = vorn(arguments);
        EXPECT_EQ(r.status, 2) << "'" << arguments << "'\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << arguments;
    }
    for (const char* command : {"", "build ", "add ", "search ", "info "}) {
        const RunResult r = vorn(std::string(command) + "--help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << command << r.out;
    }
}

// Ten clusters of 600 vectors, stored cluster after cluster, as a data set
// sorted by its labels is: the first rows alone are no sample of the whole.
std::vector<std::vector<float>> sortedClusters() {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0F, 1.0F);
    std::vector<std::vector<float>> rows;
    for (int label = 0; label < 10; ++label) {
        std::vector<float> centre(8);
        for (float& x : centre) x = 6.0F * noise(rng);
        for (int i = 0; i < 600; ++i) {
            std::vector<float> row(centre);
            for (float& x : row) x += noise(rng);
            rows.push_back(row);
        }
    }
    return rows;
}

TEST_F(CliTest, BuildGivesTheLibrarysIndexOnSortedData) {
    const std::vector<std::vector<float>> rows = sortedClusters();
    std::vector<float> flat;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        flat.insert(flat.end(), rows[i].begin(), rows[i].end());
        ids.push_back(i);
    }
    std::vector<std::vector<float>> queries;
    for (std::size_t i = 7; i < rows.size(); i += 61) queries.push_back(rows[i]);
    writeFile(path("sorted.fvecs"), fvecs(rows));
    writeFile(path("queries.fvecs"), fvecs(queries));
    const char* const config = "family=cells\ncells=32\ndimension=8\nmax_steps=50\n";
    writeFile(path("sorted.conf"), config);
    RunResult r = vorn("build --config sorted.conf --data sorted.fvecs --out sorted.vorn --threads 3");
    ASSERT_EQ(r.status, 0) << r.err;
    // Training is a step of its own in what build reports.
    EXPECT_NE(r.err.find("trained 32 cells on 1024 of 6000 vectors in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s; a search scans "), std::string::npos) << r.err;
    r = vorn("search sorted.vorn queries.fvecs --k 10 --nprobe 2 --out answers.ivecs");
    ASSERT_EQ(r.status, 0) << r.err;

    vorn::Index library(vorn::Params::fromString(config));
    ASSERT_EQ(library.addBatch(rows.size(), ids.data(), flat.data()), rows.size());
    std::vector<float> flat_queries;
    for (const auto& q : queries) flat_queries.insert(flat_queries.end(), q.begin(), q.end());
    const vorn::SearchResults want = library.searchBatch(queries.size(), flat_queries.data(), 10, {.nprobe = 2});
    const std::string answers = slurp(path("answers.ivecs"));
    ASSERT_EQ(answers.size(), queries.size() * 11 * 4);
    for (std::size_t q = 0; q < queries.size(); ++q) {
        std::int32_t record[11];
        std::memcpy(record, answers.data() + q * sizeof record, sizeof record);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(static_cast<std::uint64_t>(record[i + 1]), want.ids[q * 10 + i]) << "query " << q << ", " << i;
        }
    }
    // The same index, byte for byte, as the library's saved.
    library.save(path("library.vorn").string());
    EXPECT_EQ(slurp(path("sorted.vorn")), slurp(path("library.vorn")));
}

// --metric over the configuration: the command line builds what the
// library builds with that metric (the same file, byte for byte) and
// searches it alike.
TEST_F(CliTest, BuildTakesTheMetricAndAnswersAsTheLibrary) {
    const std::vector<std::vector<float>> rows = sortedClusters();
    std::vector<float> flat;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        flat.insert(flat.end(), rows[i].begin(), rows[i].end());
        ids.push_back(i);
    }
    std::vector<std::vector<float>> queries;
    std::vector<float> flat_queries;
    for (std::size_t i = 5; i < rows.size(); i += 97) {
        queries.push_back(rows[i]);
        flat_queries.insert(flat_queries.end(), rows[i].begin(), rows[i].end());
    }
    writeFile(path("sorted.fvecs"), fvecs(rows));
    writeFile(path("queries.fvecs"), fvecs(queries));
    const std::string config = "family=cells\ncells=16\ndimension=8\nmax_steps=50\n";
    writeFile(path("sorted.conf"), config);
    for (const char* metric : {"ip", "cosine"}) {
        SCOPED_TRACE(metric);
        RunResult r = vorn(std::string("build --config sorted.conf --data sorted.fvecs --out m.vorn --metric ") + metric);
        ASSERT_EQ(r.status, 0) << r.err;
        r = vorn("search m.vorn queries.fvecs --k 5 --nprobe 3 --out answers.ivecs");
        ASSERT_EQ(r.status, 0) << r.err;
        vorn::Index library(vorn::Params::fromString(config + "metric=" + metric + "\n"));
        ASSERT_EQ(library.addBatch(rows.size(), ids.data(), flat.data()), rows.size());
        const vorn::SearchResults want = library.searchBatch(queries.size(), flat_queries.data(), 5, {.nprobe = 3});
        const std::string answers = slurp(path("answers.ivecs"));
        ASSERT_EQ(answers.size(), queries.size() * 6 * 4);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            std::int32_t record[6];
            std::memcpy(record, answers.data() + q * sizeof record, sizeof record);
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(static_cast<std::uint64_t>(record[i + 1]), want.ids[q * 5 + i]) << "query " << q;
            }
        }
        library.save(path("library.vorn").string());
        EXPECT_EQ(slurp(path("m.vorn")), slurp(path("library.vorn")));
    }
    const RunResult bad = vorn("build --config sorted.conf --data sorted.fvecs --out m.vorn --metric dot");
    EXPECT_EQ(bad.status, 2);
}

TEST_F(CliTest, AShardedManifestIsNamedWithHowToRunIt) {
    writeFile(path("many.vorn"), "vorn sharded index 1\nranks=4\nshard=many.vorn.0-of-4.vorn\nshard=many.vorn.1-of-4.vorn\n"
                                 "shard=many.vorn.2-of-4.vorn\nshard=many.vorn.3-of-4.vorn\n");
    RunResult r = vorn("info many.vorn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "sharded index: many.vorn (the manifest of 4 ranks)\n"
              "shards: many.vorn.0-of-4.vorn many.vorn.1-of-4.vorn many.vorn.2-of-4.vorn many.vorn.3-of-4.vorn\n"
              "search it with: mpirun -np 4 vorn search many.vorn QUERIES\n"
              "describe a shard with: vorn info many.vorn.0-of-4.vorn\n");
    r = vorn("search many.vorn base.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorn: 'many.vorn' is the manifest of a sharded index of 4 ranks: search it with as many ranks, "
                     "mpirun -np 4 vorn search many.vorn QUERIES (mpirun as root also needs --allow-run-as-root).\n");
    r = vorn("add many.vorn base.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorn: 'many.vorn' is the manifest of a sharded index of 4 ranks: vorn add reads a one-process "
                     "index, such as one of its shards, 'many.vorn.0-of-4.vorn'.\n");
}

}  // namespace
