// datasets.h: readers of the vector files vorn_eval measures on: the text
// trace of vorn_test, the TEXMEX .fvecs/.ivecs/.bvecs layouts and the IDX
// image files of MNIST, each plain or gzipped, the ann-benchmarks HDF5 files,
// and the .ivecs writer of the ground truth. Every vector comes out as
// dimension 32-bit floats. Each input is opened once and read as a stream
// (HDF5 apart, which needs a regular file), so pipes and FIFOs work too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "safe_io.h"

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
    kHdf5,   // an ann-benchmarks file: datasets train, test, neighbors, distances
};

[[nodiscard]] const char* formatName(VectorFormat format);

struct LoadOptions {
    int32_t dimension = 0;  // numbers per vector of a text trace; 0 when not known
    size_t limit = 0;       // read at most this many vectors; 0 reads them all
    std::string label;      // names the progress bar; the file name when empty
    std::string dataset = "train";  // the dataset of an HDF5 file: train (base) or test (queries)
};

// The format of path: .fvecs, .ivecs or .bvecs by its name (".gz" may
// follow), HDF5 by a name ending in .hdf5 or .h5 or by its signature, IDX
// when its (uncompressed) data starts with two zero bytes, otherwise a text
// trace.
[[nodiscard]] VectorFormat guessFormat(const std::string& path, const unsigned char* first_bytes,
                                       size_t first_count);

// One vector input, opened once: open() decides the format and reads the
// header, so that dimensions and sizes can be checked before read() loads
// the vectors. A pipe, a FIFO or /dev/stdin is read like a file; only HDF5
// needs a regular file.
class VectorInput {
public:
    VectorInput();
    ~VectorInput();
    VectorInput(const VectorInput&) = delete;
    VectorInput& operator=(const VectorInput&) = delete;

    // Opens path, decides its format from the name or the first bytes and
    // reads its header (the first dimension field of TEXMEX, the IDX header,
    // the dataset's shape in HDF5). An empty string, or the error naming the
    // file. A text trace takes its dimension from options.
    [[nodiscard]] std::string open(const std::string& path, const LoadOptions& options);

    [[nodiscard]] VectorFormat format() const;
    // Numbers per vector, from the header (or the options for text).
    [[nodiscard]] int32_t dimension() const;
    // The vectors the header announces, or the file size allows, after the
    // limit; 0 when nothing says it before reading (text, a pipe, gzip).
    [[nodiscard]] uint64_t declaredCount() const;
    // declaredCount() vectors as floats, in bytes.
    [[nodiscard]] uint64_t declaredBytes() const;

    // Reads the vectors into out (replacing what it held), charging them to
    // budget as they arrive, so that a file larger than it said, or a
    // decompressed stream larger than the budget, stops with an error. An
    // empty string, or the error; out is then empty and budget as it was.
    [[nodiscard]] std::string read(MemoryBudget* budget, Dataset* out);

    // Whether readRows can read this input: a plain (not gzipped) regular
    // .fvecs, .ivecs, .bvecs or IDX file, or HDF5, announcing a vector or more.
    [[nodiscard]] bool readsRows() const;
    // Reads vectors first to first + count - 1 of the file (0 is the first)
    // into out, from their offsets, without reading the others, so that
    // several processes can share one file. The errors are those read()
    // gives for these rows, with the same vector numbers and byte offsets (a
    // record of another dimension, a file cut short); when the rows are the
    // last the header or the size announces, also those of what follows them.
    // Charged to budget as read() charges; out is empty after an error.
    [[nodiscard]] std::string readRows(uint64_t first, uint64_t count, MemoryBudget* budget, Dataset* out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Checks the sizes the inputs announce, together, against what is left of
// budget. An empty string, or one sentence naming the inputs and the sizes.
[[nodiscard]] std::string checkDeclaredSizes(const std::vector<const VectorInput*>& inputs,
                                             const std::vector<std::string>& paths, const MemoryBudget& budget);

// Reads the vectors of path into out (replacing what it held); a gzipped
// file is recognised by its first two bytes. Returns an empty string on
// success, otherwise one line naming the file and, for a truncated or
// malformed file, the byte offset where it goes wrong (counted in the
// uncompressed data of a gzipped file). A file without vectors, and a text
// trace without a dimension, are errors too. *format, when given, receives
// the format read.
[[nodiscard]] std::string loadVectors(const std::string& path, const LoadOptions& options,
                                      Dataset* out, VectorFormat* format = nullptr,
                                      MemoryBudget* budget = nullptr);

// Reads an .ivecs file (plain or gzipped) whose records all have the same
// length: count records of dimension values. The same errors as loadVectors;
// an empty file gives count 0 and dimension 0.
[[nodiscard]] std::string loadIntVectors(const std::string& path, std::vector<int32_t>* values,
                                         int32_t* dimension, size_t* count);

// The bytes of an .ivecs file of records of dimension values.
[[nodiscard]] std::string ivecsBytes(const std::vector<int32_t>& values, int32_t dimension);

// Writes values as an .ivecs file of records of dimension values, replacing
// the file as a whole (see writeFileAtomically). Returns an empty string, or
// the error naming the file.
[[nodiscard]] std::string writeIvecs(const std::string& path, const std::vector<int32_t>& values,
                                     int32_t dimension);

// The true neighbours an ann-benchmarks HDF5 file lists for its first
// `queries` test vectors: the first k ids of each row of its `neighbors`
// dataset, query after query, into out, and the file's `distance`
// attribute ("angular", "euclidean"; empty when it has none) into
// *distance. An empty string, or the sentence saying why they can't be
// used (no such dataset, fewer rows or columns than asked for, an id that
// is not below base_count); out is then empty.
[[nodiscard]] std::string readHdf5Neighbours(const std::string& path, size_t queries, int32_t k,
                                             size_t base_count, std::vector<int32_t>* out, std::string* distance);
