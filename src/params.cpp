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

// One "key=value" line of text with the loader's line rules: a line
// starting with "#" or empty is skipped, the last character of a line is its
// newline, the key is everything before the first "=".
template <typename Visit>
void forEachSetting(std::string_view text, Visit visit) {
    size_t start = 0;
    // Each pass moves start beyond the newline it found, so text that ends in a newline leaves the
    // loop without an extra empty line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = has_newline ? end + 1 : end;
        if (!has_newline && !line.empty()) line.remove_suffix(1);  // the loader drops the last character
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        // A line without "=" is passed over silently. Only the first "=" divides, so "a=b=c" gives
        // the key "a" and the value "b=c". Nothing is trimmed: " seed=1" has the key " seed",
        // which readIndexKeys does not match.
        if (equals == std::string_view::npos) continue;
        visit(line.substr(0, equals), std::string(line.substr(equals + 1)));
    }
}

// value as a whole number from low to high, or false.
bool wholeNumber(const std::string& value, unsigned long long low, unsigned long long high,
                 unsigned long long* out) {
    // strtoull would itself skip leading blanks and take a sign, turning "-1" into a huge number,
    // so the first character has to be a digit.
    if (value.empty() || value.front() < '0' || value.front() > '9') return false;
    char* stop = nullptr;
    // strtoull sets errno on overflow but does not clear it on success; an ERANGE left by an
    // earlier call would refuse a good number.
    errno = 0;
    const unsigned long long number = std::strtoull(value.c_str(), &stop, 10);
    // stop must be at the end of the value, which refuses "12x" and also "12\r" from a file with
    // CRLF line ends. On false, *out keeps what it held.
    if (*stop != '\0' || errno == ERANGE || number < low || number > high) return false;
    *out = number;
    return true;
}

// The value is cut to 40 characters to leave room for the requirement after it. snprintf bounds
// the whole message, so a long name shortens it and cannot overrun text.
[[noreturn]] void refuseValue(const char* key, const char* name, const std::string& value, const char* need) {
    char text[240];
    std::snprintf(text, sizeof text, "param %s of %s is '%.40s': it must be %s.", key, name, value.c_str(), need);
    throw Error(text);
}

// The keys the configuration loader does not know: "seed" (a whole number
// from 0 to 4294967295), those of the cells family and "placement"; the
// last line of a key wins.
void readIndexKeys(std::string_view text, const char* name, Params* params) {
    // This is a second pass over text that the loader has already accepted, so a key unknown here
    // is ignored. Lines are applied in order as they are checked: a bad "cells" line throws even
    // when a later "cells" line is good.
    forEachSetting(text, [&](std::string_view key, const std::string& value) {
        unsigned long long number = 0;
        if (key == "seed") {
            if (!wholeNumber(value, 0, 4294967295ULL, &number)) throw Error("param seed need to be setted correctly.");
            params->seed = static_cast<std::uint32_t>(number);
        } else if (key == "family") {
            if (value == "lsh") {
                params->family = Family::kLsh;
            } else if (value == "cells") {
                params->family = Family::kCells;
            } else {
                refuseValue("family", name, value, "lsh or cells");
            }
        } else if (key == "cells") {
            if (!wholeNumber(value, 1, 65535, &number)) refuseValue("cells", name, value, "a whole number from 1 to 65535");
            params->cells = static_cast<std::int32_t>(number);
        } else if (key == "train_sample") {
            // The upper bound is the largest int32, so the cast below keeps the value.
            if (!wholeNumber(value, 0, 2147483647ULL, &number)) {
                refuseValue("train_sample", name, value, "a whole number from 0 to 2147483647");
            }
            params->train_sample = static_cast<std::int32_t>(number);
        } else if (key == "train_iterations") {
            if (!wholeNumber(value, 0, 1000000, &number)) {
                refuseValue("train_iterations", name, value, "a whole number from 0 to 1000000");
            }
            params->train_iterations = static_cast<std::int32_t>(number);
        } else if (key == "load") {
            char* stop = nullptr;
            const float load = value.empty() ? 0.0F : std::strtof(value.c_str(), &stop);
            // An empty value leaves stop null, so that test has to come before *stop. The range is
            // written as a negated "inside" test because strtof accepts "nan", which fails both
            // comparisons and is refused this way.
            if (value.empty() || *stop != '\0' || !(load > 0.0F && load <= 1.0F)) {
                refuseValue("load", name, value, "a number above 0 and at most 1");
            }
            params->load = load;
        } else if (key == "placement") {
            if (value == "any") {
                params->placement = Placement::kAny;
            } else if (value == "robust") {
                params->placement = Placement::kRobust;
            } else {
                refuseValue("placement", name, value, "any or robust");
            }
        }
    });
}

// Only the loader's keys and the seed are set; family, cells, placement and the training keys keep
// the defaults of Params until readIndexKeys changes them. An lsh_type other than 1 is taken as
// E2LSH.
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
    // NaN fails both comparisons, so it goes on to the error.
    if (params.p > 0.0F && params.p <= 2.0F) return;
    char text[160];
    std::snprintf(text, sizeof text, "param p of %s is %g: Hamming LSH needs a value in (0, 2].", name,
                  static_cast<double>(params.p));
    throw Error(text);
}

// The loader runs first, so its errors win over those of the index keys. The seed is 1 unless a
// "seed" line replaces it. p is checked last; the other needs of an index are left to
// checkBuildable.
Params parse(std::string_view text, const char* name) {
    LshConf conf{};
    std::string error;
    if (!parseConfig(text, name, &conf, &error)) throw Error(error);
    Params params = fromConf(conf, 1);
    readIndexKeys(text, name, &params);
    checkHammingP(params, name);
    return params;
}

// The counterpart of refuseValue for checkBuildable, which has the parsed number and no longer its
// text, so the message gives the key and the need alone.
[[noreturn]] void refuse(const char* key, const char* name, const char* need) {
    char text[200];
    std::snprintf(text, sizeof text, "param %s is missing from %s: it must be %s.", key, name, need);
    throw Error(text);
}

// NaN fails the first test and infinity the second.
bool positiveFinite(float value) { return value > 0.0F && std::isfinite(value); }

}  // namespace

// Text written in code rarely ends in a newline; the loader's rule of
// dropping a last line's final character would turn "seed=42" into 4, so the
// last line is completed first. A file keeps the loader's reading exactly.
Params Params::fromString(std::string_view text) {
    // empty() guards back(), which is undefined on empty text. Empty text reaches the loader
    // unchanged, not as one blank line.
    if (text.empty() || text.back() == '\n') return parse(text, "the given text");
    std::string completed(text);
    completed += '\n';
    return parse(completed, "the given text");
}

Params Params::fromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    if (file) contents << file.rdbuf();
    // Copying an empty file sets the fail bit of contents, not of file, so an empty file passes
    // here and goes to parse as empty text.
    if (!file || file.bad()) {
        throw Error("can't read configration file: " + path + ".");
    }
    return parse(contents.str(), path.c_str());
}

// Writes the line form that forEachSetting reads. Each line ends in a newline, so the rule that
// drops a last line's final character takes nothing from a saved text.
std::string Params::toString() const {
    std::string text;
    char line[96];
    auto put_float = [&](const char* key, float value) {
        if (value == 0.0F) return;
        // Nine significant digits are enough to read the same float back.
        std::snprintf(line, sizeof line, "%s=%.9g\n", key, static_cast<double>(value));
        text += line;
    };
    // A zero is left out unless always is set, as it is for offset.
    auto put_int = [&](const char* key, std::int32_t value, bool always) {
        if (value == 0 && !always) return;
        std::snprintf(line, sizeof line, "%s=%d\n", key, value);
        text += line;
    };
    put_float("r", r);
    // w counts for E2LSH alone: toLshConf puts 1 in its place for Hamming, and checkBuildable does
    // not look at it there.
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
    // An lsh index gets no family line, and any cells settings it holds are not written.
    if (family == Family::kCells) {
        // With three numbers of 11 characters, such as -2147483648, this text is 85 characters
        // long and still fits in line with its terminator. Another key here needs a larger buffer.
        std::snprintf(line, sizeof line, "family=cells\ncells=%d\ntrain_sample=%d\ntrain_iterations=%d\n", cells,
                      train_sample, train_iterations);
        text += line;
        std::snprintf(line, sizeof line, "load=%.9g\n", static_cast<double>(load));
        text += line;
    }
    if (placement == Placement::kRobust) text += "placement=robust\n";
    return text;
}

// The way back from fromConf; seed, family, placement and the cells keys have no place in the
// record and are dropped. lsh_type is passed as the enum's own number, which must agree with the 1
// that fromConf reads as Hamming.
LshConf toLshConf(const Params& params) {
    return LshConf{
        .r = params.r, .w = params.lsh_type == LshType::kHamming ? 1.0F : params.w,
        .k = params.k, .l = params.l, .size = params.size, .dimension = params.dimension,
        .offset = params.offset, .max_steps = params.max_steps, .p = params.p,
        .lsh_type = static_cast<int32_t>(params.lsh_type),
        .optimize_kickout = params.optimize_kickout ? 1 : 0,
    };
}

// Params may be filled in by code without passing through parse, so ranges tested while reading
// are tested again here. The first failing check throws, so the order decides which key is named.
void checkBuildable(const Params& params, const char* name) {
    if (params.family == Family::kCells) {
        auto need = [name](const char* key, const char* what) {
            char text[200];
            std::snprintf(text, sizeof text, "param %s of %s must be %s for family=cells.", key, name, what);
            throw Error(text);
        };
        if (params.dimension < 1) need("dimension", "1 or more");
        if (params.cells < 1 || params.cells > 65535) need("cells", "from 1 to 65535");
        if (params.train_sample < 0) need("train_sample", "0 or more");
        if (params.train_iterations < 0) need("train_iterations", "0 or more");
        if (!(params.load > 0.0F && params.load <= 1.0F)) need("load", "above 0 and at most 1");
        if (params.max_steps < 0) need("max_steps", "0 or more");
        // The cells family is done here: r, w, k, l, size and the other LSH settings are not
        // looked at.
        return;
    }
    // An enum can hold a number outside its named values through a cast, so family, lsh_type and
    // placement are compared with the values known here.
    if (params.family != Family::kLsh) throw Error(std::string("param family of ") + name + " is neither lsh nor cells.");
    if (params.lsh_type != LshType::kE2lsh && params.lsh_type != LshType::kHamming) {
        throw Error(std::string("param lsh_type of ") + name + " is neither E2LSH nor Hamming LSH.");
    }
    if (!positiveFinite(params.r)) refuse("r", name, "a finite number above 0");
    if (params.lsh_type == LshType::kE2lsh && !positiveFinite(params.w)) {
        refuse("w", name, "a finite number above 0");
    }
    if (params.placement != Placement::kAny && params.placement != Placement::kRobust) {
        throw Error(std::string("param placement of ") + name + " is neither any nor robust.");
    }
    if (params.placement == Placement::kRobust && params.lsh_type != LshType::kE2lsh) {
        throw Error(std::string("param placement of ") + name +
                    " is robust, which needs E2LSH: Hamming LSH has no cells to lie deep in.");
    }
    // k = 0 is refused for Hamming here but passes the next check for E2LSH; a negative k is
    // refused for both.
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
