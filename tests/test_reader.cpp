// test_reader.cpp: the buffered trace reader against fscanf("%f") on the
// same text, the two trace loaders against each other, the load progress on
// a terminal, and the buffered "%.4f" writer of tracegen against printf.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "tracegen.h"
#include "trace_reader.h"
#include "engine_ptr.h"

namespace {

// One read as a reader saw it. value_bits keeps the sentinel when the read
// stored nothing.
struct Step {
    TraceToken token;
    uint32_t value_bits;
    long token_start;
    long position;
    bool skipped;  // a stuck failure was passed over with skipByte
    bool operator==(const Step&) const = default;
    friend void PrintTo(const Step& s, std::ostream* os) {
        const char* names[] = {"number", "end", "not-a-number"};
        *os << names[static_cast<int>(s.token)] << " bits " << std::hex << s.value_bits << std::dec
            << " start " << s.token_start << " pos " << s.position << (s.skipped ? " skipped" : "");
    }
};

constexpr uint32_t kSentinelBits = 0x7fa5a5a5U;  // a NaN no conversion yields

uint32_t bitsOf(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Reads every token, passing over a failure that consumed nothing (fscanf
// would see it again for ever) one byte at a time, as fgetc does.
template <typename Reader>
std::vector<Step> readAll(Reader* reader) {
    std::vector<Step> steps;
    for (int n = 0; n < 100000; ++n) {
        float number = 0.0F;
        std::memcpy(&number, &kSentinelBits, sizeof number);
        const TraceToken token = reader->next(&number);
        Step step{token, bitsOf(number), reader->tokenStart(), reader->position(), false};
        if (token == TraceToken::kNotANumber && step.position == step.token_start) {
            step.skipped = reader->skipByte();
        }
        steps.push_back(step);
        if (token == TraceToken::kEnd) break;
        if (token == TraceToken::kNotANumber && step.position == step.token_start && !step.skipped) break;
    }
    return steps;
}

// The steps of readAll with only the value of each number: what a load
// through TraceReader::read can see.
std::vector<Step> valuesAndStops(std::vector<Step> steps) {
    for (Step& step : steps) {
        if (step.token == TraceToken::kNumber) step.token_start = step.position = 0;
    }
    return steps;
}

// Reads every token through read() in batches of 1 to 5 numbers.
std::vector<Step> readBatched(TraceReader* reader) {
    std::vector<Step> steps;
    for (size_t batch = 1; steps.size() < 100000; batch = batch % 5 + 1) {
        float numbers[5];
        for (float& number : numbers) std::memcpy(&number, &kSentinelBits, sizeof number);
        TraceToken stop = TraceToken::kNumber;
        const size_t got = reader->read(numbers, batch, &stop);
        for (size_t n = 0; n < got; ++n) steps.push_back({TraceToken::kNumber, bitsOf(numbers[n]), 0, 0, false});
        if (stop == TraceToken::kNumber) continue;
        Step step{stop, bitsOf(numbers[got]), reader->tokenStart(), reader->position(), false};
        if (stop == TraceToken::kNotANumber && step.position == step.token_start) {
            step.skipped = reader->skipByte();
        }
        steps.push_back(step);
        if (stop == TraceToken::kEnd) break;
        if (stop == TraceToken::kNotANumber && step.position == step.token_start && !step.skipped) break;
    }
    return steps;
}

class TraceReaderTest : public ProgramTest {
protected:
    // The steps of fscanf and of the buffered reader with each chunk size on text.
    void expectSameReads(const std::string& text, const std::vector<size_t>& chunks) {
        const std::filesystem::path file = path("trace.txt");
        writeFile(file, text);
        std::FILE* stream = std::fopen(file.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        PlainTraceReader plain(stream);
        const std::vector<Step> expected = readAll(&plain);
        std::fclose(stream);
        for (const size_t chunk : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const int fd = open(file.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            TraceReader fast(fd, chunk);
            ASSERT_TRUE(fast.ok());
            const std::vector<Step> got = readAll(&fast);
            close(fd);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t n = 0; n < got.size(); ++n) {
                ASSERT_EQ(got[n], expected[n]) << "read " << n;
            }

            const int batched_fd = open(file.c_str(), O_RDONLY);
            ASSERT_GE(batched_fd, 0);
            TraceReader batched(batched_fd, chunk);
            const std::vector<Step> batched_steps = readBatched(&batched);
            close(batched_fd);
            EXPECT_EQ(batched_steps, valuesAndStops(expected)) << "batched reads";
        }
    }
};

const std::vector<size_t> kChunks = {1, 2, 3, 5, 8, 64, TraceReader::kDefaultChunk};

// Each text stresses one corner of glibc's "%f": where a number ends, what a
// failure consumes (the byte that breaks "nan"/"inf" goes with it; the one
// that ends a number is pushed back), and what the next read then sees.
TEST_F(TraceReaderTest, HandPickedTokensMatchFscanf) {
    const std::vector<std::string> texts = {
        "", "   \n\t", "84.0188 39.4383 78.3099 79.8440 91.1647 \n-2.9999 -0.0000 +0.5000\n",
        "1e+x", "1e x", "1e-", "1E+05z", "1e5e5", "1.5.5", "5.", ".5", "+.5", "-.", ".", ".e5", "-", "- 5",
        "+", "-x", "0", "-0", "00x1", "0e1", "0x", "0xg", "0X1P-3", "0x.p1", "0x1p", "0x1p+", "-0x1.8P1",
        "0x.8", "0x.", "-0x", "0xep1", "0x1e5", "0x1.fffffep127", "0x1p128", "0x1p-149", "0x1p-150",
        "nan", "NaN", "-nan", "+NAN", "nan(12)", "nanx", "nan5", "na", "n", "nx", "inf", "-INF",
        "infx", "inf5", "infi", "infin", "infinit", "infinity", "INFINITY5", "infinitx", "infix",
        "inx", "in", "i", "-i", "+in", "3.4028235e38", "3.4028236e38", "3.40282357e38", "1e39",
        "-1e39", "1e-45", "7e-46", "7.1e-46", "1.4e-45", "1e-50", "-1e-50", "1.17549435e-38",
        "1.1754942e-38", "16777216", "16777217", "16777218", "0.16777217", "1.00000000001",
        "0.0000000001", "0.00000000001", "123456789012345678901234567890",
        "9999999999999999999", "18446744073709551616", "1e", "1e+", "1e-9999999999",
        "1e9999999999", "x", "\x80\xff", std::string("1\0002", 3), "1\v2\f3\r4", "12,5", "1_000",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("text \"" + text + "\"");
        expectSameReads(text, kChunks);
        expectSameReads(text + " 7", {1, 3, TraceReader::kDefaultChunk});
    }
}

// A random mix of the pieces numbers are made of, with and without blanks in
// between, so that pieces run into each other in every order.
std::string randomText(std::mt19937* rng) {
    static const std::vector<std::string> kPieces = {
        "-", "+", ".", "e", "E", "e-", "e+", "x", "X", "0x", "0X", "p", "P", "p-", "nan", "NaN",
        "inf", "INF", "infinity", "infin", "na", "in", "(", ")", ",", "#", "\x01", "\xff",
    };
    static const std::string kBlanks = " \t\n\v\f\r";
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> hex_digit(0, 15);
    std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
    std::uniform_int_distribution<size_t> blank(0, kBlanks.size() - 1);
    std::uniform_int_distribution<int> pieces(0, 40);
    std::string text;
    const int count = pieces(*rng);
    for (int n = 0; n < count; ++n) {
        switch (kind(*rng)) {
            case 0:
            case 1:
            case 2: {  // digits, now and then very many
                const int length = (*rng)() % 16 == 0 ? 60 + static_cast<int>((*rng)() % 400)
                                                     : 1 + static_cast<int>((*rng)() % 9);
                for (int d = 0; d < length; ++d) text += static_cast<char>('0' + digit(*rng));
                break;
            }
            case 3:
                text += "0123456789abcdefABCDEF"[hex_digit(*rng)];
                break;
            case 4:
            case 5:
            case 6:
                text += kPieces[piece(*rng)];
                break;
            default:
                text += kBlanks[blank(*rng)];
                break;
        }
    }
    return text;
}

TEST_F(TraceReaderTest, GeneratedTextMatchesFscanf) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> chunk(1, 17);
    for (int n = 0; n < 1500; ++n) {
        const std::string text = randomText(&rng);
        SCOPED_TRACE("text \"" + text + "\"");
        expectSameReads(text, {chunk(rng), TraceReader::kDefaultChunk});
        if (HasFatalFailure()) return;
    }
}

// Values of every magnitude, printed in the forms traces and other tools
// write, must round to the same float: the exact fast path, from_chars and
// the strtof fallback all meet here.
TEST_F(TraceReaderTest, NumbersOfEveryRangeAndFormRoundAsFscanf) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<uint32_t> bits;
    std::uniform_real_distribution<double> uniform(-300.0, 300.0);
    const char* formats[] = {"%.4f ", "%.9g ", "%.17g ", "%a ", "%.12e\n", "%.0f\t", "%.30f "};
    std::string text;
    for (int n = 0; n < 3000; ++n) {
        double value = 0.0;
        switch (n % 3) {
            case 0: {  // any finite float, subnormals included, widened and nudged
                const uint32_t b = bits(rng) & 0xff7fffffU;
                float f = 0.0F;
                std::memcpy(&f, &b, sizeof f);
                value = static_cast<double>(f) * (1.0 + 1e-9 * static_cast<double>(n % 7 - 3));
                break;
            }
            case 1:
                value = uniform(rng);
                break;
            default:  // halfway between two floats, or just beside it
                value = static_cast<double>(std::nextafter(static_cast<float>(uniform(rng)), 1e30F));
                value += std::ldexp(1.0, std::ilogb(value) - 24) * (1.0 + 1e-12 * (n % 5 - 2.0));
                break;
        }
        char number[512];
        std::snprintf(number, sizeof number, formats[n % 7], value);
        text += number;
    }
    expectSameReads(text, {1, 7, 4096, TraceReader::kDefaultChunk});
}

// A trace of several megabytes crosses real 1 MiB buffer boundaries.
TEST_F(TraceReaderTest, LargeTraceMatchesFscanf) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> uniform(-3.0, 258.0);
    std::string text;
    char number[64];
    for (int n = 0; n < 400000; ++n) {
        std::snprintf(number, sizeof number, n % 784 == 783 ? "%.4f \n" : "%.4f ", uniform(rng));
        text += number;
    }
    expectSameReads(text, {TraceReader::kDefaultChunk, 65536});
}

// ftell reports -1 on a pipe, and so does the error message of the loader.
TEST(TraceReaderPipe, OffsetsOnAPipeAreUnknownAsFtellSays) {
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "fscanf" : "buffered");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string text = "1.5 2 x";
        ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fds[1]);
        std::vector<Step> steps;
        if (plain) {
            std::FILE* stream = fdopen(fds[0], "r");
            PlainTraceReader reader(stream);
            steps = readAll(&reader);
            std::fclose(stream);
        } else {
            TraceReader reader(fds[0], 4);
            steps = readAll(&reader);
            close(fds[0]);
        }
        ASSERT_EQ(steps.size(), 4U);
        EXPECT_EQ(steps[1].value_bits, bitsOf(2.0F));
        EXPECT_EQ(steps[2].token, TraceToken::kNotANumber);
        EXPECT_EQ(steps[2].token_start, -1);
        EXPECT_EQ(steps[3].token, TraceToken::kEnd);
    }
}

// Tokens far longer than a read, arriving through a pipe a little at a time:
// each must be read whole and converted as fscanf converts it from a file,
// and the reads after it must go on where fscanf goes on. The 64 MB digit
// run once took a minute (the token was scanned again after every read);
// it must now finish, and agree.
class LongTokenTest : public ProgramTest {
protected:
    // The reads of the buffered reader from a pipe that a thread fills.
    static std::vector<Step> readThroughPipe(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        std::thread writer([&text, fd = fds[1]] {
            size_t at = 0;
            while (at < text.size()) {
                const ssize_t put = write(fd, text.data() + at, std::min<size_t>(text.size() - at, 65536));
                if (put <= 0) break;
                at += static_cast<size_t>(put);
            }
            close(fd);
        });
        TraceReader reader(fds[0]);
        std::vector<Step> steps = readAll(&reader);
        writer.join();
        close(fds[0]);
        return steps;
    }
};

// prefix, count copies of c, suffix: built by appending, one allocation.
std::string repeated(std::string_view prefix, size_t count, char c, std::string_view suffix) {
    std::string text;
    text.reserve(prefix.size() + count + suffix.size());
    text.append(prefix);
    text.append(count, c);
    text.append(suffix);
    return text;
}

TEST_F(LongTokenTest, LongTokensOnAPipeReadAsFscanfReadsThem) {
    constexpr size_t kMegabyte = size_t{1} << 20;
    const std::string after = " 2.5 -7 x 3";
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"64 MB of digits", repeated("", 64 * kMegabyte, '7', "")},
        {"a long fraction", repeated("1.", 4 * kMegabyte, '3', "")},
        {"leading zeros", repeated("-", 4 * kMegabyte, '0', "15")},
        {"a long exponent", repeated("1e", 4 * kMegabyte, '0', "3")},
        {"long hex digits", repeated("0x", 4 * kMegabyte, 'f', "p-4")},
        {"digits then a letter", repeated("", 4 * kMegabyte, '9', "q")},
        {"an exponent without digits", repeated("", 4 * kMegabyte, '1', "e+")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.token + after;
        const std::filesystem::path file = path("trace.txt");
        writeFile(file, text);
        std::FILE* stream = std::fopen(file.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        PlainTraceReader plain(stream);
        std::vector<Step> expected = readAll(&plain);
        std::fclose(stream);
        // A pipe has no offsets: the readers report -1 there, as ftell does.
        for (Step& step : expected) step.token_start = step.position = -1;

        const std::vector<Step> got = readThroughPipe(text);
        ASSERT_GE(expected.size(), 4u);
        EXPECT_EQ(got, expected);
    }
}

// What one loader left behind: its count, its messages and every slot.
struct Loaded {
    int32_t count;
    std::string err;
    std::vector<std::vector<float>> slots;  // per table and slot; empty when free
    std::vector<int32_t> kicks;             // every slot's kick_count
    int64_t kick_total = 0;
    std::vector<double> hash_values;        // the working array at the end
    bool operator==(const Loaded&) const = default;
};

// The reference the loaders are held to: every whole vector of the trace,
// read with fscanf, inserted one at a time with vornInsertItem until one
// fails (no messages).
int32_t insertOneByOne(CuckooHash* vorn, const char* path) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return -1;
    const int32_t dim = global_lsh_param->conf->dimension;
    int32_t count = 0;
    for (;;) {
        auto* vector = static_cast<float*>(std::malloc(static_cast<size_t>(dim) * sizeof(float)));
        int32_t read = 0;
        while (read < dim && std::fscanf(file, "%f", &vector[read]) == 1) ++read;
        if (read < dim) {
            std::free(vector);
            break;
        }
        if (vornInsertItem(vorn, vector, 0) == nullptr) {
            std::free(vorn->dropped_data);
            vorn->dropped_data = nullptr;
            break;
        }
        ++count;
    }
    std::fclose(file);
    return count;
}

class TraceLoaderTest : public ProgramTest {
protected:
    template <typename Loader>
    Loaded load(const std::string& conf, const std::string& trace, Loader loader) {
        writeFile(path("vorn.conf"), conf);
        writeFile(path("trace.txt"), trace);
        srandom(1);  // the default state: the same families and kick-out choices
        testing::internal::CaptureStdout();
        const int32_t built = initVornParam(path("vorn.conf").c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_GT(built, 0);
        Loaded loaded{};
        if (built <= 0) return loaded;
        const int32_t dim = global_lsh_param->conf->dimension;
        // A loader that takes an arena gets one; the tables then release nothing.
        constexpr bool kArena = std::is_invocable_v<Loader, CuckooHash*, const char*, VectorArena*>;
        VectorArena* arena = kArena ? vectorArenaCreate() : nullptr;
        HashTable** tables = hashTablesCreate(kArena ? nullptr : free, nullptr);
        CuckooHash* vorn = tables == nullptr ? nullptr : vornCreate(tables);
        EXPECT_NE(vorn, nullptr);
        if (vorn != nullptr) {
            testing::internal::CaptureStderr();
            if constexpr (kArena) {
                loaded.count = loader(vorn, path("trace.txt").c_str(), arena);
            } else {
                loaded.count = loader(vorn, path("trace.txt").c_str());
            }
            loaded.err = testing::internal::GetCapturedStderr();
            for (int32_t t = 0; t < vorn->table_count; ++t) {
                const HashTable* table = vorn->tables[t];
                for (uint32_t s = 0; s < table->size; ++s) {
                    const auto* data = static_cast<const float*>(table->slots[s].data);
                    loaded.slots.emplace_back();
                    if (table->slots[s].flag == 1) loaded.slots.back().assign(data, data + dim);
                    loaded.kicks.push_back(table->slots[s].kick_count);
                }
            }
            loaded.kick_total = vorn->kick_total;
            loaded.hash_values.assign(global_lsh_param->hash_values,
                                      global_lsh_param->hash_values + global_lsh_param->conf->k);
            vornDestroy(vorn);
            std::free(static_cast<void*>(tables));
        }
        vectorArenaRelease(arena);
        freeVornParam();
        return loaded;
    }
};

// Both loaders must fill the index alike and stop alike: at a bad token with
// its offset, at a spent kick-out budget with its count, before a partial
// vector; the buffered one whatever its chunk size. Both hash vectors ahead
// of placing them, and must leave the index (slots, kick counts, the kick
// total, the working array) as inserting the same vectors one at a time does.
TEST_F(TraceLoaderTest, BufferedLoaderLoadsWhatTheFscanfLoaderLoads) {
    std::string numbers;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(-3.0, 103.0);
    char number[32];
    for (int n = 0; n < 2003; ++n) {
        std::snprintf(number, sizeof number, n % 5 == 4 ? "%.4f \n" : "%.4f ", uniform(rng));
        numbers += number;
    }
    const std::string roomy =
        "r=1\nw=4\nk=4\nl=4\nsize=400\ndimension=5\noffset=1\nmax_steps=50\np=1\nlsh_type=e\n";
    const std::string cramped =
        "r=1\nw=4\nk=4\nl=2\nsize=40\ndimension=5\noffset=1\nmax_steps=5\np=1\nlsh_type=e\n";
    struct Case {
        const char* name;
        std::string conf;
        std::string trace;
    };
    const std::vector<Case> cases = {
        {"whole trace, partial last vector", roomy, numbers},
        {"bad token half way", roomy, numbers.substr(0, 3001) + " 1e+x 0x 5 " + numbers.substr(3001)},
        {"kick-out budget spent", cramped, numbers},
        {"other dimension", roomy + "dimension=7\n", numbers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded expected = load(c.conf, c.trace, vornInsertFilePlain);
        Loaded one_by_one = load(c.conf, c.trace, insertOneByOne);
        one_by_one.err = expected.err;
        if (std::string(c.name) != "bad token half way") {
            EXPECT_TRUE(one_by_one == expected) << "one at a time";
        }
        EXPECT_GT(expected.count, 30);
        for (const size_t chunk : {size_t{1}, size_t{7}, TraceReader::kDefaultChunk}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const Loaded got = load(c.conf, c.trace, [chunk](CuckooHash* vorn, const char* file) {
                return vornInsertFileFast(vorn, file, chunk);
            });
            EXPECT_EQ(got.count, expected.count);
            EXPECT_EQ(got.err, expected.err);
            EXPECT_TRUE(got.slots == expected.slots);
        }
        const Loaded from_arena = load(c.conf, c.trace, [](CuckooHash* vorn, const char* file, VectorArena* arena) {
            return vornInsertFileArena(vorn, file, arena);
        });
        EXPECT_EQ(from_arena.count, expected.count);
        EXPECT_EQ(from_arena.err, expected.err);
        EXPECT_TRUE(from_arena.slots == expected.slots) << "arena";
    }
}

// Vectors of every size keep their contents apart, within a block and
// across blocks (a vector larger than a block gets a block of its own), and
// the one handed out last can be taken back and handed out again.
TEST(VectorArenaTest, VectorsStayApartAndTheLastCanBeTakenBack) {
    ArenaPtr arena{vectorArenaCreate()};
    ASSERT_NE(arena, nullptr);
    std::vector<std::pair<float*, size_t>> vectors;
    const size_t sizes[] = {1, 5, 784, 3, 300000, 7, 1, 262144, 2};
    for (int round = 0; round < 40; ++round) {
        for (const size_t floats : sizes) {
            float* vector = vectorArenaAllocate(arena.get(), floats * sizeof(float));
            ASSERT_NE(vector, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(vector) % alignof(float), 0u);
            std::fill(vector, vector + floats, static_cast<float>(vectors.size()));
            vectors.emplace_back(vector, floats);
        }
    }
    float* last = vectors.back().first;
    vectorArenaGiveBack(arena.get(), last);
    vectors.pop_back();
    EXPECT_EQ(vectorArenaAllocate(arena.get(), 2 * sizeof(float)), last);
    for (size_t n = 0; n < vectors.size(); ++n) {
        const auto [vector, floats] = vectors[n];
        ASSERT_TRUE(std::all_of(vector, vector + floats, [n](float x) { return x == static_cast<float>(n); }))
            << "vector " << n;
    }
}

TEST(VectorArenaDeathTest, OnlyTheLastVectorCanBeTakenBack) {
    ArenaPtr arena{vectorArenaCreate()};
    float* first = vectorArenaAllocate(arena.get(), 20);
    static_cast<void>(vectorArenaAllocate(arena.get(), 20));
    EXPECT_DEATH(vectorArenaGiveBack(arena.get(), first), "vectorArenaGiveBack.*Assertion");
}

TEST_F(TraceLoaderTest, MissingFileIsReportedByBothLoaders) {
    for (const auto loader : {vornInsertFilePlain, +[](CuckooHash* vorn, const char* file) {
                                  return vornInsertFileFast(vorn, file);
                              }}) {
        srandom(1);
        writeFile(path("vorn.conf"),
                  "r=1\nw=4\nk=4\nl=2\nsize=10\ndimension=5\noffset=1\nmax_steps=5\np=1\nlsh_type=e\n");
        testing::internal::CaptureStdout();
        ASSERT_GT(initVornParam(path("vorn.conf").c_str()), 0);
        testing::internal::GetCapturedStdout();
        HashTable** tables = hashTablesCreate(free, nullptr);
        CuckooHash* vorn = vornCreate(tables);
        ASSERT_NE(vorn, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(loader(vorn, "no-such-trace.txt"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't open file no-such-trace.txt\n");
        vornDestroy(vorn);
        std::free(static_cast<void*>(tables));
        freeVornParam();
    }
}

// Runs vorn_test in dir with standard error on a pseudo-terminal and
// standard output in out.txt; returns what the terminal showed.
std::string runOnTerminal(const std::filesystem::path& dir, const std::string& trace, int* status) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(in, STDIN_FILENO) < 0) _exit(127);
        execl(VORN_TEST_BIN, VORN_TEST_BIN, trace.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    if (child < 0) return shown;
    char bytes[4096];
    for (;;) {
        const ssize_t got = read(master, bytes, sizeof bytes);
        if (got > 0) {
            shown.append(bytes, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has gone
        }
    }
    close(master);
    int raw = 0;
    waitpid(child, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return shown;
}

using LoadProgressTest = ProgramTest;

// A trace larger than one read shows a bar on a terminal and wipes it before
// the next message; standard output is what it is without a terminal.
TEST_F(LoadProgressTest, TerminalShowsProgressAndWipesIt) {
#if VORN_PLAIN
    GTEST_SKIP() << "the plain build loads through fscanf, without progress";
#endif
    writeFile(path("vorn.conf"), "size=30000\nl=4\nmax_steps=200\nr=1\nw=4\nk=4\ndimension=5\noffset=1\np=1\n");
    ASSERT_EQ(runIn(std::string(TRACEGEN_BIN) + " 5 100 60000 trace.txt R").status, 0);
    ASSERT_GT(std::filesystem::file_size(path("trace.txt")), TraceReader::kDefaultChunk);
    const RunResult plain = runIn(std::string(VORN_TEST_BIN) + " trace.txt");
    ASSERT_EQ(plain.status, 0);

    int status = -1;
    const std::string shown = runOnTerminal(dir_, "trace.txt", &status);
    EXPECT_EQ(status, 0);
    static const std::regex kBar("\r(loading trace \\[[#.]{30}\\] +[0-9]+%  [0-9.]+ / [0-9.]+ MiB)+\r\033\\[K");
    EXPECT_TRUE(std::regex_search(shown, kBar)) << shown;
    // Without the bar the terminal shows what a file would have received.
    static const std::regex kAnyBar("\rloading trace [^\r]*|\r\033\\[K");
    EXPECT_EQ(std::regex_replace(shown, kAnyBar, ""), plain.err);
    static const std::regex kTimes("Insert Item(s Time: [0-9.]+us| Time\\(last one\\) : [0-9.]+ns)");
    EXPECT_EQ(std::regex_replace(slurp(path("out.txt")), kTimes, ""),
              std::regex_replace(plain.out, kTimes, ""));
}

// printf's "%.4f" for a value, as the reference.
std::string printed(double value) {
    char text[400];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

std::string appended(double value) {
    char text[kMaxFixed4Length];
    char* end = appendFixed4(text, text + sizeof text, value);
    return end == nullptr ? std::string("<no room>") : std::string(static_cast<const char*>(text), static_cast<size_t>(end - text));
}

// Exact ties (multiples of 2^-5 and below), values that print as -0.0000,
// the similar mode's negative sums, both sides of 2^50 where the integer
// rounding hands over to std::to_chars, and the largest floats.
TEST(AppendFixed4, WritesWhatPrintfWrites) {
    std::vector<double> values = {0.0, -0.0, 0.5, 0.03125, 0.15625, 1.03125, 2.46875, 0.00005,
                                  -0.00005, -0.00004, -0.00006, 1e-300, -1e-300, -2.9999,
                                  -3.0, 99.99995, 255.0, 1e15 + 0.5, 1e300, -1e300,
                                  static_cast<double>(FLT_MAX), -static_cast<double>(FLT_MAX), DBL_MAX,
                                  -DBL_MAX, static_cast<double>(FLT_MIN), DBL_TRUE_MIN,
                                  std::ldexp(1.0, 49) + 0.125, std::ldexp(1.0, 50) - 0.25,
                                  std::ldexp(1.0, 50), -std::ldexp(1.0, 50) - 0.5, 0x1.8p-14,
                                  0x1.0p-15, 0x1.1p-15, 0x1.0p-60, -0x1.0p-70};
    for (int k = 0; k < 4096; ++k) values.push_back(std::ldexp(static_cast<double>(k), -13));
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> bits(0, 0x7f7fffffU);
    for (int n = 0; n < 200000; ++n) {
        const uint32_t b = bits(rng);
        float f = 0.0F;
        std::memcpy(&f, &b, sizeof f);
        values.push_back(static_cast<double>(f));
        values.push_back(static_cast<double>(f) + static_cast<double>(n % 7 - 3));
        values.push_back(static_cast<double>(static_cast<float>(n) / 64.0F) - 3.0);
    }
    for (const double value : values) {
        ASSERT_EQ(appended(value), printed(value)) << std::hexfloat << value;
    }
}

TEST(AppendFixed4, RefusesAShortBuffer) {
    char text[6];
    EXPECT_EQ(appendFixed4(text, text + sizeof text, 12.5), nullptr);
    EXPECT_EQ(appendFixed4(text, text + sizeof text, 1.5), text + 6);
}

}  // namespace
