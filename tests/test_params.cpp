// Tests of vorn::Params: the strict reading of configuration text and files,
// the writing back, and docs/configuration.md against the table of keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "params_internal.h"
#include "vorn/error.h"
#include "vorn/params.h"

namespace {

// Text that reads, and what it must read as.
struct ReadCase {
    // Stands in the gtest test name and in the temporary file's name, so it holds only letters,
    // digits and underscores and must differ from case to case.
    const char* name;
    std::string text;
    // A predicate instead of a whole expected Params, so a case checks just the fields it is
    // about; defaults of other keys can change without touching it.
    std::function<bool(const vorn::Params&)> holds;
    // gtest finds this by argument-dependent lookup and prints the case's name where it would
    // otherwise dump the struct's bytes.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

// The settings read from the string are the yardstick: the written form and the file are both
// compared with them, and the predicate checks them in turn. A refused text throws, which fails
// the case.
TEST_P(ReadTest, ReadsAsWritten) {
    const vorn::Params from_text = vorn::Params::fromString(GetParam().text);
    EXPECT_TRUE(GetParam().holds(from_text)) << from_text.toString();
    // Compares settings and not text, since comments, CRLF ends and a spelling such as r=1e3 need
    // not survive the writing.
    EXPECT_EQ(vorn::Params::fromString(from_text.toString()), from_text);  // what is written reads back
    // One file per case and process: ctest runs the cases side by side, and
    // other builds' tests may run beside them.
    const std::string path = testing::TempDir() + "params_read_" + GetParam().name + "_" +
                             std::to_string(getpid()) + ".conf";
    {
        // Binary mode keeps the bytes as given, which crlf_lines depends on. The inner block
        // closes the stream, and so flushes it, before fromFile opens the path.
        std::ofstream file(path, std::ios::binary);
        file << GetParam().text;
    }
    EXPECT_EQ(vorn::Params::fromFile(path), from_text);  // a file reads as its text
    std::remove(path.c_str());
}

// Some rows turn on a limit or a rule: 2147483647, 4294967295 and 65535 are the largest 31-bit,
// 32-bit and 16-bit values; hamming_has_no_width gives w=7 and must read 1; an_lsh_key_makes_lsh
// shows that giving the key offset is enough, even with the value 0. The last lambda names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTest, testing::Values(
    // The loader of vorn_test would read cells=51 here.
    ReadCase{"last_line_without_newline", "family=cells\ndimension=4\ncells=512",
             [](const vorn::Params& p) { return p.cells == 512 && p.family == vorn::Family::kCells; }},
    ReadCase{"crlf_lines", "r=2\r\nw=4\r\nl=3\r\nlsh_type=h\r\np=1\r\n",
             [](const vorn::Params& p) { return p.r == 2.0F && p.l == 3 && p.lsh_type == vorn::LshType::kHamming; }},
    ReadCase{"comments_and_blank_lines", "# settings\n\n   \n  # indented\nk=6\n",
             [](const vorn::Params& p) { return p.k == 6; }},
    ReadCase{"hamming_has_no_width", "lsh_type=h\nw=7\np=1\n", [](const vorn::Params& p) { return p.w == 1.0F; }},
    // Sign hashing reads no width, but keeps and writes the one given.
    ReadCase{"sign_keeps_its_width", "r=1\nw=30\np=1\nlsh_type=s\n",
             [](const vorn::Params& p) { return p.lsh_type == vorn::LshType::kSign && p.w == 30.0F; }},
    ReadCase{"offset_zero_and_seed_zero", "offset=0\nseed=0\n",
             [](const vorn::Params& p) { return p.offset == 0 && p.seed == 0; }},
    ReadCase{"largest_values", "dimension=2147483647\nseed=4294967295\ncells=65535\nfamily=cells\n",
             [](const vorn::Params& p) { return p.cells == 65535 && p.seed == 4294967295U; }},
    // With no family given: cells, unless a key of the lsh family is given.
    ReadCase{"no_family_is_cells", "dimension=8\ncells=16\nseed=2\n",
             [](const vorn::Params& p) { return p.family == vorn::Family::kCells && p.cells == 16; }},
    ReadCase{"nothing_is_cells", "", [](const vorn::Params& p) { return p.family == vorn::Family::kCells; }},
    ReadCase{"an_lsh_key_makes_lsh", "dimension=8\noffset=0\n",
             [](const vorn::Params& p) { return p.family == vorn::Family::kLsh; }},
    ReadCase{"numbers_in_every_spelling", "r=1e3\nw=.5\np=2.\n",
             [](const vorn::Params& p) { return p.r == 1000.0F && p.w == 0.5F && p.p == 2.0F; }}),
    [](const testing::TestParamInfo<ReadCase>& c) { return std::string(c.param.name); });

// Text that is refused, and the whole sentence.
struct RefuseCase {
    const char* name;
    std::string text;
    // Compared in full with what(), so rewording a message in the library means changing it here
    // too.
    std::string message;
    friend void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }
};

class RefuseTest : public testing::TestWithParam<RefuseCase> {};

TEST_P(RefuseTest, NamesTheLine) {
    try {
        static_cast<void>(vorn::Params::fromString(GetParam().text));
        // Reached only when the text was accepted; without it such a case would pass silently. An
        // exception of another type is not caught below and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const vorn::Error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefuseTest, testing::Values(
    // The loader of vorn_test reads the key "family " and falls back to lsh.
    RefuseCase{"blanks_around_equals", "dimension=8\nfamily = cells\n",
               "line 2 of the given text has blanks around its key or value: 'family = cells'; write key=value "
               "with nothing around them."},
    // ... and ignores the key "cells ".
    RefuseCase{"blank_before_equals", "family=cells\ncells =8\n",
               "line 2 of the given text has blanks around its key or value: 'cells =8'; write key=value with "
               "nothing around them."},
    RefuseCase{"blank_after_value", "k=5 \n",
               "line 1 of the given text has blanks around its key or value: 'k=5 '; write key=value with nothing "
               "around them."},
    RefuseCase{"blank_before_key", " k=5\n",
               "line 1 of the given text has blanks around its key or value: ' k=5'; write key=value with nothing "
               "around them."},
    RefuseCase{"unknown_key", "r=1\nnlist=16\n",
               "line 2 of the given text sets 'nlist', which is not a key (the keys are r, w, k, l, size, "
               "dimension, offset, max_steps, p, lsh_type, optimize_kickout, seed, family, cells, train_sample, "
               "train_iterations, load, nprobe, codes, placement, metric)."},
    RefuseCase{"key_of_other_case", "K=5\n",
               "line 1 of the given text sets 'K', which is not a key (the keys are r, w, k, l, size, dimension, "
               "offset, max_steps, p, lsh_type, optimize_kickout, seed, family, cells, train_sample, "
               "train_iterations, load, nprobe, codes, placement, metric)."},
    RefuseCase{"key_twice", "l=4\n# more tables\nl=8\n",
               "line 3 of the given text sets l again; line 1 set it first."},
    RefuseCase{"lsh_key_in_cells", "family=cells\ndimension=8\nl=8\n",
               "line 3 of the given text sets l, a key of family=lsh, but line 1 of the given text gives "
               "family=cells."},
    RefuseCase{"cells_key_in_lsh", "cells=8\nfamily=lsh\n",
               "line 1 of the given text sets cells, a key of family=cells, but line 2 of the given text gives "
               "family=lsh."},
    RefuseCase{"cells_key_without_family", "dimension=4\ncells=8\nr=1\n",
               "line 2 of the given text sets cells, a key of family=cells, but with no family given, r on line 3 "
               "of the given text makes the family lsh."},
    RefuseCase{"no_equals", "r=1\nw\n", "line 2 of the given text is not of the form key=value: 'w'."},
    RefuseCase{"no_key", "=4\n", "line 1 of the given text is not of the form key=value: '=4'."},
    RefuseCase{"text_after_number", "dimension=5 extra\n",
               "param dimension on line 1 of the given text is '5 extra': it must be a whole number from 1 to "
               "2147483647."},
    RefuseCase{"sign", "l=+4\n", "param l on line 1 of the given text is '+4': it must be a whole number from 1 "
                                 "to 2147483647."},
    RefuseCase{"beyond_32_bits", "size=2147483648\n",
               "param size on line 1 of the given text is '2147483648': it must be a whole number from 1 to "
               "2147483647."},
    RefuseCase{"empty_value", "offset=\n",
               "param offset on line 1 of the given text is '': it must be a whole number from 0 to 2147483647."},
    RefuseCase{"zero_steps", "max_steps=0\n",
               "param max_steps on line 1 of the given text is '0': it must be a whole number from 1 to "
               "2147483647."},
    RefuseCase{"tiny_r", "r=1e-46\n", "param r on line 1 of the given text is '1e-46': it must be a finite number "
                                      "above 0."},
    RefuseCase{"infinite_w", "w=inf\n", "param w on line 1 of the given text is 'inf': it must be a finite number "
                                        "above 0."},
    RefuseCase{"word_for_type", "lsh_type=E2LSH\n",
               "param lsh_type on line 1 of the given text is 'E2LSH': it must be e, h or s."},
    RefuseCase{"unknown_family", "family=tree\n",
               "param family on line 1 of the given text is 'tree': it must be lsh, cells or flat."},
    RefuseCase{"unprintable_value", std::string("seed=4\0012\n", 8),
               "param seed on line 1 of the given text is '4?2': it must be a whole number from 0 to 4294967295."},
    RefuseCase{"long_value_cut", "placement=" + std::string(60, 'x') + "\n",
               "param placement on line 1 of the given text is '" + std::string(40, 'x') +
                   "...': it must be any or robust."}),
    [](const testing::TestParamInfo<RefuseCase>& c) { return std::string(c.param.name); });

// Replaces a file already at that path and leaves its removal to the caller. The name is used as
// it stands, so callers that may run at the same time need different ones.
std::string writeTemp(const std::string& name, const std::string& text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream file(path, std::ios::binary);
    file << text;
    // The stream is destroyed on return, which flushes and closes it, so the caller can read the
    // whole text at once.
    return path;
}

// Turns a refusal into its message, so that a test can compare it in one line. Exceptions other
// than vorn::Error pass through to gtest.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vorn::Error& error) {
        return error.what();
    }
    // Equals no expected message, so a call that wrongly succeeds shows up as a plain mismatch.
    return "no error";
}

TEST(ParamsFileTest, MessagesNameTheFile) {
    // The faulty line is the last and has no newline, so this also checks that an unfinished line
    // is examined and counted.
    const std::string path = writeTemp("params_bad.conf", "family=cells\ncells = 8");
    EXPECT_EQ(errorOf([&] { static_cast<void>(vorn::Params::fromFile(path)); }),
              "line 2 of " + path + " has blanks around its key or value: 'cells = 8'; write key=value with nothing "
              "around them.");
    std::remove(path.c_str());
    // The end of the sentence is the system's own text for the error, here for a path that does
    // not exist.
    EXPECT_EQ(errorOf([] { static_cast<void>(vorn::Params::fromFile("no-such-dir/vorn.conf")); }),
              "can't read the configuration file no-such-dir/vorn.conf: No such file or directory.");
    // On Linux a directory can be opened for reading and fails only at the first read, so this
    // covers an error that comes after a successful open.
    EXPECT_EQ(errorOf([] { static_cast<void>(vorn::Params::fromFile(testing::TempDir())); }),
              "can't read the configuration file " + testing::TempDir() + ": Is a directory.");
}

TEST(ParamsFileTest, AFileBeyondOneMebibyteIsRefused) {
    // 1 << 20 is 1048576 bytes, and one more is the smallest size refused. The text is a single
    // long comment, which would otherwise read well, so only the size can cause the error.
    const std::string path = writeTemp("params_big.conf", std::string((1 << 20) + 1, '#'));
    EXPECT_EQ(errorOf([&] { static_cast<void>(vorn::Params::fromFile(path)); }),
              "the configuration file " + path + " holds more than 1 MiB: it is not a configuration file.");
    std::remove(path.c_str());
}

// Every file of the repository that the library reads still reads.
TEST(ParamsFileTest, TheBundledConfigurationsRead) {
    // Paths are relative to VORN_SOURCE_DIR, which the build must define as a string literal. The
    // list is kept by hand: a new bundled configuration is checked only once it is added.
    for (const char* name : {"vorn.conf", "eval/fashion-mnist.conf", "eval/shards-lsh.conf",
                             "eval/shards-cells.conf"}) {
        EXPECT_NO_THROW(static_cast<void>(vorn::Params::fromFile(std::string(VORN_SOURCE_DIR) + "/" + name))) << name;
    }
}

TEST(ParamsWriteTest, WritesOnlyTheKeysOfItsFamilyAndReadsBack) {
    const vorn::Params lsh = vorn::Params::fromFile(std::string(VORN_SOURCE_DIR) + "/vorn.conf");
    // The whole text is compared, which fixes the order of the keys and the spelling of numbers,
    // and ties this test to the values in vorn.conf. No placement line appears, although placement
    // belongs to the lsh side.
    EXPECT_EQ(lsh.toString(),
              "r=1\nw=8\nk=6\nl=8\nsize=13000\ndimension=5\noffset=1\nmax_steps=100\np=1\nlsh_type=e\n"
              "optimize_kickout=on\nseed=1\nfamily=lsh\n");
    EXPECT_EQ(vorn::Params::fromString(lsh.toString()), lsh);
    vorn::Params cells = vorn::Params::fromString("family=cells\ndimension=8\ncells=16\nseed=5\n");
    // Only four keys were given; train_sample, train_iterations and load are written with their
    // defaults.
    EXPECT_EQ(cells.toString(),
              "dimension=8\nseed=5\nfamily=cells\ncells=16\ntrain_sample=0\ntrain_iterations=10\nload=0.9\n");
    EXPECT_EQ(vorn::Params::fromString(cells.toString()), cells);
    // The family was given in the text, so setting an lsh field does not turn this Params into
    // lsh.
    cells.offset = 3;  // a field of the other family is not written
    EXPECT_EQ(cells.toString().find("offset"), std::string::npos);
}

// Each family's keys live in its own record; the other record keeps its defaults.
TEST(ParamsWriteTest, EachFamilysKeysLiveInItsRecord) {
    // No family is given, and max_steps does not make it lsh: it is common to both families and is
    // read from the Params itself, outside either record.
    const vorn::Params cells = vorn::Params::fromString("dimension=8\ncells=16\nload=0.5\nmax_steps=9\n");
    EXPECT_EQ(cells.lsh(), vorn::LshParams{});
    // 0.5 is exact in binary, so comparing the float for equality is sound.
    EXPECT_EQ(cells.cellsParams(), (vorn::CellsParams{.cells = 16, .train_sample = 0, .train_iterations = 10, .load = 0.5F}));
    EXPECT_EQ(cells.max_steps, 9);
    const vorn::Params lsh = vorn::Params::fromFile(std::string(VORN_SOURCE_DIR) + "/vorn.conf");
    EXPECT_EQ(lsh.cellsParams(), vorn::CellsParams{});
    EXPECT_EQ(lsh.lsh().l, 8);
    // Compares addresses, not values: lsh() refers into the Params itself, so the two names cannot
    // drift apart as a copy could.
    EXPECT_EQ(&lsh.lsh().l, &lsh.l);  // the same field by either name
}

// A Params built in code without a family is cells, unless a field of the
// lsh family is set.
TEST(ParamsWriteTest, AParamsWithoutFamilyIsCellsUnlessAnLshFieldIsSet) {
    vorn::Params params;
    params.dimension = 8;
    EXPECT_EQ(params.family, vorn::Family::kAuto);
    EXPECT_EQ(vorn::resolvedFamily(params), vorn::Family::kCells);
    // The family written is the resolved one, so the text of an unset family matches that of an
    // explicit cells.
    EXPECT_EQ(params.toString(), vorn::Params::fromString("family=cells\ndimension=8\n").toString());
    // The same object now resolves to lsh, which shows that the earlier calls did not store their
    // answer in family.
    params.placement = vorn::Placement::kRobust;
    EXPECT_EQ(vorn::resolvedFamily(params), vorn::Family::kLsh);
    // Starts afresh, so that placement cannot be what makes the next check lsh.
    params = vorn::Params{};
    params.optimize_kickout = true;
    EXPECT_EQ(vorn::resolvedFamily(params), vorn::Family::kLsh);
    // optimize_kickout is still on, yet the explicit family wins. In text, an lsh key beside
    // family=cells is refused, as the case lsh_key_in_cells shows.
    params.family = vorn::Family::kCells;
    EXPECT_EQ(vorn::resolvedFamily(params), vorn::Family::kCells);
}

// docs/configuration.md has one row for every key, naming its family and
// the values the library takes, as the table in params.cpp holds them.
TEST(ParamsDocTest, TheConfigurationPageListsEveryKey) {
    std::ifstream page(std::string(VORN_SOURCE_DIR) + "/docs/configuration.md");
    ASSERT_TRUE(page);
    std::set<std::string> rows;
    std::string line;
    // Keys found both in the page and in the library's table; the last loop looks here for missing
    // ones.
    std::set<std::string> seen;
    // The rows of the table of keys, the first table of its section.
    bool in_keys = false;
    // Skips to the heading, takes rows that open with a backquoted name, and stops at the next
    // table, whose header begins with setting. If the heading were renamed, no row would be taken
    // and the last loop would fail for every key.
    while (std::getline(page, line)) {
        if (line == "## Keys") in_keys = true;
        if (in_keys && line.rfind("| setting |", 0) == 0) break;
        if (!in_keys || line.rfind("| `", 0) != 0) continue;
        const std::size_t end = line.find("` |");
        if (end == std::string::npos) continue;
        // The name starts after the three characters that open the row. For a row beginning "|
        // `cells` |", end is 8, and five characters from position 3 give cells.
        const std::string key = line.substr(3, end - 3);
        const vorn::ParamKey* known = vorn::findParamKey(key);
        if (known == nullptr) continue;  // a search setting or another table
        seen.insert(key);
        const std::string family = std::string("| ") + (known->owner == vorn::KeyOwner::kCommon ? "all" :
                                                         vorn::ownerName(known->owner)) + " |";
        // The search starts at the end of the key's own cell, so the key cells cannot pass for the
        // family cells.
        EXPECT_NE(line.find(family, end), std::string::npos) << key << " is not given family " << family;
        // The page must hold the table's wording of the values character for character, anywhere
        // in the row.
        EXPECT_NE(line.find(known->values), std::string::npos) << key << " does not say " << known->values;
    }
    // The other direction: a key in the library's table without a row fails here. A set counts a
    // key once, so a repeated row goes unnoticed.
    for (const vorn::ParamKey& key : vorn::paramKeys()) EXPECT_EQ(seen.count(key.name), 1U) << key.name;
}

}  // namespace
