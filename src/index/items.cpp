// items.cpp: the item store, the id table and the ranking every family shares.
#include "items.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "distance.h"
#include "vorn/error.h"

namespace vorn {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

std::size_t normPartLength(std::size_t dimension) { return (dimension + kNormParts - 1) / kNormParts; }

template <typename T>
void partNormsOf(const float* vector, std::size_t dimension, T* out) {
    const std::size_t length = normPartLength(dimension);
    for (std::size_t part = 0; part < kNormParts; ++part) {
        const std::size_t begin = std::min(dimension, part * length);
        const std::size_t end = std::min(dimension, begin + length);
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t e = begin;
        for (; e + 4 <= end; e += 4) {
            for (std::size_t j = 0; j < 4; ++j) {
                const auto x = static_cast<double>(vector[e + j]);
                lanes[j] = lanes[j] + x * x;
            }
        }
        for (; e < end; ++e) lanes[0] = lanes[0] + static_cast<double>(vector[e]) * static_cast<double>(vector[e]);
        out[part] = static_cast<T>(std::sqrt((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])));
    }
}

}  // namespace

void partNorms(const float* vector, std::size_t dimension, double* out) { partNormsOf(vector, dimension, out); }
void partNorms(const float* vector, std::size_t dimension, float* out) { partNormsOf(vector, dimension, out); }

// ---- IdTable ----

std::size_t IdTable::home(std::uint64_t id) const {
    return static_cast<std::size_t>(mix(id)) & (buckets_.size() - 1);
}

std::uint32_t IdTable::find(std::uint64_t id, const std::uint64_t* ids) const {
    if (buckets_.empty()) return kNone;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t b = home(id);; b = (b + 1) & mask) {
        const std::uint32_t item = buckets_[b];
        if (item == kNone) return kNone;
        if (ids[item] == id) return item;
    }
}

void IdTable::rehash(std::size_t buckets, const std::uint64_t* ids) {
    std::vector<std::uint32_t> old(buckets, kNone);
    old.swap(buckets_);
    const std::size_t mask = buckets_.size() - 1;
    for (const std::uint32_t item : old) {
        if (item == kNone) continue;
        std::size_t b = home(ids[item]);
        while (buckets_[b] != kNone) b = (b + 1) & mask;
        buckets_[b] = item;
    }
}

void IdTable::reserve(std::size_t count, const std::uint64_t* ids) {
    // At most three quarters of the buckets are taken.
    std::size_t buckets = buckets_.empty() ? 16 : buckets_.size();
    while (count > buckets / 4 * 3) buckets *= 2;
    if (buckets != buckets_.size()) rehash(buckets, ids);
}

void IdTable::insert(std::uint32_t item, const std::uint64_t* ids) {
    reserve(count_ + 1, ids);
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = home(ids[item]);
    while (buckets_[b] != kNone) b = (b + 1) & mask;
    buckets_[b] = item;
    ++count_;
}

void IdTable::erase(std::uint64_t id, const std::uint64_t* ids) {
    if (buckets_.empty()) return;
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = home(id);
    for (;; b = (b + 1) & mask) {
        if (buckets_[b] == kNone) return;
        if (ids[buckets_[b]] == id) break;
    }
    // Backward shift: each later member of the cluster that may sit in the
    // hole (its home is not between the hole and itself) moves into it.
    std::size_t hole = b;
    for (std::size_t next = (hole + 1) & mask; buckets_[next] != kNone; next = (next + 1) & mask) {
        const std::size_t want = home(ids[buckets_[next]]);
        const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
        if (stays) continue;
        buckets_[hole] = buckets_[next];
        hole = next;
    }
    buckets_[hole] = kNone;
    --count_;
}

// ---- ItemStore ----

ItemStore::ItemStore(std::size_t dimension, bool part_norms)
    : dimension_(dimension), norm_parts_(part_norms ? kNormParts : 0) {}

void ItemStore::checkNewIds(std::size_t n, const std::uint64_t* ids) const {
    std::unordered_set<std::uint64_t> batch_ids;
    batch_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (contains(ids[i])) {
            throw Error("id " + std::to_string(ids[i]) + " in row " + std::to_string(i) + " is stored already.");
        }
        if (!batch_ids.insert(ids[i]).second) {
            throw Error("id " + std::to_string(ids[i]) + " comes twice in the batch, again in row " +
                        std::to_string(i) + ".");
        }
    }
}

std::span<const float> ItemStore::vectorOf(std::uint64_t id) const {
    const std::uint32_t item = find(id);
    if (item == IdTable::kNone) return {};
    return {row(item), dimension_};
}

namespace {

// Keeps entry among the keep best (a max-heap on distance, then id) and,
// once keep are held, lowers *bound to the worst of them.
template <typename Heap>
inline void offer(Heap& ranked, std::size_t keep, const std::pair<float, std::uint64_t>& entry, float* bound) {
    if (ranked.size() < keep) {
        ranked.push_back(entry);
        std::push_heap(ranked.begin(), ranked.end());
        if (ranked.size() == keep) *bound = ranked.front().first;
    } else if (entry < ranked.front()) {
        std::pop_heap(ranked.begin(), ranked.end());
        ranked.back() = entry;
        std::push_heap(ranked.begin(), ranked.end());
        *bound = ranked.front().first;
    }
}

// Room for needed elements, at least doubling, so that the resize after it
// cannot fail.
template <typename V>
void roomFor(V& v, std::size_t needed) {
    if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace

std::uint32_t ItemStore::newItem(std::uint64_t id, const float* vector, bool* added) {
    std::uint32_t item = 0;
    *added = free_.empty();
    if (!*added) {
        item = free_.back();
        free_.pop_back();
    } else {
        roomFor(arena_, arena_.size() + dimension_);
        roomFor(norms_, norms_.size() + norm_parts_);
        roomFor(ids_, ids_.size() + 1);
        item = static_cast<std::uint32_t>(ids_.size());
        arena_.resize(arena_.size() + dimension_);
        norms_.resize(norms_.size() + norm_parts_);
        ids_.push_back(id);
    }
    std::memcpy(arena_.data() + static_cast<std::size_t>(item) * dimension_, vector, dimension_ * sizeof(float));
    if (norm_parts_ != 0) partNorms(vector, dimension_, norms_.data() + static_cast<std::size_t>(item) * kNormParts);
    ids_[item] = id;
    return item;
}

bool ItemStore::dropItem(std::uint32_t item) {
    if (item + 1 == ids_.size()) {
        ids_.pop_back();
        arena_.resize(arena_.size() - dimension_);
        norms_.resize(norms_.size() - norm_parts_);
        return true;
    }
    free_.push_back(item);
    return false;
}

void ItemStore::reserve(std::size_t n) {
    arena_.reserve(n * dimension_);
    ids_.reserve(n);
    norms_.reserve(n * norm_parts_);
    table_.reserve(n, ids_.data());
}

void ItemStore::clear() {
    arena_.clear();
    ids_.clear();
    norms_.clear();
    free_.clear();
    table_.clear();
}

void ItemStore::computeNorms(std::size_t begin, std::size_t end) {
    if (norm_parts_ == 0) return;
    for (std::size_t item = begin; item < end; ++item) {
        partNorms(arena_.data() + item * dimension_, dimension_, norms_.data() + item * kNormParts);
    }
}

std::size_t ItemStore::overheadBytes() const {
    const std::size_t arena_bytes = arena_.capacity() * sizeof(float);
    const std::size_t vector_bytes = size() * dimension_ * sizeof(float);
    return (arena_bytes - std::min(arena_bytes, vector_bytes)) + ids_.capacity() * sizeof(std::uint64_t) +
           norms_.capacity() * sizeof(float) + free_.capacity() * sizeof(std::uint32_t) + table_.bytes();
}

// ---- Ranker ----

Ranker::Ranker(std::size_t dimension, Metric metric)
    : dimension_(dimension), metric_(metric), ip_slack_(innerProductRoundingBound(dimension) + 0x1p-20),
      norm_error_(static_cast<double>(normPartLength(dimension) + 8) * 0x1p-52),
      distance_shrink_(1.0 - 2.0 * distanceRoundingBound(dimension)),
      distance_lost_(static_cast<double>(dimension) * 0x1p-120) {}

// |q . x| <= sum over the parts of |q_part| |x_part|, each norm taken a
// little above its rounded value (x's float within 2^-23, the double sums
// within norm_error_); the computed product lies within ip_slack_ |q| |x|
// of the exact one, and products below the normal range lose 2^-149 each.
bool Ranker::beyondIp(const float* norms, const double* query_norms, float bound) const {
    double most = 0.0;
    double query_squares = 0.0;
    double row_squares = 0.0;
    for (std::size_t part = 0; part < kNormParts; ++part) {
        const double n = static_cast<double>(norms[part]) * (1.0 + 0x1p-22) * (1.0 + norm_error_);
        const double m = query_norms[part] * (1.0 + norm_error_);
        most = most + n * m;
        query_squares = query_squares + m * m;
        row_squares = row_squares + n * n;
    }
    const double slack = ip_slack_ * std::sqrt(query_squares * row_squares) + static_cast<double>(dimension_) * 0x1p-148;
    return -(most * (1.0 + 0x1p-50)) - slack > static_cast<double>(bound);
}

// As rank() below, by the bounded negated inner product: a candidate is
// passed over on its part norms, or stops once the norms of what is left
// of it cannot bring it under the top of the heap.
void Ranker::rankIp(const ItemStore& items, const float* query, int k, RankScratch* scratch) const {
    const std::vector<std::uint32_t>& candidates = scratch->candidates;
    const NegatedIpBoundedFunc distance = distanceKernel().negated_ip_bounded;
    partNorms(query, dimension_, scratch->query_norms);
    scratch->query_tails.resize(ipTailCount(dimension_));
    ipTailNorms(query, dimension_, scratch->query_tails.data());
    auto& ranked = scratch->ranked;
    ranked.clear();
    const auto keep = static_cast<std::size_t>(k);
    float bound = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t item = candidates[i];
        const float* norms = items.norms(item);
        if (i + 1 < candidates.size()) __builtin_prefetch(items.row(candidates[i + 1]));
        if (ranked.size() == keep && beyondIp(norms, scratch->query_norms, bound)) continue;
        double row_squares = 0.0;
        for (std::size_t part = 0; part < kNormParts; ++part) {
            row_squares += static_cast<double>(norms[part]) * static_cast<double>(norms[part]);
        }
        const double row_norm = std::sqrt(row_squares) * (1.0 + 0x1p-20);
        const float d = distance(query, items.row(item), dimension_, bound, scratch->query_tails.data(), row_norm);
        if (d > bound) continue;
        offer(ranked, keep, {d, items.id(item)}, &bound);
    }
    std::sort_heap(ranked.begin(), ranked.end());
}

// The part norms bound the exact distance D from below: with q's part
// norms m and x's stored n, D >= sum over the parts of (|m - n| - e)^2,
// where e covers the roundings of both (each double sum within
// norm_error_ of its own size, and n's rounding to float within 2^-24).
// The distance rank() computes is at least (1 - distanceRoundingBound) x D
// less what terms below the normal range may lose, so a norm bound above
// bound by twice that much is a distance above bound. A norm too large for
// a float makes its part's gap NaN, and the part counts nothing.
bool Ranker::beyond(const float* norms, const double* query_norms, float bound) const {
    double lower = 0.0;
    for (std::size_t part = 0; part < kNormParts; ++part) {
        const auto n = static_cast<double>(norms[part]);
        const double e = n * 0x1p-23 + (n + query_norms[part]) * norm_error_;
        const double gap = std::fabs(query_norms[part] - n) - e;
        if (gap > 0.0) lower = lower + gap * gap;
    }
    return lower * distance_shrink_ - distance_lost_ > static_cast<double>(bound);
}

// The k best so far are kept in a heap, largest on top; once it is full, a
// candidate whose part norms put it beyond the top is passed over unread,
// and the distance of any other stops as soon as its partial sum passes the
// top's, since such a candidate can no longer enter. Distances that enter
// are whole, so the answer is that of ranking every candidate.
void Ranker::rank(const ItemStore& items, const float* query, int k, RankScratch* scratch) const {
    if (metric_ == Metric::kIp) {
        rankIp(items, query, k, scratch);
        return;
    }
    const std::vector<std::uint32_t>& candidates = scratch->candidates;
    const L2SquaredBoundedFunc distance = distanceKernel().l2_squared_bounded;
    partNorms(query, dimension_, scratch->query_norms);
    auto& ranked = scratch->ranked;
    ranked.clear();
    const auto keep = static_cast<std::size_t>(k);
    float bound = std::numeric_limits<float>::infinity();
    // The bound only falls once the heap is full, so a candidate beyond it
    // stays beyond: the next one is judged ahead, and its row fetched
    // early only when it may be read.
    bool next_beyond = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t item = candidates[i];
        const bool skip = next_beyond || (ranked.size() == keep && beyond(items.norms(item), scratch->query_norms, bound));
        if (i + 2 < candidates.size()) __builtin_prefetch(items.norms(candidates[i + 2]));
        next_beyond = false;
        if (i + 1 < candidates.size()) {
            next_beyond = ranked.size() == keep && beyond(items.norms(candidates[i + 1]), scratch->query_norms, bound);
            if (!next_beyond) __builtin_prefetch(items.row(candidates[i + 1]));
        }
        if (skip) continue;
        const float d = distance(query, items.row(item), dimension_, bound);
        if (d > bound) continue;
        offer(ranked, keep, {d, items.id(item)}, &bound);
    }
    std::sort_heap(ranked.begin(), ranked.end());
    // |q - x|^2 = 2 - 2 cos for unit vectors; halving is exact (short of
    // the subnormal range) and keeps the order.
    if (metric_ == Metric::kCosine) {
        for (auto& entry : ranked) entry.first = entry.first * 0.5F;
    }
}

void Ranker::rankBlocks(const ItemStore& items, const float* query, int k, RankScratch* scratch) const {
    const std::vector<std::uint32_t>& candidates = scratch->candidates;
    const std::size_t count = candidates.size();
    scratch->distances.resize(count);
    const DistanceKernel& kernel = distanceKernel();
    const L2SquaredBatchFunc batch = metric_ == Metric::kIp ? kernel.inner_product_batch : kernel.l2_squared_batch;
    for (std::size_t i = 0; i < count;) {
        std::size_t j = i + 1;
        while (j < count && candidates[j] == candidates[j - 1] + 1) ++j;
        batch(query, items.row(candidates[i]), j - i, dimension_, scratch->distances.data() + i);
        i = j;
    }
    // As rank() gives them: -(q . x) for ip, half the squared distance of
    // the unit vectors for cosine (both exact steps).
    if (metric_ == Metric::kIp) {
        for (float& d : scratch->distances) d = -d;
    } else if (metric_ == Metric::kCosine) {
        for (float& d : scratch->distances) d = d * 0.5F;
    }
    auto& ranked = scratch->ranked;
    ranked.resize(count);
    for (std::size_t i = 0; i < count; ++i) ranked[i] = {scratch->distances[i], items.id(candidates[i])};
    const std::size_t keep = std::min(count, static_cast<std::size_t>(k));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
    ranked.resize(keep);
}

}  // namespace vorn
