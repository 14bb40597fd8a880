// config.h: the configuration record of a parameter set, its parser (from a
// file or from text, with or without printing) and its echo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The configuration: eleven 4-byte fields, each named after its key.
// A key absent from the file leaves its field 0.
struct LshConf {
    float r;                   // divisor applied to every element before projection
    float w;                   // bucket width; 1.0 for Hamming LSH
    int32_t k;                 // projections per hash function
    int32_t l;                 // hash functions and tables
    int32_t size;              // slots per table
    int32_t dimension;         // floats per vector
    int32_t offset;            // locality window either side of a bucket
    int32_t max_steps;         // kick-out budget of one insertion
    float p;                   // Hamming LSH: stable index and power
    int32_t lsh_type;          // 0 E2LSH, 1 Hamming LSH
    int32_t optimize_kickout;  // 1 on, 0 off
};
static_assert(sizeof(LshConf) == 11 * 4);

// Reads filename into conf (cleared first), echoes it on stdout and returns 0;
// returns -1 with a message on stderr when the file cannot be read or a value
// is invalid. Null arguments abort.
[[nodiscard]] int32_t loadConfigFile(const char* filename, LshConf* conf);

// Parses text as loadConfigFile parses the bytes of a file called name,
// printing nothing. True with conf holding exactly what loadConfigFile
// leaves in it; false with *error holding the sentence loadConfigFile
// prints (without its newline) and conf partly filled. Null arguments abort.
[[nodiscard]] bool parseConfig(std::string_view text, const char* name, LshConf* conf,
                               std::string* error);

// Prints conf as loadConfigFile echoes it, then an empty line.
void echoConfig(const LshConf* conf);

// Whether a configuration can build a parameter set: one table at least,
// and for Hamming LSH one projection at least (a key left out leaves its
// field 0). False with the sentence (no newline) in *error, naming name as
// the configuration's source.
[[nodiscard]] bool checkConfForLsh(const LshConf& conf, const char* name, std::string* error);
