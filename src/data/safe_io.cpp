// safe_io.cpp: output checks, whole-or-nothing writes, the memory budget.
#include "safe_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "file_io.h"

namespace {

namespace fs = std::filesystem;

// The path made absolute and normal, with the symbolic links of the part
// that exists resolved.
fs::path normalPath(const std::string& path) {
    std::error_code error;
    // Made absolute first, since weakly_canonical can leave a path relative when no part of it
    // exists.
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    // When links can't be resolved, as in a loop of them, only the text of the path is normalised.
    if (error) resolved = fs::absolute(path, error).lexically_normal();
    return resolved;
}

bool sameFile(const std::string& a, const std::string& b) {
    // Comparing paths first also matches two names of a file that doesn't exist yet, where stat
    // would fail.
    if (normalPath(a) == normalPath(b)) return true;
    struct stat first{};
    struct stat second{};
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string errorText(const std::string& path, const char* what, int code) {
    return path + ": can't " + what + ": " + std::strerror(code) + ".";
}

// write may accept fewer bytes than asked, so each round continues from done. A call interrupted
// by a signal is repeated, and empty data succeeds without a call.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each output is compared with the inputs, then with the outputs before it, so no pair of outputs
// is tested twice. The first clash ends the search.
std::string checkOutputsApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath& output = outputs[i];
        if (output.path.empty()) continue;
        for (const NamedPath& input : inputs) {
            if (input.path.empty() || !sameFile(output.path, input.path)) continue;
            return "option " + output.option + " names " + output.path + ", the same file as the input of " +
                   input.option + " (" + input.path + "): writing it would destroy that input.";
        }
        for (size_t j = 0; j < i; ++j) {
            if (outputs[j].path.empty() || !sameFile(output.path, outputs[j].path)) continue;
            return "options " + outputs[j].option + " and " + output.option + " name the same file (" +
                   outputs[j].path + " and " + output.path + "): one output would replace the other.";
        }
    }
    return {};
}

std::string writeFileAtomically(const std::string& path, const std::string& data) {
    // A new file in the folder of path's target (unnamed until it is whole
    // where the system allows), flushed and renamed over it; one that is not
    // a regular file is written directly.
    vorn::fileio::Replacement file;
    if (const int error = file.open(path, /*in_place=*/true)) return errorText(path, "write", error);
    if (!writeAll(file.fd(), data)) {
        // Saved before discard, since cleaning up could change errno.
        const int code = errno;
        file.discard();
        return errorText(path, "write", code);
    }
    const char* step = "";
    if (const int error = file.commit(&step)) return errorText(path, "write", error);
    return {};
}

uint64_t availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    // Each line holds a key, a number and perhaps a unit; getline drops the rest so that the next
    // read starts at a key.
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return value * 1024;
    }
    return 0;
}

uint64_t defaultMemoryBudget() {
    // Dividing first can't overflow, and an unknown 0 stays 0; 16 GiB gives 12 GiB.
    uint64_t budget = availableMemory() / 4 * 3;
    // Under an address-space limit, half of it: the index and the libraries
    // need the rest.
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t half = static_cast<uint64_t>(limit.rlim_cur) / 2;
        // A budget of 0 means unknown here; the minimum with it would be 0, which MemoryBudget
        // takes as no limit.
        budget = budget == 0 ? half : std::min(budget, half);
    }
    return budget;
}

// Splits text into a leading number and a unit, then scales by a power of two: "1.5G" gives 1.5,
// shift 30 and 1610612736 bytes. On false, *bytes is left untouched.
bool parseByteSize(const std::string& text, uint64_t* bytes) {
    size_t end = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end == 0 || text[0] == '.' || std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '.') > 1) {
        return false;
    }
    const std::string number = text.substr(0, end);
    std::string unit = text.substr(end);
    // "KiB", "KB" and "K" all reduce to "K" and mean 1024; a lone "B" is kept for the test below.
    if (unit.ends_with("iB")) {
        unit.resize(unit.size() - 2);
    } else if (unit.size() > 1 && unit.ends_with("B")) {
        unit.resize(unit.size() - 1);
    }
    int shift = 0;
    if (unit.empty() || unit == "B") {
        shift = 0;
    } else if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (unit == "T") {
        shift = 40;
    } else {
        return false;
    }
    // Plain bytes must be whole: "1.5B" fails, while "1.5K" is 1536.
    if (shift == 0 && number.find('.') != std::string::npos) return false;
    const long double value = std::strtold(number.c_str(), nullptr) * std::ldexp(1.0L, shift);
    // Tested after scaling, so "0.5K" passes as 512. The upper bound also keeps the cast within
    // uint64_t.
    if (!(value >= 1.0L) || value > std::ldexp(1.0L, 63)) return false;
    *bytes = static_cast<uint64_t>(value);
    return true;
}

// Picks the largest unit that bytes reaches, so 1536 gives "1.5 KiB". GiB is the last one: 1 TiB
// reads "1024.00 GiB".
std::string describeBytes(uint64_t bytes) {
    char text[64];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < (uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    }
    return text;
}

// Whole 32-byte blocks feed four lanes, eight bytes each; the lanes are folded into one word and
// the remaining bytes go in singly. With 70 bytes, two blocks cover 64 and the tail loop takes 6.
// Changing a constant, a rotation or the order of steps changes the hash of the same bytes.
uint64_t contentHash(const void* data, size_t size, uint64_t seed) {
    static_assert(std::endian::native == std::endian::little, "words are read as little-endian");
    constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
    constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Four lanes so that long inputs hash at memory speed.
    uint64_t lanes[4] = {seed + kPrime1, seed ^ kPrime2, seed + 0x165667B19E3779F9ULL, seed - kPrime1};
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word = 0;
            // memcpy, because data need not be aligned to 8 bytes.
            std::memcpy(&word, bytes + at + 8 * static_cast<size_t>(lane), 8);
            lanes[lane] = std::rotl(lanes[lane] + word * kPrime2, 31) * kPrime1;
        }
    }
    // Different rotations make the order of the lanes count, and size enters the hash as well.
    uint64_t hash = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) +
                    std::rotl(lanes[3], 18) + static_cast<uint64_t>(size);
    for (; at < size; ++at) hash = std::rotl(hash ^ (static_cast<uint64_t>(bytes[at]) * kPrime1), 11) * kPrime2;
    // The shifts carry high bits down and the multiplications carry low bits up, so the last bytes
    // also spread over the whole word.
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime1;
    hash ^= hash >> 32;
    return hash;
}
