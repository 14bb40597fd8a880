// fuzz_tracegen.cpp: arbitrary command lines for tracegen. The input is cut
// at NUL bytes into at most six arguments. The trace_file argument never
// reaches the program as given: its first byte picks a file in a private
// temporary directory, a path below a directory that does not exist, or
// /dev/full, so nothing is written outside that directory. The program must
// end with 0 or -1; on -1 the trace file keeps its previous contents, on 0 it
// holds exactly the lines the arguments ask for, each in the "%.4f " form.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_common.h"

int tracegen_main(int argc, char* argv[]);

namespace {

constexpr const char* kPrevious = "previous trace\n";
constexpr int64_t kMaxElements = 50000;  // keeps one run near a millisecond

std::string temp_dir;

void removeTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir, ignored);
}

// The program's reading of a count: strtol, saturated to 32 bits.
int64_t readCount(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max());
}

std::string slurp(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// True when text is lines lines of dimension "%.4f " numbers each.
bool wellFormed(const std::string& text, int64_t lines, int64_t dimension) {
    size_t pos = 0;
    for (int64_t line = 0; line < lines; ++line) {
        for (int64_t e = 0; e < dimension; ++e) {
            if (pos < text.size() && text[pos] == '-') ++pos;
            const size_t digits = pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            if (pos == digits || pos + 6 > text.size() || text[pos] != '.') return false;
            for (size_t d = pos + 1; d < pos + 5; ++d) {
                if (text[d] < '0' || text[d] > '9') return false;
            }
            if (text[pos + 5] != ' ') return false;
            pos += 6;
        }
        if (pos >= text.size() || text[pos] != '\n') return false;
        ++pos;
    }
    return pos == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    temp_dir = pattern;
    std::atexit(removeTempDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"tracegen"};
    std::string piece;
    for (size_t i = 0; i < size && args.size() < 7; ++i) {
        if (data[i] == 0) {
            args.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && args.size() < 7) args.push_back(piece);  // an empty input: no argument

    const std::string out = temp_dir + "/out";
    const std::string missing = temp_dir + "/missing";
    bool ordinary_file = false;
    if (args.size() > 4) {
        const unsigned char pick = args[4].empty() ? 0 : static_cast<unsigned char>(args[4][0]);
        if (pick % 4 == 1) {
            args[4] = missing + "/out";
        } else if (pick % 4 == 2) {
            args[4] = "/dev/full";
        } else {
            args[4] = out;
            ordinary_file = true;
        }
    }

    const bool complete = args.size() == 6;  // the program name and five arguments
    int64_t dimension = 0;
    int64_t lines = 0;
    bool similar = false;
    if (complete) {
        dimension = readCount(args[1]);
        const int64_t points = readCount(args[3]);
        similar = args[5][0] == 'S' || args[5][0] == 's';
        lines = std::max<int64_t>(similar ? points / 10 * 10 : points, 0);
        // A buffer of millions of floats, or millions of lines, is legitimate
        // work, not a fault; the unit tests cover the failing allocation.
        if (dimension > 4096 || lines * std::max<int64_t>(dimension, 1) > kMaxElements) return 0;
    }

    FILE* previous = std::fopen(out.c_str(), "wb");
    FUZZ_CHECK(previous != nullptr);
    std::fputs(kPrevious, previous);
    std::fclose(previous);

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    srandom(1);
    const int status = tracegen_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);

    FUZZ_CHECK(status == 0 || status == -1);
    FUZZ_CHECK(!std::filesystem::exists(missing));
    if (status == -1 || !ordinary_file) {
        FUZZ_CHECK(slurp(out) == kPrevious);
    } else {
        FUZZ_CHECK(complete);
        FUZZ_CHECK(wellFormed(slurp(out), lines, std::max<int64_t>(dimension, 0)));
    }
    return 0;
}
