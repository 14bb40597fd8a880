// End-to-end tests of vorn_eval, run as a real program in a temporary
// directory: its command-line errors, a sweep with its table, JSON, plot
// and ground-truth cache, and the agreement of its first build with
// vorn_test on the same configuration file and trace.
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_runner.h"
#include "vector_files.h"

namespace {

const std::string kVornEval = VORN_EVAL_BIN;
const std::string kVornTest = VORN_TEST_BIN;

// No dimension: vorn_eval takes it from the data.
const std::string kConf =
    "r=1\nw=40\nk=3\nl=2\nsize=64\noffset=1\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=on\n";

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class VornEvalProgram : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(path("vorn.conf"), kConf);
        writeFile(path("base.fvecs"), fvecs(60, 4, 1));
        writeFile(path("queries.fvecs"), fvecs(10, 4, 2));
    }
    RunResult eval(const std::string& arguments) {
        return runIn("'" + kVornEval + "' --base base.fvecs --queries queries.fvecs " + arguments);
    }
};

TEST_F(VornEvalProgram, HelpGoesToStandardOutput) {
    const RunResult result = runIn("'" + kVornEval + "' --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("Usage: vorn_eval --base FILE --queries FILE [options]\n", 0), 0U);
    EXPECT_NE(result.out.find("  --sweep KEY=V1,V2,..."), std::string::npos);
    EXPECT_EQ(result.err, "");
}

struct ErrorCase {
    std::string arguments;  // after the program name
    std::string err;        // all of standard error
};

// A command line it cannot read ends 2 (the help hint follows), bad input 1,
// as the vorn command line does.
TEST_F(VornEvalProgram, ErrorsEndWithOneAndUnreadableCommandLinesWithTwo) {
    writeFile(path("cut.fvecs"), fvecs(3, 4, 5).substr(0, 45));
    writeFile(path("wide.fvecs"), fvecs(4, 5, 6));
    writeFile(path("trace.txt"), "1 2 3 4\n5 6 7 8\n");
    writeFile(path("nol.conf"), "r=1\nw=40\nk=3\nsize=64\n");
    const std::string try_help = "Try 'vorn_eval --help'.\n";
    const std::string data = " --base base.fvecs --queries queries.fvecs";
    const ErrorCase cases[] = {
        {"", "option --base is required.\n" + try_help},
        {"--base base.fvecs", "option --queries is required.\n" + try_help},
        {"--frob" + data, "unknown option '--frob'.\n" + try_help},
        {"--frob=1" + data, "unknown option '--frob=1'.\n" + try_help},
        {"--set l=1 l=2" + data, "unknown option 'l=2'.\n" + try_help},  // one value an option
        {"--k" , "option --k needs a value.\n" + try_help},
        {"--k 0" + data, "option --k needs a whole number from 1 to 100000, not '0'.\n" + try_help},
        {"--threads=x" + data, "option --threads needs a whole number from 1 to 4096, not 'x'.\n" + try_help},
        {"--no-vorn=1" + data, "option --no-vorn takes no value.\n" + try_help},
        {"--set foo=1" + data,
         "'foo' is not a configuration key (r, w, k, l, size, dimension, offset, max_steps, p, lsh_type, "
         "optimize_kickout, seed, family, cells, train_sample, train_iterations, load, nprobe, codes, placement, metric).\n" + try_help},
        {"--sweep l=1 --sweep k=2 --sweep l=3" + data, "key l is swept twice.\n" + try_help},
        {"--peer annoy" + data,
         "unknown peer 'annoy' (classic-lsh, faiss-flat, faiss-lsh, faiss-hnsw, faiss-ivf, hnswlib).\n" + try_help},
        {"--config none.conf" + data, "can't read the configuration file none.conf.\n"},
        {"--config nol.conf" + data, "param l is missing from nol.conf: it must be 1 or more.\n"},
        {"--sweep offset=1,-1" + data,
         "param offset on line 11 of vorn.conf with offset=-1 is '-1': it must be a whole number from 0 to "
         "2147483647.\n"},
        {"--no-vorn" + data, "nothing to measure: --no-vorn leaves no row without a --peer.\n"},
        {"--base none.fvecs --queries queries.fvecs", "none.fvecs: can't open: No such file or directory.\n"},
        {"--base cut.fvecs --queries queries.fvecs",
         "cut.fvecs: truncated at byte offset 45: vector 2 ends after 1 of its 16 bytes.\n"},
        {"--base trace.txt --queries queries.fvecs",
         "trace.txt: a text trace does not say its dimension: set dimension in the configuration or with "
         "--set dimension=N.\n"},
        {"--set dimension=5" + data, "base.fvecs holds vectors of 4, but the configuration sets dimension=5.\n"},
        {"--base base.fvecs --queries wide.fvecs", "wide.fvecs holds vectors of 5, but the base vectors have 4.\n"},
        {"--k 61" + data, "k 61 is more than the 60 base vectors.\n"},
        {"--json no/such/dir/r.json" + data, "no/such/dir/r.json: can't write: No such file or directory.\n"},
        {"--shards 2,0" + data, "option --shards needs whole numbers from 1 to 1024, not '2,0'.\n" + try_help},
        {"--query-range 5" + data,
         "option --query-range needs FIRST:COUNT, whole numbers with COUNT 1 or more and FIRST + COUNT at most "
         "2147483647, not '5'.\n" + try_help},
        {"--base-range 2:0" + data,
         "option --base-range needs FIRST:COUNT, whole numbers with COUNT 1 or more and FIRST + COUNT at most "
         "2147483647, not '2:0'.\n" + try_help},
        {"--query-range 0:5 --query-limit 5" + data,
         "options --query-range and --query-limit can't be given together.\n" + try_help},
        {"--query-range 8:5" + data, "queries.fvecs holds 10 vectors, but --query-range 8:5 needs 13.\n"},
        {"--base-range 50:11" + data, "base.fvecs holds 60 vectors, but --base-range 50:11 needs 61.\n"},
        {"--synthetic blobs", "unknown synthetic set 'blobs' (mixture, uniform).\n" + try_help},
        {"--synthetic uniform:clusters=3",
         "synthetic set uniform has no option 'clusters' (n, d, queries, seed).\n" + try_help},
        {"--synthetic mixture:n=0",
         "synthetic set mixture: n needs a whole number from 1 to 2147483647, not '0'.\n" + try_help},
        {"--synthetic uniform" + data, "options --synthetic and --base can't be given together.\n" + try_help},
        {"--synthetic uniform:n=50,d=4,queries=5 --query-range 3:3",
         "synthetic set uniform n=50 d=4 queries=5 seed=1 has 5 queries, but --query-range 3:3 needs 6.\n"},
        {"--name a/b" + data,
         "option --name needs letters, digits, '.', '_' and '-' (not first '.'), at most 100, not 'a/b'.\n" +
             try_help},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult result = runIn("'" + kVornEval + "' " + c.arguments);
        EXPECT_EQ(result.status, c.err.ends_with(try_help) ? 2 : 1);
        EXPECT_EQ(result.err, c.err);
    }
}

// --shards needs an MPI build's vorn_eval_shards and mpirun on PATH: without
// either it stops before reading any data (the base named here does not
// exist), with one sentence and no output file. The sharded rows themselves
// are the test mpi.eval_sharded_rows_beside_one_process.
TEST_F(VornEvalProgram, ShardsWithoutMpiOrMpirunStopBeforeAnyData) {
#if defined(VORN_EVAL_WITH_MPI)
    const std::string command = "PATH=" + path("no-bin").string() + " '" + kVornEval + "'";
    const std::string expected = "option --shards needs mpirun, which is not on PATH (Debian: openmpi-bin).\n";
#else
    const std::string command = "'" + kVornEval + "'";
    const std::string expected =
        "option --shards needs MPI, and this vorn_eval was built without it (Debian: libopenmpi-dev, then "
        "configure again).\n";
#endif
    const RunResult result = runIn(command + " --base none.fvecs --queries queries.fvecs --shards 2 --json r.json");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, expected);
    EXPECT_FALSE(std::filesystem::exists(path("r.json")));
}

// The configurations are checked through temporary files: a TMPDIR that
// does not exist is one sentence, not an abort.
TEST_F(VornEvalProgram, MissingTemporaryDirectoryIsOneSentence) {
    const RunResult result = runIn("TMPDIR=absent '" + kVornEval + "' --base base.fvecs --queries queries.fvecs");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "can't make a temporary configuration file in TMPDIR=absent: No such file or directory.\n");
}

// --sweep offset=0,8 --sweep l=1,2 with a classic-lsh peer: for each of the
// four configurations, in sweep order, a vorn row and a classic row on its
// hash families; every row in the JSON file and as a point of the plot.
TEST_F(VornEvalProgram, SweepProductGivesOneRowPerConfigurationAndPeer) {
    const RunResult result = eval("--sweep offset=0,8 --sweep l=1,2 --peer classic-lsh --k 3 --gt gt.ivecs "
                                  "--json r.json --plot r.svg");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");  // no progress bar without a terminal
    const std::regex row("\n(vorn|classic-lsh) +([0-9]+) .*  ([^\n]+)");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), row), end; it != end; ++it) {
        seen.push_back((*it)[1].str() + " " + (*it)[3].str());
        // The classic index keeps every vector; a vorn table of 64 slots need not.
        if ((*it)[1].str() == "classic-lsh") {
            EXPECT_EQ((*it)[2].str(), "60");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"vorn offset=0 l=1", "classic-lsh offset=0 l=1 key=mod",
                                              "vorn offset=0 l=2", "classic-lsh offset=0 l=2 key=mod",
                                              "vorn offset=8 l=1", "classic-lsh offset=8 l=1 key=mod",
                                              "vorn offset=8 l=2", "classic-lsh offset=8 l=2 key=mod"}));
    EXPECT_NE(result.out.find("# ground truth computed in "), std::string::npos);
    EXPECT_NE(result.out.find(", written to gt.ivecs; configuration vorn.conf\n"), std::string::npos);
    EXPECT_NE(result.out.find("recall@3"), std::string::npos);

    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(slurp(path("r.json")));
    EXPECT_EQ(json["run"]["dimension"], 4);
    EXPECT_EQ(json["run"]["base_count"], 60);
    EXPECT_EQ(json["run"]["query_count"], 10);
    EXPECT_EQ(json["run"]["k"], 3);
    std::vector<std::string> in_json;
    for (const nlohmann::ordered_json& json_row : json["rows"]) {
        std::string label = json_row["method"].get<std::string>();
        for (const auto& [key, value] : json_row["settings"].items()) {
            label += " " + key + "=" + value.get<std::string>();
        }
        in_json.push_back(label);
        EXPECT_EQ(json_row["k"], 3);
        EXPECT_EQ(json_row["query_count"], 10);
    }
    EXPECT_EQ(in_json, seen);
    EXPECT_EQ(countOf(slurp(path("r.svg")), "<title>"), 8U);  // a point (and its tooltip) per row
    EXPECT_EQ(slurp(path("gt.ivecs")).size(), 10U * (4U + 3U * 4U));

    const RunResult again = eval("--k 3 --gt gt.ivecs");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("# ground truth read from gt.ivecs;"), std::string::npos);
    const RunResult other_k = eval("--k 4 --gt gt.ivecs");
    ASSERT_EQ(other_k.status, 0) << other_k.err;
    EXPECT_EQ(other_k.err,
              "gt.ivecs holds 10 records of 3 ids, not 10 of 4 ids below 60: computing the ground truth again.\n");
    EXPECT_EQ(slurp(path("gt.ivecs")).size(), 10U * (4U + 4U * 4U));
}

// A range of the base or the queries is the same data set as a file of
// just those vectors: the same ground truth, the same rows; and the same
// holds for the ranges of a synthetic set, drawn row by row.
// The ground truth's threads are the processors this process may run on
// (its affinity mask), not every processor of the machine.
TEST_F(VornEvalProgram, GroundTruthThreadsFollowTheAffinityMask) {
    if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is not installed";
    const RunResult result = runIn("taskset -c 0 '" + kVornEval + "' --base base.fvecs --queries queries.fvecs --k 3");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(" on 1 threads; configuration "), std::string::npos) << result.out;
}

TEST_F(VornEvalProgram, RangesScoreTheSameAsFilesOfTheirVectors) {
    const std::string queries = slurp(path("queries.fvecs"));
    const std::string base = slurp(path("base.fvecs"));
    const size_t record = 4 + 4 * 4;
    writeFile(path("q-part.fvecs"), queries.substr(3 * record, 4 * record));
    writeFile(path("b-part.fvecs"), base.substr(10 * record, 40 * record));
    const std::string common = " --k 3 --cells 4 --sweep nprobe=1,4 --no-vorn";
    const auto recalls = [&](const std::string& json) {
        std::vector<double> values;
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(slurp(path(json)));
        for (const auto& r : parsed["rows"]) values.push_back(r["recall"]);
        return values;
    };
    RunResult result = eval("--query-range 3:4 --base-range 10:40 --gt range.ivecs --json range.json" + common);
    ASSERT_EQ(result.status, 0) << result.err;
    result = runIn("'" + kVornEval + "' --base b-part.fvecs --queries q-part.fvecs --gt part.ivecs --json part.json" +
                   common);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(slurp(path("range.ivecs")), slurp(path("part.ivecs")));
    EXPECT_EQ(recalls("range.json"), recalls("part.json"));
    const nlohmann::ordered_json run = nlohmann::ordered_json::parse(slurp(path("range.json")))["run"];
    EXPECT_EQ(run["query_first"], 3);
    EXPECT_EQ(run["query_count"], 4);
    EXPECT_EQ(run["base_first"], 10);
    EXPECT_EQ(run["base_count"], 40);

    const std::string synthetic = "'" + kVornEval + "' --synthetic mixture:n=300,d=6,queries=40,clusters=5 --k 3";
    result = runIn(synthetic + " --gt all.ivecs" + common);
    ASSERT_EQ(result.status, 0) << result.err;
    result = runIn(synthetic + " --query-range 25:15 --gt tail.ivecs" + common);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("# base synthetic mixture n=300 d=6 queries=40 seed=1 clusters=5 (base): 300 vectors "
                              "of 6; queries synthetic mixture n=300 d=6 queries=40 seed=1 clusters=5 (queries): 15;"),
              std::string::npos)
        << result.out;
    const std::string all = slurp(path("all.ivecs"));
    EXPECT_EQ(slurp(path("tail.ivecs")), all.substr(25 * (4 + 3 * 4)));
    ASSERT_EQ(runIn(synthetic + " --threads 1 --gt one.ivecs" + common).status, 0);
    EXPECT_EQ(slurp(path("one.ivecs")), all);  // drawn the same on one thread
}

// --report: the data set's files and the page, named after the base file or
// --name, the run's command and machine in the JSON.
TEST_F(VornEvalProgram, ReportFolderHoldsThePageAndTheDataSetsFiles) {
    RunResult result = eval("--k 3 --cells 4 --sweep nprobe=1,2,4 --report out/rep");
    ASSERT_EQ(result.status, 0) << result.err;
    result = eval("--k 3 --cells 4 --sweep nprobe=1,4 --query-range 2:8 --name held-out --report out/rep");
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* file : {"index.html", "base.json", "base.svg", "base-build.svg", "base-threads.svg",
                             "held-out.json", "held-out.section.html"}) {
        EXPECT_TRUE(std::filesystem::exists(path("out/rep") / file)) << file;
    }
    const nlohmann::ordered_json run = nlohmann::ordered_json::parse(slurp(path("out/rep/held-out.json")))["run"];
    EXPECT_EQ(run["name"], "held-out");
    EXPECT_NE(run["command"].get<std::string>().find(" --query-range 2:8 --name held-out --report out/rep"),
              std::string::npos);
    EXPECT_NE(run["machine"].get<std::string>().find("processors for this process"), std::string::npos);
    EXPECT_TRUE(run["builds"].contains("vorn"));
    const std::string page = slurp(path("out/rep/index.html"));
    EXPECT_LT(page.find("<section id=\"base\">"), page.find("<section id=\"held-out\">"));
}

// A configuration's rows do not depend on the configurations before it:
// its classic LSH stands on the families its seed draws, as its index does.
TEST_F(VornEvalProgram, ClassicRowsOfAConfigurationAreTheSameAloneAsInASweep) {
    const auto classicRows = [&](const std::string& settings, const std::string& json) {
        const RunResult result = eval(settings + " --peer classic-lsh --k 3 --json " + json);
        EXPECT_EQ(result.status, 0) << result.err;
        std::map<std::string, std::string> rows;  // settings -> candidates and recall
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(slurp(path(json)));
        for (const nlohmann::ordered_json& row : parsed["rows"]) {
            if (row["method"] != "classic-lsh") continue;
            rows[row["settings"].dump()] = row["candidates_mean"].dump() + " " + row["recall"].dump();
        }
        return rows;
    };
    const std::map<std::string, std::string> swept = classicRows("--sweep l=1,2,3 --set w=8", "swept.json");
    ASSERT_EQ(swept.size(), 3U);
    for (const char* l : {"2", "3"}) {
        const std::map<std::string, std::string> alone =
            classicRows(std::string("--sweep l=") + l + " --set w=8", std::string("alone") + l + ".json");
        ASSERT_EQ(alone.size(), 1U);
        EXPECT_EQ(swept.at(alone.begin()->first), alone.begin()->second) << "l=" << l;
    }
}

// A window over the whole table and a bucket width beyond every
// projection: both indexes see every vector, so recall is 1.
TEST_F(VornEvalProgram, IndexesThatSeeEverythingScoreRecallOne) {
    const RunResult result = eval("--set l=1 --set offset=64 --set w=1e30 --peer classic-lsh:key=full");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::regex row("\n(vorn|classic-lsh) .* (60\\.0) +60 +([0-9.]+) ");
    size_t rows = 0;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), row), end; it != end; ++it) {
        EXPECT_EQ((*it)[3].str(), "1.0000") << (*it)[0].str();
        ++rows;
    }
    EXPECT_EQ(rows, 2U) << result.out;
}

// A configuration of the cells family needs none of the hash families'
// keys: with --cells and without, it measures its cells rows.
TEST_F(VornEvalProgram, ACellsConfigurationIsMeasured) {
    writeFile(path("base.fvecs"), fvecs(600, 4, 3));
    writeFile(path("cells.conf"), "family=cells\ncells=8\ntrain_iterations=3\n");
    for (const char* extra : {"--cells 4,8", "--sweep nprobe=8"}) {
        SCOPED_TRACE(extra);
        const RunResult result = eval(std::string("--config cells.conf --k 3 ") + extra);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_GE(countOf(result.out, "\nvorn-cells "), 1U) << result.out;
        EXPECT_EQ(countOf(result.out, "\nvorn "), 0U) << result.out;
    }
}

// Cells configurations: a row per nprobe for the batch build, the streaming
// build and the delete rows beside the index built without the removed.
// With every cell scanned all three find the exact neighbours, and no
// removed id is returned.
TEST_F(VornEvalProgram, CellsRowsForBatchStreamAndDelete) {
    writeFile(path("base.fvecs"), fvecs(600, 4, 3));
    const RunResult result = eval("--no-vorn --cells 4,8 --sweep nprobe=1,8 --set train_iterations=3 --stream "
                                  "--delete-fraction 0.2 --k 3 --json r.json");
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(slurp(path("r.json")));
    std::vector<std::string> labels;
    for (const nlohmann::ordered_json& row : json["rows"]) {
        std::string label = row["method"].get<std::string>();
        std::map<std::string, std::string> settings;
        for (const auto& [key, value] : row["settings"].items()) settings[key] = value.get<std::string>();
        label += " cells=" + settings["cells"] + " nprobe=" + settings["nprobe"];
        labels.push_back(label);
        EXPECT_EQ(row["failures"], 0) << label;
        if (settings["nprobe"] == "8") {
            EXPECT_EQ(row["recall"], 1.0) << label;
        }
        if (row["method"] == "vorn-cells-delete") {
            EXPECT_EQ(settings["removed_returned"], "0") << label;
            EXPECT_EQ(row["inserted"].get<int>() + std::stoi(settings["removed"]), 600) << label;
        }
    }
    std::vector<std::string> expected;
    for (const char* cells : {"4", "8"}) {
        for (const char* method : {"vorn-cells", "vorn-cells-stream", "vorn-cells-delete", "vorn-cells-without"}) {
            for (const char* nprobe : {"1", "8"}) {
                expected.push_back(std::string(method) + " cells=" + cells + " nprobe=" + nprobe);
            }
        }
    }
    EXPECT_EQ(labels, expected);
}

// A configuration of the cells family alone needs no key of the lsh family;
// the index reads it strictly, so a misspelt line is refused before any
// data is read, naming its line.
TEST_F(VornEvalProgram, ACellsConfigurationReadsStrictly) {
    writeFile(path("base.fvecs"), fvecs(300, 4, 3));
    writeFile(path("cells.conf"), "family=cells\ntrain_iterations=3");
    const RunResult cells = eval("--config cells.conf --no-vorn --cells 4 --sweep nprobe=4 --k 3");
    ASSERT_EQ(cells.status, 0) << cells.err;
    EXPECT_NE(cells.out.find("\nvorn-cells "), std::string::npos) << cells.out;
    writeFile(path("bad.conf"), "family=cells\ncells = 8\n");
    const RunResult bad = eval("--config bad.conf --no-vorn --cells 4 --k 3");
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.err, "line 2 of bad.conf with family=cells cells=4 has blanks around its key or value: 'cells = 8'; "
                       "write key=value with nothing around them.\n");
}

// The parameter set is the first user of the generator in both programs,
// so the same file gives the same families and the same placements: the
// table counts and kick-outs of vorn_test's report.
TEST_F(VornEvalProgram, FirstBuildMatchesVornTestOnTheSameFile) {
    std::string trace;
    uint32_t state = 7;
    for (int i = 0; i < 120 * 5; ++i) {
        state = state * 1664525U + 1013904223U;
        trace += std::to_string(state >> 25) + ".25" + (i % 5 == 4 ? "\n" : " ");
    }
    writeFile(path("trace.txt"), trace);
    writeFile(path("vorn.conf"), "r=1\nw=8\nk=4\nl=3\nsize=50\ndimension=5\noffset=1\nmax_steps=30\np=1\n"
                                 "lsh_type=e\noptimize_kickout=on\n");
    const RunResult reference = runIn("'" + kVornTest + "' trace.txt");
    ASSERT_EQ(reference.status, 0) << reference.err;
    const RunResult result =
        runIn("'" + kVornEval + "' --base trace.txt --queries trace.txt --stop-at-failure --json r.json");
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<long> used;
    const std::regex table_line("\ntable[0-9]+\t50\t([0-9]+)\t");
    for (std::sregex_iterator it(reference.out.begin(), reference.out.end(), table_line), end; it != end; ++it) {
        used.push_back(std::stol((*it)[1].str()));
    }
    ASSERT_EQ(used.size(), 3U) << reference.out;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(slurp(path("r.json")));
    ASSERT_EQ(json["rows"].size(), 1U);
    std::vector<long> loads;
    for (const nlohmann::ordered_json& load : json["rows"][0]["table_loads"]) {
        loads.push_back(std::lround(load.get<double>() * 50.0));
    }
    EXPECT_EQ(loads, used);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(reference.out, match, std::regex("Kick out Times : ([0-9]+)")));
    EXPECT_EQ(json["rows"][0]["kicks"], std::stol(match[1].str()));
}

}  // namespace
