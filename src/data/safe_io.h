// safe_io.h: what keeps vorn_eval from losing data: the check that no output
// names an input (by path, by inode or through a hard link), outputs written
// to a temporary file beside their final name and renamed into place when
// complete, and the memory budget the readers charge what they load to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file named on the command line, with the option that named it.
struct NamedPath {
    std::string option;  // "--base", "--json", ...
    std::string path;
};

// Checks that no output is the same file as an input or as another output:
// the same path once both are made absolute and normal, the same file
// through symbolic links, or the same inode (a hard link). Empty paths are
// skipped. An empty string, or one sentence naming both options and paths.
[[nodiscard]] std::string checkOutputsApart(const std::vector<NamedPath>& inputs,
                                            const std::vector<NamedPath>& outputs);

// Writes data to path through a new file in the same folder, which is
// flushed to disk and then renamed over path (vorn::fileio::Replacement), so
// that path holds either its old contents or all of data, never a part,
// even when the process is killed. An existing file keeps its permissions;
// a symbolic link keeps pointing where it did, and its target is replaced.
// A path that exists but is not a regular file (a terminal, a pipe,
// /dev/null) is written directly. An empty string, or the error naming
// path; on an error no temporary file is left behind.
[[nodiscard]] std::string writeFileAtomically(const std::string& path, const std::string& data);

// The memory the loaded data may take, charged as it grows. A limit of 0
// means no limit.
struct MemoryBudget {
    uint64_t limit = 0;  // bytes
    uint64_t used = 0;   // bytes charged so far

    // Whether bytes more fit.
    [[nodiscard]] bool fits(uint64_t bytes) const { return limit == 0 || (used <= limit && bytes <= limit - used); }
    // The bytes left, or UINT64_MAX without a limit.
    [[nodiscard]] uint64_t left() const { return limit == 0 ? UINT64_MAX : (used < limit ? limit - used : 0); }
};

// MemAvailable of /proc/meminfo in bytes, or 0 when it can't be read.
[[nodiscard]] uint64_t availableMemory();

// The default budget: three quarters of the memory available now, and at
// most half of an address-space limit in force; no limit (0) when neither
// is known.
[[nodiscard]] uint64_t defaultMemoryBudget();

// Reads a size such as "1048576", "512K", "300M", "2G" or "1.5G" (binary
// multiples, an optional trailing "B" or "iB"). False for anything else or
// for a size of 0 or past 2^63 bytes.
[[nodiscard]] bool parseByteSize(const std::string& text, uint64_t* bytes);

// A size for messages: "512 bytes", "20.0 KiB", "300.0 MiB", "2.00 GiB".
[[nodiscard]] std::string describeBytes(uint64_t bytes);

// A 64-bit hash of the bytes of data, continuing from seed; equal for equal
// bytes on every platform. Not for adversaries: it tells apart files that
// differ by accident.
[[nodiscard]] uint64_t contentHash(const void* data, size_t size, uint64_t seed);
