// config.cpp: the configuration parser and its echo.
#include "config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorn_assert.h"

namespace {

// The file is read in fgets pieces of at most this many bytes, the
// terminating zero included.
constexpr size_t kPieceSize = 1024;

// atoi with the saturation of a 32-bit long: beyond the range gives its nearest end.
int32_t toInt32(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// A float value passes when it is greater than 0 and finite.
bool validPositive(float value) { return value > 0.0F && !std::isinf(value); }

// Converts, stores and tests one value. False when the value fails its test;
// a key that is none of the eleven is ignored and passes.
bool storeValue(LshConf* conf, const char* key, const char* value) {
    auto real = [&](float* field) {
        *field = static_cast<float>(std::atof(value));
        return validPositive(*field);
    };
    auto count = [&](int32_t* field, int32_t minimum) {
        *field = toInt32(value);
        return *field >= minimum;
    };
    if (std::strcmp(key, "r") == 0) return real(&conf->r);
    if (std::strcmp(key, "w") == 0) return real(&conf->w);
    if (std::strcmp(key, "k") == 0) return count(&conf->k, 1);
    if (std::strcmp(key, "l") == 0) return count(&conf->l, 1);
    if (std::strcmp(key, "dimension") == 0) return count(&conf->dimension, 1);
    if (std::strcmp(key, "size") == 0) return count(&conf->size, 1);
    if (std::strcmp(key, "max_steps") == 0) return count(&conf->max_steps, 1);
    if (std::strcmp(key, "p") == 0) return real(&conf->p);
    if (std::strcmp(key, "lsh_type") == 0) {
        if (std::strcmp(value, "e") == 0) conf->lsh_type = 0;
        else if (std::strcmp(value, "h") == 0) conf->lsh_type = 1;
        else return false;
        return true;
    }
    if (std::strcmp(key, "optimize_kickout") == 0) {
        if (std::strcmp(value, "on") == 0) conf->optimize_kickout = 1;
        else if (std::strcmp(value, "off") == 0) conf->optimize_kickout = 0;
        else return false;
        return true;
    }
    if (std::strcmp(key, "offset") == 0) return count(&conf->offset, 0);
    return true;
}

// Handles one fgets piece (a zero-terminated string in a buffer of
// kPieceSize bytes, changed in place). A line over 1023 characters arrives
// as several pieces, each handled as a line of its own; a zero byte ends
// the piece's text early. False with the sentence in *error.
bool parsePiece(char* line, const char* name, LshConf* conf, std::string* error) {
    if (line[0] == '#' || line[0] == '\n') return true;
    const size_t length = std::strlen(line);
    char* equals = nullptr;
    if (length > 0) {
        line[length - 1] = '\0';  // normally the newline, unseen
        equals = std::strchr(line, '=');
    }
    if (equals == nullptr) {
        *error = std::string("read configuration file failed: ") + name + ".";
        return false;
    }
    *equals = '\0';
    if (!storeValue(conf, line, equals + 1)) {
        *error = std::string("param ") + line + " need to be setted correctly.";
        return false;
    }
    return true;
}

// What follows the echo: Hamming LSH has no bucket width of its own.
void finishConfig(LshConf* conf) {
    if (conf->lsh_type == 1) conf->w = 1.0F;
}

}  // namespace

void echoConfig(const LshConf* conf) {
    std::printf(
        "r = %.2f\nw = %.2f\nk = %d\nl = %d\nsize = %d\noffset = %d\ndimension = %d\n"
        "max_steps = %d\np = %.4f\nlsh_type = %s\noptimize %s\n\n",
        static_cast<double>(conf->r), static_cast<double>(conf->w), conf->k, conf->l, conf->size,
        conf->offset, conf->dimension, conf->max_steps, static_cast<double>(conf->p),
        conf->lsh_type == 0 ? "E2LSH" : "Hamming LSH", conf->optimize_kickout == 1 ? "on" : "off");
}

bool parseConfig(std::string_view text, const char* name, LshConf* conf, std::string* error) {
    VORN_ASSERT(name != nullptr);
    VORN_ASSERT(conf != nullptr);
    VORN_ASSERT(error != nullptr);
    std::memset(conf, 0, sizeof(*conf));
    // The same pieces fgets makes: up to and including a newline, at most
    // kPieceSize - 1 bytes, the last one whatever is left.
    char line[kPieceSize];
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 0;
        while (length < kPieceSize - 1 && at + length < text.size()) {
            const char c = text[at + length];
            ++length;
            if (c == '\n') break;
        }
        std::memcpy(line, text.data() + at, length);
        line[length] = '\0';
        at += length;
        if (!parsePiece(line, name, conf, error)) return false;
    }
    finishConfig(conf);
    return true;
}

int32_t loadConfigFile(const char* filename, LshConf* conf) {
    VORN_ASSERT(filename != nullptr);
    VORN_ASSERT(conf != nullptr);
    std::memset(conf, 0, sizeof(*conf));

    FILE* file = std::fopen(filename, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "can't read configration file: %s.\n", filename);
        return -1;
    }
    // Piece by piece as it is read: an endless file (a device, a pipe)
    // still stops at its first bad line.
    char line[kPieceSize];
    std::string error;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (!parsePiece(line, filename, conf, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::fclose(file);
            return -1;
        }
    }
    std::fclose(file);
    echoConfig(conf);
    finishConfig(conf);
    return 0;
}

bool checkConfForLsh(const LshConf& conf, const char* name, std::string* error) {
    if (conf.l < 1) {
        *error = std::string("param l is missing from ") + name + ": it must be 1 or more.";
        return false;
    }
    if (conf.lsh_type == 1 && conf.k < 1) {
        *error = std::string("param k is missing from ") + name + ": Hamming LSH needs 1 or more.";
        return false;
    }
    return true;
}
