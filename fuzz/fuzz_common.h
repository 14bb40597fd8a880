// fuzz_common.h: what the fuzz targets share: an in-memory file reachable
// through a path, a check that stops the run with a message, and a way to
// keep the programs' own output out of the fuzzer's log.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Sends standard output to /dev/null while it lives: the configuration echo
// of a target's set-up would otherwise stand in the log of every run.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        FUZZ_CHECK(saved_ >= 0 && null >= 0);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};
