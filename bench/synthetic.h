// synthetic.h: the clustered vectors of the index benchmarks, the same on
// every run: 100 centres drawn uniformly from [0, 100)^dimension (always
// from one seed), each vector a centre plus Gaussian noise of deviation 4
// in every coordinate, drawn from the given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> clusteredVectors(std::size_t n, int dimension, std::uint64_t seed) {
    std::mt19937_64 centre_gen(7);
    std::uniform_real_distribution<float> coordinate(0.0F, 100.0F);
    const auto d = static_cast<std::size_t>(dimension);
    std::vector<float> centres(100 * d);
    for (float& c : centres) c = coordinate(centre_gen);
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<std::size_t> pick(0, 99);
    std::normal_distribution<float> noise(0.0F, 4.0F);
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const float* centre = &centres[pick(gen) * d];
        for (std::size_t j = 0; j < d; ++j) data[i * d + j] = centre[j] + noise(gen);
    }
    return data;
}
