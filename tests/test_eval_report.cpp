// Tests of vorn_eval's configurations (settings, sweeps and the composed
// configuration file) and of its outputs (percentile, JSON, the table).
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_configs.h"
#include "program_runner.h"
#include "report.h"

namespace {

// parseSetting reports through its return value: an empty string means success and the setting is
// filled in, other text is the error message. The key ends at the first "=".
TEST(SettingTest, ParsesKeyAndValue) {
    Setting setting;
    ASSERT_EQ(parseSetting("offset=2", &setting), "");
    EXPECT_EQ(setting.key, "offset");
    EXPECT_EQ(setting.value, "2");
    ASSERT_EQ(parseSetting("lsh_type=h=x", &setting), "");  // the value may hold "="
    EXPECT_EQ(setting.value, "h=x");
}

TEST(SettingTest, RefusesWhatTheLoaderWouldIgnoreOrMisread) {
    Setting setting;
    EXPECT_EQ(parseSetting("offset", &setting), "setting 'offset' is not of the form key=value.");
    EXPECT_EQ(parseSetting("offst=2", &setting),
              "'offst' is not a configuration key (r, w, k, l, size, dimension, offset, max_steps, p, lsh_type, "
              "optimize_kickout, seed, family, cells, train_sample, train_iterations, load, nprobe, codes, placement, metric).");
    // The key is matched with its trailing space, not trimmed. The first 31 characters end just
    // before the list of keys, which the check above already compares in full.
    EXPECT_EQ(parseSetting("k =2", &setting).substr(0, 31), "'k ' is not a configuration key");
    // The configuration is read line by line, so a value holding a line break would bring in a
    // second setting, here size=9, under the name of l.
    EXPECT_EQ(parseSetting("l=4\nsize=9", &setting), "the value of l holds a line break.");
}

TEST(SweepTest, ParsesTheValueList) {
    Sweep sweep;
    ASSERT_EQ(parseSweep("offset=0,1,2,4", &sweep), "");
    EXPECT_EQ(sweep.key, "offset");
    EXPECT_EQ(sweep.values, (std::vector<std::string>{"0", "1", "2", "4"}));
    EXPECT_EQ(parseSweep("offset=1,,2", &sweep), "sweep of offset has an empty value in '1,,2'.");
    // Nothing after the "=" counts as one empty value, not as a sweep without values.
    EXPECT_EQ(parseSweep("l=", &sweep), "sweep of l has an empty value in ''.");
    // dimension is a key parseSetting knows, so this refusal belongs to sweeps alone.
    EXPECT_EQ(parseSweep("dimension=5,6", &sweep), "dimension can't be swept: it belongs to the data.");
    // The two sweeps of l have k between them, so comparing only neighbours would miss the repeat.
    EXPECT_EQ(sweepError({{"l", {"1"}}, {"k", {"2"}}, {"l", {"3"}}}), "key l is swept twice.");
    EXPECT_EQ(sweepError({{"l", {"1"}}, {"k", {"2"}}}), "");
}

// --sweep offset=0,1,2,4 --sweep l=4,8,16: twelve rows, the first sweep
// varying slowest, each row with one setting per sweep in sweep order.
TEST(SweepTest, ProductOfTwoSweepsGivesEveryPairInOrder) {
    Sweep offsets;
    Sweep tables;
    ASSERT_EQ(parseSweep("offset=0,1,2,4", &offsets), "");
    ASSERT_EQ(parseSweep("l=4,8,16", &tables), "");
    const std::vector<std::vector<Setting>> rows = sweepRows({offsets, tables});
    ASSERT_EQ(rows.size(), 12U);
    size_t i = 0;
    // The loops nest in the order of the sweeps, so i is 3 * (index of the offset) + (index of l).
    for (const char* offset : {"0", "1", "2", "4"}) {
        for (const char* l : {"4", "8", "16"}) {
            SCOPED_TRACE(i);
            ASSERT_EQ(rows[i].size(), 2U);
            EXPECT_EQ(rows[i][0].key, "offset");
            EXPECT_EQ(rows[i][0].value, offset);
            EXPECT_EQ(rows[i][1].key, "l");
            EXPECT_EQ(rows[i][1].value, l);
            ++i;
        }
    }
    // 5 = 3 * 1 + 2: the second offset, "1", with the third l, "16".
    EXPECT_EQ(describeSettings(rows[5]), "offset=1 l=16");
    // No sweeps give one row without settings, not zero rows, so code that runs once per row still
    // runs once. Its description is "-", not an empty text.
    const std::vector<std::vector<Setting>> none = sweepRows({});
    ASSERT_EQ(none.size(), 1U);
    EXPECT_TRUE(none[0].empty());
    EXPECT_EQ(describeSettings(none[0]), "-");
}

// The composed file must read, through the project's own loader, like the
// base file with the overrides applied last.
class ComposeTest : public ProgramTest {
protected:
    // Each call overwrites c.conf. The conf starts zeroed, so a field the loader leaves alone has
    // a known value. The check is an EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    LshConf load(const std::string& text) {
        writeFile(path("c.conf"), text);
        LshConf conf{};
        EXPECT_EQ(loadConfigQuietly(path("c.conf").string().c_str(), &conf), 0);
        return conf;
    }
};

TEST_F(ComposeTest, OverridesStandAndTheBaseReadsAsBefore) {
    const std::string base = "# base\nr=1\nw=4\nk=3\nl=2\nsize=1000\noffset=1\n";
    // offset is overridden twice and the later 6 must win over both 5 and the base's 1; size and k
    // have no override and keep the base's values.
    const LshConf conf = load(composeConfig(base, {{"offset", "5"}, {"l", "7"}, {"offset", "6"}}));
    EXPECT_EQ(conf.offset, 6);
    EXPECT_EQ(conf.l, 7);
    EXPECT_EQ(conf.size, 1000);
    EXPECT_EQ(conf.k, 3);
    EXPECT_EQ(load(composeConfig("", {{"size", "9"}})).size, 9);
}

TEST_F(ComposeTest, ALastLineWithoutNewlineKeepsLosingItsLastCharacter) {
    // The loader reads a last "size=1000" without newline as size=100.
    const std::string base = "r=1\nsize=1000";
    // Pins the loader's reading of the base alone, which the composed file must match. Ending the
    // base's last line with a plain newline before adding overrides would turn size into 1000.
    EXPECT_EQ(load(base).size, 100);
    const LshConf conf = load(composeConfig(base, {{"l", "3"}}));
    EXPECT_EQ(conf.size, 100);
    EXPECT_EQ(conf.l, 3);
}

// The result is an element of the input, the one at rank 0.99 * n rounded up, with no
// interpolation between neighbours. An empty input gives 0.
TEST(PercentileTest, NearestRank) {
    EXPECT_EQ(percentile99({}), 0.0);
    EXPECT_EQ(percentile99({5}), 5.0);
    std::vector<double> hundred;
    // Filled in descending order, so the function has to order the values itself.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(percentile99(hundred), 99.0);
    hundred.push_back(101);
    // With 101 values the rank is 99.99, rounded up to 100, so the result moves from 99 to 100.
    EXPECT_EQ(percentile99(hundred), 100.0);
    std::vector<double> thousand;
    for (int i = 1; i <= 1000; ++i) thousand.push_back(i);
    // 0.99 * 1000 is exactly 990; a product that came out slightly larger would round up to 991.
    EXPECT_EQ(percentile99(thousand), 990.0);
}

// Gives each test a fresh pair of rows: one with its figures filled in, and one that leaves many
// at their defaults, which the outputs must show as not applying.
class OutputTest : public testing::Test {
protected:
    void SetUp() override {
        Row vorn;
        vorn.method = "vorn";
        vorn.settings = {{"l", "8"}, {"offset", "2"}};
        vorn.base_count = 100;
        // The figures agree with each other: 97 inserted and 3 failures make 100, and 0.375 is the
        // mean of the two table loads.
        vorn.inserted = 97;
        vorn.first_failure = 40;
        vorn.failures = 3;
        vorn.table_loads = {0.5, 0.25};
        vorn.load = 0.375;
        vorn.kicks = 12;
        vorn.queries_per_second = 3000.0;
        vorn.recall = 0.25;
        vorn.candidates_mean = 10.5;
        vorn.candidates_p99 = 20;
        Row peer;
        peer.method = "hnswlib";
        peer.settings = {{"M", "16"}, {"note", "a<b&c"}};
        peer.queries_per_second = 150.0;
        peer.recall = 0.9;
        peer.build_seconds_threads = 2.5;
        peer.compiled = "gcc 12, -O3 -march=native";
        rows_ = {vorn, peer};
    }
    // Initialized by position, so the order must follow RunInfo's fields: swapping two
    // neighbouring numbers would still compile. The JSON test names each value.
    RunInfo info_{"base.fvecs", "q.fvecs", 100, 20, 4, 10, "computed", "set", 0, 1000, "vorn_eval --k 10",
                  "2026-12-25 05:00:00 UTC", "a machine", {{"hnswlib", "-O3 -march=native"}}};
    std::vector<Row> rows_;
};

// Read back by a JSON parser: every row in order, settings in the order
// given, numbers that read back exactly, null where a figure does not apply,
// and text that needs escaping intact.
TEST_F(OutputTest, JsonHoldsEveryRowWithNullsWhereAFigureDoesNotApply) {
    rows_[1].settings.push_back({"odd", "quote \" backslash \\ newline \n tab \t bell \x07"});
    // ordered_json keeps keys in file order, where plain json would sort them and hide a wrong
    // order. Text that isn't valid JSON makes parse throw, which fails the test.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(renderJson(info_, rows_));
    EXPECT_EQ(json["run"], nlohmann::ordered_json::parse(R"({"base": "base.fvecs", "queries": "q.fvecs",
        "base_count": 100, "query_count": 20, "dimension": 4, "k": 10, "ground_truth": "computed",
        "name": "set", "base_first": 0, "query_first": 1000, "command": "vorn_eval --k 10",
        "date": "2026-12-25 05:00:00 UTC", "machine": "a machine", "builds": {"hnswlib": "-O3 -march=native"}})"));
    EXPECT_TRUE(json["summary"]["one_thread"]["series"].is_array());
    ASSERT_EQ(json["rows"].size(), 2U);

    const nlohmann::ordered_json& vorn = json["rows"][0];
    EXPECT_EQ(vorn["method"], "vorn");
    // The dumped text shows both the order of the keys and that the values stay strings, "8" and
    // not 8.
    EXPECT_EQ(vorn["settings"].dump(), R"({"l":"8","offset":"2"})");
    EXPECT_EQ(vorn["label"], "vorn l=8 offset=2");
    EXPECT_EQ(vorn["base_count"], 100);
    EXPECT_EQ(vorn["inserted"], 97);
    EXPECT_EQ(vorn["failures"], 3);
    EXPECT_EQ(vorn["first_failure"], 40);
    EXPECT_EQ(vorn["table_loads"], nlohmann::ordered_json::parse("[0.5, 0.25]"));
    EXPECT_EQ(vorn["load"], 0.375);
    EXPECT_EQ(vorn["kicks"], 12);
    EXPECT_EQ(vorn["queries_per_second"], 3000.0);
    EXPECT_EQ(vorn["candidates_mean"], 10.5);
    EXPECT_EQ(vorn["candidates_p99"], 20.0);
    EXPECT_EQ(vorn["recall"], 0.25);
    EXPECT_TRUE(vorn["compiled"].is_null());
    EXPECT_TRUE(vorn["build_seconds_threads"].is_null());

    const nlohmann::ordered_json& peer = json["rows"][1];
    EXPECT_EQ(peer["method"], "hnswlib");
    ASSERT_EQ(peer["settings"].size(), 3U);
    EXPECT_EQ(peer["settings"]["note"], "a<b&c");
    EXPECT_EQ(peer["settings"]["odd"], rows_[1].settings[2].value);
    // A row without tables has an empty array here, not null, so a reader can loop over it
    // unchecked.
    EXPECT_EQ(peer["table_loads"], nlohmann::ordered_json::array());
    for (const char* absent : {"first_failure", "load", "kicks", "candidates_mean", "candidates_p99"}) {
        EXPECT_TRUE(peer[absent].is_null()) << absent;
    }
    // The fixture sets k only in info_, and each row repeats it.
    EXPECT_EQ(peer["k"], 10);
    EXPECT_EQ(peer["recall"], 0.9);
    EXPECT_EQ(peer["compiled"], "gcc 12, -O3 -march=native");
    EXPECT_EQ(peer["build_seconds_threads"], 2.5);

    EXPECT_EQ(nlohmann::ordered_json::parse(renderJson(info_, {}))["rows"], nlohmann::ordered_json::array());
}

TEST_F(OutputTest, TableRowShowsDashesWhereAFigureDoesNotApply) {
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer behind text, and text and size are valid only after a flush
    // or close. Hence fclose comes before the copy, and the caller frees the buffer.
    FILE* out = open_memstream(&text, &size);
    printHeader(out, info_);
    printRow(out, rows_[0]);
    printRow(out, rows_[1]);
    std::fclose(out);
    const std::string table(text, size);
    std::free(text);
    EXPECT_NE(table.find("recall@10"), std::string::npos);
    // The leading newline ties the match to the start of a line, and the exact spaces pin the
    // column widths.
    EXPECT_NE(table.find("\nvorn                97         40  0.375        12"), std::string::npos) << table;
    // inserted is a plain count and prints 0, while the figures that don't apply print a dash.
    EXPECT_NE(table.find("\nhnswlib              0          -      -         -"), std::string::npos) << table;
    // The newline right after the settings shows that they are the last column.
    EXPECT_NE(table.find("  l=8 offset=2\n"), std::string::npos);
}

}  // namespace
