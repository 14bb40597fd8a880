// fuzz_common.h: what the fuzz targets share: an in-memory file reachable
// through a path, a check that stops the run with a message, a way to keep
// the programs' own output out of the fuzzer's log, and a vector loader.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn.h"

// Reports what failed through the sanitizer's report stream (which stays open
// when libFuzzer discards the target's standard error) and aborts, so that
// libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(expr)                                                                 \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            __sanitizer_report_error_summary("fuzz check failed: " #expr " at " __FILE__ \
                                             ":" FUZZ_STRINGIFY(__LINE__));              \
            std::abort();                                                                \
        }                                                                                \
    } while (false)
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY_(x)
#define FUZZ_STRINGIFY_(x) #x

// A file that lives in memory and is opened by path like any other. Each
// rewrite replaces the whole contents.
class MemFile {
public:
    explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() { close(fd_); }

    void write(const void* data, size_t size) {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        const auto* bytes = static_cast<const char*>(data);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
    }
    void write(const std::string& text) { write(text.data(), text.size()); }
    const char* path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

// Inserts the vectors in order until one insertion fails, as the loader
// does, releasing the one left over; the count inserted.
inline int32_t insertAll(CuckooHash* vorn, const std::vector<std::vector<float>>& vectors) {
    int32_t count = 0;
    for (const std::vector<float>& vector : vectors) {
        auto* copy = static_cast<float*>(std::malloc(vector.size() * sizeof(float)));
        FUZZ_CHECK(copy != nullptr);
        std::memcpy(copy, vector.data(), vector.size() * sizeof(float));
        if (vornInsertItem(vorn, copy, 0) == nullptr) {
            std::free(vorn->dropped_data);
            vorn->dropped_data = nullptr;
            break;
        }
        ++count;
    }
    return count;
}
