// Tests of vorn_eval under hostile input, run as a real program in a
// temporary directory: outputs naming inputs, ground truth cached for other
// data, pipes and FIFOs, headers announcing more than memory holds, outputs
// cut off mid-write, and an address-space limit. Each case checks that the
// input files are exactly as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "vector_files.h"
#include "safe_io.h"

namespace {

const std::string kVornEval = VORN_EVAL_BIN;

// Every base vector a candidate (offset 1000 covers the whole table), so
// recall is 1 exactly when the ground truth is right.
const std::string kConf =
    "r=1\nw=40\nk=3\nl=2\nsize=64\noffset=1000\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=on\n";

std::string recallOf(const std::string& out) {
    std::smatch match;
    const std::regex row("\nvorn +[0-9]+ .* ([0-9]\\.[0-9]{4}) +[0-9]+ ");
    return std::regex_search(out, match, row) ? match[1].str() : "no vorn row in:\n" + out;
}

class EvalSafety : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        input("vorn.conf", kConf);
        input("base.fvecs", fvecs(60, 4, 1));
        input("queries.fvecs", fvecs(10, 4, 2));
    }
    // Writes a file the program only reads, and remembers its bytes.
    void input(const std::string& name, const std::string& bytes) {
        writeFile(path(name), bytes);
        inputs_[name] = bytes;
    }
    // Every input holds what it held before the run.
    void expectInputsKept() const {
        for (const auto& [name, bytes] : inputs_) {
            EXPECT_EQ(slurp(path(name)), bytes) << name << " was changed";
        }
    }
    RunResult eval(const std::string& arguments) const { return runIn("'" + kVornEval + "' " + arguments); }

    std::map<std::string, std::string> inputs_;
};

struct RefusalCase {
    const char* fault;
    std::string arguments;
    std::string err;  // all of standard error
};

// An output naming an input used to overwrite it and exit 0: --gt naming
// the queries replaced them with ids, --json naming the base with JSON. A
// hard link or a symbolic link to an input is the same input. Pipes gave
// the wrong count or the wrong format because the file was opened twice;
// a header announcing more than memory holds, or queries of another
// dimension, were found only after the base was loaded.
TEST_F(EvalSafety, HostileArgumentsAreRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(link(path("base.fvecs").c_str(), path("hard.json").c_str()), 0);
    std::filesystem::create_symlink("queries.fvecs", path("soft.svg"));
    // An IDX header announcing 2^20 images of 32 x 32, 4 GiB as floats,
    // gzipped into a few bytes (the images themselves are left out: they
    // must never be read).
    input("huge-idx3-ubyte.gz", gzipped(bigEndian(0x803) + bigEndian(1u << 20) + bigEndian(32) + bigEndian(32) +
                                        std::string(4096, '\0'),
                                        9));
    input("wide.fvecs", fvecs(3, 16, 3));
    input("q1024.fvecs", fvecs(2, 1024, 4));
    input("zeros.fvecs.gz", gzipped([] {
              std::string records;
              for (int i = 0; i < 1 << 20; ++i) records += int32Bytes(1) + std::string(4, '\0');
              return records;
          }(),
                                    9));
    input("q1.fvecs", fvecs(2, 1, 5));
    input("sig.hdf5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(64, '\0'));
    const std::string data = "--base base.fvecs --queries queries.fvecs";
    const RefusalCase cases[] = {
        {"1: --gt names the queries", data + " --gt queries.fvecs",
         "option --gt names queries.fvecs, the same file as the input of --queries (queries.fvecs): writing it "
         "would destroy that input.\n"},
        {"1: --json names the base", data + " --json base.fvecs",
         "option --json names base.fvecs, the same file as the input of --base (base.fvecs): writing it would "
         "destroy that input.\n"},
        {"1: --json is a hard link to the base", data + " --json hard.json",
         "option --json names hard.json, the same file as the input of --base (base.fvecs): writing it would "
         "destroy that input.\n"},
        {"1: --plot is a symbolic link to the queries", data + " --plot soft.svg",
         "option --plot names soft.svg, the same file as the input of --queries (queries.fvecs): writing it "
         "would destroy that input.\n"},
        {"1: --plot names the configuration", data + " --plot ./vorn.conf",
         "option --plot names ./vorn.conf, the same file as the input of --config (vorn.conf): writing it would "
         "destroy that input.\n"},
        {"1: two outputs in one file", data + " --json r.out --plot ./r.out",
         "options --json and --plot name the same file (r.out and ./r.out): one output would replace the "
         "other.\n"},
        {"3: an .fvecs on a pipe has no name to say its layout", "--base /dev/stdin --queries queries.fvecs",
         "/dev/stdin: holds binary data that is neither IDX nor HDF5, and only a name ending in .fvecs, .ivecs "
         "or .bvecs tells which TEXMEX layout it has (for a pipe, use a FIFO of such a name).\n"},
        {"3: HDF5 on a pipe", "--base /dev/stdin --queries queries.fvecs",
         "/dev/stdin: an HDF5 file is read by random access, so it must be a regular file, not a pipe or a "
         "device: save the stream to a file first.\n"},
        {"5: queries of another dimension than the announced base", "--base huge-idx3-ubyte.gz --queries wide.fvecs",
         "wide.fvecs holds vectors of 16, but the base vectors have 1024.\n"},
        {"5: a header announcing more than the budget", "--base huge-idx3-ubyte.gz --queries q1024.fvecs --max-memory 64M",
         "huge-idx3-ubyte.gz announces 1048576 vectors of 1024 (4.00 GiB) and q1024.fvecs announces 2 vectors of "
         "1024 (8.0 KiB), more than the memory budget of 64.0 MiB (--max-memory).\n"},
        {"5: a stream decompressing past the budget", "--base zeros.fvecs.gz --queries q1.fvecs --max-memory 1M",
         "zeros.fvecs.gz: stopped at vector 262144: the vectors read so far fill the memory budget of 1.0 MiB "
         "(--max-memory).\n"},
    };
    const std::map<std::string, std::string> piped = {
        {"3: an .fvecs on a pipe has no name to say its layout", "base.fvecs"},
        {"3: HDF5 on a pipe", "sig.hdf5"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto feed = piped.find(c.fault);
        const RunResult result =
            feed == piped.end() ? eval(c.arguments)
                                : runIn("(cat " + feed->second + " | '" + kVornEval + "' " + c.arguments + ")");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(path("r.out")));
        expectInputsKept();
    }
}

// seq on a pipe used to give 86544 of its 100000 vectors (the format check
// read the start of the stream and the file was opened again), and a FIFO
// blocked for ever; both now load every vector, as the same file does.
TEST_F(EvalSafety, PipesAndFifosLoadEveryVector) {
    std::string numbers;
    for (int i = 1; i <= 100000; ++i) numbers += std::to_string(i) + "\n";
    input("numbers.txt", numbers);
    input("q.txt", "5\n17\n");
    ASSERT_EQ(mkfifo(path("fifo.fvecs").c_str(), 0600), 0);
    const std::string piped_header = "# base /dev/stdin: 100000 vectors of 1; queries q.txt: 2; k = 10\n";
    const RunResult piped =
        runIn("(seq 1 100000 | '" + kVornEval + "' --set dimension=1 --stop-at-failure --base /dev/stdin --queries q.txt)");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out.starts_with(piped_header)) << piped.out;
    const RunResult from_file = eval("--set dimension=1 --stop-at-failure --base numbers.txt --queries q.txt");
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(recallOf(piped.out), recallOf(from_file.out));

    // The writer is started first and waits for the reader to open the FIFO.
    const RunResult fifo = runIn("(cat base.fvecs > fifo.fvecs & timeout 60 '" + kVornEval +
                                 "' --base fifo.fvecs --queries queries.fvecs; status=$?; wait; exit $status)");
    ASSERT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_NE(fifo.out.find("# base fifo.fvecs: 60 vectors of 4;"), std::string::npos) << fifo.out;
    expectInputsKept();
}

// A cache made for other queries of the same count used to be trusted,
// with recall 0.0020 where it was 1.0000. It is now computed again, says
// why, and the recall is that of a run without a cache.
TEST_F(EvalSafety, AGroundTruthCacheOfOtherQueriesIsComputedAgain) {
    input("other.fvecs", fvecs(10, 4, 99));
    const RunResult first = eval("--base base.fvecs --queries queries.fvecs --gt gt.ivecs");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(recallOf(first.out), "1.0000");
    const RunResult other = eval("--base base.fvecs --queries other.fvecs --gt gt.ivecs");
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.err.find("gt.ivecs was computed for other queries"), std::string::npos) << other.err;
    EXPECT_EQ(recallOf(other.out), "1.0000");
    const RunResult again = eval("--base base.fvecs --queries other.fvecs --gt gt.ivecs");
    EXPECT_EQ(again.err, "");
    EXPECT_NE(again.out.find("# ground truth read from gt.ivecs"), std::string::npos) << again.out;
    expectInputsKept();
}

// Outputs used to be written in place: a run killed mid-write (here by the
// file size limit, SIGXFSZ) left a part of the new JSON where the old one
// was. Now the old file stays whole until the new one is complete.
TEST_F(EvalSafety, AnOutputCutOffMidWriteLeavesTheOldFileWhole) {
    const std::string old_json = "{\"old\": true}\n";
    writeFile(path("r.json"), old_json);
    const RunResult killed =
        runIn("( (ulimit -f 1; exec '" + kVornEval + "' --base base.fvecs --queries queries.fvecs --json r.json "
              ">/dev/null); exit $? )");
    EXPECT_EQ(killed.status, 128 + SIGXFSZ);  // killed while writing
    EXPECT_EQ(slurp(path("r.json")), old_json);
    const RunResult whole = eval("--base base.fvecs --queries queries.fvecs --json r.json");
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(slurp(path("r.json")).starts_with("{")) << slurp(path("r.json"));
    EXPECT_GT(slurp(path("r.json")).size(), 512U);
    expectInputsKept();
}

// The BLAS library under FAISS started a thread and a 128 MiB buffer per
// core before main and spun for ever under an address-space limit.
// AddressSanitizer reserves far more address space than any such limit.
TEST_F(EvalSafety, StartsUnderAnAddressSpaceLimit) {
#ifdef VORN_EVAL_SANITIZED
    GTEST_SKIP() << "a sanitized build can't run under an address-space limit";
#else
    if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    const std::string limited =
        "env -u OMP_NUM_THREADS -u OPENBLAS_NUM_THREADS timeout 60 prlimit --as=2000000000 '" + kVornEval + "' ";
    const RunResult help = runIn(limited + "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: vorn_eval")) << help.out;
    std::string peers;
#ifdef VORN_EVAL_WITH_FAISS
    peers = " --peer faiss-flat";
#endif
    const RunResult small = runIn(limited + "--base base.fvecs --queries queries.fvecs" + peers);
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(recallOf(small.out), "1.0000");
#endif
}

TEST(WriteFileAtomicallyTest, KeepsPermissionsAndLinksAndLeavesNoTemporaryFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("vorn-atomic-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "out.txt";
    writeFile(file, "old");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::filesystem::create_symlink("out.txt", dir / "link.txt");

    ASSERT_EQ(writeFileAtomically((dir / "link.txt").string(), "new"), "");
    EXPECT_EQ(slurp(file), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    // Not a regular file: written as it is.
    EXPECT_EQ(writeFileAtomically("/dev/null", "gone"), "");
    EXPECT_EQ(writeFileAtomically((dir / "none" / "x.txt").string(), "x"),
              (dir / "none" / "x.txt").string() + ": can't write: No such file or directory.");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2U);  // out.txt and link.txt, no temporary file
    std::filesystem::remove_all(dir);
}

TEST(ByteSizeTest, ReadsBinaryMultiplesAndRefusesTheRest) {
    const std::pair<const char*, uint64_t> good[] = {
        {"1048576", 1048576}, {"512K", 512 * 1024}, {"300M", 300ULL << 20}, {"2G", 2ULL << 30},
        {"1.5G", 3ULL << 29}, {"4GiB", 4ULL << 30}, {"64MB", 64ULL << 20}, {"1T", 1ULL << 40},
    };
    for (const auto& [text, bytes] : good) {
        SCOPED_TRACE(text);
        uint64_t read = 0;
        EXPECT_TRUE(parseByteSize(text, &read));
        EXPECT_EQ(read, bytes);
    }
    for (const char* text : {"", "0", "G", "-1G", "1.5", "1..5G", "4X", "1e9", " 4G", "9999999999T"}) {
        SCOPED_TRACE(text);
        uint64_t read = 7;
        EXPECT_FALSE(parseByteSize(text, &read));
        EXPECT_EQ(read, 7U);
    }
}

}  // namespace
