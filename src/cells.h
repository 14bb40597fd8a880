// cells.h: internal to the library. The cells family of vorn::Index: k-means
// centroids, each cell owning a contiguous run of one slot array, a vector
// stored in the run of its nearest or second-nearest cell (cuckoo style),
// queries scanning the runs of their nprobe nearest centroids.
//
// All state is plain members (centroids, run bounds, slot and item arrays),
// so that it can be written out and read back as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kmeans.h"
#include "persist.h"
#include "vorn/index.h"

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

// Working space of one query: the candidates, their distances, the ranking.
struct CellsScratch {
    std::vector<std::uint32_t> items;
    std::vector<float> distances;
    std::vector<std::pair<float, std::uint64_t>> ranked;
};

class CellsIndex {
public:
    // params has passed checkBuildable with family=cells.
    explicit CellsIndex(const Params& params);

    [[nodiscard]] bool trained() const { return centroids_.has_value(); }
    void train(std::size_t n, const float* data, int threads);
    // train with centroids made elsewhere: only the runs are sized, from n vectors.
    void adopt(Centroids centroids, std::size_t n, const float* data, int threads);
    // The centroids train makes from n vectors, with its checks, and no runs laid out.
    [[nodiscard]] static Centroids trainCentroids(const Params& params, std::size_t n, const float* data, int threads);
    // adopt with the vectors' count in each cell (population[c] for cell c)
    // taken elsewhere: the runs are sized for those counts.
    void adoptPopulation(Centroids centroids, std::span<const std::uint64_t> population);
    [[nodiscard]] const Centroids* centroids() const { return centroids_ ? &*centroids_ : nullptr; }

    bool add(std::uint64_t id, std::span<const float> vector);
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads);
    // addBatch of a trained index with each row's nearest two cells given
    // (nearest[i] for row i, from these centroids), the arena put in slot
    // order only when settle_now is true (otherwise by a later settle()), so
    // that rows arriving in many batches are reordered once.
    std::size_t addBatchWith(std::size_t n, const std::uint64_t* ids, const float* data, const NearestTwo* nearest,
                             bool settle_now);
    // Puts the arena in slot order when an eighth of the items came since it last was.
    void settle();
    bool remove(std::uint64_t id);
    [[nodiscard]] bool contains(std::uint64_t id) const { return find(id) != IdTable::kNone; }
    [[nodiscard]] std::size_t size() const { return ids_.count(); }

    // The candidates of query (checked by the caller) in scratch->items, run
    // by run, each run in slot order, at most max_candidates of them.
    void gather(const float* query, const SearchParams& search_params, CellsScratch* scratch) const;
    // The k nearest of those by exact squared distance, ties by id, into scratch->ranked.
    void rank(const float* query, int k, CellsScratch* scratch) const;
    [[nodiscard]] std::uint64_t idOfItem(std::uint32_t item) const { return item_ids_[item]; }

    [[nodiscard]] std::span<const float> vectorOf(std::uint64_t id) const;
    [[nodiscard]] std::optional<SlotPosition> slotOf(std::uint64_t id) const;
    [[nodiscard]] IndexStats stats() const;
    // Saving and loading: the whole state as the payload of one section
    // (docs/index-format.md). load fills a CellsIndex fresh from params,
    // checking every count against the section and every item and slot
    // against the others; it throws Error (through in) on any mismatch.
    void save(persist::Writer* out) const;
    void load(persist::Section* in);
    [[nodiscard]] std::size_t itemCount() const { return item_ids_.size(); }
    [[nodiscard]] std::size_t freeCount() const { return free_items_.size(); }

    // The nearest cells of vector, as nprobe would scan them.
    [[nodiscard]] std::vector<std::uint32_t> nearestCells(const float* vector, int count) const;

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

    [[nodiscard]] std::uint32_t find(std::uint64_t id) const { return ids_.find(id, item_ids_.data()); }
    [[nodiscard]] const float* row(std::uint32_t item) const { return arena_.data() + item * dimension_; }
    [[nodiscard]] std::uint32_t runOf(std::uint32_t slot, std::uint32_t item) const;
    // Sets the centroids and sizes the runs from the nearest cells of n vectors.
    void layOut(Centroids centroids, std::size_t n, const NearestTwo* nearest);
    void layOutPopulation(Centroids centroids, std::span<const std::uint64_t> population);
    // Refuses a batch before anything changes: bad rows, ids stored or repeated, too many items.
    void checkBatch(std::size_t n, const std::uint64_t* ids, const float* data) const;
    void storeBatch(std::size_t n, const std::uint64_t* ids, const float* data, const NearestTwo* nearest);
    void clearItems();
    std::uint32_t newItem(std::uint64_t id, const float* vector, const NearestTwo& cells);
    void dropItem(std::uint32_t item);
    // newItem, placed and entered in the id table; on a throw nothing is kept.
    void store(std::uint64_t id, const float* vector, const NearestTwo& cells);
    bool takeFree(std::uint32_t cell, std::uint32_t item);
    bool placeByKicks(std::uint32_t item);
    // Places item, growing the runs when its two runs and the kick-outs
    // from them find no slot.
    void place(std::uint32_t item);
    void grow(std::uint32_t item);
    // Renumbers the items in slot order, so that a run's vectors lie one
    // after another in the arena, leaving room for that many more items.
    void compact(std::size_t room);
    [[nodiscard]] std::uint64_t draw();

    Params params_;
    std::size_t dimension_;
    std::optional<Centroids> centroids_;

    // Runs: cell c owns slots run_begin_[c] to run_begin_[c + 1] - 1, of
    // which run_used_[c] hold an item; slot_items_ holds item numbers or kEmpty.
    std::vector<std::uint32_t> run_begin_;
    std::vector<std::uint32_t> run_used_;
    std::vector<std::uint32_t> run_free_;  // per run: every slot of it before this one holds an item
    std::vector<std::uint32_t> slot_items_;

    // Items: arena row i is item i's vector; item_ids_, item_slots_ and
    // item_cells_ (its nearest and second-nearest cell) say whose it is and
    // where it may sit. A free item has slot kEmpty and is on free_items_.
    std::vector<float> arena_;
    std::vector<std::uint64_t> item_ids_;
    std::vector<std::uint32_t> item_slots_;
    std::vector<std::uint16_t> item_cells_;  // 2 per item
    std::vector<std::uint32_t> free_items_;
    IdTable ids_;

    std::uint64_t random_state_;         // the kick-out choices (splitmix64), seeded by params.seed
    std::int64_t kick_total_ = 0;        // kick-outs of the insertions that kept them
    std::int64_t grow_count_ = 0;        // times the runs were re-sized
    std::size_t compacted_size_ = 0;     // items when the arena was last put in slot order
    std::vector<std::uint32_t> moves_;   // a kick-out walk: (slot, item it held) pairs
};

// The library's own reach into an Index's cells family (null for family=lsh).
struct IndexAccess {
    [[nodiscard]] static CellsIndex* cells(Index& index);
};

}  // namespace vorn
