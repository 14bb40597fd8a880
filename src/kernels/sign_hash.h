// sign_hash.h: the random-hyperplane (sign-projection) hash family, which
// is locality-sensitive for angles: two vectors at angle theta agree on a
// hyperplane's side with probability 1 - theta / pi. A table's key is the
// sides of its `bits` hyperplanes; multi-probe visits the keys that flip
// the least confident bits first (those whose projections lie nearest
// zero), in increasing order of the flipped projections' total magnitude.
//
// It stands beside the E2LSH and Hamming families of lsh.h and shares
// nothing with them: its hyperplanes come from the generator it is given
// (an index's own), and the programs never draw one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random.h"

namespace vorn {

class SignHash {
public:
    static constexpr int kMaxBits = 32;

    SignHash() = default;
    // tables x bits hyperplanes of dimension floats, each element a standard
    // normal from source (getGaussianRandom), table by table, hyperplane by
    // hyperplane, element by element; then bits coefficients in [1, 2^29]
    // (getRandomUns32) that mix a key into its bucket value. bits is 1 to
    // kMaxBits.
    SignHash(int tables, int bits, int dimension, RandomSource* source);

    [[nodiscard]] int tables() const { return tables_; }
    [[nodiscard]] int bits() const { return bits_; }
    [[nodiscard]] int dimension() const { return dimension_; }
    [[nodiscard]] const std::vector<float>& planes() const { return planes_; }
    [[nodiscard]] const std::vector<std::uint32_t>& coefficients() const { return coefficients_; }
    // A family made of saved planes and coefficients (of tables x bits x
    // dimension and bits entries).
    static SignHash fromParts(int tables, int bits, int dimension, std::vector<float> planes,
                              std::vector<std::uint32_t> coefficients);

    // out[t * bits + j] = hyperplane j of table t . vector, by the distance
    // kernels' inner product (the same bits on every instruction set).
    void project(const float* vector, float* out) const;
    // The key of one table from its bits projections: bit j set when
    // projection j is +0 or above.
    [[nodiscard]] std::uint32_t key(const float* projections) const;
    // The bucket value of a key: the coefficients of its set bits summed,
    // modulo 2^32 - 5, so that keys one flip apart land far apart.
    [[nodiscard]] std::uint32_t value(std::uint32_t key) const;

    // The first `count` keys of one table's probe sequence, into keys: the
    // key itself, then the keys with the least confident bits flipped, sets
    // of bits in increasing total |projection| (ties by the order of the
    // bits' confidence), each key once; fewer when 2^bits is smaller.
    // scores, when given, receives each key's total |projection| flipped
    // (0 for the key itself).
    void probeKeys(const float* projections, int count, std::vector<std::uint32_t>* keys,
                   std::vector<double>* scores = nullptr) const;

    [[nodiscard]] std::size_t bytes() const {
        return planes_.capacity() * sizeof(float) + coefficients_.capacity() * sizeof(std::uint32_t);
    }

private:
    int tables_ = 0;
    int bits_ = 0;
    int dimension_ = 0;
    std::vector<float> planes_;                // tables x bits x dimension
    std::vector<std::uint32_t> coefficients_;  // bits
};

}  // namespace vorn
