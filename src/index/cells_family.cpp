// cells_family.cpp: the cells family. Placement puts an item in a free
// slot of its nearest cell's run, else of its second-nearest cell's run,
// else kicks an occupant of those runs over to that occupant's other run (a
// bounded cuckoo walk, undone when it fails), else re-sizes the runs.
// Search gathers the runs of the query's nearest cells.
#include "cells_family.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "index_internal.h"
#include "nprobe_choice.h"
#include "sq8.h"

namespace vorn {

namespace {

// A kick-out walk stops after this many moves when max_steps is 0.
constexpr std::int32_t kDefaultKicks = 100;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

// A query's working space with codes: its code, and the candidates' code
// distances as (distance, id, item).
struct CodeCandidate {
    std::uint64_t distance;
    std::uint64_t id;
    std::uint32_t item;
};

struct CellsScratch final : QueryScratch {
    std::vector<std::uint8_t> query_code;
    std::vector<CodeCandidate> scored;
};

class CellsFamily final : public PositionFamily, public CellRouting {
public:
    explicit CellsFamily(const Params& params);

    bool add(std::uint64_t id, std::span<const float> vector) override;
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool& pool,
                         int threads) override;
    bool remove(std::uint64_t id) override;

    [[nodiscard]] bool trained() const override { return centroids_.has_value(); }
    void train(std::size_t n, const float* data, ThreadPool& pool, int threads) override;
    void trainWith(std::span<const float> centroids, std::size_t n, const float* data, ThreadPool& pool,
                   int threads) override;
    [[nodiscard]] std::vector<float> centroids() const override;

    [[nodiscard]] std::unique_ptr<QueryScratch> makeScratch() const override {
        return std::make_unique<CellsScratch>();
    }
    void gather(const float* query, const SearchParams& search_params, QueryScratch* scratch) const override;
    // The runs are read in slot order, which compaction made arena order:
    // measured as blocks, they rank faster than one by one with the bounds
    // (about a third more queries a second on Fashion-MNIST), so the store
    // keeps no part norms.
    void rank(const float* query, int k, QueryScratch* scratch) const override {
        ranker_.rankBlocks(items_, query, k, scratch);
    }
    [[nodiscard]] std::vector<std::uint32_t> buckets(const float* vector) const override;
    [[nodiscard]] std::optional<SlotPosition> slotOf(std::uint64_t id) const override;
    [[nodiscard]] IndexStats stats() const override;
    void save(persist::Writer* out) const override;
    // Fills a family fresh from params from the section, checking every
    // count against it and every item and slot against the others.
    void load(persist::Section* in);

    CellRouting* routing() override { return this; }
    [[nodiscard]] std::int32_t defaultNprobe() const override;
    [[nodiscard]] Centroids trainCentroids(std::size_t n, const float* data, int threads) const override;
    void adoptPopulation(Centroids centroids, std::span<const std::uint64_t> population, std::int32_t nprobe) override;
    std::size_t addBatchWith(std::size_t n, const std::uint64_t* ids, const float* data, const NearestTwo* nearest,
                             bool settle_now) override;
    void settle() override;
    [[nodiscard]] std::vector<std::uint64_t> nearestPopulation() const override;

private:
    // train with centroids made elsewhere: only the runs are sized, from n vectors.
    void adopt(Centroids centroids, std::size_t n, const float* data, ThreadPool* pool, int threads);
    // The nearest cells of vector, as nprobe would scan them.
    [[nodiscard]] std::vector<std::uint32_t> nearestCells(const float* vector, int count) const;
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
    [[nodiscard]] bool hasCodes() const { return params_.codes == Codes::kSq8; }
    // Trains the quantiser on n rows (none: on the centroids) when the
    // index keeps codes.
    void trainCodes(std::size_t n, const float* data);
    // The code of item from its stored floats, into codes_ (sized for it).
    void encodeItem(std::uint32_t item);
    // The code of every numbered item, from its floats (after a load).
    void encodeAll();
    // Keeps the best rerank candidates by code distance, in item order.
    void shortlist(const float* query, std::size_t rerank, CellsScratch* scratch) const;

    std::size_t dimension_;
    std::optional<Centroids> centroids_;

    // Runs: cell c owns slots run_begin_[c] to run_begin_[c + 1] - 1, of
    // which run_used_[c] hold an item; slot_items_ holds item numbers or kEmpty.
    std::vector<std::uint32_t> run_begin_;
    std::vector<std::uint32_t> run_used_;
    std::vector<std::uint32_t> run_free_;  // per run: every slot of it before this one holds an item
    std::vector<std::uint32_t> slot_items_;

    // Beside the item store: the slot of each item (kEmpty when free) and
    // its nearest and second-nearest cell, where it may sit.
    std::vector<std::uint32_t> item_slots_;
    std::vector<std::uint16_t> item_cells_;  // 2 per item

    std::uint64_t random_state_;         // the kick-out choices (splitmix64), seeded by params.seed
    std::int64_t kick_total_ = 0;        // kick-outs of the insertions that kept them
    std::int64_t grow_count_ = 0;        // times the runs were re-sized
    std::size_t compacted_size_ = 0;     // items when the arena was last put in slot order
    std::vector<std::uint32_t> moves_;   // a kick-out walk: (slot, item it held) pairs

    // codes=sq8: the quantiser, trained with the cells, and the code of
    // every numbered item (dimension bytes, item by item, as the arena).
    std::optional<ScalarQuantizer8> quantizer_;
    std::vector<std::uint8_t> codes_;
};

}  // namespace

CellsFamily::CellsFamily(const Params& params)
    : PositionFamily(params, /*part_norms=*/false), dimension_(static_cast<std::size_t>(params.dimension)),
      random_state_(mix(static_cast<std::uint64_t>(params.seed) + 0x9E3779B97F4A7C15ULL)) {}

std::uint64_t CellsFamily::draw() {
    random_state_ += 0x9E3779B97F4A7C15ULL;
    return mix(random_state_);
}

namespace {

// The cells of params, or when it leaves them out (0) those of n vectors.
std::int32_t cellsFor(const Params& params, std::size_t n) {
    return params.cells > 0 ? params.cells : defaultCellCount(n);
}

Centroids trainCentroids(const Params& params, std::size_t n, const float* data, ThreadPool* pool, int threads) {
    const std::int32_t cells = cellsFor(params, n);
    if (n < static_cast<std::size_t>(cells)) {
        throw Error("training needs at least as many vectors as cells: " + std::to_string(n) + " given, cells is " +
                    std::to_string(cells) + ".");
    }
    KMeansParams kmeans;
    kmeans.cells = cells;
    kmeans.train_sample = params.train_sample > 0
                              ? static_cast<std::size_t>(params.train_sample)
                              : std::min(n, static_cast<std::size_t>(cells) * 32);
    kmeans.train_sample = std::max(kmeans.train_sample, static_cast<std::size_t>(cells));
    kmeans.train_iterations = params.train_iterations;
    kmeans.seed = params.seed;
    kmeans.threads = threads;
    kmeans.pool = pool;
    // Under cosine the vectors come normalised, and the cells are directions.
    kmeans.spherical = params.metric == Metric::kCosine;
    // trainKMeans refuses bad data with a vorn::Error of its own sentence.
    return trainKMeans(n, static_cast<std::size_t>(params.dimension), data, kmeans);
}

}  // namespace

void CellsFamily::layOut(Centroids centroids, std::size_t n, const NearestTwo* nearest) {
    std::vector<std::uint64_t> population(static_cast<std::size_t>(centroids.cells()), 0);
    for (std::size_t i = 0; i < n; ++i) ++population[static_cast<std::size_t>(nearest[i].first.cell)];
    layOutPopulation(std::move(centroids), population);
}

void CellsFamily::layOutPopulation(Centroids centroids, std::span<const std::uint64_t> population) {
    const auto cells = static_cast<std::size_t>(centroids.cells());
    std::vector<std::uint32_t> begin(cells + 1, 0);
    std::uint64_t total = 0;
    const double load = static_cast<double>(params_.load);
    for (std::size_t c = 0; c < cells; ++c) {
        begin[c] = static_cast<std::uint32_t>(total);
        total += static_cast<std::uint64_t>(std::ceil(static_cast<double>(population[c]) / load));
        if (total >= kEmpty) throw Error("the runs of the cells would need more slots than the index can number.");
    }
    begin[cells] = static_cast<std::uint32_t>(total);
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(total), kEmpty);
    std::vector<std::uint32_t> used(cells, 0);
    std::vector<std::uint32_t> free(begin.begin(), begin.end() - 1);
    params_.cells = centroids.cells();  // chosen from the data when it was left out
    centroids_.emplace(std::move(centroids));
    run_begin_ = std::move(begin);
    run_used_ = std::move(used);
    run_free_ = std::move(free);
    slot_items_ = std::move(slots);
}

void CellsFamily::clearItems() {
    // An emptied index may hold free items from before.
    items_.clear();
    item_slots_.clear();
    item_cells_.clear();
    codes_.clear();
    compacted_size_ = 0;
}

void CellsFamily::trainCodes(std::size_t n, const float* data) {
    if (!hasCodes()) return;
    // The quantiser depends on the rows' values alone: the same on any
    // thread count and instruction set.
    if (n > 0) {
        quantizer_ = ScalarQuantizer8::train(n, dimension_, data);
    } else {
        quantizer_ = ScalarQuantizer8::train(static_cast<std::size_t>(centroids_->cells()), dimension_,
                                             centroids_->values().data());
    }
}

void CellsFamily::encodeItem(std::uint32_t item) {
    if (!hasCodes()) return;
    quantizer_->encode(items_.row(item), codes_.data() + static_cast<std::size_t>(item) * dimension_);
}

void CellsFamily::encodeAll() {
    if (!hasCodes()) return;
    codes_.assign(items_.count() * dimension_, 0);
    for (std::size_t item = 0; item < items_.count(); ++item) encodeItem(static_cast<std::uint32_t>(item));
}

Centroids CellsFamily::trainCentroids(std::size_t n, const float* data, int threads) const {
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    checkRows(n, data, params_.dimension);
    try {
        return vorn::trainCentroids(params_, n, data, nullptr, threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

void CellsFamily::adoptPopulation(Centroids centroids, std::span<const std::uint64_t> population,
                                  std::int32_t nprobe) {
    if (items_.size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if ((params_.cells != 0 && centroids.cells() != params_.cells) || centroids.dimension() != dimension_ ||
        population.size() != static_cast<std::size_t>(centroids.cells())) {
        throw Error("the centroids given are " + std::to_string(centroids.cells()) + " of dimension " +
                    std::to_string(centroids.dimension()) + "; the index has " + std::to_string(params_.cells) +
                    " cells of dimension " + std::to_string(dimension_) + ".");
    }
    try {
        layOutPopulation(std::move(centroids), population);
        if (params_.nprobe == 0) params_.nprobe = nprobe;
        clearItems();
        trainCodes(0, nullptr);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

void CellsFamily::train(std::size_t n, const float* data, ThreadPool& pool, int threads) {
    if (items_.size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    checkRows(n, data, params_.dimension);
    try {
        adopt(vorn::trainCentroids(params_, n, data, &pool, threads), n, data, &pool, threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

void CellsFamily::trainWith(std::span<const float> centroids, std::size_t n, const float* data, ThreadPool& pool,
                            int threads) {
    // With cells left out, any whole number of centroids up to 65535 will do.
    const std::size_t given = centroids.size() / dimension_;
    if (params_.cells == 0 ? centroids.size() % dimension_ != 0 || given < 1 || given > 65535
                           : centroids.size() != static_cast<std::size_t>(params_.cells) * dimension_) {
        throw Error("trainWith was given " + std::to_string(centroids.size()) + " floats of centroids; the index has " +
                    (params_.cells == 0 ? std::string("1 to 65535") : std::to_string(params_.cells)) + " cells of " +
                    std::to_string(dimension_) + ".");
    }
    for (const float value : centroids) {
        if (!std::isfinite(value)) throw Error("trainWith was given a centroid with a NaN or infinite component.");
    }
    adopt(Centroids(static_cast<std::int32_t>(given), dimension_, std::vector<float>(centroids.begin(), centroids.end())),
          n, data, &pool, threads);
}

std::vector<float> CellsFamily::centroids() const {
    if (!centroids_) return {};
    return centroids_->values();
}

void CellsFamily::adopt(Centroids centroids, std::size_t n, const float* data, ThreadPool* pool, int threads) {
    if (items_.size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
    if (n > 0 && data == nullptr) throw Error("train was given no vectors.");
    if ((params_.cells != 0 && centroids.cells() != params_.cells) || centroids.dimension() != dimension_) {
        throw Error("the centroids given are " + std::to_string(centroids.cells()) + " of dimension " +
                    std::to_string(centroids.dimension()) + "; the index has " + std::to_string(params_.cells) +
                    " cells of dimension " + std::to_string(dimension_) + ".");
    }
    checkRows(n, data, params_.dimension);
    try {
        std::vector<NearestTwo> nearest(n);
        centroids.nearestTwoBatch(n, data, threads, nearest.data(), pool);
        // A default nprobe the settings leave out is chosen on these vectors.
        const std::int32_t nprobe = chooseNprobe(params_, centroids, n, data, pool, threads);
        layOut(std::move(centroids), n, nearest.data());
        params_.nprobe = nprobe;
        clearItems();
        trainCodes(n, data);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

void CellsFamily::store(std::uint64_t id, const float* vector, const NearestTwo& cells) {
    const std::uint32_t item = newItem(id, vector, cells);
    try {
        place(item);
    } catch (...) {
        dropItem(item);
        throw;
    }
    items_.enter(item);
}

std::uint32_t CellsFamily::newItem(std::uint64_t id, const float* vector, const NearestTwo& cells) {
    const auto first = static_cast<std::uint16_t>(cells.first.cell);
    const auto second = static_cast<std::uint16_t>(cells.second.cell < 0 ? cells.first.cell : cells.second.cell);
    if (items_.freeItems().empty()) {
        if (items_.count() >= kEmpty - 1) throw Error("the index holds as many items as it can number.");
        // The arena grows by an eighth at a time: a vector's doubling would
        // leave up to a whole arena's worth unused. Room first, so that
        // nothing below fails half-way.
        ItemStore::Arena& arena = items_.arena();
        if (arena.size() + dimension_ > arena.capacity()) {
            arena.reserve(arena.capacity() + std::max(arena.capacity() / 8, dimension_ * 64));
        }
        reserveForBatch(item_slots_, item_slots_.size() + 1);
        reserveForBatch(item_cells_, item_cells_.size() + 2);
        if (hasCodes() && codes_.size() + dimension_ > codes_.capacity()) {
            codes_.reserve(codes_.capacity() + std::max(codes_.capacity() / 8, dimension_ * 64));
        }
    }
    bool added = false;
    const std::uint32_t item = items_.newItem(id, vector, &added);
    if (added) {
        item_slots_.push_back(kEmpty);
        item_cells_.push_back(first);
        item_cells_.push_back(second);
        if (hasCodes()) codes_.resize(codes_.size() + dimension_);
    }
    encodeItem(item);
    item_slots_[item] = kEmpty;
    item_cells_[2 * static_cast<std::size_t>(item)] = first;
    item_cells_[2 * static_cast<std::size_t>(item) + 1] = second;
    return item;
}

void CellsFamily::dropItem(std::uint32_t item) {
    item_slots_[item] = kEmpty;
    if (items_.dropItem(item)) {
        item_slots_.pop_back();
        item_cells_.resize(item_cells_.size() - 2);
        if (hasCodes()) codes_.resize(codes_.size() - dimension_);
    }
}

std::uint32_t CellsFamily::runOf(std::uint32_t slot, std::uint32_t item) const {
    const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(item)];
    if (slot >= run_begin_[first] && slot < run_begin_[first + 1]) return first;
    return item_cells_[2 * static_cast<std::size_t>(item) + 1];
}

bool CellsFamily::takeFree(std::uint32_t cell, std::uint32_t item) {
    const std::uint32_t begin = run_begin_[cell];
    const std::uint32_t end = run_begin_[cell + 1];
    if (run_used_[cell] >= end - begin) return false;
    // The first free slot of the run; the slots before run_free_ are taken.
    for (std::uint32_t s = std::max(begin, run_free_[cell]); s < end; ++s) {
        if (slot_items_[s] != kEmpty) continue;
        slot_items_[s] = item;
        item_slots_[item] = s;
        ++run_used_[cell];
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
bool CellsFamily::placeByKicks(std::uint32_t item) {
    const std::int32_t budget = params_.max_steps > 0 ? params_.max_steps : kDefaultKicks;
    moves_.clear();
    std::uint32_t in_hand = item;
    std::uint32_t run_a = item_cells_[2 * static_cast<std::size_t>(item)];
    std::uint32_t run_b = item_cells_[2 * static_cast<std::size_t>(item) + 1];
    for (std::int32_t step = 0; step < budget; ++step) {
        const std::uint32_t size_a = run_begin_[run_a + 1] - run_begin_[run_a];
        const std::uint32_t size_b = run_b != run_a ? run_begin_[run_b + 1] - run_begin_[run_b] : 0;
        const std::uint64_t total = static_cast<std::uint64_t>(size_a) + size_b;
        if (total == 0) break;
        const std::uint64_t r = draw() % total;
        const auto slot = static_cast<std::uint32_t>(r < size_a ? run_begin_[run_a] + r : run_begin_[run_b] + (r - size_a));
        const std::uint32_t victim = slot_items_[slot];
        moves_.push_back(slot);
        moves_.push_back(victim);
        slot_items_[slot] = in_hand;
        item_slots_[in_hand] = slot;
        in_hand = victim;
        const std::uint32_t from = runOf(slot, victim);
        const std::uint32_t first = item_cells_[2 * static_cast<std::size_t>(victim)];
        const std::uint32_t other = first == from ? item_cells_[2 * static_cast<std::size_t>(victim) + 1] : first;
        if (other != from && takeFree(other, victim)) {
            kick_total_ += static_cast<std::int64_t>(moves_.size() / 2);
            return true;
        }
        run_a = other;
        run_b = other;
    }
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

void CellsFamily::place(std::uint32_t item) {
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
void CellsFamily::grow(std::uint32_t item) {
    const std::size_t cells = run_used_.size();
    std::vector<std::uint64_t> population(cells, 0);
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
        if (c == first || c == second) size = std::max(size, 2 * old_size);
        begin[c] = static_cast<std::uint32_t>(total);
        total += size;
        if (total >= kEmpty) throw Error("the runs of the cells would need more slots than the index can number.");
    }
    begin[cells] = static_cast<std::uint32_t>(total);
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(total), kEmpty);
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

void CellsFamily::compact(std::size_t room) {
    const std::size_t live = items_.size();
    try {
        ItemStore::Arena arena;
        arena.reserve((live + room) * dimension_);
        arena.resize(live * dimension_);
        std::vector<std::uint64_t> ids(live);
        std::vector<std::uint32_t> slots(live);
        std::vector<std::uint16_t> cells(2 * live);
        std::vector<std::uint8_t> codes;
        if (hasCodes()) {
            codes.reserve((live + room) * dimension_);
            codes.resize(live * dimension_);
        }
        std::size_t p = 0;
        for (std::size_t s = 0; s < slot_items_.size(); ++s) {
            const std::uint32_t item = slot_items_[s];
            if (item == kEmpty) continue;
            std::memcpy(arena.data() + p * dimension_, items_.row(item), dimension_ * sizeof(float));
            ids[p] = items_.id(item);
            slots[p] = static_cast<std::uint32_t>(s);
            cells[2 * p] = item_cells_[2 * static_cast<std::size_t>(item)];
            cells[2 * p + 1] = item_cells_[2 * static_cast<std::size_t>(item) + 1];
            if (hasCodes()) {
                std::memcpy(codes.data() + p * dimension_, codes_.data() + static_cast<std::size_t>(item) * dimension_,
                            dimension_);
            }
            ++p;
        }
        IdTable table;
        table.reserve(live, ids.data());
        for (std::size_t i = 0; i < live; ++i) table.insert(static_cast<std::uint32_t>(i), ids.data());
        // Nothing can fail from here on.
        for (std::size_t i = 0; i < live; ++i) slot_items_[slots[i]] = static_cast<std::uint32_t>(i);
        items_.arena() = std::move(arena);
        items_.ids() = std::move(ids);
        item_slots_ = std::move(slots);
        item_cells_ = std::move(cells);
        codes_ = std::move(codes);
        items_.freeItems().clear();
        items_.freeItems().shrink_to_fit();
        items_.table() = std::move(table);
        compacted_size_ = live;
    } catch (const std::bad_alloc&) {
        // The arena stays in the order it has: searches read it less in
        // sequence, and nothing else changes.
    }
}

bool CellsFamily::add(std::uint64_t id, std::span<const float> vector) {
    if (!trained()) {
        throw Error("the index is not trained: call train, or addBatch, which trains on its vectors, first.");
    }
    const NearestTwo cells = centroids_->nearestTwo(vector);
    items_.reserveIds(items_.size() + 1);
    store(id, vector.data(), cells);
    // Once an eighth of the items came after the last compaction, the arena
    // is put in slot order again, with room for another eighth: the copies
    // cost a constant per add, and runs stay mostly one read.
    const std::size_t size = items_.size();
    if (8 * (size - std::min(size, compacted_size_)) >= size) compact(size / 7 + 1);
    return true;
}

void CellsFamily::checkBatch(std::size_t n, const std::uint64_t* ids, const float* data) const {
    if (ids == nullptr || data == nullptr) throw Error("addBatch was given no ids or no vectors.");
    checkRows(n, data, params_.dimension);
    items_.checkNewIds(n, ids);
    if (items_.count() + n >= kEmpty - 1) throw Error("the batch would take the index past the items it can number.");
}

void CellsFamily::storeBatch(std::size_t n, const std::uint64_t* ids, const float* data, const NearestTwo* nearest) {
    items_.reserveIds(items_.size() + n);
    reserveForBatch(items_.arena(), items_.arena().size() + n * dimension_);
    reserveForBatch(items_.ids(), items_.ids().size() + n);
    reserveForBatch(item_slots_, item_slots_.size() + n);
    reserveForBatch(item_cells_, item_cells_.size() + 2 * n);
    if (hasCodes()) reserveForBatch(codes_, codes_.size() + n * dimension_);
    for (std::size_t i = 0; i < n; ++i) {
        store(ids[i], data + i * dimension_, nearest[i]);
    }
}

void CellsFamily::settle() {
    const std::size_t size = items_.size();
    if (8 * (size - std::min(size, compacted_size_)) >= size) compact(0);
}

std::size_t CellsFamily::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool& pool,
                                  int threads) {
    checkBatch(n, ids, data);
    std::vector<NearestTwo> nearest(n);
    if (!trained()) {
        // The first batch trains the index and sizes the runs for itself.
        Centroids centroids = vorn::trainCentroids(params_, n, data, &pool, threads);
        centroids.nearestTwoBatch(n, data, threads, nearest.data(), &pool);
        const std::int32_t nprobe =
            chooseNprobe(params_, centroids, n, data, &pool, threads);
        layOut(std::move(centroids), n, nearest.data());
        params_.nprobe = nprobe;
        trainCodes(n, data);
    } else {
        centroids_->nearestTwoBatch(n, data, threads, nearest.data(), &pool);
    }
    storeBatch(n, ids, data, nearest.data());
    settle();
    return n;
}

std::size_t CellsFamily::addBatchWith(std::size_t n, const std::uint64_t* ids, const float* data,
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

bool CellsFamily::remove(std::uint64_t id) {
    const std::uint32_t item = items_.find(id);
    if (item == IdTable::kNone) return false;
    const std::uint32_t slot = item_slots_[item];
    slot_items_[slot] = kEmpty;
    const std::uint32_t run = runOf(slot, item);
    --run_used_[run];
    run_free_[run] = std::min(run_free_[run], slot);
    items_.forget(id);
    try {
        dropItem(item);
    } catch (const std::bad_alloc&) {
        // The free list could not grow: the item's row stays unused, which
        // costs memory and nothing else.
    }
    return true;
}

std::vector<std::uint32_t> CellsFamily::nearestCells(const float* vector, int count) const {
    std::vector<std::uint32_t> cells;
    if (!trained()) return cells;
    const int wanted = std::min(count, centroids_->cells());
    for (const CellDistance& cell : centroids_->nearestCells(std::span<const float>(vector, dimension_), wanted)) {
        cells.push_back(static_cast<std::uint32_t>(cell.cell));
    }
    return cells;
}

void CellsFamily::gather(const float* query, const SearchParams& search_params, QueryScratch* scratch) const {
    std::vector<std::uint32_t>& candidates = scratch->candidates;
    candidates.clear();
    if (!trained() || items_.size() == 0) return;
    const auto cap = search_params.max_candidates > 0 ? static_cast<std::size_t>(search_params.max_candidates)
                                                       : std::numeric_limits<std::size_t>::max();
    const int nprobe = search_params.nprobe > 0 ? search_params.nprobe : defaultNprobe();
    for (const std::uint32_t cell : nearestCells(query, nprobe)) {
        if (run_used_[cell] == 0) continue;
        for (std::uint32_t s = run_begin_[cell]; s < run_begin_[cell + 1]; ++s) {
            const std::uint32_t item = slot_items_[s];
            if (item == kEmpty || !scratch->admits(item)) continue;
            candidates.push_back(item);
            if (candidates.size() >= cap) break;
        }
        if (candidates.size() >= cap) break;
    }
    if (search_params.rerank > 0 && hasCodes()) {
        shortlist(query, static_cast<std::size_t>(search_params.rerank), static_cast<CellsScratch*>(scratch));
    }
}

void CellsFamily::shortlist(const float* query, std::size_t rerank, CellsScratch* scratch) const {
    std::vector<std::uint32_t>& candidates = scratch->candidates;
    if (candidates.size() <= rerank) return;
    scratch->query_code.resize(dimension_);
    quantizer_->encode(query, scratch->query_code.data());
    const Sq8Kernel& kernel = sq8Kernel();
    std::vector<CodeCandidate>& scored = scratch->scored;
    scored.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::uint32_t item = candidates[i];
        scored[i] = CodeCandidate{
            .distance = kernel.distance(scratch->query_code.data(),
                                        codes_.data() + static_cast<std::size_t>(item) * dimension_, dimension_),
            .id = items_.id(item),
            .item = item};
    }
    // Ties by id, so the shortlist is the same however the items are numbered.
    const auto nearer = [](const CodeCandidate& a, const CodeCandidate& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    };
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(rerank), scored.end(), nearer);
    candidates.resize(rerank);
    for (std::size_t i = 0; i < rerank; ++i) candidates[i] = scored[i].item;
    // In arena order, so that neighbours in a run are ranked as one block.
    std::sort(candidates.begin(), candidates.end());
}

std::int32_t CellsFamily::defaultNprobe() const {
    if (params_.nprobe > 0) return params_.nprobe;
    return trained() ? std::max(1, (centroids_->cells() + 31) / 32) : 1;
}

std::vector<std::uint32_t> CellsFamily::buckets(const float* vector) const { return nearestCells(vector, 2); }

std::optional<SlotPosition> CellsFamily::slotOf(std::uint64_t id) const {
    const std::uint32_t item = items_.find(id);
    if (item == IdTable::kNone) return std::nullopt;
    return SlotPosition{.table = 0, .position = static_cast<std::int32_t>(item_slots_[item])};
}

std::vector<std::uint64_t> CellsFamily::nearestPopulation() const {
    std::vector<std::uint64_t> population(run_used_.size(), 0);
    for (const std::uint32_t held : slot_items_) {
        if (held != kEmpty) ++population[item_cells_[2 * static_cast<std::size_t>(held)]];
    }
    return population;
}

IndexStats CellsFamily::stats() const {
    IndexStats stats;
    stats.vectors = items_.size();
    stats.slots = slot_items_.size();
    std::size_t used = 0;
    for (const std::uint32_t u : run_used_) used += u;
    stats.table_used.push_back(used);
    stats.kick_total = kick_total_;
    stats.vector_bytes = stats.vectors * dimension_ * sizeof(float);
    const std::size_t centroid_bytes = trained() ? centroids_->bytes() : 0;
    stats.overhead_bytes = items_.overheadBytes() + centroid_bytes +
                           (run_begin_.capacity() + run_used_.capacity() + run_free_.capacity() + slot_items_.capacity()) *
                               sizeof(std::uint32_t) +
                           item_slots_.capacity() * sizeof(std::uint32_t) +
                           item_cells_.capacity() * sizeof(std::uint16_t) + codes_.capacity();
    return stats;
}

// ---- Saving and loading ----

// The whole state as the payload of one section after the common one
// (docs/index-format.md).
constexpr std::uint32_t kCellsTag = persist::tag("CELL");

void CellsFamily::save(persist::Writer* out) const {
    out->beginSection(kCellsTag);
    out->u8(trained() ? 1 : 0);
    out->u64(random_state_);
    out->i64(kick_total_);
    out->i64(grow_count_);
    out->u64(compacted_size_);
    if (!trained()) {
        out->endSection();
        return;
    }
    out->u32(static_cast<std::uint32_t>(centroids_->cells()));
    out->f32s(centroids_->values().data(), centroids_->values().size());
    for (const std::uint32_t begin : run_begin_) out->u32(begin);
    for (const std::uint32_t used : run_used_) out->u32(used);
    out->u64(slot_items_.size());
    for (const std::uint32_t item : slot_items_) out->u32(item);
    out->u64(items_.count());
    for (const std::uint64_t id : items_.ids()) out->u64(id);
    out->f32s(items_.arena().data(), items_.arena().size());
    for (const std::uint32_t slot : item_slots_) out->u32(slot);
    for (const std::uint16_t cell : item_cells_) out->u16(cell);
    out->u64(items_.freeItems().size());
    for (const std::uint32_t item : items_.freeItems()) out->u32(item);
    if (hasCodes()) {
        // The quantiser; the codes are made again from the floats on load.
        out->f32(quantizer_->step());
        out->f32s(quantizer_->offsets().data(), quantizer_->offsets().size());
    }
    out->endSection();
}

void CellsFamily::load(persist::Section* in) {
    const std::uint8_t trained_flag = in->u8();
    if (trained_flag > 1) in->fail("its trained flag is " + std::to_string(trained_flag) + ", neither 0 nor 1");
    random_state_ = in->u64();
    kick_total_ = in->i64();
    grow_count_ = in->i64();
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
    const std::size_t n = in->count(in->u64(), 8 + 4 * dimension_ + 4 + 4, "items");
    if (n >= kEmpty - 1) in->fail("it holds more items than the index can number");
    std::vector<std::uint64_t>& item_ids = items_.ids();
    item_ids.resize(n);
    for (std::uint64_t& id : item_ids) id = in->u64();
    items_.arena().resize(n * dimension_);
    in->f32s(items_.arena().data(), items_.arena().size());
    item_slots_.resize(n);
    for (std::uint32_t& slot : item_slots_) slot = in->u32();
    item_cells_.resize(2 * n);
    for (std::uint16_t& cell : item_cells_) cell = in->u16();
    std::vector<std::uint32_t>& free_items = items_.freeItems();
    free_items.resize(in->count(in->u64(), 4, "free items"));
    for (std::uint32_t& item : free_items) item = in->u32();
    if (hasCodes()) {
        const float step = in->f32();
        std::vector<float> offsets(in->count(dimension_, 4, "quantiser offsets"));
        in->f32s(offsets.data(), offsets.size());
        try {
            quantizer_ = ScalarQuantizer8::fromParts(dimension_, step, std::move(offsets));
        } catch (const Error& e) {
            in->fail(e.what());
        }
    }
    in->finish();

    // The runs tile the slots in order, and count what they hold.
    if (run_begin_.front() != 0 || run_begin_.back() != slot_count) {
        in->fail("its runs do not cover the " + std::to_string(slot_count) + " slots");
    }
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
    for (const std::uint32_t item : free_items) {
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
    items_.reserveIds(n - free_items.size());
    for (std::uint32_t item = 0; item < n; ++item) {
        if (seen[item] == 0) in->fail("item " + std::to_string(item) + " is neither stored nor free");
        if (seen[item] != 1) continue;
        const float* vector = items_.row(item);
        for (std::size_t e = 0; e < dimension_; ++e) {
            if (!std::isfinite(vector[e])) in->fail("the vector of id " + std::to_string(item_ids[item]) + " is not finite");
        }
        if (items_.contains(item_ids[item])) in->fail("id " + std::to_string(item_ids[item]) + " is stored twice");
        items_.enter(item);
    }
    run_free_.assign(run_begin_.begin(), run_begin_.end() - 1);
    encodeAll();
}

std::unique_ptr<PositionFamily> makeCellsFamily(const Params& params) { return std::make_unique<CellsFamily>(params); }

void writeCellsParams(const Params& params, persist::Writer* out) {
    out->i32(params.cells);
    out->i32(params.train_sample);
    out->i32(params.train_iterations);
    out->f32(params.load);
    out->i32(params.nprobe);
    // Written only when kept, so that an index without codes saves as before.
    if (params.codes != Codes::kNone) out->i32(static_cast<std::int32_t>(params.codes));
}

void readCellsParams(persist::Section* in, Params* params) {
    params->cells = in->i32();
    params->train_sample = in->i32();
    params->train_iterations = in->i32();
    params->load = in->f32();
    // The default nprobe came after the first files of this version.
    if (in->remaining() >= 4) params->nprobe = in->i32();
    if (in->remaining() >= 4) {
        const std::int32_t codes = in->i32();
        if (codes != static_cast<std::int32_t>(Codes::kSq8)) in->fail("its codes are " + std::to_string(codes) + ", not sq8 (1)");
        params->codes = Codes::kSq8;
    }
}

std::unique_ptr<PositionFamily> loadCellsFamily(const Params& params, const persist::Reader& in,
                                                const SavedCounts& counts, ThreadPool&) {
    const std::size_t first = counts.first_section;
    if (in.sectionCount() != first + 1) {
        in.fail("has " + std::to_string(in.sectionCount()) + " sections; an index of the cells family has " +
                std::to_string(first + 1));
    }
    auto family = std::make_unique<CellsFamily>(params);
    persist::Section section = in.section(first, kCellsTag);
    family->load(&section);
    const ItemStore& items = family->items();
    if (items.size() != counts.live || items.count() != counts.items || items.freeItems().size() != counts.free) {
        in.fail("is inconsistent: its cells section holds other counts than its parameters section");
    }
    return family;
}

}  // namespace vorn
