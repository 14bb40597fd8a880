// run_configs.h: the index configurations of one vorn_eval run: the base
// configuration file, the overrides of --set, the product of the --sweep
// lists, and the temporary file each configuration is loaded from, since the
// parameter set is built from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lsh.h"

struct Setting {
    std::string key;
    std::string value;
};

struct Sweep {
    std::string key;
    std::vector<std::string> values;  // in the order given
};

// One of the keys of vorn::Params.
[[nodiscard]] bool isConfigKey(const std::string& key);

// Parses "key=value" (a configuration key, a value without line breaks).
// Returns an empty string, or the error.
[[nodiscard]] std::string parseSetting(const std::string& text, Setting* out);
// Parses "key=v1,v2,...": a configuration key other than dimension and one
// or more non-empty values. Returns an empty string, or the error.
[[nodiscard]] std::string parseSweep(const std::string& text, Sweep* out);

// The product of the sweeps, the first sweep varying slowest: each row holds
// one setting per sweep, in the order of the sweeps. No sweep gives one
// empty row. A key swept twice is refused by the caller (see sweepError).
[[nodiscard]] std::vector<std::vector<Setting>> sweepRows(const std::vector<Sweep>& sweeps);
// The error for sweeps that name a key twice, or an empty string.
[[nodiscard]] std::string sweepError(const std::vector<Sweep>& sweeps);

// The text of a configuration file that reads like base_text followed by
// the overrides, one "key=value" line each, so that the overrides stand
// (the loader keeps the last value of a key). A base text that does not end
// in a newline has its last character replaced by one: the loader drops
// that character unseen, and would otherwise read the first override as the
// rest of that line.
[[nodiscard]] std::string composeConfig(const std::string& base_text, const std::vector<Setting>& overrides);

// The text of a configuration that vorn::Params reads (strictly) as
// base_text with the overrides applied: a key the overrides set (the last
// time they set it) replaces the base's line of that key, and when the
// family they leave is given, the base's keys of the other family are left
// out, so that fashion-mnist.conf with family=cells makes a cells index.
// A line left out leaves an empty line, so that the base's lines keep
// their numbers; the overrides follow. A last line without a newline is
// read whole.
[[nodiscard]] std::string composeParams(const std::string& base_text, const std::vector<Setting>& overrides);

// "key=value key=value", or "-" for no setting.
[[nodiscard]] std::string describeSettings(const std::vector<Setting>& settings);

// A configuration text in a temporary file, removed with the object.
class ConfigFile {
public:
    ConfigFile() = default;
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;
    ~ConfigFile();

    // Writes text to a new temporary file. An empty string, or the error.
    [[nodiscard]] std::string write(const std::string& text);
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// loadConfigFile without its echo on standard output; error messages
// still go to standard error.
[[nodiscard]] int32_t loadConfigQuietly(const char* path, LshConf* conf);
// initVornParam without the configuration echo on standard output.
[[nodiscard]] int32_t initVornParamQuietly(const char* path);
