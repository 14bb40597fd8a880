// params.cpp: vorn::Params read from configuration text with the loader's
// rules, and the checks an index makes before it builds.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "params_internal.h"
#include "vorn/error.h"

namespace vorn {
namespace {

// The value of the key "seed" when a line of text sets it: the loader's
// line rules (a line starting with "#" or empty is skipped, the last
// character of a line is its newline, the key is everything before the
// first "="), the last such line winning. Throws for a value that is not a
// whole number from 0 to 4294967295.
void readSeed(std::string_view text, Params* params) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = has_newline ? end + 1 : end;
        if (!has_newline && !line.empty()) line.remove_suffix(1);  // the loader drops the last character
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != "seed") continue;
        const std::string value(line.substr(equals + 1));
        char* stop = nullptr;
        errno = 0;
        const unsigned long long seed = value.empty() || value.front() < '0' || value.front() > '9'
                                            ? 0ULL
                                            : std::strtoull(value.c_str(), &stop, 10);
        if (stop == nullptr || *stop != '\0' || errno == ERANGE || seed > 4294967295ULL) {
            throw Error("param seed need to be setted correctly.");
        }
        params->seed = static_cast<std::uint32_t>(seed);
    }
}

Params fromConf(const LshConf& conf, std::uint32_t seed) {
    return Params{
        .r = conf.r, .w = conf.w, .k = conf.k, .l = conf.l, .size = conf.size,
        .dimension = conf.dimension, .offset = conf.offset, .max_steps = conf.max_steps,
        .p = conf.p, .lsh_type = conf.lsh_type == 1 ? LshType::kHamming : LshType::kE2lsh,
        .optimize_kickout = conf.optimize_kickout == 1, .seed = seed,
    };
}

// A Hamming p is the index of a stable distribution, which exists only in (0, 2].
void checkHammingP(const Params& params, const char* name) {
    if (params.lsh_type != LshType::kHamming) return;
    if (params.p > 0.0F && params.p <= 2.0F) return;
    char text[160];
    std::snprintf(text, sizeof text, "param p of %s is %g: Hamming LSH needs a value in (0, 2].", name,
                  static_cast<double>(params.p));
    throw Error(text);
}

Params parse(std::string_view text, const char* name) {
    LshConf conf{};
    std::string error;
    if (!parseConfig(text, name, &conf, &error)) throw Error(error);
    Params params = fromConf(conf, 1);
    readSeed(text, &params);
    checkHammingP(params, name);
    return params;
}

[[noreturn]] void refuse(const char* key, const char* name, const char* need) {
    char text[200];
    std::snprintf(text, sizeof text, "param %s is missing from %s: it must be %s.", key, name, need);
    throw Error(text);
}

bool positiveFinite(float value) { return value > 0.0F && std::isfinite(value); }

}  // namespace

Params Params::fromString(std::string_view text) { return parse(text, "the given text"); }

Params Params::fromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    if (file) contents << file.rdbuf();
    if (!file || file.bad()) {
        throw Error("can't read configration file: " + path + ".");
    }
    return parse(contents.str(), path.c_str());
}

std::string Params::toString() const {
    std::string text;
    char line[96];
    auto put_float = [&](const char* key, float value) {
        if (value == 0.0F) return;
        std::snprintf(line, sizeof line, "%s=%.9g\n", key, static_cast<double>(value));
        text += line;
    };
    auto put_int = [&](const char* key, std::int32_t value, bool always) {
        if (value == 0 && !always) return;
        std::snprintf(line, sizeof line, "%s=%d\n", key, value);
        text += line;
    };
    put_float("r", r);
    if (lsh_type == LshType::kE2lsh) put_float("w", w);
    put_int("k", k, false);
    put_int("l", l, false);
    put_int("size", size, false);
    put_int("dimension", dimension, false);
    put_int("offset", offset, true);
    put_int("max_steps", max_steps, false);
    put_float("p", p);
    text += lsh_type == LshType::kHamming ? "lsh_type=h\n" : "lsh_type=e\n";
    text += optimize_kickout ? "optimize_kickout=on\n" : "optimize_kickout=off\n";
    std::snprintf(line, sizeof line, "seed=%u\n", seed);
    text += line;
    return text;
}

LshConf toLshConf(const Params& params) {
    return LshConf{
        .r = params.r, .w = params.lsh_type == LshType::kHamming ? 1.0F : params.w,
        .k = params.k, .l = params.l, .size = params.size, .dimension = params.dimension,
        .offset = params.offset, .max_steps = params.max_steps, .p = params.p,
        .lsh_type = static_cast<int32_t>(params.lsh_type),
        .optimize_kickout = params.optimize_kickout ? 1 : 0,
    };
}

void checkBuildable(const Params& params, const char* name) {
    if (params.lsh_type != LshType::kE2lsh && params.lsh_type != LshType::kHamming) {
        throw Error(std::string("param lsh_type of ") + name + " is neither E2LSH nor Hamming LSH.");
    }
    if (!positiveFinite(params.r)) refuse("r", name, "a finite number above 0");
    if (params.lsh_type == LshType::kE2lsh && !positiveFinite(params.w)) {
        refuse("w", name, "a finite number above 0");
    }
    if (params.lsh_type == LshType::kHamming && params.k < 1) refuse("k", name, "1 or more for Hamming LSH");
    if (params.k < 0) refuse("k", name, "0 or more");
    if (params.l < 1) refuse("l", name, "1 or more");
    if (params.size < 1) refuse("size", name, "1 or more");
    if (params.dimension < 1) refuse("dimension", name, "1 or more");
    if (params.offset < 0) refuse("offset", name, "0 or more");
    if (params.max_steps < 0) refuse("max_steps", name, "0 or more");
    checkHammingP(params, name);
}

}  // namespace vorn
