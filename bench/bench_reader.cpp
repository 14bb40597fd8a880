// bench_reader.cpp: numbers read per second from trace text, the buffered
// reader against the fscanf("%f") loops it replaces, and numbers written per
// second by the "%.4f" formatter of tracegen against snprintf. The traces are
// made once per run in a temporary directory and read from the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "tracegen.h"
#include "trace_reader.h"

namespace {

// A trace file of about megabytes MB in the form tracegen writes: dimension
// numbers "%.4f " a line, below max_value.
class TraceFile {
public:
    TraceFile(int dimension, double max_value, long megabytes, bool whole) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        path_ = pattern;
        std::FILE* file = fdopen(fd, "w");
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> uniform(0.0, max_value);
        std::uniform_int_distribution<int> pixel(0, static_cast<int>(max_value));
        const long target = megabytes * 1000000L;
        long written = 0;
        while (written < target) {
            for (int j = 0; j < dimension; ++j) {
                const double value = whole ? static_cast<double>(pixel(rng)) : uniform(rng);
                written += std::fprintf(file, "%.4f ", value);
                ++numbers_;
            }
            written += std::fprintf(file, "\n");
        }
        std::fclose(file);
        bytes_ = written;
    }
    ~TraceFile() { std::filesystem::remove(path_); }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    const std::string& path() const { return path_; }
    long numbers() const { return numbers_; }
    long bytes() const { return bytes_; }

private:
    std::string path_;
    long numbers_ = 0;
    long bytes_ = 0;
};

// Five components below 100 as in the clustered traces, and 784 pixel values
// as in an image data set.
const TraceFile& fiveDimensional() {
    static const TraceFile file(5, 100.0, 50, false);
    return file;
}
const TraceFile& pixels() {
    static const TraceFile file(784, 255.0, 50, true);
    return file;
}

void report(benchmark::State& state, const TraceFile& file, long numbers) {
    if (numbers != file.numbers()) state.SkipWithError("the reader counted another number of numbers");
    state.SetItemsProcessed(state.iterations() * file.numbers());
    state.SetBytesProcessed(state.iterations() * file.bytes());
}

template <const TraceFile& (*kTrace)()>
void BM_ReadBuffered(benchmark::State& state) {
    const TraceFile& file = kTrace();
    long numbers = 0;
    for (auto _ : state) {
        const int fd = open(file.path().c_str(), O_RDONLY);
        TraceReader reader(fd);
        // In vectors of 5 numbers, as a load reads them.
        numbers = 0;
        float vector[5];
        float sum = 0.0F;
        TraceToken stop = TraceToken::kNumber;
        while (stop == TraceToken::kNumber) {
            const size_t got = reader.read(vector, 5, &stop);
            for (size_t n = 0; n < got; ++n) sum += vector[n];
            numbers += static_cast<long>(got);
        }
        benchmark::DoNotOptimize(sum);
        close(fd);
    }
    report(state, file, numbers);
}

template <const TraceFile& (*kTrace)()>
void BM_ReadFscanf(benchmark::State& state) {
    const TraceFile& file = kTrace();
    long numbers = 0;
    for (auto _ : state) {
        std::FILE* stream = std::fopen(file.path().c_str(), "r");
        PlainTraceReader reader(stream);
        numbers = 0;
        float number = 0.0F;
        float sum = 0.0F;
        while (reader.next(&number) == TraceToken::kNumber) {
            sum += number;
            ++numbers;
        }
        benchmark::DoNotOptimize(sum);
        std::fclose(stream);
    }
    report(state, file, numbers);
}

// fscanf("%f") alone, without the blank skip and ftell that let the plain
// loader report where a bad token starts.
template <const TraceFile& (*kTrace)()>
void BM_ReadFscanfAlone(benchmark::State& state) {
    const TraceFile& file = kTrace();
    long numbers = 0;
    for (auto _ : state) {
        std::FILE* stream = std::fopen(file.path().c_str(), "r");
        numbers = 0;
        float number = 0.0F;
        float sum = 0.0F;
        while (std::fscanf(stream, "%f", &number) == 1) {
            sum += number;
            ++numbers;
        }
        benchmark::DoNotOptimize(sum);
        std::fclose(stream);
    }
    report(state, file, numbers);
}

// The bytes alone, through the same chunk size: the ceiling of any reader.
template <const TraceFile& (*kTrace)()>
void BM_ReadBytesOnly(benchmark::State& state) {
    const TraceFile& file = kTrace();
    std::string buffer(TraceReader::kDefaultChunk, '\0');
    for (auto _ : state) {
        const int fd = open(file.path().c_str(), O_RDONLY);
        long total = 0;
        for (ssize_t got = 0; (got = read(fd, buffer.data(), buffer.size())) > 0;) total += got;
        benchmark::DoNotOptimize(total);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations() * file.numbers());
    state.SetBytesProcessed(state.iterations() * file.bytes());
}

BENCHMARK(BM_ReadBuffered<fiveDimensional>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFscanf<fiveDimensional>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFscanfAlone<fiveDimensional>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesOnly<fiveDimensional>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBuffered<pixels>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFscanf<pixels>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFscanfAlone<pixels>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesOnly<pixels>)->Unit(benchmark::kMillisecond);

// Values as tracegen prints them: floats below 100 and similar ones shifted
// by -3 to 3.
std::vector<double> traceValues() {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> uniform(0.0F, 100.0F);
    std::vector<double> values(1 << 16);
    for (size_t n = 0; n < values.size(); ++n) {
        values[n] = static_cast<double>(uniform(rng)) + static_cast<double>(static_cast<int>(n % 7) - 3);
    }
    return values;
}

void BM_FormatFixed4(benchmark::State& state) {
    const std::vector<double> values = traceValues();
    char text[kMaxFixed4Length];
    for (auto _ : state) {
        for (const double value : values) {
            char* end = appendFixed4(text, text + sizeof text, value);
            benchmark::DoNotOptimize(end);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}

void BM_FormatSnprintf(benchmark::State& state) {
    const std::vector<double> values = traceValues();
    char text[kMaxFixed4Length + 1];
    for (auto _ : state) {
        for (const double value : values) {
            benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.4f", value));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(values.size()));
}

BENCHMARK(BM_FormatFixed4);
BENCHMARK(BM_FormatSnprintf);

}  // namespace
