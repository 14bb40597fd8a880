// cells.cpp: the cells family. Placement puts an item in a free slot of its
// nearest cell's run, else of its second-nearest cell's run, else kicks an
// occupant of those runs over to that occupant's other run (a bounded
// cuckoo walk, undone when it fails), else re-sizes the runs. Search scans
// the runs of the query's nearest cells.
#include "cells.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "index_internal.h"

namespace vorn {

namespace {

// A kick-out walk stops after this many moves when max_steps is 0.
constexpr std::int32_t kDefaultKicks = 100;

// Scrambles the bits so that ids close to each other spread over the low bits that home uses. The
// xor-shifts and the multiplications by odd constants can each be undone, so two different inputs
// never give the same output. It also turns the counter behind draw into its random numbers.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

// ---- IdTable ----

std::size_t IdTable::home(std::uint64_t id) const {
    // The mask works as a remainder because the bucket count is a power of two: reserve starts at
    // 16 and doubles. The table must have buckets already.
    return static_cast<std::size_t>(mix(id)) & (buckets_.size() - 1);
}

// The table keeps item numbers and no ids; the ids are read from the caller's array, which must be
// the one the items were inserted with. Probing goes forward from the home bucket and ends at an
// empty one, which exists because reserve leaves at least a quarter of the buckets free.
std::uint32_t IdTable::find(std::uint64_t id, const std::uint64_t* ids) const {
    if (buckets_.empty()) return kNone;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t b = home(id);; b = (b + 1) & mask) {
        const std::uint32_t item = buckets_[b];
        if (item == kNone) return kNone;
        if (ids[item] == id) return item;
    }
}

// The new array is allocated before anything changes, so running out of memory leaves the table as
// it was. After the swap, old holds the previous buckets, and their items are placed afresh
// because a home depends on the bucket count. No ids are compared, since the items were distinct
// already.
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
    // 16 buckets hold up to 12 items, so a count of 13 doubles them to 32, which hold 24. The
    // table is not made smaller here, and even a count of 0 gives an empty table its first 16
    // buckets.
    if (buckets != buckets_.size()) rehash(buckets, ids);
}

// The caller must have made sure that the id is not in the table and have written ids[item] first.
// A duplicate would not be noticed: it would take a second bucket. Growing comes before the item
// is placed, so a failed allocation adds nothing.
void IdTable::insert(std::uint32_t item, const std::uint64_t* ids) {
    reserve(count_ + 1, ids);
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = home(ids[item]);
    while (buckets_[b] != kNone) b = (b + 1) & mask;
    buckets_[b] = item;
    ++count_;
}

// Needs the ids of the erased item and of the items after it in the cluster, so it must run before
// the item's row is given up. An id that is not there changes nothing.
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
        // The second form is for a probe that wrapped round the end. With 16 buckets, a hole at 14
        // and an item at 1, a home of 15 stays, because its probe does not pass the hole; a home
        // of 14 moves, because a search from there would now stop at the hole.
        const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
        if (stays) continue;
        buckets_[hole] = buckets_[next];
        hole = next;
    }
    buckets_[hole] = kNone;
    --count_;
}

// ---- CellsIndex ----

CellsIndex::CellsIndex(const Params& params)
    : params_(params), dimension_(static_cast<std::size_t>(params.dimension)),
      random_state_(mix(static_cast<std::uint64_t>(params.seed) + 0x9E3779B97F4A7C15ULL)) {}

// The state is a counter stepped by an odd constant, so it goes through all 2^64 values before
// repeating. It is saved with the index, so a loaded one goes on with the same draws.
std::uint64_t CellsIndex::draw() {
    random_state_ += 0x9E3779B97F4A7C15ULL;
    return mix(random_state_);
}

namespace {

Centroids trainCentroids(const Params& params, std::size_t n, const float* data, int threads) {
    if (n < static_cast<std::size_t>(params.cells)) {
        throw Error("training needs at least as many vectors as cells: " + std::to_string(n) + " given, cells is " +
                    std::to_string(params.cells) + ".");
    }
    KMeansParams kmeans;
    kmeans.cells = params.cells;
    // Without a setting, 32 vectors per cell are sampled, or all there are when fewer: 100 cells
    // take 3200 of 10000 vectors, and all of 1000.
    kmeans.train_sample = params.train_sample > 0
                              ? static_cast<std::size_t>(params.train_sample)
                              : std::min(n, static_cast<std::size_t>(params.cells) * 32);
    // k-means needs a vector per cell to start from, so a configured sample of 50 for 100 cells
    // becomes 100.
    kmeans.train_sample = std::max(kmeans.train_sample, static_cast<std::size_t>(params.cells));
    kmeans.train_iterations = params.train_iterations;
    kmeans.seed = params.seed;
    kmeans.threads = threads;
    // trainKMeans refuses bad data with a vorn::Error of its own sentence.
    return trainKMeans(n, static_cast<std::size_t>(params.dimension), data, kmeans);
}

// Looks for infinities and NaNs, and hands a row that has one to checkVector for the error. With n
// = 0 data is not touched, so it may then be null.
void checkRows(std::size_t n, const float* data, std::int32_t dimension) {
    const auto width = static_cast<std::size_t>(dimension);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * width;
        bool finite = true;
        for (std::size_t j = 0; j < width; ++j) finite = finite && std::isfinite(row[j]);
        if (finite) continue;
        // The row's message, named only for a row that has one.
        const std::string what = "vector in row " + std::to_string(i);
        checkVector(std::span<const float>(row, width), dimension, what.c_str());
    }
}

}  // namespace

void CellsIndex::layOut(Centroids centroids, std::size_t n, const NearestTwo* nearest) {
    std::vector<std::uint64_t> population(static_cast<std::size_t>(centroids.cells()), 0);
    // Counts by nearest cell alone: the second-nearest run is a place to overflow to and gets no
    // room for it here.
    for (std::size_t i = 0; i < n; ++i) ++population[static_cast<std::size_t>(nearest[i].first.cell)];
    layOutPopulation(std::move(centroids), population);
}

// Gives each cell a run of ceil(population / load) slots, one run after the other, with a last
// entry in begin that closes the final run. Populations 3, 0 and 4 at load 0.5 give begin = 0, 6,
// 6, 14; the middle run is empty. The new arrays are made before a member changes, so failing to
// allocate them leaves the old layout in place. population needs an entry for each cell.
void CellsIndex::layOutPopulation(Centroids centroids, std::span<const std::uint64_t> population) {
    const auto cells = static_cast<std::size_t>(centroids.cells());
    std::vector<std::uint32_t> begin(cells + 1, 0);
    std::uint64_t total = 0;
    const double load = static_cast<double>(params_.load);
    for (std::size_t c = 0; c < cells; ++c) {
        begin[c] = static_cast<std::uint32_t>(total);
        total += static_cast<std::uint64_t>(std::ceil(static_cast<double>(population[c]) / load));
        // Checked inside the loop so that the next begin[c] still fits in 32 bits, and so that no
        // slot number equals the kEmpty mark.
        if (total >= kEmpty) throw Error("the runs of the cells would need more slots than the index can number.");
    }
    begin[cells] = static_cast<std::uint32_t>(total);
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(total), kEmpty);
    std::vector<std::uint32_t> used(cells, 0);
    std::vector<std::uint32_t> free(begin.begin(), begin.end() - 1);
    centroids_.emplace(std::move(centroids));
    run_begin_ = std::move(begin);
    run_used_ = std::move(used);
    run_free_ = std::move(free);
    slot_items_ = std::move(slots);
}

// Follows a new layout, whose slots are all empty, so item numbers from before must not survive.
// The kick and grow counters and random_state_ carry on.
void CellsIndex::clearItems() {
    // An emptied index may hold free items from before.
    arena_.clear();
    item_ids_.clear();
    item_slots_.clear();
    item_cells_.clear();
    free_items_.clear();
    ids_.clear();
    compacted_size_ = 0;
}

Centroids CellsIndex::trainCentroids(const Params& params, std::size_t n, const float* data, int threads) {
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    checkRows(n, data, params.dimension);
    try {
        // The name has to be qualified: inside the class, trainCentroids alone means this member,
        // which would call itself.
        return vorn::trainCentroids(params, n, data, threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

// Lays out the runs from counts per cell instead of vectors, for a caller that has already
// assigned its vectors to cells. The new layout is made first and the old items are cleared after
// it, so an allocation that fails on the way doesn't lose the previous state.
void CellsIndex::adoptPopulation(Centroids centroids, std::span<const std::uint64_t> population) {
    if (size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if (centroids.cells() != params_.cells || centroids.dimension() != dimension_ ||
        population.size() != static_cast<std::size_t>(params_.cells)) {
        throw Error("the centroids given are " + std::to_string(centroids.cells()) + " of dimension " +
                    std::to_string(centroids.dimension()) + "; the index has " + std::to_string(params_.cells) +
                    " cells of dimension " + std::to_string(dimension_) + ".");
    }
    try {
        layOutPopulation(std::move(centroids), population);
        clearItems();
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

void CellsIndex::train(std::size_t n, const float* data, int threads) {
    // The checks that adopt makes are made here too, so that a bad call is refused before the
    // k-means run and not after it.
    if (size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    checkRows(n, data, params_.dimension);
    try {
        adopt(vorn::trainCentroids(params_, n, data, threads), n, data, threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

// The vectors are used to size the runs and are not stored. With n = 0 the runs have no slots at
// all, and the first item to arrive gets its run from grow.
void CellsIndex::adopt(Centroids centroids, std::size_t n, const float* data, int threads) {
    if (size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    if (centroids.cells() != params_.cells || centroids.dimension() != dimension_) {
        throw Error("the centroids given are " + std::to_string(centroids.cells()) + " of dimension " +
                    std::to_string(centroids.dimension()) + "; the index has " + std::to_string(params_.cells) +
                    " cells of dimension " + std::to_string(dimension_) + ".");
    }
    checkRows(n, data, params_.dimension);
    try {
        std::vector<NearestTwo> nearest(n);
        // Must come before layOut, which takes the centroids over.
        centroids.nearestTwoBatch(n, data, threads, nearest.data());
        layOut(std::move(centroids), n, nearest.data());
        clearItems();
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

// The id enters ids_ last, once the item has a slot. Both callers reserve the room in ids_
// beforehand, so that insert has no allocation to make at a point where a failure would leave a
// placed item that no id leads to.
void CellsIndex::store(std::uint64_t id, const float* vector, const NearestTwo& cells) {
    const std::uint32_t item = newItem(id, vector, cells);
    try {
        place(item);
    } catch (...) {
        // A number taken from the free list goes back into the room it just left there, so handing
        // it back needs no allocation.
        dropItem(item);
        throw;
    }
    ids_.insert(item, item_ids_.data());
}

std::uint32_t CellsIndex::newItem(std::uint64_t id, const float* vector, const NearestTwo& cells) {
    const auto first = static_cast<std::uint16_t>(cells.first.cell);
    // With a single cell there is no second-nearest one, and the first is entered twice. The
    // placement code tests for equal cells so as not to try one run twice.
    const auto second = static_cast<std::uint16_t>(cells.second.cell < 0 ? cells.first.cell : cells.second.cell);
    std::uint32_t item = 0;
    if (!free_items_.empty()) {
        // Reusing a free row keeps the arena from growing. Its old contents are overwritten below,
        // where both paths meet.
        item = free_items_.back();
        free_items_.pop_back();
    } else {
        // Keeps item numbers below kEmpty, which marks an empty slot.
        if (item_ids_.size() >= kEmpty - 1) throw Error("the index holds as many items as it can number.");
        item = static_cast<std::uint32_t>(item_ids_.size());
        // The arena grows by an eighth at a time: a vector's doubling would
        // leave up to a whole arena's worth unused.
        if (arena_.size() + dimension_ > arena_.capacity()) {
            arena_.reserve(arena_.capacity() + std::max(arena_.capacity() / 8, dimension_ * 64));
        }
        arena_.resize(arena_.size() + dimension_);
        item_ids_.push_back(id);
        item_slots_.push_back(kEmpty);
        item_cells_.push_back(first);
        item_cells_.push_back(second);
    }
    std::memcpy(arena_.data() + static_cast<std::size_t>(item) * dimension_, vector, dimension_ * sizeof(float));
    item_ids_[item] = id;
    item_slots_[item] = kEmpty;
    item_cells_[2 * static_cast<std::size_t>(item)] = first;
    item_cells_[2 * static_cast<std::size_t>(item) + 1] = second;
    return item;
}

// Slots and ids_ refer to items by number, so the others can't be renumbered here. The last row is
// cut off, and one in the middle goes to the free list for newItem. The item must already be out
// of its slot and out of ids_.
void CellsIndex::dropItem(std::uint32_t item) {
    item_slots_[item] = kEmpty;
    if (item + 1 == item_ids_.size()) {
        item_ids_.pop_back();
        item_slots_.pop_back();
        item_cells_.resize(item_cells_.size() - 2);
        arena_.resize(arena_.size() - dimension_);
    } else {
        free_items_.push_back(item);
    }
}

// Tells which of the item's two runs holds slot. The slot must lie in one of them: a slot outside
// the first run is taken to be in the second without a check.
std::uint32_t CellsIndex::runOf(std::uint32_t slot, std::uint32_t item) const {
    const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(item)];
    if (slot >= run_begin_[first] && slot < run_begin_[first + 1]) return first;
    return item_cells_[2 * static_cast<std::size_t>(item) + 1];
}

// Puts the item in the lowest free slot of the cell's run and updates both directions, slot to
// item and item to slot, with the run's count. A full run, or one without slots, is refused from
// its count without a scan.
bool CellsIndex::takeFree(std::uint32_t cell, std::uint32_t item) {
    const std::uint32_t begin = run_begin_[cell];
    const std::uint32_t end = run_begin_[cell + 1];
    if (run_used_[cell] >= end - begin) return false;
    // The first free slot of the run; the slots before run_free_ are taken.
    for (std::uint32_t s = std::max(begin, run_free_[cell]); s < end; ++s) {
        if (slot_items_[s] != kEmpty) continue;
        slot_items_[s] = item;
        item_slots_[item] = s;
        ++run_used_[cell];
        // Slots before s were taken and s is now too, so the next scan can start behind it. remove
        // lowers the mark again when it frees an earlier slot.
        run_free_[cell] = s + 1;
        return true;
    }
    return false;
}

// Both runs of item are full. Each step puts the item in hand into a slot
// drawn from the runs it may use (the first step: either of its two; later
// ones: the run the previous occupant did not sit in) and takes up the
// occupant, which then tries a free slot of its other run. When the budget
// runs out every move is put back.
bool CellsIndex::placeByKicks(std::uint32_t item) {
    const std::int32_t budget = params_.max_steps > 0 ? params_.max_steps : kDefaultKicks;
    moves_.clear();
    std::uint32_t in_hand = item;
    std::uint32_t run_a = item_cells_[2 * static_cast<std::size_t>(item)];
    std::uint32_t run_b = item_cells_[2 * static_cast<std::size_t>(item) + 1];
    for (std::int32_t step = 0; step < budget; ++step) {
        const std::uint32_t size_a = run_begin_[run_a + 1] - run_begin_[run_a];
        // When both names are the same run its size counts once, so the draw covers each slot
        // once.
        const std::uint32_t size_b = run_b != run_a ? run_begin_[run_b + 1] - run_begin_[run_b] : 0;
        const std::uint64_t total = static_cast<std::uint64_t>(size_a) + size_b;
        // Runs without slots have no occupant to kick; grow then has to make room.
        if (total == 0) break;
        const std::uint64_t r = draw() % total;
        // A draw below size_a falls in the first run and the rest in the second: with sizes 4 and
        // 6, r = 7 is the slot at offset 3 of the second run.
        const auto slot = static_cast<std::uint32_t>(r < size_a ? run_begin_[run_a] + r : run_begin_[run_b] + (r - size_a));
        // This is a real item and not kEmpty, because the runs drawn from are full: takeFree has
        // just refused them, or the victim of the step before was replaced in its only run.
        const std::uint32_t victim = slot_items_[slot];
        moves_.push_back(slot);
        moves_.push_back(victim);
        // An exchange leaves run_used_ as it was. The one item more is counted by takeFree when
        // the walk ends in a free slot.
        slot_items_[slot] = in_hand;
        item_slots_[in_hand] = slot;
        in_hand = victim;
        const std::uint32_t from = runOf(slot, victim);
        const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(victim)];
        const std::uint32_t other = first == from ? item_cells_[2 * static_cast<std::size_t>(victim) + 1] : first;
        // An occupant whose two cells are the same has no other run to go to. The walk then draws
        // again from the run it came from.
        if (other != from && takeFree(other, victim)) {
            // moves_ holds two entries a move, the slot and who sat there, so half its size is the
            // number of kicks. A walk that fails adds nothing.
            kick_total_ += static_cast<std::int64_t>(moves_.size() / 2);
            return true;
        }
        run_a = other;
        run_b = other;
    }
    // Undone from the last move to the first, because a walk can come back to a slot. An item
    // moved twice is then written last with the slot it had at the start. The new item may have
    // been kicked on the way as well, so its slot is cleared after the loop.
    for (std::size_t m = moves_.size(); m >= 2; m -= 2) {
        const std::uint32_t slot = moves_[m - 2];
        const std::uint32_t previous = moves_[m - 1];
        slot_items_[slot] = previous;
        item_slots_[previous] = slot;
    }
    item_slots_[item] = kEmpty;
    moves_.clear();
    return false;
}

// Tries the cheap places first: the nearest run, the second one, then a walk that exchanges items,
// and last a rebuild of the slot table. The item's row and its two cells must be filled in, and it
// must not have a slot yet.
void CellsIndex::place(std::uint32_t item) {
    const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(item)];
    const std::uint32_t second = item_cells_[2 * static_cast<std::size_t>(item) + 1];
    if (takeFree(first, item)) return;
    if (second != first && takeFree(second, item)) return;
    if (placeByKicks(item)) return;
    grow(item);
}

// Every run gets room for the items whose nearest cell it is, at the target
// load, and the two runs that were full at least twice their size; every
// item then sits in its nearest cell's run, in the order the slots had.
void CellsIndex::grow(std::uint32_t item) {
    const std::size_t cells = run_used_.size();
    std::vector<std::uint64_t> population(cells, 0);
    // Items are counted under their nearest cell even if they sit in their second run, since the
    // rebuild brings them all home. The new item has no slot yet and is added separately.
    for (const std::uint32_t held : slot_items_) {
        if (held != kEmpty) ++population[item_cells_[2 * static_cast<std::size_t>(held)]];
    }
    const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(item)];
    const std::uint32_t second = item_cells_[2 * static_cast<std::size_t>(item) + 1];
    ++population[first];
    const double load = static_cast<double>(params_.load);
    std::vector<std::uint32_t> begin(cells + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        const std::uint64_t old_size = run_begin_[c + 1] - run_begin_[c];
        std::uint64_t size = std::max(old_size, static_cast<std::uint64_t>(std::ceil(static_cast<double>(population[c]) / load)));
        // No run gets smaller. At load 0.5 a full run of 4 slots with 5 items to hold gets 10, the
        // larger of 10 and 8; one of 10 slots with 3 items gets 20.
        if (c == first || c == second) size = std::max(size, 2 * old_size);
        begin[c] = static_cast<std::uint32_t>(total);
        total += size;
        // Thrown before item_slots_ or a run has changed, so the old layout still holds.
        if (total >= kEmpty) throw Error("the runs of the cells would need more slots than the index can number.");
    }
    begin[cells] = static_cast<std::uint32_t>(total);
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(total), kEmpty);
    // cursor[c] is the next slot to fill in the run of cell c. The arrays are allocated by now, so
    // nothing in the moves that follow has to ask for memory.
    std::vector<std::uint32_t> cursor(begin.begin(), begin.end() - 1);
    for (const std::uint32_t held : slot_items_) {
        if (held == kEmpty) continue;
        const std::uint32_t c = item_cells_[2 * static_cast<std::size_t>(held)];
        slots[cursor[c]] = held;
        item_slots_[held] = cursor[c]++;
    }
    slots[cursor[first]] = item;
    item_slots_[item] = cursor[first]++;
    for (std::size_t c = 0; c < cells; ++c) run_used_[c] = cursor[c] - begin[c];
    run_begin_ = std::move(begin);
    run_free_ = std::move(cursor);  // every run holds its items from its start
    slot_items_ = std::move(slots);
    ++grow_count_;
}

// Renumbers the items in slot order and drops the free rows, so that a run's vectors lie side by
// side in the arena, which gather and rank profit from. Old and new arrays exist together for a
// while. room is spare rows: after compacting at 800 items, add is due to compact again at 915,
// and the 800 / 7 + 1 = 115 rows it asked for last until then.
void CellsIndex::compact(std::size_t room) {
    const std::size_t live = size();
    try {
        std::vector<float> arena;
        arena.reserve((live + room) * dimension_);
        arena.resize(live * dimension_);
        std::vector<std::uint64_t> ids(live);
        std::vector<std::uint32_t> slots(live);
        std::vector<std::uint16_t> cells(2 * live);
        std::size_t p = 0;
        for (std::size_t s = 0; s < slot_items_.size(); ++s) {
            const std::uint32_t item = slot_items_[s];
            if (item == kEmpty) continue;
            std::memcpy(arena.data() + p * dimension_, row(item), dimension_ * sizeof(float));
            ids[p] = item_ids_[item];
            slots[p] = static_cast<std::uint32_t>(s);
            cells[2 * p] = item_cells_[2 * static_cast<std::size_t>(item)];
            cells[2 * p + 1] = item_cells_[2 * static_cast<std::size_t>(item) + 1];
            ++p;
        }
        // A new table is needed because the item numbers change. It is filled here, while
        // slot_items_ still has the old numbers, so that a failure leaves both as they were.
        IdTable table;
        table.reserve(live, ids.data());
        for (std::size_t i = 0; i < live; ++i) table.insert(static_cast<std::uint32_t>(i), ids.data());
        // Nothing can fail from here on.
        for (std::size_t i = 0; i < live; ++i) slot_items_[slots[i]] = static_cast<std::uint32_t>(i);
        arena_ = std::move(arena);
        item_ids_ = std::move(ids);
        item_slots_ = std::move(slots);
        item_cells_ = std::move(cells);
        free_items_.clear();
        free_items_.shrink_to_fit();
        ids_ = std::move(table);
        compacted_size_ = live;
    } catch (const std::bad_alloc&) {
        // The arena stays in the order it has: searches read it less in
        // sequence, and nothing else changes.
    }
}

bool CellsIndex::add(std::uint64_t id, std::span<const float> vector) {
    checkVector(vector, params_.dimension, "vector");
    if (!trained()) {
        throw Error("the index is not trained: call train, or addBatch, which trains on its vectors, first.");
    }
    if (contains(id)) throw Error("id " + std::to_string(id) + " is stored already.");
    try {
        const NearestTwo cells = centroids_->nearestTwo(vector);
        // Room for the id is made before the item is stored, as store expects.
        ids_.reserve(size() + 1, item_ids_.data());
        store(id, vector.data(), cells);
    } catch (const std::bad_alloc&) {
        outOfMemory("adding a vector");
    }
    // Once an eighth of the items came after the last compaction, the arena
    // is put in slot order again, with room for another eighth: the copies
    // cost a constant per add, and runs stay mostly one read.
    if (8 * (size() - std::min(size(), compacted_size_)) >= size()) compact(size() / 7 + 1);
    return true;
}

// Looks at the whole batch before a row of it is stored, so a refused batch adds no vectors.
// batch_ids catches an id repeated within the batch, which the index itself can't know of yet.
void CellsIndex::checkBatch(std::size_t n, const std::uint64_t* ids, const float* data) const {
    if (ids == nullptr || data == nullptr) throw Error("addBatch was given no ids or no vectors.");
    checkRows(n, data, params_.dimension);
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
    // Counts free rows as used, so the limit holds whether or not newItem reuses them.
    if (item_ids_.size() + n >= kEmpty - 1) throw Error("the batch would take the index past the items it can number.");
}

void CellsIndex::storeBatch(std::size_t n, const std::uint64_t* ids, const float* data, const NearestTwo* nearest) {
    // Room for the batch is asked for at once, so that the arena isn't copied again and again as
    // newItem extends it.
    ids_.reserve(size() + n, item_ids_.data());
    reserveForBatch(arena_, arena_.size() + n * dimension_);
    reserveForBatch(item_ids_, item_ids_.size() + n);
    reserveForBatch(item_slots_, item_slots_.size() + n);
    reserveForBatch(item_cells_, item_cells_.size() + 2 * n);
    // Rows are stored one after the other, because a walk may move items stored before it and
    // takes its draws from the shared counter.
    for (std::size_t i = 0; i < n; ++i) {
        store(ids[i], data + i * dimension_, nearest[i]);
    }
}

void CellsIndex::settle() {
    // Compacts when at least an eighth of the items came after the last compaction: with 700
    // compacted, at 800 items and not at 799. Removals can bring size() below compacted_size_, and
    // min then keeps the unsigned difference at 0.
    if (8 * (size() - std::min(size(), compacted_size_)) >= size()) compact(0);
}

std::size_t CellsIndex::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    if (n == 0) return 0;
    try {
        // Comes before training, so a batch with a bad row or a repeated id does not train the
        // index.
        checkBatch(n, ids, data);
        std::vector<NearestTwo> nearest(n);
        if (!trained()) {
            // The first batch trains the index and sizes the runs for itself.
            Centroids centroids = vorn::trainCentroids(params_, n, data, threads);
            // Uses the local centroids while they are still here; layOut takes them over.
            centroids.nearestTwoBatch(n, data, threads, nearest.data());
            layOut(std::move(centroids), n, nearest.data());
        } else {
            centroids_->nearestTwoBatch(n, data, threads, nearest.data());
        }
        storeBatch(n, ids, data, nearest.data());
    } catch (const std::bad_alloc&) {
        outOfMemory("adding a batch");
    }
    settle();
    return n;
}

// For a caller that has found the nearest cells itself. nearest must have n entries made with this
// index's centroids, since the cell numbers are used as positions in the run tables. A caller with
// several parts can pass settle_now = false and compact once at the end; a call with n = 0 then
// does just that.
std::size_t CellsIndex::addBatchWith(std::size_t n, const std::uint64_t* ids, const float* data,
                                     const NearestTwo* nearest, bool settle_now) {
    if (!trained()) {
        throw Error("the index is not trained: call train, or addBatch, which trains on its vectors, first.");
    }
    if (n > 0) {
        try {
            checkBatch(n, ids, data);
            storeBatch(n, ids, data, nearest);
        } catch (const std::bad_alloc&) {
            outOfMemory("adding a batch");
        }
    }
    if (settle_now) settle();
    return n;
}

// Frees the slot and leaves the run its size. The order matters: the run is found from the item's
// cells and the table entry from its id, so both steps come before dropItem, which may cut the row
// off.
bool CellsIndex::remove(std::uint64_t id) {
    const std::uint32_t item = find(id);
    if (item == IdTable::kNone) return false;
    const std::uint32_t slot = item_slots_[item];
    slot_items_[slot] = kEmpty;
    const std::uint32_t run = runOf(slot, item);
    --run_used_[run];
    // Keeps the rule takeFree depends on: no free slot lies before the run's mark.
    run_free_[run] = std::min(run_free_[run], slot);
    ids_.erase(id, item_ids_.data());
    try {
        dropItem(item);
    } catch (const std::bad_alloc&) {
        // The free list could not grow: the item's row stays unused, which
        // costs memory and nothing else.
    }
    return true;
}

std::vector<std::uint32_t> CellsIndex::nearestCells(const float* vector, int count) const {
    std::vector<std::uint32_t> cells;
    if (!trained()) return cells;
    // Asking for more cells than there are gives them all.
    const int wanted = std::min(count, centroids_->cells());
    for (const CellDistance& cell : centroids_->nearestCells(std::span<const float>(vector, dimension_), wanted)) {
        cells.push_back(static_cast<std::uint32_t>(cell.cell));
    }
    return cells;
}

// Collects item numbers cell by cell in slot order. An item sits in one slot, so none comes twice.
// One that overflowed into its second cell's run is found when that cell is among those probed.
// The scratch list is cleared first, so it can be used again from query to query.
void CellsIndex::gather(const float* query, const SearchParams& search_params, CellsScratch* scratch) const {
    scratch->items.clear();
    if (!trained() || size() == 0) return;
    const auto cap = search_params.max_candidates > 0 ? static_cast<std::size_t>(search_params.max_candidates)
                                                       : std::numeric_limits<std::size_t>::max();
    for (const std::uint32_t cell : nearestCells(query, search_params.nprobe)) {
        if (run_used_[cell] == 0) continue;
        for (std::uint32_t s = run_begin_[cell]; s < run_begin_[cell + 1]; ++s) {
            const std::uint32_t item = slot_items_[s];
            if (item == kEmpty) continue;
            scratch->items.push_back(item);
            // The limit can end the search in the middle of a run; the cells that come earlier in
            // the list are served first.
            if (scratch->items.size() >= cap) return;
        }
    }
}

// Measures the items that gather left in scratch and keeps the k best in order; k must not be
// negative, and fewer come back when there are fewer items.
void CellsIndex::rank(const float* query, int k, CellsScratch* scratch) const {
    const std::vector<std::uint32_t>& items = scratch->items;
    const std::size_t count = items.size();
    scratch->distances.resize(count);
    // Items that follow each other in the arena (a run in slot order) are
    // measured as one block.
    const L2SquaredBatchFunc batch = distanceKernel().l2_squared_batch;
    for (std::size_t i = 0; i < count;) {
        std::size_t j = i + 1;
        while (j < count && items[j] == items[j - 1] + 1) ++j;
        // Items 5, 6, 7 and 12 make two calls, one for three rows from row 5 and one for row 12.
        // The distances land at the positions of their items.
        batch(query, row(items[i]), j - i, dimension_, scratch->distances.data() + i);
        i = j;
    }
    auto& ranked = scratch->ranked;
    ranked.resize(count);
    for (std::size_t i = 0; i < count; ++i) ranked[i] = {scratch->distances[i], item_ids_[items[i]]};
    const std::size_t keep = std::min(count, static_cast<std::size_t>(k));
    // Only the part that is kept gets sorted, which costs less than sorting all candidates when k
    // is small.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
    ranked.resize(keep);
}

// The span points into the arena and is no copy: adding or compacting can move the arena and leave
// it dangling. An unknown id gives an empty span.
std::span<const float> CellsIndex::vectorOf(std::uint64_t id) const {
    const std::uint32_t item = find(id);
    if (item == IdTable::kNone) return {};
    return {row(item), dimension_};
}

std::optional<SlotPosition> CellsIndex::slotOf(std::uint64_t id) const {
    const std::uint32_t item = find(id);
    if (item == IdTable::kNone) return std::nullopt;
    // There is a single slot table here, so the table number is 0, as stats reports a single fill
    // count.
    return SlotPosition{.table = 0, .position = static_cast<std::int32_t>(item_slots_[item])};
}

IndexStats CellsIndex::stats() const {
    IndexStats stats;
    stats.vectors = size();
    stats.slots = slot_items_.size();
    std::size_t used = 0;
    for (const std::uint32_t u : run_used_) used += u;
    stats.table_used.push_back(used);
    stats.kick_total = kick_total_;
    stats.vector_bytes = stats.vectors * dimension_ * sizeof(float);
    const std::size_t arena_bytes = arena_.capacity() * sizeof(float);
    const std::size_t centroid_bytes = trained() ? centroids_->bytes() : 0;
    // Overhead is what the arena holds beyond the live vectors, free rows and spare capacity
    // alike, plus the centroids and tables. With room for 1000 vectors of 128 floats and 900
    // stored, the arena's share is 100 * 512 = 51200 bytes. The min keeps the unsigned subtraction
    // from wrapping.
    stats.overhead_bytes = (arena_bytes - std::min(arena_bytes, stats.vector_bytes)) + centroid_bytes +
                           (run_begin_.capacity() + run_used_.capacity() + run_free_.capacity() + slot_items_.capacity()) *
                               sizeof(std::uint32_t) +
                           item_ids_.capacity() * sizeof(std::uint64_t) +
                           item_slots_.capacity() * sizeof(std::uint32_t) +
                           item_cells_.capacity() * sizeof(std::uint16_t) +
                           free_items_.capacity() * sizeof(std::uint32_t) + ids_.bytes();
    return stats;
}

// ---- Saving and loading ----

void CellsIndex::save(persist::Writer* out) const {
    // load reads these fields in the same order, so a change here needs the same change there.
    // run_free_ and ids_ are left out because load rebuilds them from the rest.
    out->u8(trained() ? 1 : 0);
    out->u64(random_state_);
    out->i64(kick_total_);
    out->i64(grow_count_);
    out->u64(compacted_size_);
    if (!trained()) return;
    out->u32(static_cast<std::uint32_t>(centroids_->cells()));
    out->f32s(centroids_->values().data(), centroids_->values().size());
    for (const std::uint32_t begin : run_begin_) out->u32(begin);
    for (const std::uint32_t used : run_used_) out->u32(used);
    out->u64(slot_items_.size());
    for (const std::uint32_t item : slot_items_) out->u32(item);
    out->u64(item_ids_.size());
    for (const std::uint64_t id : item_ids_) out->u64(id);
    // The arena, the slots and the cells go without counts of their own; their lengths follow from
    // the number of items and the dimension.
    out->f32s(arena_.data(), arena_.size());
    for (const std::uint32_t slot : item_slots_) out->u32(slot);
    for (const std::uint16_t cell : item_cells_) out->u16(cell);
    out->u64(free_items_.size());
    for (const std::uint32_t item : free_items_) out->u32(item);
}

// Reads the fields in the order save wrote them, then checks how they fit together, and last
// rebuilds what was not saved. It expects an index that holds nothing yet, because ids_ is added
// to and not cleared.
void CellsIndex::load(persist::Section* in) {
    const std::uint8_t trained_flag = in->u8();
    if (trained_flag > 1) in->fail("its trained flag is " + std::to_string(trained_flag) + ", neither 0 nor 1");
    random_state_ = in->u64();
    kick_total_ = in->i64();
    grow_count_ = in->i64();
    // The limit matters where size_t is narrower than 64 bits. A value above the real size does no
    // harm, since settle and add take the smaller of the two.
    compacted_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(in->u64(), std::numeric_limits<std::size_t>::max()));
    if (kick_total_ < 0 || grow_count_ < 0) in->fail("a counter is negative");
    if (trained_flag == 0) {
        in->finish();
        return;
    }
    const std::uint32_t cells = in->u32();
    if (cells != static_cast<std::uint32_t>(params_.cells)) {
        in->fail("it holds " + std::to_string(cells) + " centroids; the parameters say cells=" + std::to_string(params_.cells));
    }
    std::vector<float> values(in->count(static_cast<std::uint64_t>(cells) * dimension_, 4, "centroid values"));
    in->f32s(values.data(), values.size());
    for (const float v : values) {
        if (!std::isfinite(v)) in->fail("a centroid value is not finite");
    }
    run_begin_.resize(in->count(static_cast<std::uint64_t>(cells) + 1, 4, "run starts"));
    for (std::uint32_t& begin : run_begin_) begin = in->u32();
    run_used_.resize(in->count(cells, 4, "run counts"));
    for (std::uint32_t& used : run_used_) used = in->u32();
    const std::size_t slot_count = in->count(in->u64(), 4, "slots");
    if (slot_count >= kEmpty) in->fail("it holds more slots than the index can number");
    slot_items_.resize(slot_count);
    for (std::uint32_t& item : slot_items_) item = in->u32();
    // The bytes one item takes: its id, its vector, its slot and two cell numbers of two bytes.
    // For dimension 128 that is 8 + 512 + 4 + 4 = 528.
    const std::size_t n = in->count(in->u64(), 8 + 4 * dimension_ + 4 + 4, "items");
    if (n >= kEmpty - 1) in->fail("it holds more items than the index can number");
    item_ids_.resize(n);
    for (std::uint64_t& id : item_ids_) id = in->u64();
    arena_.resize(n * dimension_);
    in->f32s(arena_.data(), arena_.size());
    item_slots_.resize(n);
    for (std::uint32_t& slot : item_slots_) slot = in->u32();
    item_cells_.resize(2 * n);
    for (std::uint16_t& cell : item_cells_) cell = in->u16();
    free_items_.resize(in->count(in->u64(), 4, "free items"));
    for (std::uint32_t& item : free_items_) item = in->u32();
    in->finish();

    // The runs tile the slots in order, and count what they hold.
    if (run_begin_.front() != 0 || run_begin_.back() != slot_count) {
        in->fail("its runs do not cover the " + std::to_string(slot_count) + " slots");
    }
    // With the first start at 0, the last at slot_count and none falling, the slots of each run
    // are in range. The loops below index slot_items_ on the strength of this.
    for (std::size_t c = 0; c < cells; ++c) {
        if (run_begin_[c] > run_begin_[c + 1]) in->fail("the run of cell " + std::to_string(c) + " ends before it begins");
    }
    for (std::size_t c = 0; c < cells; ++c) {
        std::uint32_t used = 0;
        for (std::uint32_t s = run_begin_[c]; s < run_begin_[c + 1]; ++s) used += slot_items_[s] != kEmpty ? 1 : 0;
        if (used != run_used_[c]) in->fail("the run of cell " + std::to_string(c) + " does not hold what it counts");
    }
    // Every item sits in the slot it names, inside the run of one of its
    // two cells, or is free, once.
    std::vector<std::uint8_t> seen(n, 0);
    for (std::uint32_t s = 0; s < slot_count; ++s) {
        const std::uint32_t item = slot_items_[s];
        if (item == kEmpty) continue;
        // The range test has to come first, because the other two use item as an index.
        if (item >= n || seen[item] != 0 || item_slots_[item] != s) {
            in->fail("slot " + std::to_string(s) + " holds item " + std::to_string(item) + ", which does not sit there");
        }
        seen[item] = 1;
        const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(item)];
        const std::uint32_t second = item_cells_[2 * static_cast<std::size_t>(item) + 1];
        if (first >= cells || second >= cells) in->fail("item " + std::to_string(item) + " names a cell past the last");
        const auto inside = [&](std::uint32_t c) { return s >= run_begin_[c] && s < run_begin_[c + 1]; };
        if (!inside(first) && !inside(second)) {
            in->fail("item " + std::to_string(item) + " sits outside the runs of its two cells");
        }
    }
    for (const std::uint32_t item : free_items_) {
        if (item >= n || seen[item] != 0 || item_slots_[item] != kEmpty) {
            in->fail("free item " + std::to_string(item) + " is stored, out of range or free twice");
        }
        seen[item] = 2;
    }
    try {
        centroids_.emplace(static_cast<std::int32_t>(cells), dimension_, std::move(values));
    } catch (const Error& e) {
        in->fail(e.what());
    }
    // The subtraction can't go below zero: the free items were found to be distinct and below n.
    ids_.reserve(n - free_items_.size(), item_ids_.data());
    for (std::uint32_t item = 0; item < n; ++item) {
        if (seen[item] == 0) in->fail("item " + std::to_string(item) + " is neither stored nor free");
        // A free row holds leftovers, so its vector and id are not checked and its id stays out of
        // the table.
        if (seen[item] != 1) continue;
        const float* vector = row(item);
        for (std::size_t e = 0; e < dimension_; ++e) {
            if (!std::isfinite(vector[e])) in->fail("the vector of id " + std::to_string(item_ids_[item]) + " is not finite");
        }
        // Asked before each insert, because insert itself would take a second item with the same
        // id.
        if (ids_.find(item_ids_[item], item_ids_.data()) != IdTable::kNone) {
            in->fail("id " + std::to_string(item_ids_[item]) + " is stored twice");
        }
        ids_.insert(item, item_ids_.data());
    }
    // The start of a run is a valid mark whatever is free in it; the first takeFree scans past the
    // taken slots and moves it on.
    run_free_.assign(run_begin_.begin(), run_begin_.end() - 1);
}

}  // namespace vorn
