// sq8.h: an 8-bit scalar quantiser of float vectors, and the distances
// between codes, one kernel per instruction set behind a table of function
// pointers.
//
// A code holds one byte per element: element j of x becomes
// round((x_j - offset_j) / step), clamped to 0..255, with an offset per
// element and one step for all of them. With one step, the squared distance
// of two vectors is about step^2 times the sum of the squared differences of
// their codes' bytes, an integer: every kernel adds the same integers, so
// all of them give the same value, and so does any machine.
//
// The quantiser is meant for shortlists: rank candidates by code distance,
// then rank the best few exactly against their floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distance.h"

namespace vorn {

class ScalarQuantizer8 {
public:
    // An empty quantiser of dimension elements (offsets 0, step 1).
    explicit ScalarQuantizer8(size_t dimension = 0);
    // The quantiser of count rows of dimension floats (row r at rows[r *
    // dimension]): offset_j the least element j, step the widest element
    // range over 255 (1 when every element is constant). It depends on the
    // rows' values alone, not on their order. Throws vorn::Error for no row,
    // a dimension of 0 or a value that is not finite.
    static ScalarQuantizer8 train(size_t count, size_t dimension, const float* rows);
    // A quantiser from its parts, as saved: throws vorn::Error when the
    // offsets' count is not dimension or a value is not finite or the step
    // not above 0.
    static ScalarQuantizer8 fromParts(size_t dimension, float step, std::vector<float> offsets);

    [[nodiscard]] size_t dimension() const { return offsets_.size(); }
    [[nodiscard]] float step() const { return step_; }
    [[nodiscard]] const std::vector<float>& offsets() const { return offsets_; }

    // The code of row (dimension floats) into code (dimension bytes):
    // (x_j - offset_j) x (1 / step) in float, rounded half up, each step an
    // IEEE operation of its own, so the bytes are the same on every machine.
    // Not-a-number elements become 0.
    void encode(const float* row, uint8_t* code) const;
    // The code of row - centroid, the difference taken in float.
    void encodeResidual(const float* row, const float* centroid, uint8_t* code) const;
    // The codes of count rows, row r's code at codes[r * dimension].
    void encodeBatch(size_t count, const float* rows, uint8_t* codes) const;
    // The squared norm of a code, sum code_j^2: what the norm kernels take.
    [[nodiscard]] static uint32_t codeNorm(const uint8_t* code, size_t dimension);
    // The squared distance that an integer code distance stands for.
    [[nodiscard]] double toDistance(uint64_t code_distance) const {
        return static_cast<double>(step_) * static_cast<double>(step_) * static_cast<double>(code_distance);
    }

    // The most elements a code may have: the squared norm of a code of 255s
    // must fit 32 bits.
    static constexpr size_t kMaxDimension = 66051;

private:
    float step_ = 1.0F;
    float inverse_ = 1.0F;  // 1 / step_ in float
    std::vector<float> offsets_;
};

// The sum of (a_j - b_j)^2 over dimension bytes of two codes.
using Sq8DistanceFunc = uint64_t (*)(const uint8_t* a, const uint8_t* b, size_t dimension);
// out[r] = the code distance of query and code r of count codes stored one
// after another.
using Sq8DistanceBatchFunc = void (*)(const uint8_t* query, const uint8_t* codes, size_t count, size_t dimension,
                                      uint64_t* out);

// The dot product sum a_j b_j of two codes.
using Sq8DotFunc = uint64_t (*)(const uint8_t* a, const uint8_t* b, size_t dimension);
// out[r] = the code distance of query and code r, worked out as
// query_norm + norms[r] - 2 x (query . code r): the same integers as
// distance_batch, from one multiply-add pass over each code (norms from
// ScalarQuantizer8::codeNorm).
using Sq8NormsBatchFunc = void (*)(const uint8_t* query, uint64_t query_norm, const uint8_t* codes,
                                   const uint32_t* norms, size_t count, size_t dimension, uint64_t* out);

struct Sq8Kernel {
    DistanceIsa isa;
    const char* name;  // "scalar", "avx2", "avx512" (AVX-512 with its byte dot products)
    Sq8DistanceFunc distance;
    Sq8DistanceBatchFunc distance_batch;
    Sq8DotFunc dot;
    Sq8NormsBatchFunc norms_batch;
};

// The kernel of isa, or null when this processor cannot run it (the AVX-512
// kernel needs AVX-512BW and AVX-512 VNNI); tests and benchmarks choose one
// with it.
[[nodiscard]] const Sq8Kernel* sq8KernelFor(DistanceIsa isa);
// The kernel of the widest instruction set this processor runs.
[[nodiscard]] const Sq8Kernel& sq8Kernel();

}  // namespace vorn
