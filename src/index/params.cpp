// params.cpp: vorn::Params read from and written to configuration text
// through one table of keys, and the checks an index makes before it builds.
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "params_internal.h"
#include "vorn/error.h"

namespace vorn {
namespace {

// The largest std::int32_t. The count keys pass it, or a smaller figure, as their upper bound,
// which is what makes the narrowing cast in readCount lossless.
constexpr unsigned long long kInt32Max = 2147483647ULL;

// A configuration file is a few hundred bytes; anything far beyond is not
// one (a device, a data file given by mistake) and is not read to its end.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// value as a whole number from low to high: digits only, no sign, no blank.
bool wholeNumber(std::string_view value, unsigned long long low, unsigned long long high, unsigned long long* out) {
    unsigned long long number = 0;
    const char* end = value.data() + value.size();
    const auto [stop, fault] = std::from_chars(value.data(), end, number);
    // The empty test comes first because front() needs a character. A number too large for the
    // type comes back as a fault, and "12x" parses but stops at the x, short of end. On any
    // refusal *out keeps its old value.
    if (value.empty() || value.front() == '-' || value.front() == '+' || fault != std::errc() || stop != end ||
        number < low || number > high) {
        return false;
    }
    *out = number;
    return true;
}

// high must not exceed kInt32Max, or the cast below could change the number. Where low is 1, a
// written 0 is refused, so a field at 0 can still mean that the key was left out.
bool readCount(std::string_view value, unsigned long long low, unsigned long long high, std::int32_t* field) {
    unsigned long long number = 0;
    if (!wholeNumber(value, low, high, &number)) return false;
    *field = static_cast<std::int32_t>(number);
    return true;
}

// value as a whole float, read the same in every locale: no blank, no
// sign of plus, nothing after the number.
bool wholeFloat(std::string_view value, float* out) {
    float number = 0.0F;
    const char* end = value.data() + value.size();
    const auto [stop, fault] = std::from_chars(value.data(), end, number);
    // from_chars also takes words such as "inf" and "nan", and they pass here as whole floats.
    // Callers must bound the result themselves, as readPositive and the load key do. A number
    // beyond the range of float is a fault.
    if (value.empty() || fault != std::errc() || stop != end) return false;
    *out = number;
    return true;
}

// A NaN fails the first comparison and an infinity fails the second, so what passes is an ordinary
// positive number.
bool positiveFinite(float value) { return value > 0.0F && std::isfinite(value); }

bool readPositive(std::string_view value, float* field) {
    float number = 0.0F;
    if (!wholeFloat(value, &number) || !positiveFinite(number)) return false;
    *field = number;
    return true;
}

void putCount(std::string* text, const char* key, std::int32_t value) {
    *text += key;
    *text += '=';
    *text += std::to_string(value);
    *text += '\n';
}

// The shortest of %.6g to %.9g that reads back as value.
void putFloat(std::string* text, const char* key, float value) {
    char number[32];
    // Nine significant digits are enough to tell any two floats apart, so for a finite value the
    // loop needs no further case. 0.1F stops at once with "0.1"; 1.0F/3.0F fails at 6 and 7 digits
    // and stops at 8 with 0.33333334.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(number, sizeof number, "%.*g", digits, static_cast<double>(value));
        float back = 0.0F;
        if (wholeFloat(number, &back) && back == value) break;
    }
    *text += key;
    *text += '=';
    *text += number;
    *text += '\n';
}

void putWord(std::string* text, const char* key, const char* word) {
    *text += key;
    *text += '=';
    *text += word;
    *text += '\n';
}

// For fields whose unset value stands for absence: the message gives the need but no value. Use
// outOfRange where the value itself is worth showing. name is the caller's word for the source of
// the parameters.
[[noreturn]] void missing(const char* key, const char* name, const char* need) {
    char text[200];
    std::snprintf(text, sizeof text, "param %s is missing from %s: it must be %s.", key, name, need);
    throw Error(text);
}

[[noreturn]] void outOfRange(const char* key, const char* name, double value, const char* need) {
    char text[200];
    std::snprintf(text, sizeof text, "param %s of %s is %g: it must be %s.", key, name, value, need);
    throw Error(text);
}

// A Hamming p is the index of a stable distribution, which exists only in (0, 2].
void checkHammingP(const Params& params, const char* name) {
    // The range binds Hamming LSH alone; under the other types any p passes here. For Hamming a p
    // of 0, the mark of an absent key, is refused too, and a NaN fails both comparisons below and
    // reaches the throw. Besides being the check of the p key, this is called by parse, so a bad
    // Hamming p is refused as soon as the text is read.
    if (params.lsh_type != LshType::kHamming) return;
    if (params.p > 0.0F && params.p <= 2.0F) return;
    char text[160];
    std::snprintf(text, sizeof text, "param p of %s is %g: Hamming LSH needs a value in (0, 2].", name,
                  static_cast<double>(params.p));
    throw Error(text);
}

// The keys. A field left at 0 reads as absent and is not written, offset
// and the words apart, which are always written for their family.
constexpr ParamKey kKeys[] = {
    {"r", KeyOwner::kLsh, "a finite number above 0",
     [](std::string_view v, Params* p) { return readPositive(v, &p->r); },
     [](const Params& p, std::string* t) { if (p.r != 0.0F) putFloat(t, "r", p.r); },
     [](const Params& p, const char* name) {
         // Sign hashing reads the sides of hyperplanes, which no scale moves.
         if (p.lsh_type != LshType::kSign && !positiveFinite(p.r)) missing("r", name, "a finite number above 0");
     }},
    {"w", KeyOwner::kLsh, "a finite number above 0",
     [](std::string_view v, Params* p) { return readPositive(v, &p->w); },
     [](const Params& p, std::string* t) {
         // For Hamming LSH the width is left out of the text, since parse sets it to 1 whatever
         // the text says.
         if (p.lsh_type != LshType::kHamming && p.w != 0.0F) putFloat(t, "w", p.w);
     },
     [](const Params& p, const char* name) {
         if (p.lsh_type == LshType::kE2lsh && !positiveFinite(p.w)) missing("w", name, "a finite number above 0");
     }},
    {"k", KeyOwner::kLsh, "a whole number from 1 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 1, kInt32Max, &p->k); },
     [](const Params& p, std::string* t) { if (p.k != 0) putCount(t, "k", p.k); },
     [](const Params& p, const char* name) {
         // A k of 0 is refused for Hamming LSH here, and for sign hashing by the check of
         // lsh_type; E2LSH may keep it. Text can't say k=0, so a 0 comes from leaving the key out
         // or from code that sets the field.
         if (p.lsh_type == LshType::kHamming && p.k < 1) missing("k", name, "1 or more for Hamming LSH");
         if (p.k < 0) outOfRange("k", name, p.k, "0 (each vector hashed to 0) or more");
     }},
    {"l", KeyOwner::kLsh, "a whole number from 1 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 1, kInt32Max, &p->l); },
     [](const Params& p, std::string* t) { if (p.l != 0) putCount(t, "l", p.l); },
     [](const Params& p, const char* name) { if (p.l < 1) missing("l", name, "1 or more"); }},
    {"size", KeyOwner::kLsh, "a whole number from 1 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 1, kInt32Max, &p->size); },
     [](const Params& p, std::string* t) { if (p.size != 0) putCount(t, "size", p.size); },
     [](const Params& p, const char* name) { if (p.size < 1) missing("size", name, "1 or more"); }},
    {"dimension", KeyOwner::kCommon, "a whole number from 1 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 1, kInt32Max, &p->dimension); },
     [](const Params& p, std::string* t) { if (p.dimension != 0) putCount(t, "dimension", p.dimension); },
     [](const Params& p, const char* name) { if (p.dimension < 1) missing("dimension", name, "1 or more"); }},
    {"offset", KeyOwner::kLsh, "a whole number from 0 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 0, kInt32Max, &p->offset); },
     [](const Params& p, std::string* t) { putCount(t, "offset", p.offset); },
     [](const Params& p, const char* name) { if (p.offset < 0) outOfRange("offset", name, p.offset, "0 or more"); }},
    {"max_steps", KeyOwner::kCommon, "a whole number from 1 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 1, kInt32Max, &p->max_steps); },
     [](const Params& p, std::string* t) { if (p.max_steps != 0) putCount(t, "max_steps", p.max_steps); },
     [](const Params& p, const char* name) {
         if (p.max_steps < 0) outOfRange("max_steps", name, p.max_steps, "0 (none given) or more");
     }},
    {"p", KeyOwner::kLsh, "a finite number above 0",
     [](std::string_view v, Params* p) { return readPositive(v, &p->p); },
     [](const Params& p, std::string* t) { if (p.p != 0.0F) putFloat(t, "p", p.p); },
     checkHammingP},
    {"lsh_type", KeyOwner::kLsh, "e, h or s",
     [](std::string_view v, Params* p) {
         // The words are matched exactly, case included, and an unknown word leaves the field as
         // it was. The other word keys below follow the same pattern.
         if (v == "e") p->lsh_type = LshType::kE2lsh;
         else if (v == "h") p->lsh_type = LshType::kHamming;
         else if (v == "s") p->lsh_type = LshType::kSign;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) {
         putWord(t, "lsh_type", p.lsh_type == LshType::kHamming ? "h" : p.lsh_type == LshType::kSign ? "s" : "e");
     },
     [](const Params& p, const char* name) {
         // An enum field can be given a number outside its named values by a cast, so the check
         // tests for each name rather than trusting the type. The writer above would show such a
         // value as "e".
         if (p.lsh_type != LshType::kE2lsh && p.lsh_type != LshType::kHamming && p.lsh_type != LshType::kSign) {
             throw Error(std::string("param lsh_type of ") + name + " is none of E2LSH, Hamming LSH and sign.");
         }
         // This needs two fields, so it can't be settled while one key is being read. The k entry
         // stands earlier in the table and has by now refused a negative k; what is caught here is
         // 0 or more than 32.
         if (p.lsh_type == LshType::kSign && (p.k < 1 || p.k > 32)) {
             outOfRange("k", name, p.k, "from 1 to 32 for lsh_type=s (the bits of a table's key)");
         }
     }},
    {"optimize_kickout", KeyOwner::kLsh, "on or off",
     [](std::string_view v, Params* p) {
         if (v == "on") p->optimize_kickout = true;
         else if (v == "off") p->optimize_kickout = false;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) { putWord(t, "optimize_kickout", p.optimize_kickout ? "on" : "off"); },
     nullptr},
    {"seed", KeyOwner::kCommon, "a whole number from 0 to 4294967295",
     [](std::string_view v, Params* p) {
         unsigned long long number = 0;
         // The bound is the largest std::uint32_t. readCount won't do here, because its field is
         // signed and ends at half that range.
         if (!wholeNumber(v, 0, 4294967295ULL, &number)) return false;
         p->seed = static_cast<std::uint32_t>(number);
         return true;
     },
     [](const Params& p, std::string* t) { *t += "seed=" + std::to_string(p.seed) + "\n"; },
     nullptr},
    {"family", KeyOwner::kCommon, "lsh, cells or flat",
     [](std::string_view v, Params* p) {
         // Family::kAuto has no word in the text. When no family line is given, parse picks the
         // family from the other keys.
         if (v == "lsh") p->family = Family::kLsh;
         else if (v == "cells") p->family = Family::kCells;
         else if (v == "flat") p->family = Family::kFlat;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) {
         // Any other value, kAuto included, would come out as "lsh". Params::toString avoids that
         // by resolving the family before it calls the writers.
         putWord(t, "family", p.family == Family::kCells ? "cells" : p.family == Family::kFlat ? "flat" : "lsh");
     },
     [](const Params& p, const char* name) {
         // kAuto fails this test as well, so the family must be resolved by withFamily before the
         // check runs, as checkBuildable does.
         if (p.family != Family::kLsh && p.family != Family::kCells && p.family != Family::kFlat) {
             throw Error(std::string("param family of ") + name + " is neither lsh, cells nor flat.");
         }
     }},
    {"cells", KeyOwner::kCells, "a whole number from 1 to 65535",
     [](std::string_view v, Params* p) { return readCount(v, 1, 65535, &p->cells); },
     [](const Params& p, std::string* t) { if (p.cells != 0) putCount(t, "cells", p.cells); },
     [](const Params& p, const char* name) {
         // 0 is valid in the field but not in the text, where leaving the key out says the same.
         // The writer skips 0 for that reason.
         if (p.cells < 0 || p.cells > 65535) outOfRange("cells", name, p.cells, "0 (from the data) to 65535");
     }},
    {"train_sample", KeyOwner::kCells, "a whole number from 0 to 2147483647",
     [](std::string_view v, Params* p) { return readCount(v, 0, kInt32Max, &p->train_sample); },
     [](const Params& p, std::string* t) { putCount(t, "train_sample", p.train_sample); },
     [](const Params& p, const char* name) {
         // Unlike cells, this key accepts 0 in the text, and its writer puts the line out even
         // then.
         if (p.train_sample < 0) outOfRange("train_sample", name, p.train_sample, "0 (32 a cell) or more");
     }},
    {"train_iterations", KeyOwner::kCells, "a whole number from 0 to 1000000",
     [](std::string_view v, Params* p) { return readCount(v, 0, 1000000, &p->train_iterations); },
     [](const Params& p, std::string* t) { putCount(t, "train_iterations", p.train_iterations); },
     [](const Params& p, const char* name) {
         if (p.train_iterations < 0) outOfRange("train_iterations", name, p.train_iterations, "0 or more");
     }},
    {"load", KeyOwner::kCells, "a number above 0 and at most 1",
     [](std::string_view v, Params* p) {
         float load = 0.0F;
         // The range is written as a negated "inside" test so that a NaN, which wholeFloat lets
         // through, is refused: each comparison with it is false. load=1 passes and load=0 does
         // not.
         if (!wholeFloat(v, &load) || !(load > 0.0F && load <= 1.0F)) return false;
         p->load = load;
         return true;
     },
     [](const Params& p, std::string* t) { putFloat(t, "load", p.load); },
     [](const Params& p, const char* name) {
         if (!(p.load > 0.0F && p.load <= 1.0F)) outOfRange("load", name, p.load, "above 0 and at most 1");
     }},
    {"nprobe", KeyOwner::kCells, "a whole number from 1 to 65535",
     [](std::string_view v, Params* p) { return readCount(v, 1, 65535, &p->nprobe); },
     [](const Params& p, std::string* t) { if (p.nprobe != 0) putCount(t, "nprobe", p.nprobe); },
     [](const Params& p, const char* name) {
         if (p.nprobe < 0 || p.nprobe > 65535) outOfRange("nprobe", name, p.nprobe, "0 (chosen at training) to 65535");
     }},
    {"codes", KeyOwner::kCells, "none or sq8",
     [](std::string_view v, Params* p) {
         if (v == "none") p->codes = Codes::kNone;
         else if (v == "sq8") p->codes = Codes::kSq8;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) { if (p.codes == Codes::kSq8) putWord(t, "codes", "sq8"); },
     [](const Params& p, const char* name) {
         if (p.codes != Codes::kNone && p.codes != Codes::kSq8) {
             throw Error(std::string("param codes of ") + name + " is neither none nor sq8.");
         }
         // Reading does not compare keys with each other, so a text with codes=sq8 and metric=ip
         // parses in either order of lines. The pair is refused here, when checkBuildable runs.
         if (p.codes == Codes::kSq8 && p.metric == Metric::kIp) {
             throw Error(std::string("param codes of ") + name +
                         " is sq8, which ranks by distance: it needs metric l2 or cosine, not ip.");
         }
     }},
    {"placement", KeyOwner::kLsh, "any or robust",
     [](std::string_view v, Params* p) {
         if (v == "any") p->placement = Placement::kAny;
         else if (v == "robust") p->placement = Placement::kRobust;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) { if (p.placement == Placement::kRobust) putWord(t, "placement", "robust"); },
     [](const Params& p, const char* name) {
         if (p.placement != Placement::kAny && p.placement != Placement::kRobust) {
             throw Error(std::string("param placement of ") + name + " is neither any nor robust.");
         }
         // Like the pairing of codes and metric, this is found by checkBuildable and not while the
         // text is read.
         if (p.placement == Placement::kRobust && p.lsh_type == LshType::kHamming) {
             throw Error(std::string("param placement of ") + name +
                         " is robust, which needs E2LSH or sign hashing: Hamming LSH has no cells to lie deep in.");
         }
     }},
    {"metric", KeyOwner::kCommon, "l2, ip or cosine",
     [](std::string_view v, Params* p) {
         if (v == "l2") p->metric = Metric::kL2;
         else if (v == "ip") p->metric = Metric::kIp;
         else if (v == "cosine") p->metric = Metric::kCosine;
         else return false;
         return true;
     },
     [](const Params& p, std::string* t) {
         // l2 is written as no line at all, so the text of an l2 index doesn't mention the metric.
         if (p.metric != Metric::kL2) putWord(t, "metric", p.metric == Metric::kIp ? "ip" : "cosine");
     },
     [](const Params& p, const char* name) {
         if (p.metric != Metric::kL2 && p.metric != Metric::kIp && p.metric != Metric::kCosine) {
             throw Error(std::string("param metric of ") + name + " is none of l2, ip and cosine.");
         }
     }},
};

// Whatever is neither cells nor flat counts as lsh, including kAuto and values without a name.
// Callers therefore settle the family first.
KeyOwner ownerOf(Family family) {
    if (family == Family::kCells) return KeyOwner::kCells;
    if (family == Family::kFlat) return KeyOwner::kFlat;
    return KeyOwner::kLsh;
}

// No key in the table is owned by kFlat, so a flat index reads the common keys alone: dimension,
// max_steps, seed, family and metric.
bool readsKey(Family family, const ParamKey& key) {
    return key.owner == KeyOwner::kCommon || key.owner == ownerOf(family);
}

// text cut to 40 characters, every byte that is not printable shown as '?'.
std::string shown(std::string_view text) {
    std::string out;
    // Bytes above 127 become '?' whether char is signed or not: they are then either below ' ' or
    // above '~'. A two-byte UTF-8 letter therefore shows as two question marks.
    for (const char c : text.substr(0, 40)) out += c >= ' ' && c <= '~' ? c : '?';
    if (text.size() > 40) out += "...";
    return out;
}

std::string lineOf(std::size_t number, const char* name) { return "line " + std::to_string(number) + " of " + name; }

std::string keyList() {
    std::string list;
    for (const ParamKey& key : kKeys) {
        if (!list.empty()) list += ", ";
        list += key.name;
    }
    return list;
}

// One accepted line. value is a view into the text being parsed, so a Setting must not outlive
// that text; key points into kKeys, which lasts as long as the program. line counts from 1 and
// serves the messages.
struct Setting {
    std::size_t line;
    std::string_view value;
    const ParamKey* key;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The settings of text, one "key=value" a line: a line empty, of blanks
// only, or whose first character past its blanks is '#', is skipped; a
// last line without a newline is read whole; a "\r" before a newline is
// dropped with it. Throws at the first line that is not a known key given
// once, its value close to its '='.
std::vector<Setting> settingsOf(std::string_view text, const char* name) {
    std::vector<Setting> settings;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // With no newline left, the line runs to the end and start then moves past the size, which
        // ends the loop. In "k=4\nl=2" the first line ends at 3 and the second starts at 4, ends
        // at 7 and leaves start at 8.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before the skips below, so that comment lines and empty lines keep the numbers
        // in messages equal to those an editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        // A '#' opens a comment only at the start of a line. In "k=4 # four" the value is "4 #
        // four", which the reader of k refuses.
        if (first == std::string_view::npos || line[first] == '#') continue;
        // The first '=' splits the line and any later one belongs to the value: "k==4" gives k the
        // value "=4", which its reader refuses.
        const std::size_t equals = line.find('=');
        // Refusing a '=' in first place also guarantees a key of at least one character, which the
        // front() and back() calls below rely on.
        if (equals == std::string_view::npos || equals == 0) {
            throw Error(lineOf(number, name) + " is not of the form key=value: '" + shown(line) + "'.");
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // An empty value passes this test and is left to the key's own reader, since "k=" is then
        // reported with the values k may take.
        if (isBlank(key.front()) || isBlank(key.back()) || (!value.empty() && (isBlank(value.front()) || isBlank(value.back())))) {
            throw Error(lineOf(number, name) + " has blanks around its key or value: '" + shown(line) +
                        "'; write key=value with nothing around them.");
        }
        const ParamKey* known = findParamKey(key);
        if (known == nullptr) {
            throw Error(lineOf(number, name) + " sets '" + shown(key) + "', which is not a key (the keys are " +
                        keyList() + ").");
        }
        // Keys are compared by their address in kKeys, which findParamKey returns. As repeats are
        // refused, settings can't grow longer than the table, so this scan stays short however
        // long the text is.
        for (const Setting& earlier : settings) {
            if (earlier.key == known) {
                throw Error(lineOf(number, name) + " sets " + known->name + " again; line " +
                            std::to_string(earlier.line) + " set it first.");
            }
        }
        settings.push_back(Setting{number, value, known});
    }
    return settings;
}

[[noreturn]] void refuseValue(const Setting& setting, const char* name) {
    throw Error(std::string("param ") + setting.key->name + " on " + lineOf(setting.line, name) + " is '" +
                shown(setting.value) + "': it must be " + setting.key->values + ".");
}

// Works in two passes, because the family decides which keys are allowed and its line may stand
// anywhere. The first pass settles the family, the second refuses keys of other families and reads
// the rest. Keys not given keep the values a new Params has.
Params parse(std::string_view text, const char* name) {
    const std::vector<Setting> settings = settingsOf(text, name);
    Params params;
    const Setting* family = nullptr;
    for (const Setting& setting : settings) {
        if (std::strcmp(setting.key->name, "family") == 0) family = &setting;
    }
    // With no family given, the first key of the lsh family makes it lsh.
    const Setting* deciding = family;
    if (family != nullptr) {
        // The family is read now so that the loop below can test ownership; that loop reads the
        // same line again, to the same result.
        if (!family->key->read(family->value, &params)) refuseValue(*family, name);
    } else {
        params.family = Family::kCells;
        for (const Setting& setting : settings) {
            if (setting.key->owner == KeyOwner::kLsh) {
                params.family = Family::kLsh;
                deciding = &setting;
                break;
            }
        }
    }
    for (const Setting& setting : settings) {
        if (!readsKey(params.family, *setting.key)) {
            const char* own = ownerName(setting.key->owner);
            const char* given = ownerName(ownerOf(params.family));
            // deciding is set whenever this is reached: with no family line, a key can be foreign
            // only if an lsh key has turned the default of cells into lsh, and that key was
            // recorded.
            throw Error(lineOf(setting.line, name) + " sets " + setting.key->name + ", a key of family=" + own +
                        ", but " +
                        (family != nullptr ? lineOf(family->line, name) + " gives family=" + given
                                           : std::string("with no family given, ") + deciding->key->name + " on " +
                                                 lineOf(deciding->line, name) + " makes the family " + given) +
                        ".");
        }
        if (!setting.key->read(setting.value, &params)) refuseValue(setting, name);
    }
    // This and the check of p wait until the lines are read, because lsh_type may come after w and
    // p. A given w is replaced: w=8 with lsh_type=h leaves 1. Other checks that span keys wait for
    // checkBuildable.
    if (params.lsh_type == LshType::kHamming) params.w = 1.0F;  // Hamming LSH has no bucket width of its own
    checkHammingP(params, name);
    return params;
}

}  // namespace

// The span views the static table, so it and the pointers into it stay valid and nothing has to be
// freed.
std::span<const ParamKey> paramKeys() { return kKeys; }

// The smaller of 4 times the root of n and a quarter of n, which meet at n = 256 with 64 cells.
// Below that the quarter decides: 100 vectors give 25 cells, not 40. Above it the root does:
// 1,000,000 vectors give 4,000. The clamp gives 1 cell for n = 0 and stops at 65,535, the most the
// cells key accepts.
std::int32_t defaultCellCount(std::uint64_t n) {
    const double root = 4.0 * std::sqrt(static_cast<double>(n));
    const double cells = std::min(root, static_cast<double>(n) / 4.0);
    return static_cast<std::int32_t>(std::clamp(std::llround(cells), 1LL, 65535LL));
}

// The match is exact, case included, and an unknown name gives null. The pointer leads into kKeys,
// so two lookups of one name give the same address, which settingsOf uses to find repeats.
const ParamKey* findParamKey(std::string_view name) {
    for (const ParamKey& key : kKeys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

const char* ownerName(KeyOwner owner) {
    switch (owner) {
        case KeyOwner::kLsh: return "lsh";
        case KeyOwner::kCells: return "cells";
        case KeyOwner::kFlat: return "flat";
        case KeyOwner::kCommon: break;
    }
    return "every family";
}

Params parseParams(std::string_view text, const char* name) { return parse(text, name); }

Params Params::fromString(std::string_view text) { return parse(text, "the given text"); }

// Reads the file whole and hands it to parse with the path as its name in messages. An unopenable
// file, a read fault and too large a file each throw Error, as does text that parse refuses.
Params Params::fromFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw Error("can't read the configuration file " + path + ": " + std::strerror(errno) + ".");
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    // The size is tested before each read, so text passes the limit by at most one buffer even
    // when the source has no end. A file of exactly 1 MiB is accepted.
    while (text.size() <= kMaxConfigBytes && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    // errno is saved before fclose, which may overwrite it. The file is closed before either of
    // the throws below.
    const int fault = std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (fault != 0) throw Error("can't read the configuration file " + path + ": " + std::strerror(fault) + ".");
    if (text.size() > kMaxConfigBytes) {
        throw Error("the configuration file " + path + " holds more than 1 MiB: it is not a configuration file.");
    }
    return parse(text, path.c_str());
}

Family resolvedFamily(const Params& params) {
    if (params.family != Family::kAuto) return params.family;
    // kAuto is settled by value: any lsh field that differs from a new LshParams makes the family
    // lsh. A field set to the very value it starts with can't be told from one left alone, whereas
    // in a text the mere presence of an lsh key decides.
    return params.lsh() != LshParams{} ? Family::kLsh : Family::kCells;
}

Params withFamily(const Params& params) {
    Params resolved = params;
    // The family is taken from params before any group is reset, because the lsh fields may be
    // what decides it. The groups the family doesn't use then go back to their starting values,
    // both of them for flat, so leftovers there reach neither the text nor the checks.
    resolved.family = resolvedFamily(params);
    if (resolved.family != Family::kCells) resolved.cellsParams() = CellsParams{};
    if (resolved.family != Family::kLsh) resolved.lsh() = LshParams{};
    return resolved;
}

std::string Params::toString() const {
    const Params resolved = withFamily(*this);
    std::string text;
    for (const ParamKey& key : kKeys) {
        // The lines come out in table order, whatever order they were read in. The family line is
        // among them for each family, so reading the text back needs no guess from the other keys.
        if (readsKey(resolved.family, key)) key.write(resolved, &text);
    }
    return text;
}

LshConf toLshConf(const Params& params) {
    // The family is not resolved and nothing is checked here; the fields are taken as they stand.
    // The width is forced to 1 for Hamming LSH as in parse, which covers a Params filled in by
    // code rather than from text.
    return LshConf{
        .r = params.r, .w = params.lsh_type == LshType::kHamming ? 1.0F : params.w,
        .k = params.k, .l = params.l, .size = params.size, .dimension = params.dimension,
        .offset = params.offset, .max_steps = params.max_steps, .p = params.p,
        .lsh_type = static_cast<int32_t>(params.lsh_type),
        .optimize_kickout = params.optimize_kickout ? 1 : 0,
    };
}

void checkBuildable(const Params& given, const char* name) {
    const Params params = withFamily(given);
    // In the table the family stands after many lsh keys, and ownerOf takes an unnamed family for
    // lsh. Without this early call a bad family could be reported as a missing lsh key. The loop
    // runs the check once more, without effect.
    findParamKey("family")->check(params, name);  // the family decides which keys are read
    for (const ParamKey& key : kKeys) {
        // A key whose every value is valid, such as seed, has no check, hence the test for null.
        // The first failing key in table order throws, so one call reports one fault.
        if (key.check != nullptr && readsKey(params.family, key)) key.check(params, name);
    }
}

}  // namespace vorn
