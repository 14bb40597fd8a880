// tracegen.cpp: entry of the trace generator. Checks the command line, then
// writes random vectors (mode R) or clusters of a random base vector and nine
// similar ones (mode S), one vector per line.
#include "tracegen.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "file_io.h"
#include "random.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

enum class Mode { kSimilar, kRandom, kUnknown };

// A similar element is its base element plus the entry that rand() % 7 selects.
constexpr int32_t kOffsets[7] = {-3, -2, -1, 0, 1, 2, 3};
constexpr int32_t kClusterSize = 10;  // one base vector and nine similar ones

// Reads text as atoi does, but beyond the 32-bit range gives the nearest end
// of it, as a 32-bit long does, so every platform reads the same count.
int32_t readInt32(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Only the first character of the argument counts.
Mode readMode(const char* text) {
    switch (text[0]) {
        case 'S':
        case 's':
            return Mode::kSimilar;
        case 'R':
        case 'r':
            return Mode::kRandom;
        default:
            return Mode::kUnknown;
    }
}

// Allocates the element buffer of dimension floats into *buffer. Returns
// false, allocating nothing, for a negative dimension or one whose byte size
// does not fit in size_t, and false when memory is exhausted. A dimension of
// 0 needs no element: *buffer stays empty and the result is true.
[[nodiscard]] bool allocateElements(int32_t dimension, MallocPtr<float>* buffer) {
    if (dimension < 0) return false;
    if (dimension == 0) return true;
    size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(dimension), sizeof(float), &bytes)) {
        return false;
    }
    buffer->reset(static_cast<float*>(std::malloc(bytes)));
    return *buffer != nullptr;
}

// Writes trace text through fprintf, the reference the buffered writer must
// match byte for byte.
class PlainWriter {
public:
    explicit PlainWriter(std::FILE* file) : file_(file) {}
    void number(double value) { std::fprintf(file_, "%.4f ", value); }
    void newline() { std::fputc('\n', file_); }
    void flush() {}

private:
    std::FILE* file_;
};

// Collects trace text in a large buffer and hands it to the stream a whole
// buffer at a time. A failed write leaves the stream's error flag set, which
// closeChecked reports.
class BufferedWriter {
public:
    explicit BufferedWriter(std::FILE* file) : file_(file) {}
    ~BufferedWriter() { flush(); }
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    void number(double value) {
        if (kCapacity - used_ < kMaxFixed4Length + 1) flush();
        char* end = appendFixed4(buffer_ + used_, buffer_ + kCapacity, value);
        used_ = static_cast<size_t>(end - buffer_);
        buffer_[used_++] = ' ';
    }
    void newline() {
        if (used_ == kCapacity) flush();
        buffer_[used_++] = '\n';
    }
    void flush() {
        if (used_ == 0) return;
        static_cast<void>(std::fwrite(buffer_, 1, used_, file_));  // ferror tells
        used_ = 0;
    }

private:
    static constexpr size_t kCapacity = size_t{1} << 20;
    std::FILE* file_;
    size_t used_ = 0;
    static char buffer_[kCapacity];  // one writer per run
};

char BufferedWriter::buffer_[BufferedWriter::kCapacity];

#if VORN_PLAIN
using TraceWriter = PlainWriter;
#else
using TraceWriter = BufferedWriter;
#endif

// Draws a base vector element by element into buffer and writes it as one line.
void writeBaseVector(TraceWriter* writer, float* buffer, int32_t dimension, float max_value) {
    for (int32_t j = 0; j < dimension; ++j) {
        buffer[j] = getUniformRandom(0.0F, max_value);
        writer->number(static_cast<double>(buffer[j]));
    }
    writer->newline();
}

// Writes one vector similar to the base in buffer, each element drawing its
// own offset. The sum stays a double: narrowing it to float would change the
// last printed digit of some elements.
void writeSimilarVector(TraceWriter* writer, const float* buffer, int32_t dimension) {
    for (int32_t m = 0; m < dimension; ++m) {
        const int32_t offset = kOffsets[std::rand() % 7];
        const double element = static_cast<double>(buffer[m]) + static_cast<double>(offset);
        writer->number(element);
    }
    writer->newline();
}

// Flushes and closes file. Returns false when any write to it or the close
// failed; the file is closed either way.
[[nodiscard]] bool closeChecked(std::FILE* file) {
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

}  // namespace

void usage(const char* name) {
    std::printf("Usage: %s dimension max_value points_num trace_file S|R \n", name);
    std::fputs("dimension: dimension of vector\n"
               "max_value: max value in elements of vector\n"
               "points_num: number of points\n"
               "trace_file: trace output file\n"
               "S|R: 'S' means to generator similary vectors, 'R' means random vectors.\n",
               stdout);
}

// Every check runs before the trace file is opened, so a failure leaves an
// existing file as it was. Failures return -1, which the shell sees as 255.
int main(int argc, char* argv[]) {
    if (argc != 6) {
        usage(argc > 0 ? argv[0] : "tracegen");
        return -1;
    }
    const int32_t dimension = readInt32(argv[1]);
    const Mode mode = readMode(argv[5]);
    if (mode == Mode::kUnknown) {
        usage(argv[0]);
        return -1;
    }

    MallocPtr<float> buffer;
    if (!allocateElements(dimension, &buffer)) {
        std::fputs("memory error ,exit.\n", stderr);
        return -1;
    }

    // An infinite bound would make the draws infinite or not a number.
    const float max_value = static_cast<float>(std::atof(argv[2]));
    if (!(max_value > 0.0F) || std::isinf(max_value)) {
        std::fputs("max_value must be positive.\n", stderr);
        return -1;
    }

    const int32_t points_num = readInt32(argv[3]);
    const char* trace_file = argv[4];
    // The trace is written to a new file beside trace_file and renamed over
    // it when complete, so that a run killed midway leaves the old trace
    // whole; a trace_file that is not a regular file (/dev/stdout, a pipe)
    // is written directly, as is a file in a folder this user may not write
    // (no new file can be made beside it).
    vorn::fileio::Replacement replacement;
    const int opened = replacement.open(trace_file, /*in_place=*/true);
    const int copy = opened == 0 ? ::dup(replacement.fd()) : -1;
    std::FILE* file = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (file == nullptr && copy >= 0) ::close(copy);
    const bool replacing = file != nullptr;
    if (opened == EACCES) file = std::fopen(trace_file, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "can't open file : %s\n", trace_file);
        return -1;
    }

    const int32_t passes = mode == Mode::kSimilar ? points_num / kClusterSize : points_num;
    int32_t count = 0;
    {
        TraceWriter writer(file);
        for (int32_t pass = 0; pass < passes; ++pass) {
            writeBaseVector(&writer, buffer.get(), dimension, max_value);
            ++count;
            if (mode != Mode::kSimilar) continue;
            for (int32_t i = 1; i < kClusterSize; ++i) {
                writeSimilarVector(&writer, buffer.get(), dimension);
                ++count;
            }
        }
        writer.flush();
    }

    const char* step = "";
    if (!closeChecked(file) || (replacing && replacement.commit(&step) != 0)) {
        std::fprintf(stderr, "write error on trace file %s.\n", trace_file);
        return -1;
    }
    std::printf("total %d, OK!\n", static_cast<int>(count));
    return 0;
}
