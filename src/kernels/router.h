// router.h: a query's nearest cells found without reading every centroid's
// floats. The centroids' 8-bit codes (sq8.h) are scanned, the best few are
// ranked exactly against the centroids' floats, and the nearest of those
// are the answer: a quarter of the bytes of the exact scan, most of them read
// in order, and integer arithmetic that gives the same ranking on every
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sq8.h"

namespace vorn {

// Working space of one routing call; one a thread.
struct RouterScratch {
    std::vector<uint8_t> query_code;
    std::vector<uint64_t> code_distances;
    std::vector<uint64_t> keys;
    std::vector<std::pair<float, uint32_t>> ranked;
};

class CentroidRouter {
public:
    CentroidRouter() = default;
    // The codes of count centroids of dimension floats (centroid c at
    // centroids[c * dimension]), their quantiser trained on the centroids
    // themselves. The floats are not kept: route is handed them. Throws
    // vorn::Error as ScalarQuantizer8::train does.
    // Throws vorn::Error for more than 2^31 centroids too.
    CentroidRouter(size_t count, size_t dimension, const float* centroids);

    [[nodiscard]] size_t count() const { return count_; }
    [[nodiscard]] size_t dimension() const { return quantizer_.dimension(); }
    // The codes and the quantiser, in bytes.
    [[nodiscard]] size_t bytes() const {
        return codes_.size() + norms_.size() * sizeof(uint32_t) + quantizer_.offsets().size() * sizeof(float);
    }

    // The shortlist route ranks exactly for nprobe cells when none is given:
    // twice nprobe and 16 more, at most every centroid.
    [[nodiscard]] static size_t defaultShortlist(size_t nprobe) { return 2 * nprobe + 16; }

    // The min(nprobe, count) centroids nearest query by exact squared
    // distance (the distance kernel's bits) among the `shortlist` nearest by
    // code distance, nearest first, ties to the lower id, into out. centroids
    // must be the floats the router was built from. With shortlist at least
    // count the answer is the exact nearest; otherwise a centroid whose code
    // distance ranks below the shortlist is missed.
    void route(const float* query, const float* centroids, size_t nprobe, size_t shortlist,
               std::vector<uint32_t>* out, RouterScratch* scratch) const;

    // Centroid c's code (dimension bytes).
    [[nodiscard]] const uint8_t* code(size_t c) const { return codes_.data() + c * dimension(); }
    [[nodiscard]] const ScalarQuantizer8& quantizer() const { return quantizer_; }

private:
    size_t count_ = 0;
    ScalarQuantizer8 quantizer_;
    std::vector<uint8_t> codes_;
    std::vector<uint32_t> norms_;  // each code's squared norm
};

}  // namespace vorn
