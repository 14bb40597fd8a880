// items.h: internal to the index layer. What every position family stores
// the same way: the vectors in one arena, their ids, the part norms that let
// a search pass over rows it need not read, the free items and one table
// finding items by id; and the one ranking of candidates by exact squared
// distance that every family's search ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "index_internal.h"
#include "vorn/params.h"

namespace vorn {

// The ids of the live items, found by id: open addressing over item
// numbers, linear probing, deletion by backward shift. Four bytes a bucket;
// the ids themselves stay in the owner's array.
class IdTable {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFU;

    [[nodiscard]] std::uint32_t find(std::uint64_t id, const std::uint64_t* ids) const;
    // item must not be in the table, its id not either.
    void insert(std::uint32_t item, const std::uint64_t* ids);
    void erase(std::uint64_t id, const std::uint64_t* ids);
    void clear() { buckets_.clear(); count_ = 0; }
    // Makes room for count items without growing again.
    void reserve(std::size_t count, const std::uint64_t* ids);
    [[nodiscard]] std::size_t count() const { return count_; }
    [[nodiscard]] std::size_t bytes() const { return buckets_.capacity() * sizeof(std::uint32_t); }

private:
    void rehash(std::size_t buckets, const std::uint64_t* ids);
    [[nodiscard]] std::size_t home(std::uint64_t id) const;

    std::vector<std::uint32_t> buckets_;  // item numbers or kNone; a power of two of them, or none
    std::size_t count_ = 0;
};

// A vector's Euclidean norm over each of kNormParts consecutive parts of
// its components (the last ones shorter or empty), summed in double.
// Beside a query's, they bound the two's distance from below:
// |q - x|^2 >= sum over parts of (|q_part| - |x_part|)^2.
inline constexpr std::size_t kNormParts = 4;
void partNorms(const float* vector, std::size_t dimension, double* out);
void partNorms(const float* vector, std::size_t dimension, float* out);

// The items of one index. Item i has arena row i (dimension floats), id
// ids()[i] and, in a store that keeps them, kNormParts part norms. An item is live (in the id table),
// free (on the free list, its row unused) or being placed (numbered, not
// yet entered). A family keeps what else it knows of an item in arrays
// beside these, grown and shrunk with them: newItem says when it numbered
// a new item, dropItem when it dropped the last one.
class ItemStore {
public:
    using Arena = std::vector<float, UninitializedAllocator<float>>;
    using Norms = std::vector<float, UninitializedAllocator<float>>;

    // part_norms false: a store without part norms, for a family that ranks
    // with Ranker::rankBlocks only (which reads none).
    ItemStore(std::size_t dimension, bool part_norms);

    [[nodiscard]] std::size_t dimension() const { return dimension_; }
    // kNormParts, or 0 for a store without part norms.
    [[nodiscard]] std::size_t normParts() const { return norm_parts_; }
    // Live items.
    [[nodiscard]] std::size_t size() const { return table_.count(); }
    // Numbered items: live, free and being placed.
    [[nodiscard]] std::size_t count() const { return ids_.size(); }
    [[nodiscard]] std::uint32_t find(std::uint64_t id) const { return table_.find(id, ids_.data()); }
    [[nodiscard]] bool contains(std::uint64_t id) const { return find(id) != IdTable::kNone; }
    [[nodiscard]] const float* row(std::uint32_t item) const {
        return arena_.data() + static_cast<std::size_t>(item) * dimension_;
    }
    [[nodiscard]] const float* norms(std::uint32_t item) const {
        return norms_.data() + static_cast<std::size_t>(item) * kNormParts;
    }
    [[nodiscard]] std::uint64_t id(std::uint32_t item) const { return ids_[item]; }
    // The stored vector of id, or empty.
    [[nodiscard]] std::span<const float> vectorOf(std::uint64_t id) const;
    // Throws Error naming the row when one of a batch's n ids is stored
    // already or comes twice in the batch.
    void checkNewIds(std::size_t n, const std::uint64_t* ids) const;

    // Numbers an item for id and vector: the last free one, else a new one
    // at the end (*added then true). The item is not yet in the id table.
    std::uint32_t newItem(std::uint64_t id, const float* vector, bool* added);
    // Gives item (not in the id table) back: the last item is dropped (the
    // result is then true), any other goes on the free list.
    bool dropItem(std::uint32_t item);
    void enter(std::uint32_t item) { table_.insert(item, ids_.data()); }
    void forget(std::uint64_t id) { table_.erase(id, ids_.data()); }
    // Room in the id table for count live items.
    void reserveIds(std::size_t count) { table_.reserve(count, ids_.data()); }
    // Room for n items in all.
    void reserve(std::size_t n);
    void clear();

    // The arrays themselves, for a family that fills or renumbers them
    // whole (a batch, a load, a compaction); enter what it made live, or
    // rebuild() the table.
    Arena& arena() { return arena_; }
    std::vector<std::uint64_t>& ids() { return ids_; }
    Norms& normArray() { return norms_; }
    std::vector<std::uint32_t>& freeItems() { return free_; }
    [[nodiscard]] const Arena& arena() const { return arena_; }
    [[nodiscard]] const std::vector<std::uint64_t>& ids() const { return ids_; }
    [[nodiscard]] const std::vector<std::uint32_t>& freeItems() const { return free_; }
    IdTable& table() { return table_; }
    // The part norms of items [begin, end) from their rows.
    void computeNorms(std::size_t begin, std::size_t end);

    // The memory held beyond the live vectors themselves.
    [[nodiscard]] std::size_t overheadBytes() const;

private:
    std::size_t dimension_;
    std::size_t norm_parts_;
    Arena arena_;
    std::vector<std::uint64_t> ids_;
    Norms norms_;
    std::vector<std::uint32_t> free_;
    IdTable table_;
};

// Working space of one query's ranking: the candidates (item numbers, in
// the order the family gathered them) and the answer.
// A search's filter as the families test it, item by item: a bit per item
// for the allowed ids, and the caller's predicate on the item's id.
struct ItemFilter {
    const std::vector<std::uint64_t>* allowed_items = nullptr;  // bit item % 64 of word item / 64
    const std::function<bool(std::uint64_t)>* predicate = nullptr;
    const std::vector<std::uint64_t>* ids = nullptr;  // the store's ids, for the predicate

    [[nodiscard]] bool admits(std::uint32_t item) const {
        if (allowed_items != nullptr) {
            const std::size_t word = item / 64;
            if (word >= allowed_items->size() || (((*allowed_items)[word] >> (item % 64)) & 1U) == 0) return false;
        }
        return predicate == nullptr || (*predicate)((*ids)[item]);
    }
};

struct RankScratch {
    // Set by the façade for one call: null, or what a candidate must pass.
    const ItemFilter* filter = nullptr;
    [[nodiscard]] bool admits(std::uint32_t item) const { return filter == nullptr || filter->admits(item); }

    std::vector<std::uint32_t> candidates;
    std::vector<std::pair<float, std::uint64_t>> ranked;  // (distance, id), nearest first
    std::vector<float> distances;                         // rankBlocks' distances, candidate by candidate
    double query_norms[kNormParts] = {};
    std::vector<double> query_tails;  // metric=ip: the query's ipTailNorms
};

// The k nearest candidates of query by exact distance in the metric, ties
// by ascending id, into scratch->ranked; each candidate must be a live item
// listed once; rank reads the part norms, so the store must keep them,
// rankBlocks reads none. kL2: squared distance. kCosine: the rows and the query are
// unit vectors, ranked by squared distance, each distance halved at the end
// (1 - cos). kIp: -(query . row), nearest (largest product) first.
class Ranker {
public:
    explicit Ranker(std::size_t dimension, Metric metric = Metric::kL2);
    void rank(const ItemStore& items, const float* query, int k, RankScratch* scratch) const;
    // The same answer for candidates that mostly follow each other in the
    // arena (runs in slot order): each stretch of consecutive items measured
    // as one block by the batch kernel, every distance whole. Faster than
    // rank where the candidates come in long stretches.
    void rankBlocks(const ItemStore& items, const float* query, int k, RankScratch* scratch) const;

private:
    // Whether the distance rank() would compute for item is certainly
    // above bound, judged from the part norms alone.
    [[nodiscard]] bool beyond(const float* norms, const double* query_norms, float bound) const;
    // The same for -(query . row): by Cauchy-Schwarz on each part the
    // product is at most the sum of the part norms' products.
    [[nodiscard]] bool beyondIp(const float* norms, const double* query_norms, float bound) const;
    void rankIp(const ItemStore& items, const float* query, int k, RankScratch* scratch) const;

    std::size_t dimension_;
    Metric metric_;
    double ip_slack_;  // innerProductRoundingBound(dimension), with room for the part norms' own roundings
    double norm_error_;       // how far a part norm's double sum may lie from the exact norm, relative to it
    double distance_shrink_;  // 1 - 2 x distanceRoundingBound(dimension)
    double distance_lost_;    // more than terms below the normal range can lose in all
};

}  // namespace vorn
