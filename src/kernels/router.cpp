// router.cpp: the centroid router (router.h).
#include "router.h"

#include <algorithm>
#include <utility>

namespace vorn {

CentroidRouter::CentroidRouter(size_t count, size_t dimension, const float* centroids)
    : count_(count), quantizer_(ScalarQuantizer8::train(count, dimension, centroids)), codes_(count * dimension) {
    quantizer_.encodeBatch(count, centroids, codes_.data());
    norms_.resize(count);
    for (size_t c = 0; c < count; ++c) norms_[c] = ScalarQuantizer8::codeNorm(code(c), dimension);
}

void CentroidRouter::route(const float* query, const float* centroids, size_t nprobe, size_t shortlist,
                           std::vector<uint32_t>* out, RouterScratch* scratch) const {
    out->clear();
    const size_t d = dimension();
    const size_t wanted = std::min(nprobe, count_);
    if (wanted == 0) return;
    const size_t listed = std::clamp(shortlist, wanted, count_);

    scratch->ranked.clear();
    if (listed < count_) {
        scratch->query_code.resize(d);
        quantizer_.encode(query, scratch->query_code.data());
        scratch->code_distances.resize(count_);
        const uint8_t* query_code = scratch->query_code.data();
        sq8Kernel().norms_batch(query_code, ScalarQuantizer8::codeNorm(query_code, d), codes_.data(), norms_.data(),
                                count_, d, scratch->code_distances.data());
        auto& candidates = scratch->shortlist;
        candidates.resize(count_);
        for (size_t c = 0; c < count_; ++c) candidates[c] = {scratch->code_distances[c], static_cast<uint32_t>(c)};
        // Pairs order by distance, then id: the same shortlist everywhere.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(listed - 1),
                         candidates.end());
        for (size_t i = 0; i < listed; ++i) {
            const uint32_t c = candidates[i].second;
            scratch->ranked.emplace_back(l2Squared(query, centroids + static_cast<size_t>(c) * d, d), c);
        }
    } else {
        for (size_t c = 0; c < count_; ++c) {
            scratch->ranked.emplace_back(l2Squared(query, centroids + c * d, d), static_cast<uint32_t>(c));
        }
    }
    auto& ranked = scratch->ranked;
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted), ranked.end());
    for (size_t i = 0; i < wanted; ++i) out->push_back(ranked[i].second);
}

}  // namespace vorn
