// sign_hash.cpp: the random-hyperplane hash family of sign_hash.h.
#include "sign_hash.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

#include "distance.h"

namespace vorn {
namespace {

// Hashes vectors by the signs of their projections on random hyperplanes. project fills the
// projections of all tables in one pass; key and probeKeys then take the bits_ projections of a
// single table, and value turns a key into a bucket value with coefficients that all tables share.
// The const methods only read the family, so the results live in the caller's buffers.
constexpr std::uint64_t kPrime = 4294967291ULL;  // 2^32 - 5

// A set of flipped bits as positions in the order of confidence (least
// confident first), its largest position last, with the sum of their
// projections' magnitudes.
struct FlipSet {
    double score;
    // Ascending and never empty: probeKeys starts from {0} and only raises or appends the last
    // member.
    std::vector<int> members;
};

// A priority_queue keeps its greatest element on top, so the reversed comparison brings up the
// cheapest set; equal scores fall back to member order, {0, 1} before {2}.
struct Costlier {
    bool operator()(const FlipSet& a, const FlipSet& b) const {
        if (a.score != b.score) return a.score > b.score;
        return a.members > b.members;
    }
};

}  // namespace

SignHash::SignHash(int tables, int bits, int dimension, RandomSource* source)
    : tables_(tables), bits_(bits), dimension_(dimension) {
    // Multiplied as size_t because the int product can overflow: 64 x 32 x 2^20 is already 2^31.
    const auto count = static_cast<std::size_t>(tables) * static_cast<std::size_t>(bits) *
                       static_cast<std::size_t>(dimension);
    planes_.resize(count);
    for (float& element : planes_) element = getGaussianRandom(source);
    coefficients_.resize(static_cast<std::size_t>(bits));
    for (std::uint32_t& c : coefficients_) c = getRandomUns32(source, 1, 536870912);
}

SignHash SignHash::fromParts(int tables, int bits, int dimension, std::vector<float> planes,
                             std::vector<std::uint32_t> coefficients) {
    SignHash hash;
    hash.tables_ = tables;
    hash.bits_ = bits;
    hash.dimension_ = dimension;
    hash.planes_ = std::move(planes);
    hash.coefficients_ = std::move(coefficients);
    return hash;
}

void SignHash::project(const float* vector, float* out) const {
    distanceKernel().inner_product_batch(vector, planes_.data(),
                                         static_cast<std::size_t>(tables_) * static_cast<std::size_t>(bits_),
                                         static_cast<std::size_t>(dimension_), out);
}

// For projections {0.5, -1, 0} the key is binary 101, or 5. Not-a-number fails the test and leaves
// its bit clear.
std::uint32_t SignHash::key(const float* projections) const {
    std::uint32_t key = 0;
    for (int j = 0; j < bits_; ++j) {
        if (projections[j] >= 0.0F) key |= std::uint32_t{1} << j;
    }
    return key;
}

std::uint32_t SignHash::value(std::uint32_t key) const {
    // Needs 64 bits: 32 coefficients of 2^29 sum to 2^34.
    std::uint64_t sum = 0;
    for (int j = 0; j < bits_; ++j) {
        if ((key >> j) & 1U) sum += coefficients_[static_cast<std::size_t>(j)];
    }
    return static_cast<std::uint32_t>(sum % kPrime);
}

void SignHash::probeKeys(const float* projections, int count, std::vector<std::uint32_t>* keys,
                         std::vector<double>* scores) const {
    keys->clear();
    if (scores != nullptr) scores->clear();
    if (count < 1) return;
    const std::uint32_t own = key(projections);
    keys->push_back(own);
    if (scores != nullptr) scores->push_back(0.0);
    // The bits by confidence: smallest |projection| first, ties by bit.
    std::vector<std::pair<double, int>> order(static_cast<std::size_t>(bits_));
    for (int j = 0; j < bits_; ++j) {
        order[static_cast<std::size_t>(j)] = {std::fabs(static_cast<double>(projections[j])), j};
    }
    std::sort(order.begin(), order.end());
    // Every set of flips once, in increasing score: from a set whose last
    // member is i, "shift" replaces i by i + 1 and "expand" adds i + 1.
    std::priority_queue<FlipSet, std::vector<FlipSet>, Costlier> heap;
    // Magnitudes 0.25, 0.5 and 1 give {0}, {1}, {0,1}, {2}, {0,2}, {1,2}, {0,1,2}, at 0.25 to
    // 1.75.
    if (bits_ > 0) heap.push(FlipSet{order[0].first, {0}});
    while (!heap.empty() && keys->size() < static_cast<std::size_t>(count)) {
        FlipSet set = heap.top();
        heap.pop();
        std::uint32_t flipped = own;
        // Members are confidence positions; order maps them back to bit numbers.
        for (const int member : set.members) flipped ^= std::uint32_t{1} << order[static_cast<std::size_t>(member)].second;
        keys->push_back(flipped);
        if (scores != nullptr) scores->push_back(set.score);
        // Each set has one parent, so none repeats: a set holding last - 1 came from an expand,
        // otherwise from a shift.
        const int last = set.members.back();
        if (last + 1 < bits_) {
            const double next = order[static_cast<std::size_t>(last + 1)].first;
            // Copied before set is moved from below.
            FlipSet expanded = set;
            expanded.score = set.score + next;
            expanded.members.push_back(last + 1);
            FlipSet shifted = std::move(set);
            shifted.score = shifted.score - order[static_cast<std::size_t>(last)].first + next;
            shifted.members.back() = last + 1;
            heap.push(std::move(shifted));
            heap.push(std::move(expanded));
        }
    }
}

}  // namespace vorn
