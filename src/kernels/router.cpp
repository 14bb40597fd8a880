// router.cpp: the centroid router (router.h).
#include "router.h"

#include <algorithm>
#include <string>
#include <utility>

#include "vorn/error.h"

namespace vorn {

CentroidRouter::CentroidRouter(size_t count, size_t dimension, const float* centroids)
    : count_(count), quantizer_(ScalarQuantizer8::train(count, dimension, centroids)), codes_(count * dimension) {
    if (count > (size_t{1} << 31)) {
        throw Error("CentroidRouter: " + std::to_string(count) + " centroids, more than the 2^31 it can tell apart.");
    }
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
        // One key a centroid, its code distance above its id, so that keys
        // order by distance, then id: the same shortlist everywhere. Code
        // distances stay below 2^33 and ids below 2^31.
        // The `listed` least keys in a max-heap: past the first few
        // centroids, most are refused by one comparison with its top.
        const std::vector<uint64_t>& distances = scratch->code_distances;
        std::vector<uint64_t>& keys = scratch->keys;
        keys.clear();
        for (size_t c = 0; c < count_; ++c) {
            const uint64_t key = distances[c] << 31 | c;
            if (keys.size() < listed) {
                keys.push_back(key);
                std::push_heap(keys.begin(), keys.end());
            } else if (key < keys.front()) {
                std::pop_heap(keys.begin(), keys.end());
                keys.back() = key;
                std::push_heap(keys.begin(), keys.end());
            }
        }
        for (size_t i = 0; i < listed; ++i) {
            const auto c = static_cast<uint32_t>(keys[i] & 0x7FFFFFFFu);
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
