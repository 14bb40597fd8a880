// config.cpp: settings, sweeps and the temporary configuration files.
#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vorn.h"

namespace {

// Turns key=value arguments into configuration text, stores such text in temporary files and loads
// configuration files. parseSweep builds on parseSetting, sweepRows expands sweeps into lists of
// settings, and composeConfig adds such a list to a base text that ConfigFile::write can put on
// disk. The text functions that can fail return an empty string for success and a message
// otherwise, and the parsers fill their output only on success. The keys here are also spelled out
// in parseSetting's message, so a new key belongs in both places.
constexpr std::array<const char*, 18> kConfigKeys = {
    "r", "w", "k", "l", "size", "dimension", "offset", "max_steps", "p", "lsh_type", "optimize_kickout",
    "seed", "family", "cells", "train_sample", "train_iterations", "load", "placement"};

// The bytes of the file at path; false when it cannot be read.
bool readConfigText(const char* path, std::string* text) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[4096];
    size_t n = 0;
    text->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    // fread returns 0 at the end of the file as well as on an error, so the stream is asked which
    // it was, before fclose ends its life.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

bool isConfigKey(const std::string& key) {
    return std::any_of(kConfigKeys.begin(), kConfigKeys.end(), [&](const char* known) { return key == known; });
}

// Splits at the first '=', so a value may itself contain one. An empty value passes here, while
// parseSweep refuses it.
std::string parseSetting(const std::string& text, Setting* out) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return "setting '" + text + "' is not of the form key=value.";
    Setting setting{text.substr(0, equals), text.substr(equals + 1)};
    if (!isConfigKey(setting.key)) {
        return "'" + setting.key + "' is not a configuration key (r, w, k, l, size, dimension, offset, "
               "max_steps, p, lsh_type, optimize_kickout, seed, family, cells, train_sample, train_iterations, load, placement).";
    }
    // composeConfig writes one setting per line, so a line break inside a value would start
    // another line of configuration.
    if (setting.value.find_first_of("\r\n") != std::string::npos) {
        return "the value of " + setting.key + " holds a line break.";
    }
    *out = std::move(setting);
    return {};
}

// "k=4,8" gives the values 4 and 8, and a single value is a sweep of one. "k=4,,8", "k=4," and
// "k=" fail for their empty value.
std::string parseSweep(const std::string& text, Sweep* out) {
    Setting whole;
    std::string error = parseSetting(text, &whole);
    if (!error.empty()) return error;
    if (whole.key == "dimension") return "dimension can't be swept: it belongs to the data.";
    Sweep sweep{whole.key, {}};
    size_t start = 0;
    for (;;) {
        const size_t comma = whole.value.find(',', start);
        std::string value = whole.value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (value.empty()) return "sweep of " + whole.key + " has an empty value in '" + whole.value + "'.";
        sweep.values.push_back(std::move(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = std::move(sweep);
    return {};
}

std::string sweepError(const std::vector<Sweep>& sweeps) {
    for (size_t i = 0; i < sweeps.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // A key swept twice would put two values for it in each row of sweepRows.
            if (sweeps[i].key == sweeps[j].key) return "key " + sweeps[i].key + " is swept twice.";
        }
    }
    return {};
}

// All combinations, the last sweep varying fastest: k=4,8 with l=1,2 gives k=4 l=1, k=4 l=2, k=8
// l=1, k=8 l=2. It starts from one empty row, so no sweeps still give one row, without overrides.
std::vector<std::vector<Setting>> sweepRows(const std::vector<Sweep>& sweeps) {
    std::vector<std::vector<Setting>> rows(1);
    for (const Sweep& sweep : sweeps) {
        std::vector<std::vector<Setting>> next;
        next.reserve(rows.size() * sweep.values.size());
        for (const std::vector<Setting>& row : rows) {
            for (const std::string& value : sweep.values) {
                std::vector<Setting> extended = row;
                extended.push_back(Setting{sweep.key, value});
                next.push_back(std::move(extended));
            }
        }
        rows = std::move(next);
    }
    return rows;
}

std::string composeConfig(const std::string& base_text, const std::vector<Setting>& overrides) {
    std::string text = base_text;
    if (!text.empty() && text.back() != '\n') text.back() = '\n';
    // Overrides go after the base lines, in the order given; a key that the base also sets then
    // appears twice, the override later.
    for (const Setting& setting : overrides) text += setting.key + "=" + setting.value + "\n";
    return text;
}

std::string describeSettings(const std::vector<Setting>& settings) {
    if (settings.empty()) return "-";
    std::string text;
    for (const Setting& setting : settings) {
        if (!text.empty()) text += ' ';
        text += setting.key + "=" + setting.value;
    }
    return text;
}

// The file lives no longer than this object, so its path must not be used afterwards.
ConfigFile::~ConfigFile() {
    if (!path_.empty()) std::remove(path_.c_str());
}

// An object keeps one file at a time: a second call removes the earlier file and makes a new one
// under another name. Returns an empty string on success.
std::string ConfigFile::write(const std::string& text) {
    if (!path_.empty()) std::remove(path_.c_str());
    std::error_code missing;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(missing);
    if (missing) {
        const char* named = std::getenv("TMPDIR");
        return "can't make a temporary configuration file" +
               (named == nullptr ? std::string() : " in TMPDIR=" + std::string(named)) + ": " + missing.message() + ".";
    }
    std::string pattern = (folder / "vorn-eval-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X's, so pattern holds the real
    // path afterwards.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return "can't make a temporary configuration file: " + std::string(std::strerror(errno)) + ".";
    // Recorded before the first write, so that the destructor also removes a file whose writing
    // failed.
    path_ = pattern;
    size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the text, so the loop goes on from what was accepted.
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step <= 0) {
            // Copied before close, which can change errno.
            const std::string reason = std::strerror(errno);
            close(fd);
            return "can't write " + path_ + ": " + reason + ".";
        }
        written += static_cast<size_t>(step);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) return "can't write " + path_ + ": " + std::strerror(errno) + ".";
    return {};
}

// Returns 0 on success and -1 after a message on stderr. If the file can't be read, conf is zeroed
// first, so the caller doesn't see old values.
int32_t loadConfigQuietly(const char* path, LshConf* conf) {
    std::string text;
    std::string error;
    if (!readConfigText(path, &text)) {
        std::memset(conf, 0, sizeof(*conf));
        std::fprintf(stderr, "can't read configration file: %s.\n", path);
        return -1;
    }
    if (parseConfig(text, path, conf, &error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}

// Success is 1 here, not 0 as in loadConfigQuietly. A failure that leaves error empty returns -1
// without a message.
int32_t initVornParamQuietly(const char* path) {
    std::string text;
    std::string error;
    if (!readConfigText(path, &text)) {
        std::fprintf(stderr, "can't read configration file: %s.\n", path);
        return -1;
    }
    if (publishVornParam(text, path, &error) == 1) return 1;
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}
