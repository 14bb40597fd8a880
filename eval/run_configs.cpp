// run_configs.cpp: settings, sweeps and the temporary configuration files.
#include "run_configs.h"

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

#include "params_internal.h"
#include "vorn.h"

namespace {

// The bytes of the file at path; false when it cannot be read.
bool readConfigText(const char* path, std::string* text) {
    // The file is opened in binary mode and read in pieces of at most 4096 bytes, so the text
    // holds the bytes as they are on disk, line ends included.
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[4096];
    size_t n = 0;
    // Cleared first because the pieces are appended: a string used before would otherwise keep its
    // old text in front.
    text->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    // fread returns 0 at the end of the file and on an error alike, so ferror decides between
    // them. It has to be asked before fclose, after which the stream can't be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

bool isConfigKey(const std::string& key) { return vorn::findParamKey(key) != nullptr; }

namespace {

// "r, w, k, ...": every key, in the order of the library's table.
std::string configKeyList() {
    std::string list;
    for (const vorn::ParamKey& key : vorn::paramKeys()) {
        if (!list.empty()) list += ", ";
        list += key.name;
    }
    return list;
}

// The key of a "key=value" line, or an empty view for a comment or a line without '='.
std::string_view keyOfLine(std::string_view line) {
    // The empty test comes first because front() needs at least one character. Only a '#' in the
    // first column makes a comment here.
    if (line.empty() || line.front() == '#') return {};
    const size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : line.substr(0, equals);
}

}  // namespace

std::string parseSetting(const std::string& text, Setting* out) {
    // The first '=' splits the text, so the value may hold more of them: "a=b=c" gives key "a" and
    // value "b=c". An empty value passes here; parseSweep refuses it for its own lists.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return "setting '" + text + "' is not of the form key=value.";
    Setting setting{text.substr(0, equals), text.substr(equals + 1)};
    if (!isConfigKey(setting.key)) {
        return "'" + setting.key + "' is not a configuration key (" + configKeyList() + ").";
    }
    // composeConfig and composeParams write each setting as one line, so a line break in a value
    // would start a second line that could set another key.
    if (setting.value.find_first_of("\r\n") != std::string::npos) {
        return "the value of " + setting.key + " holds a line break.";
    }
    *out = std::move(setting);
    return {};
}

std::string parseSweep(const std::string& text, Sweep* out) {
    // The whole list is first parsed as one setting, which applies the key and line break checks
    // once for all its values.
    Setting whole;
    std::string error = parseSetting(text, &whole);
    if (!error.empty()) return error;
    if (whole.key == "dimension") return "dimension can't be swept: it belongs to the data.";
    Sweep sweep{whole.key, {}};
    size_t start = 0;
    for (;;) {
        const size_t comma = whole.value.find(',', start);
        // For "10,20" the first pass takes 0 to 2 and the second starts at 3. After a trailing
        // comma start equals the size, substr gives an empty value, and the sweep is refused.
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
            if (sweeps[i].key == sweeps[j].key) return "key " + sweeps[i].key + " is swept twice.";
        }
    }
    return {};
}

std::vector<std::vector<Setting>> sweepRows(const std::vector<Sweep>& sweeps) {
    // Starting from one empty row makes no sweep give one empty row. Sweeps of 1,2 and then 3,4
    // grow it to (1), (2), then to (1,3), (1,4), (2,3), (2,4).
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
    for (const Setting& setting : overrides) text += setting.key + "=" + setting.value + "\n";
    return text;
}

std::string composeParams(const std::string& base_text, const std::vector<Setting>& overrides) {
    // The family the overrides leave: the last they give, else the base's.
    std::string family;
    // The views point into base_text, which must stay unchanged while they are used.
    std::vector<std::string_view> lines;
    // A final newline adds no extra line: start then equals the size and the loop ends, so "a\nb"
    // and "a\nb\n" both give two lines.
    for (size_t start = 0; start < base_text.size();) {
        size_t end = base_text.find('\n', start);
        if (end == std::string::npos) end = base_text.size();
        lines.push_back(std::string_view(base_text).substr(start, end - start));
        if (keyOfLine(lines.back()) == "family") family = lines.back().substr(lines.back().find('=') + 1);
        start = end + 1;
    }
    for (const Setting& setting : overrides) {
        if (setting.key == "family") family = setting.value;
    }
    // The owner whose keys are left out. kCommon means that nothing is dropped, which covers a
    // missing family and any value other than the two known here.
    const vorn::KeyOwner other = family == "cells" ? vorn::KeyOwner::kLsh
                                 : family == "lsh" ? vorn::KeyOwner::kCells
                                                   : vorn::KeyOwner::kCommon;
    // From 0 this asks whether any override sets the key; from i + 1, whether a later one does.
    const auto overridden = [&](std::string_view key, size_t from) {
        for (size_t i = from; i < overrides.size(); ++i) {
            if (overrides[i].key == key) return true;
        }
        return false;
    };
    // A key the table doesn't know is not dropped, so it stays in the text for the reader of the
    // configuration to judge.
    const auto dropped = [&](std::string_view key) {
        const vorn::ParamKey* known = vorn::findParamKey(key);
        return known != nullptr && other != vorn::KeyOwner::kCommon && known->owner == other;
    };
    std::string text;
    for (const std::string_view line : lines) {
        const std::string_view key = keyOfLine(line);
        // A line left out stays as an empty one, so that the base's lines keep their numbers.
        if (key.empty() || (!overridden(key, 0) && !dropped(key))) text += line;
        text += '\n';
    }
    // Just the last setting of a key is written: k=5, w=2, k=7 leaves w=2 and k=7, so no key
    // appears twice among the overrides.
    for (size_t i = 0; i < overrides.size(); ++i) {
        if (!overridden(overrides[i].key, i + 1)) text += overrides[i].key + "=" + overrides[i].value + "\n";
    }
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

ConfigFile::~ConfigFile() {
    if (!path_.empty()) std::remove(path_.c_str());
}

std::string ConfigFile::write(const std::string& text) {
    // An object used again gives up its earlier file first, so that it doesn't leave it behind.
    if (!path_.empty()) std::remove(path_.c_str());
    std::error_code missing;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(missing);
    if (missing) {
        const char* named = std::getenv("TMPDIR");
        return "can't make a temporary configuration file" +
               (named == nullptr ? std::string() : " in TMPDIR=" + std::string(named)) + ": " + missing.message() + ".";
    }
    // mkstemp replaces the six X in place and creates the file, so it needs a writable string
    // rather than a constant.
    std::string pattern = (folder / "vorn-eval-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return "can't make a temporary configuration file: " + std::string(std::strerror(errno)) + ".";
    // Kept before the first byte is written, so that the destructor also removes a file whose
    // writing failed.
    path_ = pattern;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
        if (step <= 0) {
            // The reason is copied before close, which may change errno.
            const std::string reason = std::strerror(errno);
            close(fd);
            return "can't write " + path_ + ": " + reason + ".";
        }
        written += static_cast<size_t>(step);
    }
    // Some file systems report a failed write no sooner than at close, so its result counts as
    // part of the writing.
    if (close(fd) != 0) return "can't write " + path_ + ": " + std::strerror(errno) + ".";
    return {};
}

int32_t loadConfigQuietly(const char* path, LshConf* conf) {
    std::string text;
    std::string error;
    if (!readConfigText(path, &text)) {
        std::memset(conf, 0, sizeof(*conf));
        std::fprintf(stderr, "can't read the configuration file %s.\n", path);
        return -1;
    }
    if (parseConfig(text, path, conf, &error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}

int32_t initVornParamQuietly(const char* path) {
    std::string text;
    std::string error;
    if (!readConfigText(path, &text)) {
        std::fprintf(stderr, "can't read the configuration file %s.\n", path);
        return -1;
    }
    // Success is 1 here, while loadConfigQuietly returns 0 for it; both return -1 on failure.
    if (publishVornParam(text, path, &error) == 1) return 1;
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
}
