// fuzz_read.cpp: one of vorn_eval's data set readers on arbitrary bytes. The
// build compiles this file once per format, FUZZ_READ_NAME naming the file
// the bytes are stored as (its name picks the reader: "data.fvecs",
// "data.fvecs.gz", "images-idx3-ubyte" ...). A load either succeeds with
// whole vectors or fails with one line naming the file, and never keeps
// anything or any of the memory budget after failing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "datasets.h"
#include "fuzz_common.h"

#ifndef FUZZ_READ_NAME
#error "FUZZ_READ_NAME names the file, and so the reader"
#endif

namespace {

// A folder of this process's own, removed at exit.
const std::string& dataPath() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "fuzz-read-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(folder.data()) != nullptr);
        static const std::string kept = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
        return folder + "/" FUZZ_READ_NAME;
    }();
    return path;
}

void writeData(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = dataPath();
    writeData(path, data, size);

    // A budget small enough that a header announcing more, or a stream
    // decompressing to more, is refused rather than read.
    MemoryBudget budget{16u << 20, 0};
    VectorInput input;
    Dataset out;
    std::string error = input.open(path, LoadOptions{3, 0, "", "train"});
    if (error.empty()) {
        FUZZ_CHECK(input.dimension() >= 0);
        error = checkDeclaredSizes({&input}, {path}, budget);
    }
    if (error.empty()) error = input.read(&budget, &out);

    if (error.empty()) {
        FUZZ_CHECK(out.dimension >= 1 && out.count() >= 1);
        FUZZ_CHECK(out.values.size() == out.count() * static_cast<size_t>(out.dimension));
        FUZZ_CHECK(budget.used == out.values.size() * sizeof(float));
        FUZZ_CHECK(budget.used <= budget.limit);
        FUZZ_CHECK(out.dimension == input.dimension());
        FUZZ_CHECK(input.declaredCount() == 0 || input.declaredCount() == out.count());
    } else {
        FUZZ_CHECK(out.values.empty() && out.dimension == 0);
        FUZZ_CHECK(budget.used == 0);
        FUZZ_CHECK(error.starts_with(path + ": ") || error.starts_with(path + " announces"));
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        FUZZ_CHECK(error.back() == '.');
    }
    return 0;
}
