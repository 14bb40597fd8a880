// datasets.h: readers of the vector files vorn_eval measures on: the text
// trace of vorn_test, the TEXMEX .fvecs/.ivecs/.bvecs layouts and the IDX
// image files of MNIST, each plain or gzipped, and the .ivecs writer of the
// ground truth. Every vector comes out as dimension 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Vectors stored one after another.
struct Dataset {
    int32_t dimension = 0;
    std::vector<float> values;  // count() x dimension floats

    [[nodiscard]] size_t count() const {
        return dimension > 0 ? values.size() / static_cast<size_t>(dimension) : 0;
    }
    [[nodiscard]] const float* row(size_t i) const {
        return values.data() + i * static_cast<size_t>(dimension);
    }
};

enum class VectorFormat {
    kText,   // decimal numbers separated by white space, dimension at a time
    kFvecs,  // per vector: little-endian int32 d, then d float32
    kIvecs,  // per vector: int32 d, then d int32
    kBvecs,  // per vector: int32 d, then d uint8
    kIdx,    // big-endian header 0x00000803, count, rows, cols; then uint8 pixels
};

[[nodiscard]] const char* formatName(VectorFormat format);

struct LoadOptions {
    int32_t dimension = 0;  // numbers per vector of a text trace; 0 when not known
    size_t limit = 0;       // read at most this many vectors; 0 reads them all
    std::string label;      // names the progress bar; the file name when empty
};

// The format of path: .fvecs, .ivecs or .bvecs by its name (".gz" may
// follow), IDX when its (uncompressed) data starts with two zero bytes,
// otherwise a text trace.
[[nodiscard]] VectorFormat guessFormat(const std::string& path, const unsigned char* first_bytes,
                                       size_t first_count);

// Reads the vectors of path into out (replacing what it held); a gzipped
// file is recognised by its first two bytes. Returns an empty string on
// success, otherwise one line naming the file and, for a truncated or
// malformed file, the byte offset where it goes wrong (counted in the
// uncompressed data of a gzipped file). A file without vectors, and a text
// trace without a dimension, are errors too. *format, when given, receives
// the format read.
[[nodiscard]] std::string loadVectors(const std::string& path, const LoadOptions& options,
                                      Dataset* out, VectorFormat* format = nullptr);

// Reads an .ivecs file (plain or gzipped) whose records all have the same
// length: count records of dimension values. The same errors as loadVectors;
// an empty file gives count 0 and dimension 0.
[[nodiscard]] std::string loadIntVectors(const std::string& path, std::vector<int32_t>* values,
                                         int32_t* dimension, size_t* count);

// Writes values as an .ivecs file of records of dimension values, replacing
// the file. Returns an empty string, or the error naming the file.
[[nodiscard]] std::string writeIvecs(const std::string& path, const std::vector<int32_t>& values,
                                     int32_t dimension);
