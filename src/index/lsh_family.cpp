// lsh_family.cpp: the LSH family. L slot tables, each addressed by one
// locality-sensitive hash family: a vector settles in a free slot near its
// bucket in one table (cuckoo style, kicking an occupant over to another of
// its slots when it must, through the engine of cuckoo.h), and a query
// reads the slots around its buckets and, with multi-probe, around the
// neighbouring buckets of its projections. The tables hold item numbers;
// the vectors live in the item store.
#include "lsh_family.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <queue>
#include <unordered_set>
#include <utility>

#include "crc32c.h"
#include "cuckoo.h"
#include "distance.h"
#include "family.h"
#include "index_internal.h"
#include "lsh.h"
#include "lsh_kernel.h"
#include "params_internal.h"
#include "persist.h"
#include "random.h"
#include "sign_hash.h"
#include "vorn.h"
#include "engine_ptr.h"

namespace vorn {

namespace {

constexpr std::int32_t kNoTable = -1;
constexpr std::uint32_t kNoItem = std::numeric_limits<std::uint32_t>::max();

// The tables hold item numbers, not pointers: the arena may move when it
// grows. Item i is stored as the pointer value i + 1, so that no item is null.
void* itemData(std::uint32_t item) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(item) + 1); }
std::uint32_t itemOf(const void* data) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data) - 1);
}

std::string idText(std::uint64_t id) { return std::to_string(id); }

// One probe: a bucket of one table and how far the query lies from it.
struct Probe {
    double score;  // the total distance to the cell boundaries crossed; 0 for the query's own bucket
    std::int32_t table;
    std::uint32_t bucket;
};

// A set of boundary crossings, as positions into one table's crossings
// sorted by distance; the heap of the query-directed probe sequence holds these.
struct CrossingSet {
    double score;
    std::vector<std::uint16_t> members;  // ascending
};
struct LaterSet {
    bool operator()(const CrossingSet& a, const CrossingSet& b) const { return a.score > b.score; }
};

// One coordinate of one table moved one cell up (+1) or down (-1).
struct Crossing {
    double distance;
    std::int32_t projection;
    std::int32_t step;
};

// How deep a vector lies inside its cell of one table, from the table's k
// projection values: 0 when every value lies at least kNearBoundary cell
// widths from each boundary of its cell, less the nearer they come, each
// boundary d away costing (1 - d / kNearBoundary)^3. A nearby query crosses
// a near boundary often and a far one seldom, so the deepest table is the
// one where it most often shares the vector's bucket. Cell 0 is (-1, 1)
// folded onto [0, 1), so its only boundary is 1. A value that is not a
// number or out of range makes the table the least deep of all.
constexpr double kNearBoundary = 0.9;

double boundaryCost(double distance) {
    const double h = std::max(0.0, 1.0 - distance / kNearBoundary);
    return h * h * h;
}

double cellDepth(const double* projections, std::int32_t k) {
    double depth = 0.0;
    for (std::int32_t j = 0; j < k; ++j) {
        const double value = projections[j];
        const std::int32_t cell = truncDoubleToInt32(value);
        if (cell == std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<double>::lowest();
        depth = depth - boundaryCost(static_cast<double>(cell) + 1.0 - value);
        if (cell > 0) depth = depth - boundaryCost(value - static_cast<double>(cell));
    }
    return depth;
}

// The tables in the order a robust placement tries them, from the
// projections of every table (l x k): deepest cell first, ties to the lower table.
void depthOrder(const double* projections, std::int32_t l, std::int32_t k, std::vector<double>* depths,
                std::uint32_t* order) {
    depths->resize(static_cast<std::size_t>(l));
    for (std::int32_t t = 0; t < l; ++t) {
        (*depths)[static_cast<std::size_t>(t)] = cellDepth(projections + static_cast<std::int64_t>(t) * k, k);
        order[t] = static_cast<std::uint32_t>(t);
    }
    std::stable_sort(order, order + l, [&](std::uint32_t a, std::uint32_t b) { return (*depths)[a] > (*depths)[b]; });
}

std::uint32_t cellTerm(std::int64_t cell, std::uint32_t coefficient) {
    std::uint32_t m = static_cast<std::uint32_t>(cell) * coefficient;
    if (m >= static_cast<std::uint32_t>(kLshPrime)) m = m - static_cast<std::uint32_t>(kLshPrime);
    return m;
}

}  // namespace

// Per-call working space of a search: hashing scratch, probes and the
// marks of the items listed. One per thread.
struct LshQueryScratch : QueryScratch {
    ScratchPtr lsh;
    std::vector<std::uint32_t> values;
    std::vector<Probe> probes;
    std::vector<Crossing> crossings;
    std::vector<std::uint64_t> seen;  // a bit per item: listed by the gather under way; clear between gathers
};

class LshFamily final : public PositionFamily {
public:
    explicit LshFamily(const Params& params);

    bool add(std::uint64_t id, std::span<const float> vector) override;
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool& pool,
                         int threads) override;
    bool remove(std::uint64_t id) override;
    void reserve(std::size_t n) override;

    std::unique_ptr<QueryScratch> makeScratch() const override;
    void gather(const float* query, const SearchParams& search_params, QueryScratch* scratch) const override;
    std::vector<std::uint32_t> buckets(const float* vector) const override;
    std::optional<SlotPosition> slotOf(std::uint64_t id) const override;
    IndexStats stats() const override;
    void save(persist::Writer* out) const override;
    static std::unique_ptr<PositionFamily> load(const Params& params, const persist::Reader& in,
                                                const SavedCounts& counts, ThreadPool& pool);

private:
    static int32_t findPosition(CuckooHash* engine, CandidatePos* candidates, void* data);
    const std::uint32_t* tableOrder(std::uint32_t item);
    int32_t findDeepest(CuckooHash* engine, CandidatePos* candidates, const std::uint32_t* buckets,
                        const std::uint32_t* order) const;

    std::uint32_t* bucketsOfItem(std::uint32_t item) {
        return item_buckets_.data() + static_cast<std::size_t>(item) * static_cast<std::size_t>(params_.l);
    }
    const std::uint32_t* bucketsOfItem(std::uint32_t item) const {
        return item_buckets_.data() + static_cast<std::size_t>(item) * static_cast<std::size_t>(params_.l);
    }
    std::uint32_t newItem(std::uint64_t id, const float* vector);
    void dropItem(std::uint32_t item);
    bool place(std::uint32_t item);
    void fillBuckets(const float* vector, LshScratch* scratch, std::uint32_t* out) const;
    // placement=robust: the tables in the order a robust placement tries
    // them, from the projections in scratch (E2LSH), or, for sign hashing,
    // from vector's own projections: the table whose least confident bit
    // lies farthest from its hyperplane first, ties to the lower table.
    void robustOrder(const float* vector, const LshScratch* scratch, std::vector<double>* depths,
                     std::uint32_t* order) const;
    // Asks for the slot of each of an item's buckets, so that the finder
    // meets them in the cache.
    void prefetchSlots(const std::uint32_t* buckets) const {
        for (std::int32_t t = 0; t < params_.l; ++t) __builtin_prefetch(&tables_[static_cast<std::size_t>(t)]->slots[buckets[t]]);
    }
    void probeTable(std::int32_t t, int probes, LshQueryScratch* scratch) const;

    LshConf conf_;
    RandomSource random_;
    ParamPtr param_;
    // lsh_type=s: the hyperplanes, drawn from random_ where the E2LSH and
    // Hamming families would be; param_ then holds families of no
    // projections (it draws nothing) for the engine's sake.
    std::unique_ptr<SignHash> sign_;
    std::vector<HashTable*> tables_;  // the engine owns the tables; the array stays here
    CuckooPtr engine_;
    InsertStats insert_stats_{};
    std::vector<CuckooMove> moves_;
    CuckooLog log_{};
    ScratchPtr insert_scratch_;
    // placement=robust: the table order of the item add is placing
    // (adding_, or kNoItem), hashed when it came in; of the items addBatch
    // is placing (batch_count_ from batch_first_, l each); and of any other
    // item a kick-out moves, hashed again for it.
    std::vector<std::uint32_t> adding_order_;
    std::uint32_t adding_ = kNoItem;
    const std::uint32_t* batch_orders_ = nullptr;
    std::uint32_t batch_first_ = 0;
    std::uint32_t batch_count_ = 0;
    std::vector<std::uint32_t> kicked_order_;
    std::vector<std::uint32_t> kicked_buckets_;
    std::vector<double> depths_;

    // Beside the item store: where each item sits (table kNoTable when the
    // item is free), and its bucket in every table (l per item), hashed
    // once when it comes in, so that a kick-out moving it needs no hashing.
    std::vector<SlotPosition> item_slots_;
    std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> item_buckets_;
};

LshFamily::LshFamily(const Params& params) : PositionFamily(params), conf_(toLshConf(params)) {
    const std::int64_t slots = static_cast<std::int64_t>(params.l) * params.size;
    if (static_cast<std::uint64_t>(slots) > std::numeric_limits<std::size_t>::max() / sizeof(TableItem)) {
        throw Error("the index parameters ask for more slots (l x size) than this machine can address.");
    }
    randomSourceInit(&random_, params.seed);
    std::string error;
    if (params.lsh_type == LshType::kSign) {
        conf_.lsh_type = 0;
        conf_.k = 0;
        conf_.r = 1.0F;
        conf_.w = 1.0F;
        sign_ = std::make_unique<SignHash>(params.l, params.k, params.dimension, &random_);
    }
    param_.reset(buildLshParam(conf_, &random_, "the index parameters", &error));
    if (!param_) {
        throw Error(error.empty() ? std::string("out of memory while drawing the hash families.") : error);
    }
    tables_.assign(static_cast<std::size_t>(params.l), nullptr);
    for (std::int32_t t = 0; t < params.l; ++t) {
        tables_[static_cast<std::size_t>(t)] = tableCreateQuiet(params.size);
        if (tables_[static_cast<std::size_t>(t)] == nullptr) {
            for (HashTable* table : tables_) tableRelease(table);
            outOfMemory("making the slot tables");
        }
    }
    const std::int64_t capacity = static_cast<std::int64_t>(params.l) * (2 * static_cast<std::int64_t>(params.offset) + 1);
    CuckooHash* engine = capacity <= std::numeric_limits<std::int32_t>::max()
                             ? cuckooInit(tables_.data(), params.l, nullptr, params.l, params.max_steps,
                                          static_cast<std::int32_t>(capacity))
                             : nullptr;
    if (engine == nullptr) {
        for (HashTable* table : tables_) tableRelease(table);
        outOfMemory("making the engine");
    }
    engine_.reset(engine);
    engine_->find_pos = findPosition;
    engine_->random = &random_;
    engine_->conf = &conf_;
    engine_->context = this;
    engine_->stats = &insert_stats_;
    moves_.resize(static_cast<std::size_t>(std::max(params.max_steps, 0)) + 1);
    log_ = CuckooLog{.moves = moves_.data(), .capacity = static_cast<std::int32_t>(moves_.size()), .count = 0,
                     .placed_table = kNoTable, .placed_pos = 0};
    engine_->log = &log_;
    insert_scratch_.reset(lshScratchCreate(param_.get()));
    if (!insert_scratch_) outOfMemory("making the hashing scratch");
    if (params.placement == Placement::kRobust) {
        adding_order_.resize(static_cast<std::size_t>(params.l));
        kicked_order_.resize(static_cast<std::size_t>(params.l));
        kicked_buckets_.resize(static_cast<std::size_t>(params.l));
    }
}

void LshFamily::fillBuckets(const float* vector, LshScratch* scratch, std::uint32_t* out) const {
    const auto size = static_cast<std::uint32_t>(params_.size);
    if (sign_) {
        std::vector<float> projections(static_cast<std::size_t>(params_.l) * static_cast<std::size_t>(params_.k));
        sign_->project(vector, projections.data());
        for (std::int32_t t = 0; t < params_.l; ++t) {
            out[t] = sign_->value(sign_->key(projections.data() + static_cast<std::size_t>(t * params_.k))) % size;
        }
        return;
    }
    computeLshAllWith(param_.get(), scratch, vector, out);
    for (std::int32_t t = 0; t < params_.l; ++t) out[t] = out[t] % size;
}

void LshFamily::robustOrder(const float* vector, const LshScratch* scratch, std::vector<double>* depths,
                            std::uint32_t* order) const {
    if (!sign_) {
        depthOrder(scratch->projections, params_.l, params_.k, depths, order);
        return;
    }
    const auto l = static_cast<std::size_t>(params_.l);
    const auto k = static_cast<std::size_t>(params_.k);
    std::vector<float> projections(l * k);
    sign_->project(vector, projections.data());
    depths->resize(l);
    for (std::size_t t = 0; t < l; ++t) {
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < k; ++j) least = std::min(least, std::fabs(static_cast<double>(projections[t * k + j])));
        (*depths)[t] = least;
        order[t] = static_cast<std::uint32_t>(t);
    }
    std::stable_sort(order, order + l, [&](std::uint32_t a, std::uint32_t b) { return (*depths)[a] > (*depths)[b]; });
}

// The locality-aware finder of vornFindOptPos on the buckets each item
// keeps; with placement=robust, the deepest table that has room.
int32_t LshFamily::findPosition(CuckooHash* engine, CandidatePos* candidates, void* data) {
    auto* self = static_cast<LshFamily*>(engine->context);
    const std::uint32_t item = itemOf(data);
    if (self->params_.placement == Placement::kRobust) {
        return self->findDeepest(engine, candidates, self->bucketsOfItem(item), self->tableOrder(item));
    }
    return vornFindFromBuckets(engine, candidates, self->bucketsOfItem(item), self->conf_.offset);
}

// placement=robust: item's tables, deepest first.
const std::uint32_t* LshFamily::tableOrder(std::uint32_t item) {
    if (item == adding_) return adding_order_.data();
    if (batch_orders_ != nullptr && item >= batch_first_ && item - batch_first_ < batch_count_) {
        return batch_orders_ + static_cast<std::size_t>(item - batch_first_) * static_cast<std::size_t>(params_.l);
    }
    // An item stored earlier, kicked out: its buckets are kept, its depths
    // are not, so it is hashed again (into a buffer of its own, since the
    // item being added keeps its order meanwhile).
    fillBuckets(items_.row(item), insert_scratch_.get(), kicked_buckets_.data());
    robustOrder(items_.row(item), insert_scratch_.get(), &depths_, kicked_order_.data());
    return kicked_order_.data();
}

// placement=robust: the first free slot (its bucket, else its window from the
// highest slot down) of the first table in order that has one, as the only
// candidate; when every window is full, the occupied candidates of the
// locality-aware finder, for the engine to kick one out.
int32_t LshFamily::findDeepest(CuckooHash* engine, CandidatePos* candidates, const std::uint32_t* buckets,
                                 const std::uint32_t* order) const {
    const std::int64_t off = params_.offset;
    const std::int64_t size = params_.size;
    for (std::int32_t i = 0; i < params_.l; ++i) {
        const auto t = static_cast<std::int32_t>(order[i]);
        const TableItem* slots = tables_[static_cast<std::size_t>(t)]->slots;
        const std::int64_t b = buckets[t];
        std::int64_t free = -1;
        if (slots[b].flag != 1) {
            free = b;
        } else {
            for (std::int64_t p = std::min(b + off, size - 1); p >= std::max(b - off, std::int64_t{0}); --p) {
                if (slots[p].flag != 1) {
                    free = p;
                    break;
                }
            }
        }
        if (free < 0) continue;
        candidates[0] = CandidatePos{.pos = static_cast<std::int32_t>(free), .hash_index = t, .table_index = t,
                                     .kick_count = slots[free].kick_count};
        return 1;
    }
    return vornFindFromBuckets(engine, candidates, buckets, conf_.offset);
}

std::uint32_t LshFamily::newItem(std::uint64_t id, const float* vector) {
    const auto l = static_cast<std::size_t>(params_.l);
    if (items_.freeItems().empty()) {
        if (items_.count() >= std::numeric_limits<std::int32_t>::max()) {
            throw Error("the index holds as many items as it can number.");
        }
        // Room first, so that nothing below fails half-way.
        // By half again when full, as a batch grows them: an exact
        // reserve of one more would copy both arrays on every add.
        reserveForBatch(item_slots_, items_.count() + 1);
        reserveForBatch(item_buckets_, (items_.count() + 1) * l);
    }
    bool added = false;
    const std::uint32_t item = items_.newItem(id, vector, &added);
    if (added) {
        item_slots_.push_back(SlotPosition{.table = kNoTable, .position = 0});
        item_buckets_.resize(item_buckets_.size() + l);
    }
    fillBuckets(vector, insert_scratch_.get(), bucketsOfItem(item));
    if (params_.placement == Placement::kRobust) {
        robustOrder(vector, insert_scratch_.get(), &depths_, adding_order_.data());
    }
    return item;
}

void LshFamily::dropItem(std::uint32_t item) {
    item_slots_[item] = SlotPosition{.table = kNoTable, .position = 0};
    if (items_.dropItem(item)) {
        item_slots_.pop_back();
        item_buckets_.resize(item_buckets_.size() - static_cast<std::size_t>(params_.l));
    }
}

// Places item through the engine. On success every item the kick-out chain
// moved gets its new slot; when the budget runs out the chain is undone, and
// the kick-out total and the generator are put back, so nothing shows the try.
bool LshFamily::place(std::uint32_t item) {
    const RandomSnapshot snapshot = randomSourceSave(&random_);
    const std::int64_t kicks = engine_->kick_total;
    log_.count = 0;
    log_.placed_table = kNoTable;
    // Untimed (the programs' insertion statistics are not the library's) and
    // never ending the process: a finder here checks every slot it gives, so
    // an occupied one given as free is turned away as no slot.
    if (cuckooTryPlace(engine_.get(), itemData(item), 0) != PlaceOutcome::kPlaced) {
        cuckooUndo(engine_.get(), &log_);
        engine_->kick_total = kicks;
        randomSourceRestore(&random_, snapshot);
        return false;
    }
    // Move i put the item in hand into its slot and took the occupant, which
    // the next move (or the final free slot) placed.
    std::uint32_t in_hand = item;
    for (std::int32_t i = 0; i < log_.count; ++i) {
        const CuckooMove& move = log_.moves[i];
        item_slots_[in_hand] = SlotPosition{.table = move.table_index, .position = move.pos};
        in_hand = itemOf(move.data);
    }
    item_slots_[in_hand] = SlotPosition{.table = log_.placed_table, .position = log_.placed_pos};
    return true;
}

bool LshFamily::add(std::uint64_t id, std::span<const float> vector) {
    items_.reserveIds(items_.size() + 1);
    const std::uint32_t item = newItem(id, vector.data());
    adding_ = item;
    const bool placed = place(item);
    adding_ = kNoItem;
    if (!placed) {
        dropItem(item);
        return false;
    }
    items_.enter(item);
    return true;
}

std::size_t LshFamily::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool& pool,
                                int threads) {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    const auto l = static_cast<std::size_t>(params_.l);
    std::unordered_set<std::uint64_t> batch_ids;
    const auto checkRow = [&](std::size_t i) {
        const float* vector = data + i * dimension;
        if (!allFinite(vector, dimension)) {
            const std::string what = "vector in row " + std::to_string(i);
            checkVector(std::span<const float>(vector, dimension), params_.dimension, what.c_str());
        }
    };
    try {
        // The ids first: the first row with a bad one, and what is wrong.
        // Ids in increasing order cannot repeat, and need no set.
        bool increasing = true;
        for (std::size_t i = 1; i < n && increasing; ++i) increasing = ids[i - 1] < ids[i];
        if (!increasing) batch_ids.reserve(n);
        std::size_t bad_id_row = n;
        std::string bad_id;
        for (std::size_t i = 0; i < n && bad_id_row == n; ++i) {
            if (items_.contains(ids[i])) {
                bad_id = "id " + idText(ids[i]) + " in row " + std::to_string(i) + " is stored already.";
            } else if (!increasing && !batch_ids.insert(ids[i]).second) {
                bad_id = "id " + idText(ids[i]) + " comes twice in the batch, again in row " + std::to_string(i) + ".";
            }
            if (!bad_id.empty()) bad_id_row = i;
        }
        // Any row before it, or that row, with a bad vector is named first.
        const bool too_many = items_.count() + n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        if (bad_id_row < n || too_many) {
            for (std::size_t i = 0; i <= std::min(bad_id_row, n - 1); ++i) checkRow(i);
            if (bad_id_row < n) throw Error(bad_id);
            throw Error("the batch would take the index past the items it can number.");
        }
        // Everything the placing needs is had before the first row is placed.
        const std::size_t first = items_.count();
        if (first + n > std::numeric_limits<std::size_t>::max() / l) throw std::bad_alloc();
        ItemStore::Arena& arena = items_.arena();
        ItemStore::Norms& item_norms = items_.normArray();
        std::vector<std::uint64_t>& item_ids = items_.ids();
        items_.reserveIds(items_.size() + n);
        reserveForBatch(arena, arena.size() + n * dimension);
        reserveForBatch(item_ids, first + n);
        reserveForBatch(item_slots_, first + n);
        reserveForBatch(item_buckets_, (first + n) * l);
        reserveForBatch(item_norms, (first + n) * kNormParts);
        // One pass over the rows, on the hashing threads: each row is
        // checked, copied to the end of the arena (row i becomes item
        // first + i), hashed and its part norms taken while it is in the
        // cache. The lowest row with a bad vector stops the batch before
        // anything is placed.
        arena.resize((first + n) * dimension);
        item_buckets_.resize((first + n) * l);
        item_norms.resize((first + n) * kNormParts);
        float* const rows = arena.data() + first * dimension;
        std::uint32_t* const buckets = item_buckets_.data() + first * l;
        float* const norms = item_norms.data() + first * kNormParts;
        const bool robust = params_.placement == Placement::kRobust;
        std::vector<std::uint32_t> orders(robust ? n * l : 0);
        std::atomic<std::size_t> bad_row{n};
        try {
            pool.forEach(n, 256, threads, [&](int, std::size_t begin, std::size_t end) {
                if (begin > bad_row.load(std::memory_order_relaxed)) return;
                ScratchPtr scratch{lshScratchCreate(param_.get())};
                if (!scratch) throw std::bad_alloc();
                std::vector<double> depths;
                for (std::size_t i = begin; i < end; ++i) {
                    const float* vector = data + i * dimension;
                    if (!allFinite(vector, dimension)) {
                        std::size_t seen = bad_row.load(std::memory_order_relaxed);
                        while (i < seen && !bad_row.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                        }
                        return;
                    }
                    std::memcpy(rows + i * dimension, vector, dimension * sizeof(float));
                    fillBuckets(vector, scratch.get(), &buckets[i * l]);
                    partNorms(vector, dimension, &norms[i * kNormParts]);
                    if (robust) robustOrder(vector, scratch.get(), &depths, &orders[i * l]);
                }
            });
        } catch (...) {
            arena.resize(first * dimension);
            item_buckets_.resize(first * l);
            item_norms.resize(first * kNormParts);
            throw;
        }
        if (bad_row.load() < n) {
            arena.resize(first * dimension);
            item_buckets_.resize(first * l);
            item_norms.resize(first * kNormParts);
            checkRow(bad_row.load());
        }
        batch_orders_ = robust ? orders.data() : nullptr;
        batch_first_ = static_cast<std::uint32_t>(first);
        batch_count_ = static_cast<std::uint32_t>(n);

        std::size_t stored = 0;
        for (; stored < n; ++stored) {
            const auto item = static_cast<std::uint32_t>(first + stored);
            if (stored + 1 < n) prefetchSlots(&buckets[(stored + 1) * l]);
            item_ids.push_back(ids[stored]);
            item_slots_.push_back(SlotPosition{.table = kNoTable, .position = 0});
            if (!place(item)) {
                item_ids.pop_back();
                item_slots_.pop_back();
                break;
            }
            items_.enter(item);
        }
        arena.resize(item_ids.size() * dimension);
        item_buckets_.resize(item_ids.size() * l);
        item_norms.resize(item_ids.size() * kNormParts);
        batch_orders_ = nullptr;
        batch_count_ = 0;
        return stored;
    } catch (const std::bad_alloc&) {
        batch_orders_ = nullptr;
        batch_count_ = 0;
        const std::size_t count = items_.count();
        items_.arena().resize(std::min(items_.arena().size(), count * dimension));
        item_buckets_.resize(std::min(item_buckets_.size(), count * l));
        items_.normArray().resize(std::min(items_.normArray().size(), count * kNormParts));
        throw;
    }
}

namespace {

// Asks the kernel to back [data, data + bytes) with large pages where it
// can, so that the first writes of a big arena take a fault per large page
// rather than per small one. Only a hint: nothing depends on it.
void adviseLargePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (begin + bytes) & ~(kPage - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void LshFamily::reserve(std::size_t n) {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const std::size_t items = std::min(n, limit);
    if (items <= items_.count()) return;
    if (items > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(dimension, 1)) {
        throw std::bad_alloc();
    }
    items_.reserve(items);
    adviseLargePages(items_.arena().data(), items_.arena().capacity() * sizeof(float));
    item_slots_.reserve(items);
    if (items > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(params_.l)) {
        throw std::bad_alloc();
    }
    item_buckets_.reserve(items * static_cast<std::size_t>(params_.l));
}

bool LshFamily::remove(std::uint64_t id) {
    const std::uint32_t item = items_.find(id);
    if (item == IdTable::kNone) return false;
    const SlotPosition slot = item_slots_[item];
    tableRemove(tables_[static_cast<std::size_t>(slot.table)], static_cast<std::uint32_t>(slot.position));
    items_.forget(id);
    try {
        dropItem(item);
    } catch (const std::bad_alloc&) {
        // The free list could not grow: the item's row stays unused, which
        // costs memory and nothing else.
    }
    return true;
}

std::unique_ptr<QueryScratch> LshFamily::makeScratch() const {
    auto scratch = std::make_unique<LshQueryScratch>();
    scratch->lsh.reset(lshScratchCreate(param_.get()));
    if (!scratch->lsh) outOfMemory("making a search's scratch");
    scratch->values.resize(static_cast<std::size_t>(params_.l));
    return scratch;
}

std::vector<std::uint32_t> LshFamily::buckets(const float* vector) const {
    ScratchPtr scratch{lshScratchCreate(param_.get())};
    if (!scratch) outOfMemory("hashing a vector");
    std::vector<std::uint32_t> values(static_cast<std::size_t>(params_.l));
    fillBuckets(vector, scratch.get(), values.data());
    return values;
}

// Appends table t's probes after its own bucket: the query-directed
// sequence over the cells one step up or down on each coordinate, by
// increasing total distance of the query's projection to the boundaries
// crossed. A set that moves one coordinate both ways is passed over.
void LshFamily::probeTable(std::int32_t t, int probes, LshQueryScratch* scratch) const {
    const std::int32_t k = params_.k;
    const double* projections = scratch->lsh->projections + static_cast<std::int64_t>(t) * k;
    const std::uint32_t* uhf = param_->hash_family[t].uhf;
    std::vector<Crossing>& crossings = scratch->crossings;
    crossings.clear();
    std::vector<std::int64_t> cells(static_cast<std::size_t>(k));
    std::uint64_t total = 0;
    for (std::int32_t j = 0; j < k; ++j) {
        const double value = projections[j];
        const std::int32_t cell = truncDoubleToInt32(value);
        cells[static_cast<std::size_t>(j)] = cell;
        total += e2lshTerm(value, uhf[j]);
        if (cell == std::numeric_limits<std::int32_t>::min()) continue;  // not a number, or out of range
        // The absolute value folds the sign: cell 0 is (-1, 1) and has no cell below.
        if (cell < std::numeric_limits<std::int32_t>::max()) {
            crossings.push_back(Crossing{.distance = static_cast<double>(cell) + 1.0 - value, .projection = j, .step = 1});
        }
        if (cell > 0) crossings.push_back(Crossing{.distance = value - static_cast<double>(cell), .projection = j, .step = -1});
    }
    if (crossings.empty()) return;
    std::stable_sort(crossings.begin(), crossings.end(),
                     [](const Crossing& a, const Crossing& b) { return a.distance < b.distance; });
    const auto size = static_cast<std::uint32_t>(params_.size);
    std::priority_queue<CrossingSet, std::vector<CrossingSet>, LaterSet> heap;
    heap.push(CrossingSet{.score = crossings[0].distance, .members = {0}});
    int made = 1;
    const auto last = static_cast<std::uint16_t>(std::min<std::size_t>(crossings.size(), 65535) - 1);
    while (made < probes && !heap.empty()) {
        CrossingSet set = heap.top();
        heap.pop();
        const std::uint16_t top = set.members.back();
        if (top < last) {
            CrossingSet shifted = set;  // the largest member one further
            shifted.members.back() = static_cast<std::uint16_t>(top + 1);
            shifted.score = set.score - crossings[top].distance + crossings[top + 1].distance;
            CrossingSet expanded = set;  // the next member added
            expanded.members.push_back(static_cast<std::uint16_t>(top + 1));
            expanded.score = set.score + crossings[top + 1].distance;
            heap.push(std::move(shifted));
            heap.push(std::move(expanded));
        }
        bool valid = true;
        std::uint64_t moved = total;
        for (std::size_t a = 0; a < set.members.size() && valid; ++a) {
            const Crossing& c = crossings[set.members[a]];
            for (std::size_t b = 0; b < a; ++b) valid = valid && crossings[set.members[b]].projection != c.projection;
            const std::int64_t cell = cells[static_cast<std::size_t>(c.projection)];
            moved = moved - e2lshTerm(projections[c.projection], uhf[c.projection]) + cellTerm(cell + c.step, uhf[c.projection]);
        }
        if (!valid) continue;
        const auto value = static_cast<std::uint32_t>(moved % static_cast<std::uint64_t>(kLshPrime));
        scratch->probes.push_back(Probe{.score = set.score, .table = t, .bucket = value % size});
        ++made;
    }
}

// The candidates of query in scratch->candidates: the probes in order of
// score (each table's own bucket first, in table order), each window from
// its highest slot down, each item once, at most max_candidates of them.
void LshFamily::gather(const float* query, const SearchParams& search_params, QueryScratch* query_scratch) const {
    auto* scratch = static_cast<LshQueryScratch*>(query_scratch);
    fillBuckets(query, scratch->lsh.get(), scratch->values.data());
    scratch->probes.clear();
    scratch->candidates.clear();
    for (std::int32_t t = 0; t < params_.l; ++t) {
        scratch->probes.push_back(Probe{.score = 0.0, .table = t, .bucket = scratch->values[static_cast<std::size_t>(t)]});
    }
    const bool multi = search_params.probes > 1 && params_.lsh_type != LshType::kHamming && params_.k > 0;
    if (multi && sign_) {
        // The keys with the least confident bits flipped, each table's in
        // order of the flipped projections' total magnitude.
        const auto k = static_cast<std::size_t>(params_.k);
        std::vector<float> projections(static_cast<std::size_t>(params_.l) * k);
        sign_->project(query, projections.data());
        std::vector<std::uint32_t> keys;
        std::vector<double> scores;
        const auto size = static_cast<std::uint32_t>(params_.size);
        for (std::int32_t t = 0; t < params_.l; ++t) {
            sign_->probeKeys(projections.data() + static_cast<std::size_t>(t) * k, search_params.probes, &keys, &scores);
            for (std::size_t i = 1; i < keys.size(); ++i) {
                scratch->probes.push_back(Probe{.score = scores[i], .table = t, .bucket = sign_->value(keys[i]) % size});
            }
        }
    } else if (multi) {
        for (std::int32_t t = 0; t < params_.l; ++t) probeTable(t, search_params.probes, scratch);
    }
    if (multi) {
        std::stable_sort(scratch->probes.begin(), scratch->probes.end(),
                         [](const Probe& a, const Probe& b) { return a.score < b.score; });
        // Each probe's window may meet another's: items are marked as
        // listed, in a bit each so that the marks stay in the nearest cache.
        const std::size_t words = (items_.count() + 63) / 64;
        if (scratch->seen.size() < words) scratch->seen.resize(words, 0);
    }
    const auto cap = search_params.max_candidates > 0 ? static_cast<std::size_t>(search_params.max_candidates)
                                                       : std::numeric_limits<std::size_t>::max();
    const std::int64_t off = params_.offset;
    const std::int64_t size = params_.size;
    const bool own_bucket_only = search_params.own_bucket_only;
    for (const Probe& probe : scratch->probes) {
        const TableItem* slots = tables_[static_cast<std::size_t>(probe.table)]->slots;
        const std::int64_t b = probe.bucket;
        const std::int64_t high = std::min(b + off, size - 1);
        const std::int64_t low = std::max(b - off, std::int64_t{0});
        for (std::int64_t p = high; p >= low; --p) {
            const TableItem& slot = slots[p];
            if (slot.flag != 1) continue;
            const std::uint32_t item = itemOf(slot.data);
            if (own_bucket_only && bucketsOfItem(item)[probe.table] != probe.bucket) continue;
            if (!scratch->admits(item)) continue;
            if (multi) {
                std::uint64_t& word = scratch->seen[item / 64];
                const std::uint64_t bit = std::uint64_t{1} << (item % 64);
                if ((word & bit) != 0) continue;
                word |= bit;
            }
            scratch->candidates.push_back(item);
            if (scratch->candidates.size() >= cap) break;
        }
        if (scratch->candidates.size() >= cap) break;
    }
    if (multi) {
        for (const std::uint32_t item : scratch->candidates) scratch->seen[item / 64] = 0;
    }
}

std::optional<SlotPosition> LshFamily::slotOf(std::uint64_t id) const {
    const std::uint32_t item = items_.find(id);
    if (item == IdTable::kNone) return std::nullopt;
    return item_slots_[item];
}

IndexStats LshFamily::stats() const {
    IndexStats stats;
    stats.vectors = items_.size();
    stats.slots = static_cast<std::size_t>(params_.l) * static_cast<std::size_t>(params_.size);
    stats.kick_total = engine_->kick_total;
    for (const HashTable* table : tables_) stats.table_used.push_back(table->used);
    stats.vector_bytes = stats.vectors * static_cast<std::size_t>(params_.dimension) * sizeof(float);
    stats.overhead_bytes = items_.overheadBytes() + stats.slots * sizeof(TableItem) +
                           tables_.size() * sizeof(HashTable) + item_slots_.capacity() * sizeof(SlotPosition) +
                           item_buckets_.capacity() * sizeof(std::uint32_t) +
                           lshParamBytes(param_.get()) + (sign_ ? sign_->bytes() : 0) +
                           static_cast<std::size_t>(engine_->candidate_capacity) * sizeof(CandidatePos) +
                           moves_.capacity() * sizeof(CuckooMove);
    return stats;
}

// Saving and loading: the sections after the common one, in this order;
// docs/index-format.md gives their fields. The hash families are not
// stored: they are drawn again from the seed, and a fingerprint of them in
// the file catches a library that draws otherwise.
namespace {

constexpr std::uint32_t kGeneratorTag = persist::tag("RAND");
constexpr std::uint32_t kSlotsTag = persist::tag("SLOT");
constexpr std::uint32_t kItemsTag = persist::tag("ITEM");
constexpr std::size_t kSlotBytes = 4 + 1 + 4 + 4;      // item + 1 (0: none), flag, info, kick count
constexpr std::size_t kGeneratorWords = sizeof(RandomSnapshot::state) / 4;
static_assert(sizeof(RandomSnapshot::state) % 4 == 0);

// The fingerprint of a parameter set's hash families: CRC-32C of every
// projection, offset and coefficient as little-endian 32-bit words.
std::uint32_t familyFingerprint(const LshParam* param, const SignHash* sign, const Params& params) {
    std::uint32_t crc = 0;
    auto word = [&crc](std::uint32_t value) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16),
                                        static_cast<unsigned char>(value >> 24)};
        crc = crc32c(bytes, 4, crc);
    };
    if (sign != nullptr) {
        for (const float element : sign->planes()) word(std::bit_cast<std::uint32_t>(element));
        for (const std::uint32_t coefficient : sign->coefficients()) word(coefficient);
        return crc;
    }
    for (std::int32_t t = 0; t < params.l; ++t) {
        const HashFamily& family = param->hash_family[t];
        for (std::int32_t j = 0; j < params.k; ++j) {
            for (std::int32_t e = 0; e < params.dimension; ++e) word(std::bit_cast<std::uint32_t>(family.a[j][e]));
            word(std::bit_cast<std::uint32_t>(family.b[j]));
            word(family.uhf[j]);
        }
    }
    return crc;
}

}  // namespace

void LshFamily::save(persist::Writer* out) const {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    out->beginSection(kGeneratorTag);
    const RandomSnapshot snapshot = randomSourceSave(&random_);
    for (std::size_t i = 0; i < kGeneratorWords; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, snapshot.state + 4 * i, 4);
        out->u32(word);
    }
    out->i32(snapshot.front);
    out->i32(snapshot.rear);
    out->i64(engine_->kick_total);
    out->u32(familyFingerprint(param_.get(), sign_.get(), params_));
    out->endSection();

    out->beginSection(kSlotsTag);
    for (const HashTable* table : tables_) {
        for (std::uint32_t p = 0; p < table->size; ++p) {
            const TableItem& slot = table->slots[p];
            out->u32(slot.data == nullptr ? 0 : itemOf(slot.data) + 1);
            out->u8(static_cast<std::uint8_t>(slot.flag));
            out->i32(slot.info);
            out->i32(slot.kick_count);
        }
    }
    out->endSection();

    out->beginSection(kItemsTag);
    out->u64(items_.count());
    for (const std::uint64_t id : items_.ids()) out->u64(id);
    out->f32s(items_.arena().data(), items_.count() * dimension);
    out->u64(items_.freeItems().size());
    for (const std::uint32_t item : items_.freeItems()) out->u32(item);
    out->endSection();
}

std::unique_ptr<PositionFamily> LshFamily::load(const Params& params, const persist::Reader& in,
                                                const SavedCounts& counts, ThreadPool& pool) {
    const std::uint64_t live = counts.live;
    const std::uint64_t items = counts.items;
    const std::uint64_t free = counts.free;
    const std::size_t first = counts.first_section;
    if (in.sectionCount() != first + 3) {
        in.fail("has " + std::to_string(in.sectionCount()) + " sections; an index of the LSH family has " +
                std::to_string(first + 3));
    }
    // What the parameters make beside the stored state (hash families, the
    // window candidates, the kick-out log) must stay within a bound set by
    // the file's size, so that no forged parameter allocates at will.
    // The families hold l x k projections of dimension floats; the kernel
    // copies them in groups of eight lanes; and a few buffers of dimension
    // floats (the scaled vector, a query) exist however small l x k is.
    const auto l = static_cast<std::uint64_t>(params.l);
    const std::uint64_t projections = l * static_cast<std::uint64_t>(params.k);
    const std::uint64_t lanes = (projections + 7) / 8 * 8;
    const std::uint64_t made = (projections + lanes + 4) * (static_cast<std::uint64_t>(params.dimension) + 3) * 4 +
                               l * (2 * static_cast<std::uint64_t>(params.offset) + 1) * sizeof(CandidatePos) +
                               (static_cast<std::uint64_t>(params.max_steps) + 1) * sizeof(CuckooMove);
    const std::uint64_t allowed = 16 * static_cast<std::uint64_t>(in.fileBytes()) + (std::uint64_t{64} << 20);
    if (made > allowed) {
        in.fail("holds parameters that need " + std::to_string(made) + " bytes of hash families and working space, "
                "more than a file of " + std::to_string(in.fileBytes()) + " bytes can call for");
    }
    persist::Section generator = in.section(first, kGeneratorTag);
    persist::Section slots = in.section(first + 1, kSlotsTag);
    const std::uint64_t slot_count = l * static_cast<std::uint64_t>(params.size);
    if (slots.remaining() / kSlotBytes != slot_count || slots.remaining() % kSlotBytes != 0) {
        slots.fail("it holds " + std::to_string(slots.remaining()) + " bytes; l x size = " + std::to_string(slot_count) +
                   " slots take " + std::to_string(slot_count * kSlotBytes));
    }
    persist::Section item_section = in.section(first + 2, kItemsTag);
    const auto dimension = static_cast<std::size_t>(params.dimension);
    const std::uint64_t stored_items = item_section.u64();
    if (stored_items != items) {
        item_section.fail("it counts " + std::to_string(stored_items) + " items, the parameters section " +
                          std::to_string(items));
    }
    const std::size_t n = item_section.count(items, 8 + 4 * dimension, "items");
    if (items > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        item_section.fail("it counts more items than an index can number");
    }
    // Every item keeps its bucket in each of the l tables.
    if (items * l * sizeof(std::uint32_t) > allowed) {
        item_section.fail("holds " + std::to_string(items) + " items whose buckets in " + std::to_string(l) +
                          " tables take more memory than a file of " + std::to_string(in.fileBytes()) +
                          " bytes can call for");
    }

    auto impl = std::make_unique<LshFamily>(params);
    ItemStore& store = impl->items_;

    RandomSnapshot snapshot{};
    for (std::size_t i = 0; i < kGeneratorWords; ++i) {
        const std::uint32_t word = generator.u32();
        std::memcpy(snapshot.state + 4 * i, &word, 4);
    }
    snapshot.front = generator.i32();
    snapshot.rear = generator.i32();
    // random_r's additive table: 31 words after the type word, its two
    // places three apart.
    constexpr std::int32_t kDegree = static_cast<std::int32_t>(kGeneratorWords) - 1;
    if (snapshot.front < 0 || snapshot.front >= kDegree || snapshot.rear < 0 || snapshot.rear >= kDegree ||
        (snapshot.front - snapshot.rear + kDegree) % kDegree != 3) {
        generator.fail("the generator's places " + std::to_string(snapshot.front) + " and " +
                       std::to_string(snapshot.rear) + " are not those of its table");
    }
    const std::int64_t kick_total = generator.i64();
    if (kick_total < 0) generator.fail("the kick-out total is negative");
    const std::uint32_t fingerprint = generator.u32();
    generator.finish();
    if (fingerprint != familyFingerprint(impl->param_.get(), impl->sign_.get(), params)) {
        in.fail("was saved with other hash families than this library draws from seed " + std::to_string(params.seed) +
                " (another version's drawing, or a forged file)");
    }
    randomSourceRestore(&impl->random_, snapshot);
    impl->engine_->kick_total = kick_total;

    // The items first, so that every slot's item can be checked.
    store.ids().resize(n);
    for (std::uint64_t& id : store.ids()) id = item_section.u64();
    store.arena().resize(n * dimension);
    item_section.f32s(store.arena().data(), n * dimension);
    const std::size_t free_count = item_section.count(item_section.u64(), 4, "free items");
    if (free_count != free) {
        item_section.fail("it counts " + std::to_string(free_count) + " free items, the parameters section " +
                          std::to_string(free));
    }
    store.freeItems().resize(free_count);
    for (std::uint32_t& item : store.freeItems()) item = item_section.u32();
    item_section.finish();
    impl->item_slots_.assign(n, SlotPosition{.table = kNoTable, .position = 0});

    std::size_t placed = 0;
    for (std::int32_t t = 0; t < params.l; ++t) {
        HashTable* table = impl->tables_[static_cast<std::size_t>(t)];
        table->used = 0;
        for (std::int32_t p = 0; p < params.size; ++p) {
            const std::uint32_t stored = slots.u32();
            const std::uint8_t flag = slots.u8();
            const std::int32_t info = slots.i32();
            const std::int32_t kicks = slots.i32();
            const std::string where = "slot " + std::to_string(p) + " of table " + std::to_string(t);
            if (flag > 1 || (flag == 1) != (stored != 0)) {
                slots.fail(where + " has flag " + std::to_string(flag) + " with item " + std::to_string(stored));
            }
            if (kicks < 0) slots.fail(where + " has a negative kick count");
            TableItem& slot = table->slots[p];
            slot.flag = static_cast<std::int8_t>(flag);
            slot.info = info;
            slot.kick_count = kicks;
            slot.data = nullptr;
            if (flag == 0) continue;
            const std::uint32_t item = stored - 1;
            if (item >= n) slots.fail(where + " holds item " + std::to_string(item) + " of " + std::to_string(n));
            if (impl->item_slots_[item].table != kNoTable) {
                slots.fail(where + " holds item " + std::to_string(item) + ", which another slot holds too");
            }
            impl->item_slots_[item] = SlotPosition{.table = t, .position = p};
            slot.data = itemData(item);
            ++table->used;
            ++placed;
        }
    }
    slots.finish();
    if (placed != live || placed + free_count != n) {
        in.fail("is inconsistent: " + std::to_string(placed) + " items sit in slots, the parameters section counts " +
                std::to_string(live) + " stored and " + std::to_string(free) + " free of " + std::to_string(n));
    }
    for (const std::uint32_t item : store.freeItems()) {
        if (item >= n || impl->item_slots_[item].table != kNoTable) {
            in.fail("is inconsistent: free item " + std::to_string(item) + " is stored or out of range");
        }
        impl->item_slots_[item].table = kNoTable - 1;  // seen once
    }
    store.reserveIds(placed);
    for (std::uint32_t item = 0; item < n; ++item) {
        SlotPosition& slot = impl->item_slots_[item];
        if (slot.table == kNoTable) in.fail("is inconsistent: item " + std::to_string(item) + " is neither stored nor free");
        if (slot.table == kNoTable - 1) {
            slot.table = kNoTable;
            continue;
        }
        const float* row = store.row(item);
        for (std::size_t e = 0; e < dimension; ++e) {
            if (!std::isfinite(row[e])) {
                in.fail("is inconsistent: component " + std::to_string(e) + " of the vector of id " +
                        idText(store.id(item)) + " is not finite");
            }
        }
        if (store.contains(store.id(item))) {
            in.fail("is inconsistent: id " + idText(store.id(item)) + " is stored twice");
        }
        store.enter(item);
    }
    // The buckets of every stored item, hashed again here; the slot of each
    // must lie within the window of its bucket in the table that holds it.
    const auto per_item = static_cast<std::size_t>(params.l);
    if (n > std::numeric_limits<std::size_t>::max() / per_item) throw std::bad_alloc();
    impl->item_buckets_.assign(n * per_item, 0);
    store.normArray().assign(n * kNormParts, 0.0F);
    pool.forEach(n, 1024, 0, [&](int, std::size_t begin, std::size_t end) {
        ScratchPtr scratch{lshScratchCreate(impl->param_.get())};
        if (!scratch) throw std::bad_alloc();
        for (std::size_t item = begin; item < end; ++item) {
            if (impl->item_slots_[item].table == kNoTable) continue;
            const auto i = static_cast<std::uint32_t>(item);
            impl->fillBuckets(store.row(i), scratch.get(), impl->bucketsOfItem(i));
            store.computeNorms(item, item + 1);
        }
    });
    for (std::size_t item = 0; item < n; ++item) {
        const SlotPosition slot = impl->item_slots_[item];
        if (slot.table == kNoTable) continue;
        const std::uint32_t bucket = impl->bucketsOfItem(static_cast<std::uint32_t>(item))[slot.table];
        const std::int64_t distance = static_cast<std::int64_t>(slot.position) - bucket;
        if (distance < -params.offset || distance > params.offset) {
            in.fail("is inconsistent: id " + idText(store.id(static_cast<std::uint32_t>(item))) + " sits in slot " +
                    std::to_string(slot.position) + " of table " + std::to_string(slot.table) +
                    ", outside the window of its bucket " + std::to_string(bucket));
        }
    }
    return impl;
}

std::unique_ptr<PositionFamily> makeLshFamily(const Params& params) { return std::make_unique<LshFamily>(params); }

void writeLshParams(const Params& params, persist::Writer* out) {
    out->f32(params.r);
    out->f32(params.w);
    out->i32(params.k);
    out->i32(params.l);
    out->i32(params.size);
    out->i32(params.offset);
    out->f32(params.p);
    out->i32(static_cast<std::int32_t>(params.lsh_type));
    out->u8(params.optimize_kickout ? 1 : 0);
    out->u8(params.placement == Placement::kRobust ? 1 : 0);
}

void readLshParams(persist::Section* in, Params* params) {
    params->r = in->f32();
    params->w = in->f32();
    params->k = in->i32();
    params->l = in->i32();
    params->size = in->i32();
    params->offset = in->i32();
    params->p = in->f32();
    const std::int32_t lsh_type = in->i32();
    if (lsh_type < 0 || lsh_type > 2) in->fail("lsh_type is " + std::to_string(lsh_type) + ", none of 0, 1 and 2");
    params->lsh_type = static_cast<LshType>(lsh_type);
    const std::uint8_t optimize = in->u8();
    if (optimize > 1) in->fail("optimize_kickout is " + std::to_string(optimize) + ", neither 0 nor 1");
    params->optimize_kickout = optimize == 1;
    const std::uint8_t placement = in->u8();
    if (placement > 1) {
        in->fail("it names placement " + std::to_string(placement) + ", which this library does not know");
    }
    params->placement = placement == 1 ? Placement::kRobust : Placement::kAny;
}

std::unique_ptr<PositionFamily> loadLshFamily(const Params& params, const persist::Reader& in, const SavedCounts& counts,
                                              ThreadPool& pool) {
    return LshFamily::load(params, in, counts, pool);
}

}  // namespace vorn
