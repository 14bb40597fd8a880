// kmeans.h: deterministic k-means (Lloyd) on float vectors and the centroid
// set it gives: the nearest and second-nearest centroid of a vector and the
// nprobe nearest centroids of a query, by exact squared Euclidean distance.
// Training owns its generator and workers; the same data, parameters and
// seed give the same centroids, bit for bit, on any number of threads and
// on every instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance.h"
#include "threads.h"

namespace vorn {

// On Fashion-MNIST the random pick trains faster and, scanning the same
// number of vectors per query, finds more of the true neighbours: its cells
// are more even. k-means++ is kept for data of few, far-apart clusters.
enum class KMeansInit : int32_t {
    kRandom = 0,    // `cells` distinct sample vectors drawn uniformly
    kPlusPlus = 1,  // k-means++: each next centroid drawn with weight D^2
};

struct KMeansParams {
    int32_t cells = 256;            // centroids to train, at least 1
    size_t train_sample = 0;        // vectors drawn for training; 0 or more than given: all of them
    int32_t train_iterations = 10;  // Lloyd iterations after the initialisation, 0 or more
    uint64_t seed = 1;              // seeds the sample and the initialisation
    KMeansInit init = KMeansInit::kRandom;
    int32_t threads = 0;                      // 0: the processors this process may run on
    const DistanceKernel* kernel = nullptr;   // null: the fastest here; every kernel gives the same bits
    ThreadPool* pool = nullptr;               // the threads to run on; null: threads started for the call
    // Spherical k-means, for unit vectors compared by cosine: each new
    // centroid is its members' mean divided by its norm (a cell whose mean
    // is zero keeps its centroid), so every centroid stays a direction.
    bool spherical = false;
};

// A cell number and a squared distance.
struct CellDistance {
    int32_t cell;
    float distance;
    friend bool operator==(const CellDistance&, const CellDistance&) = default;
};

// The nearest and second-nearest centroid of a vector, ties going to the
// lower cell number. With one cell, second is {-1, +infinity}.
struct NearestTwo {
    CellDistance first;
    CellDistance second;
};

// cells x dimension floats, centroid c at values()[c * dimension]. Immutable;
// every query is safe from any number of threads at once. Distances that are
// NaN (a NaN in the query) count as +infinity, so every answer names cells.
class Centroids {
public:
    // Takes cells x dimension floats; throws vorn::Error when cells
    // or dimension is 0 or values has another size.
    Centroids(int32_t cells, size_t dimension, std::vector<float> values, const DistanceKernel* kernel = nullptr);

    [[nodiscard]] int32_t cells() const { return cells_; }
    [[nodiscard]] size_t dimension() const { return dimension_; }
    [[nodiscard]] const std::vector<float>& values() const { return values_; }
    [[nodiscard]] const float* centroid(int32_t cell) const {
        return values_.data() + static_cast<size_t>(cell) * dimension_;
    }
    // The memory held: the values and what the queries keep beside them.
    [[nodiscard]] size_t bytes() const {
        return values_.capacity() * sizeof(float) + squared_norms_.capacity() * sizeof(double) +
               panels_.capacity() * sizeof(float);
    }

    // The two nearest centroids of vector (dimension() floats; throws
    // vorn::Error for another length).
    [[nodiscard]] NearestTwo nearestTwo(std::span<const float> vector) const;

    // nearestTwo of n vectors stored one after another, on `threads` threads
    // (0: the processors this process may run on) of pool (null: threads
    // started for the call); out receives n answers.
    void nearestTwoBatch(size_t n, const float* data, int32_t threads, NearestTwo* out,
                         ThreadPool* pool = nullptr) const;

    // The min(nprobe, cells()) nearest centroids of query, ascending by
    // distance, ties by cell number. Throws vorn::Error when
    // nprobe < 1 or query has another length.
    [[nodiscard]] std::vector<CellDistance> nearestCells(std::span<const float> query, int32_t nprobe) const;

private:
    int32_t cells_;
    size_t dimension_;
    std::vector<float> values_;
    const DistanceKernel* kernel_;
    std::vector<double> squared_norms_;  // of each centroid, for the distance filter
    std::vector<float> panels_;          // the values as distance panels, at low dimensions; else empty
};

// Trains params.cells centroids on n vectors of dimension floats at data:
// draws the sample with a generator seeded by params.seed, initialises,
// then runs params.train_iterations Lloyd iterations (fewer when an
// assignment repeats itself, which leaves the centroids as they are). A
// cell left empty takes the sample vector farthest from its centroid among
// cells of two or more. Throws vorn::Error, naming the value, for
// a dimension of 0, fewer vectors (or a smaller sample) than cells, cells
// or iterations out of range, and a NaN or infinite component.
[[nodiscard]] Centroids trainKMeans(size_t n, size_t dimension, const float* data, const KMeansParams& params);

}  // namespace vorn
