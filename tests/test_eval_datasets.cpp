// Tests of vorn_eval's vector readers on small files written here, plain
// and gzipped: every format read right, and truncated or malformed files
// refused with the file and the byte offset named.
#ifdef VORN_EVAL_WITH_HDF5
#include <hdf5.h>
#endif

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datasets.h"
#include "program_runner.h"
#include "vector_files.h"

namespace {

// An IDX image file: magic 0x00000803, count, rows, cols, then the pixels.
std::string idx(uint32_t count, uint32_t rows, uint32_t cols, const std::vector<uint8_t>& pixels) {
    // Each bigEndian call adds four bytes, so the header is 16 bytes long and pixel i lies at
    // offset 16 + i. The pixel count is not checked against count * rows * cols, which lets the
    // error cases build files that are too short or too long: idx(2, 2, 2, ...) with 5 pixels is
    // 21 bytes where the header announces 24.
    return bigEndian(0x00000803) + bigEndian(count) + bigEndian(rows) + bigEndian(cols) +
           bytesOf(pixels.data(), pixels.size());
}

// "name.fvecs" compressed -> "name_fvecs_gz", a valid test name.
template <typename Param>
std::string caseName(const testing::TestParamInfo<Param>& param_info) {
    // The suffix goes on before the loop because the plain and the gzipped run of one case need
    // different names within a suite.
    std::string name = std::get<0>(param_info.param).name + (std::get<1>(param_info.param) ? "_gz" : "");
    for (char& c : name) {
        // GoogleTest accepts letters, digits and underscores in a parameterised name. The cast
        // matters because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// One file and what reading it must give. At least one vector has to be listed, since the test
// takes the expected dimension from vectors[0].
struct ReadCase {
    std::string name;       // the file's name, which can choose the format
    std::string data;       // its uncompressed content
    // It is 0 for the binary formats, which carry their own dimension.
    int32_t dimension;      // the dimension given for a text trace
    VectorFormat format;
    std::vector<std::vector<float>> vectors;
    // GoogleTest finds this friend by argument-dependent lookup and prints the name in place of
    // the binary content.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

// The bool of the tuple says whether the file is gzipped, so each case runs once plain and once
// compressed with the same expectations.
class ReaderTest : public ProgramTest, public testing::WithParamInterface<std::tuple<ReadCase, bool>> {};

TEST_P(ReaderTest, ReadsEveryVectorPlainAndGzipped) {
    // The bindings refer to the tuple kept by the test parameter, so nothing is copied.
    const auto& [c, compressed] = GetParam();
    const std::string name = c.name + (compressed ? ".gz" : "");
    writeFile(path(name), compressed ? gzipped(c.data) : c.data);
    Dataset data;
    // It starts as kText so that, for the binary cases, the check below passes just when
    // loadVectors has set it.
    VectorFormat format = VectorFormat::kText;
    // The 0 after the dimension is the limit and means every vector is wanted. A failure has to
    // stop the test here, as the lines below use data.
    ASSERT_EQ(loadVectors(path(name).string(), LoadOptions{c.dimension, 0, ""}, &data, &format), "");
    EXPECT_EQ(format, c.format);
    // The count is asserted before the loop, which would otherwise index past the rows that were
    // read.
    ASSERT_EQ(data.count(), c.vectors.size());
    ASSERT_EQ(static_cast<size_t>(data.dimension), c.vectors[0].size());
    for (size_t i = 0; i < c.vectors.size(); ++i) {
        SCOPED_TRACE(i);
        // A row is a run of dimension consecutive floats, so two pointers are enough to copy it
        // out. The comparison is exact because the table holds values a float represents exactly.
        EXPECT_EQ(std::vector<float>(data.row(i), data.row(i) + data.dimension), c.vectors[i]);
    }
}

// Six files times two forms make twelve tests. The first text case also covers an exponent (4e1 is
// 40), a tab between numbers and a blank before the line end.
INSTANTIATE_TEST_SUITE_P(
    Formats, ReaderTest,
    testing::Combine(
        testing::Values(
            ReadCase{"trace.txt", "1 2.5 -3\n4e1\t5 6 \n", 3, VectorFormat::kText, {{1, 2.5F, -3}, {40, 5, 6}}},
            // One vector a line: blank lines, a last line without a newline and
            // "\r\n" line ends are read as lines.
            ReadCase{"lines.txt", "1 2\r\n\n  \t\n3 4\n5 6", 2, VectorFormat::kText, {{1, 2}, {3, 4}, {5, 6}}},
            ReadCase{"base.fvecs", fvecs({{0.5F, -1}, {2, 3}}), 0, VectorFormat::kFvecs, {{0.5F, -1}, {2, 3}}},
            ReadCase{"base.ivecs", ivecs({{7, -8, 9}}), 0, VectorFormat::kIvecs, {{7, -8, 9}}},
            ReadCase{"base.bvecs", bvecs({{0, 255}, {17, 3}}), 0, VectorFormat::kBvecs, {{0, 255}, {17, 3}}},
            // IDX is known by its first bytes, whatever the name.
            ReadCase{"images-idx3-ubyte", idx(2, 2, 2, {1, 2, 3, 4, 250, 251, 252, 253}), 0, VectorFormat::kIdx,
                     {{1, 2, 3, 4}, {250, 251, 252, 253}}}),
        testing::Bool()),
    caseName<ReaderTest::ParamType>);

// One faulty file and the exact sentence it must give. The message is written for the plain file;
// the test derives the gzipped wording from it.
struct BadCase {
    std::string name;
    std::string data;
    int32_t dimension;
    std::string message;  // after "<path>: "
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name << ": " << c.message; }
};

// Pairs each faulty file with a plain and a gzipped run, as ReaderTest does for the sound ones.
class BadFileTest : public ProgramTest, public testing::WithParamInterface<std::tuple<BadCase, bool>> {};

// The offsets count uncompressed bytes, so the same offset is expected of
// the gzipped copy, which only adds a note saying so.
TEST_P(BadFileTest, NamesTheFileAndTheByteOffset) {
    const auto& [c, compressed] = GetParam();
    const std::string name = c.name + (compressed ? ".gz" : "");
    writeFile(path(name), compressed ? gzipped(c.data) : c.data);
    Dataset data;
    const std::string error = loadVectors(path(name).string(), LoadOptions{c.dimension, 0, ""}, &data);
    std::string expected = path(name).string() + ": " + c.message;
    if (compressed) {
        // The search starts past the path and its ": ", so a colon in the path or the separator
        // itself can't be taken for the one that ends the position.
        const size_t colon = expected.find(':', path(name).string().size() + 2);
        if (colon != std::string::npos && expected.find("byte offset") < colon) {
            expected.insert(colon, " of the uncompressed data");
        }
    }
    // The whole sentence is compared, so a change of wording in the reader has to be made in the
    // table below too.
    EXPECT_EQ(error, expected);
    // Rows read before the fault must not be left behind: word.txt has a good first line and still
    // gives no vector.
    EXPECT_EQ(data.count(), 0U);
}

// A truncated file names its own length and a malformed one the place where the bad item starts.
// In word.txt the first line takes 6 bytes and "4 " two more, so x5 is at 8. An fvecs record of
// dimension 2 takes 4 + 8 = 12 bytes, so cutting two of them to 21 bytes leaves 21 - 12 - 4 = 5 of
// the 8 value bytes. In long-idx3 the data should end at 16 + 2 = 18. The IDX magic is faulted at
// the byte concerned: 2 for the element type, 3 for the number of dimensions.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadFileTest,
    testing::Combine(
        testing::Values(
            BadCase{"word.txt", "1 2 3\n4 x5 6\n", 3, "malformed on line 2 at byte offset 8: 'x5' is not a number."},
            BadCase{"tail.txt", "1 2 3\n4 5\n", 3, "line 2 has 2 numbers; each line must hold one vector of dimension 3."},
            // A row short of a number used to take the first of the next row.
            BadCase{"short-row.txt", "1 2 3\n\n4 5\n6 7 8\n9 1 2\n", 3,
                    "line 3 has 2 numbers; each line must hold one vector of dimension 3."},
            BadCase{"long-row.txt", "1 2 3\n4 5 6 7\n", 3,
                    "line 2 has 4 numbers; each line must hold one vector of dimension 3."},
            BadCase{"one.txt", "1 2 3\n4", 3, "line 2 has 1 number; each line must hold one vector of dimension 3."},
            // A trace of 5 numbers a line given to an index of dimension 784.
            BadCase{"five.txt", "84.0188 39.4383 78.3099 79.8440 91.1647 \n", 784,
                    "line 1 has 5 numbers; each line must hold one vector of dimension 784."},
            BadCase{"nodim.txt", "1 2 3\n", 0,
                    "a text trace does not say its dimension: set dimension in the configuration or with "
                    "--set dimension=N."},
            BadCase{"empty.txt", " \n\n", 3, "holds no vectors."},
            BadCase{"header.fvecs", fvecs({{1, 2}}) + std::string(2, '\0'), 0,
                    "truncated at byte offset 14: vector 1 stops inside its dimension field."},
            BadCase{"body.fvecs", fvecs({{1, 2}, {3, 4}}).substr(0, 21), 0,
                    "truncated at byte offset 21: vector 1 ends after 5 of its 8 bytes."},
            BadCase{"mixed.fvecs", fvecs({{1, 2}, {3, 4, 5}}), 0,
                    "malformed at byte offset 12: vector 1 has dimension 3, the first had 2."},
            BadCase{"negative.ivecs", int32Bytes(-4) + std::string(16, '\0'), 0,
                    "malformed at byte offset 0: dimension -4 is out of range (1 to 1048576)."},
            BadCase{"short.bvecs", bvecs({{1, 2, 3}}).substr(0, 5), 0,
                    "truncated at byte offset 5: vector 0 ends after 1 of its 3 bytes."},
            BadCase{"labels-idx1-ubyte", bigEndian(0x00000801) + bigEndian(3) + std::string(3, '\1'), 0,
                    "malformed at byte offset 3: an IDX file of one dimension (magic 0x00000801) holds labels, "
                    "not vectors."},
            BadCase{"floats-idx3", bigEndian(0x00000D03) + bigEndian(1) + bigEndian(1) + bigEndian(1), 0,
                    "malformed at byte offset 2: IDX element type 0x0d (magic 0x00000d03) is not 0x08, unsigned "
                    "bytes."},
            BadCase{"cut-idx3", idx(2, 2, 2, {1, 2, 3, 4, 5}), 0,
                    "truncated at byte offset 21: vector 1 of 2 ends after 1 of its 4 bytes."},
            BadCase{"header-idx3", idx(2, 2, 2, {}).substr(0, 10), 0,
                    "truncated at byte offset 10: the IDX header needs 16 bytes."},
            BadCase{"long-idx3", idx(1, 1, 2, {1, 2, 3}), 0,
                    "malformed at byte offset 18: data past the 1 vectors the IDX header announces."}),
        testing::Bool()),
    caseName<BadFileTest::ParamType>);

// Reading by rows, as the ranks of a sharded build share one file: any
// split into parts gives read()'s rows, and a fault is reported by the part
// holding it with read()'s very sentence, while the parts before it read.
struct RowsCase {
    std::string name;
    std::string data;
    // Rows count from 0. The value may equal the declared count when the fault lies behind the
    // last announced row, as in field.fvecs with 5 rows and bad_row 5.
    int64_t bad_row;  // the row whose part reports read()'s error; -1 for a sound file
    friend void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
};

// There is no gzipped run here, because a compressed file can't be read by rows;
// StreamsAreNotReadByRows covers that.
class RowsTest : public ProgramTest, public testing::WithParamInterface<RowsCase> {};

TEST_P(RowsTest, PartsReadWhatTheWholeReads) {
    const RowsCase& c = GetParam();
    writeFile(path(c.name), c.data);
    const std::string file = path(c.name).string();
    Dataset whole;
    // The sequential read is the reference: its values for sound files, its error text for faulty
    // ones.
    const std::string whole_error = loadVectors(file, LoadOptions{}, &whole);
    // Guards the table itself: a case marked sound must load, and one with a bad row must fail.
    ASSERT_EQ(whole_error.empty(), c.bad_row < 0) << whole_error;
    VectorInput input;
    // Opening succeeds for the faulty files too; their faults show up when the rows are read.
    ASSERT_EQ(input.open(file, LoadOptions{}), "");
    ASSERT_TRUE(input.readsRows());
    const uint64_t n = input.declaredCount();
    // Several splits are tried so that the faulty row falls at the start, in the middle and at the
    // end of a part.
    for (uint64_t parts = 1; parts <= 4; ++parts) {
        SCOPED_TRACE(parts);
        std::vector<float> joined;
        for (uint64_t r = 0; r < parts; ++r) {
            // Rounding down both ends makes each part start where the one before ended, with no
            // gap or overlap. Seven rows in 3 parts start at 0, 2 and 4 and hold 2, 2 and 3 rows.
            // Three rows in 4 parts leave part 0 empty, and that part must read without an error.
            const uint64_t first = r * n / parts;
            const uint64_t count = (r + 1) * n / parts - first;
            Dataset part;
            // A new budget for each part means that whatever is charged after a failure comes from
            // that part alone.
            MemoryBudget budget{1 << 20, 0};
            const std::string error = input.readRows(first, count, &budget, &part);
            // A cut record after the rows announced belongs to the last part.
            const auto bad = static_cast<uint64_t>(c.bad_row);
            // The sign is tested first because -1 turns into a huge unsigned number in the cast.
            // For field.fvecs in 2 parts, n and bad are both 5: part 0 has rows 0 and 1 and must
            // read, while part 1 has rows 2 to 4 and must also report the cut record behind them.
            const bool holds_fault =
                c.bad_row >= 0 && ((bad >= first && bad < first + count) || (bad >= n && r + 1 == parts));
            if (holds_fault) {
                EXPECT_EQ(error, whole_error) << "part " << r;
                // A failed part hands over no rows and gives back the memory it charged to the
                // budget.
                EXPECT_EQ(part.count(), 0U);
                EXPECT_EQ(budget.used, 0U);
                // Nothing is expected of the parts after the faulty one, so this split ends here
                // and the next one starts.
                break;
            }
            ASSERT_EQ(error, "") << "part " << r;
            EXPECT_EQ(part.count(), count);
            // Parts are read in row order, so appending them rebuilds the file's values.
            joined.insert(joined.end(), part.values.begin(), part.values.end());
        }
        // With a faulty file joined stops before the bad part, and whole holds nothing to compare
        // it with.
        if (c.bad_row < 0) {
            EXPECT_EQ(joined, whole.values);
        }
    }
}

// Row counts of 3, 5 and 7 give parts of unequal size in most splits. In cut-idx3, 17 pixels fill
// four rows of 4 and leave one byte of row 4, inside the announced 5. In long-idx3, four rows of 2
// take 8 of the 9 pixels, so the extra byte lies behind the last row.
INSTANTIATE_TEST_SUITE_P(
    Formats, RowsTest,
    testing::Values(
        RowsCase{"base.fvecs", fvecs(7, 3, 11), -1},
        RowsCase{"base.ivecs", ivecs({{7, -8}, {9, 10}, {-11, 12}, {13, 14}, {15, 16}}), -1},
        RowsCase{"base.bvecs", bvecs({{0, 255, 1}, {17, 3, 2}, {5, 6, 7}}), -1},
        RowsCase{"images-idx3-ubyte", idx(5, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), -1},
        // Row 3 claims another dimension: its part names it as the stream does.
        RowsCase{"mixed.fvecs", fvecs(3, 2, 5) + fvecs({{3, 4, 5}}) + fvecs(2, 2, 6), 3},
        // The rows the size announces, then a cut record: the last part reports it.
        RowsCase{"field.fvecs", fvecs(5, 2, 7) + std::string(2, '\0'), 5},
        RowsCase{"body.fvecs", fvecs(5, 2, 7) + int32Bytes(2) + "abcde", 5},
        RowsCase{"other.fvecs", fvecs(5, 2, 7) + int32Bytes(9) + "abcde", 5},
        RowsCase{"cut-idx3", idx(5, 2, 2, std::vector<uint8_t>(17, 1)), 4},
        RowsCase{"long-idx3", idx(4, 1, 2, std::vector<uint8_t>(9, 1)), 4}),
    [](const testing::TestParamInfo<RowsCase>& row_case) {
        // caseName expects a tuple with a compression flag, so the same replacement is written out
        // for this plain struct.
        std::string name = row_case.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

using ReaderEdgeTest = ProgramTest;

// Neither a gzipped file nor a text trace offers a row at a computable position, so both open for
// a sequential read but refuse readRows.
TEST_F(ReaderEdgeTest, StreamsAreNotReadByRows) {
    writeFile(path("b.fvecs.gz"), gzipped(fvecs({{1}, {2}})));
    writeFile(path("t.txt"), "1 2 3 4");
    for (const char* name : {"b.fvecs.gz", "t.txt"}) {
        SCOPED_TRACE(name);
        VectorInput input;
        // The dimension 2 is meant for the text trace. The fvecs file holds vectors of dimension 1
        // and opens all the same.
        ASSERT_EQ(input.open(path(name).string(), LoadOptions{2, 0, ""}), "");
        EXPECT_FALSE(input.readsRows());
        Dataset part;
        // Calling readRows anyway must give an error that says why, not rows from a wrong
        // position.
        EXPECT_NE(input.readRows(0, 1, nullptr, &part).find("can't be read by rows"), std::string::npos);
    }
}

TEST_F(ReaderEdgeTest, LimitStopsBeforeTheRestIsRead) {
    // The damaged tail lies past the limit and is never reached.
    writeFile(path("b.fvecs"), fvecs({{1}, {2}, {3}}) + "xy");
    Dataset data;
    // The limit 2 equals the number of vectors read, so the third, intact one is left out as well.
    ASSERT_EQ(loadVectors(path("b.fvecs").string(), LoadOptions{0, 2, ""}, &data), "");
    EXPECT_EQ(data.values, (std::vector<float>{1, 2}));
    writeFile(path("t.txt"), "1 2\n3 4\nx");
    // The same Dataset is loaded a second time; two rows afterwards show that the new content
    // replaces the old.
    ASSERT_EQ(loadVectors(path("t.txt").string(), LoadOptions{2, 2, ""}, &data), "");
    EXPECT_EQ(data.count(), 2U);
}

TEST_F(ReaderEdgeTest, DamagedGzipStreamIsAnError) {
    const std::string packed = gzipped(fvecs({{1, 2, 3, 4}, {5, 6, 7, 8}}));
    // A gzip stream ends in an 8-byte trailer, the CRC and the length. Cutting 12 bytes removes it
    // and the last 4 bytes of compressed data.
    writeFile(path("cut.fvecs.gz"), packed.substr(0, packed.size() - 12));
    Dataset data;
    const std::string error = loadVectors(path("cut.fvecs.gz").string(), LoadOptions{}, &data);
    EXPECT_NE(error.find(path("cut.fvecs.gz").string() + ": "), std::string::npos) << error;
    // The offset depends on how much could be unpacked before the cut, so the test asks for the
    // words and not for a number.
    EXPECT_NE(error.find("byte offset"), std::string::npos) << error;

    std::string corrupt = packed;
    // The CRC fills the first four of the last 8 bytes, so size - 6 falls inside it, and XOR with
    // a nonzero value is certain to change it. The vectors still unpack completely, so the fault
    // shows only if the reader checks the end of the stream.
    corrupt[corrupt.size() - 6] = static_cast<char>(corrupt[corrupt.size() - 6] ^ 0x55);  // the CRC
    writeFile(path("crc.fvecs.gz"), corrupt);
    EXPECT_NE(loadVectors(path("crc.fvecs.gz").string(), LoadOptions{}, &data), "");
}

TEST_F(ReaderEdgeTest, MissingFileIsNamed) {
    Dataset data;
    // The last words are the system's text for ENOENT, passed on by the reader.
    EXPECT_EQ(loadVectors(path("none.fvecs").string(), LoadOptions{}, &data),
              path("none.fvecs").string() + ": can't open: No such file or directory.");
}

TEST_F(ReaderEdgeTest, IvecsRoundTrip) {
    const std::vector<int32_t> values = {3, 1, 4, 1, 5, 9};
    ASSERT_EQ(writeIvecs(path("gt.ivecs").string(), values, 3), "");
    // The bytes are compared with a file built by the test helper, so an error shared by
    // writeIvecs and loadIntVectors can't hide in the round trip.
    EXPECT_EQ(slurp(path("gt.ivecs")), ivecs({{3, 1, 4}, {1, 5, 9}}));
    std::vector<int32_t> read;
    int32_t dimension = 0;
    size_t count = 0;
    ASSERT_EQ(loadIntVectors(path("gt.ivecs").string(), &read, &dimension, &count), "");
    EXPECT_EQ(read, values);
    EXPECT_EQ(dimension, 3);
    EXPECT_EQ(count, 2U);
    // Six values don't divide into records of 4, and the writer must refuse them instead of
    // writing a short last record.
    EXPECT_NE(writeIvecs(path("bad.ivecs").string(), values, 4), "");
}

#ifdef VORN_EVAL_WITH_HDF5
// An ann-benchmarks file: train as float32 rows, test as float64, neighbors
// as int32 and distances as float32, and one dataset of another shape.
class Hdf5ReaderTest : public ProgramTest {
protected:
    // The same type serves in the file and in memory, so the library converts nothing on writing
    // and a conversion under test happens when the loader reads.
    static void writeDataset(hid_t file, const char* name, hid_t type, const std::vector<hsize_t>& shape,
                             const void* data) {
        const hid_t space = H5Screate_simple(static_cast<int>(shape.size()), shape.data(), nullptr);
        const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        // ASSERT_ macros return from the enclosing function without a value, which is why this
        // helper is void.
        ASSERT_GE(dataset, 0);
        ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0);
        // HDF5 keeps a file open while objects in it are open, so the dataset is closed before
        // annFile closes the file and a test reads it.
        H5Dclose(dataset);
        H5Sclose(space);
    }
    // Writes whatever train_ and test_ hold at the call, so a test that wants other vectors
    // changes them first. It returns the full path for loadVectors.
    std::string annFile(const std::string& name) const {
        const std::string file_path = path(name).string();
        const hid_t file = H5Fcreate(file_path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        // EXPECT_ is used because a function that returns a value can't contain ASSERT_.
        EXPECT_GE(file, 0);
        const int32_t neighbors[] = {1, 0};
        const float distances[] = {0.5F, 1.5F};
        // Vectors have dimension 2, so train_ and test_ need an even number of values; the six
        // defaults of train_ make 3 rows.
        writeDataset(file, "train", H5T_NATIVE_FLOAT, {train_.size() / 2, 2}, train_.data());
        writeDataset(file, "test", H5T_NATIVE_DOUBLE, {test_.size() / 2, 2}, test_.data());
        writeDataset(file, "neighbors", H5T_NATIVE_INT32, {1, 2}, neighbors);
        writeDataset(file, "distances", H5T_NATIVE_FLOAT, {1, 2}, distances);
        // The one-dimensional dataset that the loader must refuse; its values don't matter, so
        // those of neighbors are used again.
        writeDataset(file, "labels", H5T_NATIVE_INT32, {2}, neighbors);
        H5Fclose(file);
        return file_path;
    }
    std::vector<float> train_ = {1, 2, 3.5F, -4, 5, 6};
    // Both values are exact in float, so reading the doubles as floats loses nothing and the
    // comparison can be exact.
    std::vector<double> test_ = {0.25, -7};
};

TEST_F(Hdf5ReaderTest, ReadsTrainAsTheBaseAndTestAsTheQueries) {
    const std::string file = annFile("glove.hdf5");
    Dataset data;
    VectorFormat format = VectorFormat::kText;
    // The fourth option names the dataset to read, which lets one file serve as base and as
    // queries.
    ASSERT_EQ(loadVectors(file, LoadOptions{0, 0, "", "train"}, &data, &format), "");
    EXPECT_EQ(format, VectorFormat::kHdf5);
    EXPECT_EQ(data.dimension, 2);
    EXPECT_EQ(data.values, train_);
    ASSERT_EQ(loadVectors(file, LoadOptions{0, 0, "", "test"}, &data), "");
    EXPECT_EQ(data.values, (std::vector<float>{0.25F, -7}));
    // The limit reads only the first rows; the signature alone says HDF5.
    std::filesystem::rename(file, path("no-extension"));
    // Two of the three rows are asked for, so the last pair, 5 and 6, must be missing.
    ASSERT_EQ(loadVectors(path("no-extension").string(), LoadOptions{0, 2, "", "train"}, &data), "");
    EXPECT_EQ(data.values, (std::vector<float>{1, 2, 3.5F, -4}));
}

TEST_F(Hdf5ReaderTest, RowsOfTheDatasetReadAlone) {
    const std::string file = annFile("rows.hdf5");
    VectorInput input;
    ASSERT_EQ(input.open(file, LoadOptions{0, 0, "", "train"}), "");
    ASSERT_TRUE(input.readsRows());
    Dataset part;
    // Starting at row 1 skips the first two values; a reader that took the start for a value index
    // would begin at 2.
    ASSERT_EQ(input.readRows(1, 2, nullptr, &part), "");
    EXPECT_EQ(part.values, (std::vector<float>{3.5F, -4, 5, 6}));
    // Rows 2 and 3 are asked for where row 2 is the last. The request fails as a whole instead of
    // giving the one row that exists.
    EXPECT_NE(input.readRows(2, 2, nullptr, &part), "");
}

// The message names the dataset asked for, and a refused one leaves neither vectors nor charged
// memory behind.
TEST_F(Hdf5ReaderTest, WrongDatasetsAreNamed) {
    const std::string file = annFile("a.hdf5");
    const std::pair<const char*, std::string> cases[] = {
        {"queries", "holds no dataset 'queries' (an ann-benchmarks file has train, test, neighbors and distances)."},
        {"labels", "dataset 'labels' has 1 dimensions, not 2 (one row per vector)."},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        Dataset data;
        MemoryBudget budget{1 << 20, 0};
        EXPECT_EQ(loadVectors(file, LoadOptions{0, 0, "", name}, &data, nullptr, &budget), file + ": " + message);
        EXPECT_EQ(data.count(), 0U);
        EXPECT_EQ(budget.used, 0U);
    }
    // The extension alone selects the HDF5 reader here, the reverse of the renamed file above, so
    // the library's refusal has to become a readable message.
    writeFile(path("fake.h5"), "not HDF5 at all");
    Dataset data;
    EXPECT_EQ(loadVectors(path("fake.h5").string(), LoadOptions{}, &data),
              path("fake.h5").string() + ": not a readable HDF5 file.");
}

TEST_F(Hdf5ReaderTest, VornEvalMeasuresOnAnAnnBenchmarksFile) {
    train_.clear();
    // Forty distinct points (i, i % 7), since i differs in each. The query set below is the single
    // point (3, 3), equal to row 3.
    for (int i = 0; i < 40; ++i) train_.insert(train_.end(), {static_cast<float>(i), static_cast<float>(i % 7)});
    test_ = {3, 3};
    annFile("data.hdf5");
    writeFile(path("vorn.conf"), "r=1\nw=40\nk=3\nl=2\nsize=64\noffset=1000\nmax_steps=20\np=1\nlsh_type=e\n"
                                 "optimize_kickout=on\n");
    // The quotes keep a program path with spaces in one piece. The data file is given by its bare
    // name, so the program has to run in the test's directory.
    const RunResult result =
        runIn(std::string("'").append(VORN_EVAL_BIN).append("' --base data.hdf5 --queries data.hdf5 --k 5"));
    ASSERT_EQ(result.status, 0) << result.err;
    // One file gives 40 base vectors and 1 query, which shows that train and test were each picked
    // for their own role. The lines after this one are not compared.
    EXPECT_TRUE(result.out.starts_with("# base data.hdf5: 40 vectors of 2; queries data.hdf5: 1; k = 5\n"))
        << result.out;
}
#endif

}  // namespace
