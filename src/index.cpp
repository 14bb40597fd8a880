// index.cpp: vorn::Index on the slot-table engine. The index owns its
// parameter set, generator, tables and engine; vectors live in one arena,
// the tables hold item numbers, and ids reach their items through a map.
#include "vorn/index.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cells.h"
#include "cuckoo.h"
#include "distance.h"
#include "index_internal.h"
#include "lsh.h"
#include "lsh_kernel.h"
#include "crc32c.h"
#include "params_internal.h"
#include "persist.h"
#include "random.h"
#include "vorn.h"

namespace vorn {

const char* version() noexcept { return kVersion; }

int availableThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

namespace {

constexpr std::int32_t kNoTable = -1;
constexpr std::uint32_t kNoItem = std::numeric_limits<std::uint32_t>::max();

struct ParamDeleter {
    void operator()(LshParam* param) const noexcept { freeLshParam(param); }
};
using ParamPtr = std::unique_ptr<LshParam, ParamDeleter>;

struct EngineDeleter {
    void operator()(CuckooHash* engine) const noexcept { cuckooDestroy(engine); }
};
using EnginePtr = std::unique_ptr<CuckooHash, EngineDeleter>;

struct ScratchDeleter {
    void operator()(LshScratch* scratch) const noexcept { lshScratchRelease(scratch); }
};
using ScratchPtr = std::unique_ptr<LshScratch, ScratchDeleter>;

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

// A vector's Euclidean norm over each of kNormParts consecutive parts of
// its components (the last ones shorter or empty), summed in double.
// Beside a query's, they bound the two's distance from below:
// |q - x|^2 >= sum over parts of (|q_part| - |x_part|)^2.
constexpr std::size_t kNormParts = 4;

std::size_t normPartLength(std::size_t dimension) { return (dimension + kNormParts - 1) / kNormParts; }

template <typename T>
void partNorms(const float* vector, std::size_t dimension, T* out) {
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

[[noreturn]] void outOfMemory(const char* what) {
    throw Error(std::string("out of memory while ") + what + ".");
}

bool allFinite(const float* vector, std::size_t n) {
    // A float is infinite or not a number when its exponent bits are all
    // set; then adding one to the exponent carries into the sign bit. Eight
    // lanes at a time, so that the compiler can keep them in vector registers.
    constexpr std::size_t kLanes = 8;
    constexpr std::uint32_t kExponent = 0x7F800000U;
    constexpr std::uint32_t kOne = 0x00800000U;
    std::uint32_t lanes[kLanes] = {};
    std::size_t e = 0;
    for (; e + kLanes <= n; e += kLanes) {
        std::uint32_t bits[kLanes];
        std::memcpy(bits, vector + e, sizeof bits);
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] |= (bits[j] & kExponent) + kOne;
    }
    std::uint32_t bad = 0;
    for (const std::uint32_t lane : lanes) bad |= lane;
    for (; e < n; ++e) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, vector + e, sizeof bits);
        bad |= (bits & kExponent) + kOne;
    }
    return (bad & 0x80000000U) == 0;
}

void checkVector(std::span<const float> vector, std::int32_t dimension, const char* what) {
    if (vector.size() != static_cast<std::size_t>(dimension)) {
        char text[160];
        std::snprintf(text, sizeof text, "the %s has %zu components; the index holds vectors of %d.", what,
                      vector.size(), dimension);
        throw Error(text);
    }
    for (std::size_t e = 0; e < vector.size(); ++e) {
        if (!std::isfinite(vector[e])) {
            char text[160];
            std::snprintf(text, sizeof text, "component %zu of the %s is %s: every component must be finite.",
                          e, what, std::isnan(vector[e]) ? "not a number" : "infinite");
            throw Error(text);
        }
    }
}

// Per-call working space of a search: hashing scratch, probes, candidates.
// One per thread; nothing in it outlives the call that uses it.
struct SearchScratch {
    ScratchPtr lsh;
    std::vector<std::uint32_t> values;
    std::vector<Probe> probes;
    std::vector<Crossing> crossings;
    std::vector<std::uint32_t> candidates;   // item numbers
    std::vector<std::uint64_t> seen;         // a bit per item: listed by the gather under way; clear between gathers
    std::vector<std::pair<float, std::uint64_t>> ranked;
    double query_norms[kNormParts] = {};  // partNorms of the query being ranked
};

class Index::Impl {
public:
    explicit Impl(const Params& params);

    bool add(std::uint64_t id, std::span<const float> vector);
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads);
    bool remove(std::uint64_t id);
    void reserve(std::size_t n);
    bool contains(std::uint64_t id) const { return by_id_.find(id) != by_id_.end(); }
    std::size_t size() const { return by_id_.size(); }
    const Params& params() const { return params_; }

    SearchScratch makeScratch() const;
    void gather(const float* query, const SearchParams& search_params, SearchScratch* scratch) const;
    void rank(const float* query, int k, SearchScratch* scratch) const;
    void checkSearch(int k, const SearchParams& search_params) const;
    std::vector<std::uint32_t> bucketsOf(const float* vector, SearchScratch* scratch) const;

    std::span<const float> vectorOf(std::uint64_t id) const;
    std::optional<SlotPosition> slotOf(std::uint64_t id) const;
    IndexStats stats() const;
    void save(persist::Writer* out) const;
    static std::unique_ptr<Impl> load(const persist::Reader& in);
    std::uint64_t idOfItem(std::uint32_t item) const { return item_ids_[item]; }
    // The cells family, or null for the lsh family.
    CellsIndex* cells() const { return cells_.get(); }

private:
    static int32_t findPosition(CuckooHash* engine, CandidatePos* candidates, void* data);
    const std::uint32_t* tableOrder(std::uint32_t item);
    int32_t findDeepest(CuckooHash* engine, CandidatePos* candidates, const std::uint32_t* buckets,
                        const std::uint32_t* order) const;

    const float* row(std::uint32_t item) const {
        return arena_.data() + static_cast<std::size_t>(item) * static_cast<std::size_t>(params_.dimension);
    }
    std::uint32_t* bucketsOfItem(std::uint32_t item) {
        return item_buckets_.data() + static_cast<std::size_t>(item) * static_cast<std::size_t>(params_.l);
    }
    const std::uint32_t* bucketsOfItem(std::uint32_t item) const {
        return item_buckets_.data() + static_cast<std::size_t>(item) * static_cast<std::size_t>(params_.l);
    }
    float* normsOfItem(std::uint32_t item) { return item_norms_.data() + static_cast<std::size_t>(item) * kNormParts; }
    const float* normsOfItem(std::uint32_t item) const {
        return item_norms_.data() + static_cast<std::size_t>(item) * kNormParts;
    }
    // Whether the distance rank() would compute for item is certainly
    // above bound, judged from the part norms alone.
    bool beyond(std::uint32_t item, const double* query_norms, float bound) const;
    std::uint32_t newItem(std::uint64_t id, const float* vector);
    void dropItem(std::uint32_t item);
    bool place(std::uint32_t item);
    void fillBuckets(const float* vector, LshScratch* scratch, std::uint32_t* out) const;
    // Asks for the slot of each of an item's buckets, so that the finder
    // meets them in the cache.
    void prefetchSlots(const std::uint32_t* buckets) const {
        for (std::int32_t t = 0; t < params_.l; ++t) __builtin_prefetch(&tables_[static_cast<std::size_t>(t)]->slots[buckets[t]]);
    }
    void probeTable(std::int32_t t, int probes, SearchScratch* scratch) const;

    Params params_;
    LshConf conf_;
    RandomSource random_;
    ParamPtr param_;
    std::vector<HashTable*> tables_;  // the engine owns the tables; the array stays here
    EnginePtr engine_;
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

    // Items: arena row i holds item i's vector; item_ids_ and item_slots_
    // say whose it is and where it sits (table kNoTable when the item is free).
    std::vector<float, UninitializedAllocator<float>> arena_;
    std::vector<std::uint64_t> item_ids_;
    std::vector<SlotPosition> item_slots_;
    // l per item: the item's bucket in every table, hashed once when it
    // comes in, so that a kick-out moving it needs no hashing.
    std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>> item_buckets_;
    // kNormParts per item: the norms of its vector's parts (partNorms),
    // which let a search pass over rows it need not read.
    std::vector<float, UninitializedAllocator<float>> item_norms_;
    double norm_error_ = 0.0;      // how far a part norm's double sum may lie from the exact norm, relative to it
    double distance_shrink_ = 1.0;  // 1 - 2 x distanceRoundingBound(dimension)
    double distance_lost_ = 0.0;    // more than terms below the normal range can lose in all
    std::vector<std::uint32_t> free_items_;
    std::unordered_map<std::uint64_t, std::uint32_t> by_id_;

    // family=cells: the whole index; none of the members above is used.
    std::unique_ptr<CellsIndex> cells_;
};

Index::Impl::Impl(const Params& params) : params_(params), conf_(toLshConf(params)) {
    checkBuildable(params, "the index parameters");
    if (params.family == Family::kCells) {
        cells_ = std::make_unique<CellsIndex>(params);
        return;
    }
    const std::int64_t slots = static_cast<std::int64_t>(params.l) * params.size;
    if (static_cast<std::uint64_t>(slots) > std::numeric_limits<std::size_t>::max() / sizeof(TableItem)) {
        throw Error("the index parameters ask for more slots (l x size) than this machine can address.");
    }
    randomSourceInit(&random_, params.seed);
    std::string error;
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
    const auto dimension = static_cast<std::size_t>(params.dimension);
    norm_error_ = static_cast<double>(normPartLength(dimension) + 8) * 0x1p-52;
    distance_shrink_ = 1.0 - 2.0 * distanceRoundingBound(dimension);
    distance_lost_ = static_cast<double>(dimension) * 0x1p-120;
    insert_scratch_.reset(lshScratchCreate(param_.get()));
    if (!insert_scratch_) outOfMemory("making the hashing scratch");
    if (params.placement == Placement::kRobust) {
        adding_order_.resize(static_cast<std::size_t>(params.l));
        kicked_order_.resize(static_cast<std::size_t>(params.l));
        kicked_buckets_.resize(static_cast<std::size_t>(params.l));
    }
}

void Index::Impl::fillBuckets(const float* vector, LshScratch* scratch, std::uint32_t* out) const {
    computeLshAllWith(param_.get(), scratch, vector, out);
    const auto size = static_cast<std::uint32_t>(params_.size);
    for (std::int32_t t = 0; t < params_.l; ++t) out[t] = out[t] % size;
}

// The locality-aware finder of vornFindOptPos on the buckets each item
// keeps; with placement=robust, the deepest table that has room.
int32_t Index::Impl::findPosition(CuckooHash* engine, CandidatePos* candidates, void* data) {
    auto* self = static_cast<Impl*>(engine->context);
    const std::uint32_t item = itemOf(data);
    if (self->params_.placement == Placement::kRobust) {
        return self->findDeepest(engine, candidates, self->bucketsOfItem(item), self->tableOrder(item));
    }
    return vornFindFromBuckets(engine, candidates, self->bucketsOfItem(item), self->conf_.offset);
}

// placement=robust: item's tables, deepest first.
const std::uint32_t* Index::Impl::tableOrder(std::uint32_t item) {
    if (item == adding_) return adding_order_.data();
    if (batch_orders_ != nullptr && item >= batch_first_ && item - batch_first_ < batch_count_) {
        return batch_orders_ + static_cast<std::size_t>(item - batch_first_) * static_cast<std::size_t>(params_.l);
    }
    // An item stored earlier, kicked out: its buckets are kept, its depths
    // are not, so it is hashed again (into a buffer of its own, since the
    // item being added keeps its order meanwhile).
    fillBuckets(row(item), insert_scratch_.get(), kicked_buckets_.data());
    depthOrder(insert_scratch_->projections, params_.l, params_.k, &depths_, kicked_order_.data());
    return kicked_order_.data();
}

// placement=robust: the first free slot (its bucket, else its window from the
// highest slot down) of the first table in order that has one, as the only
// candidate; when every window is full, the occupied candidates of the
// locality-aware finder, for the engine to kick one out.
int32_t Index::Impl::findDeepest(CuckooHash* engine, CandidatePos* candidates, const std::uint32_t* buckets,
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

std::uint32_t Index::Impl::newItem(std::uint64_t id, const float* vector) {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    std::uint32_t item = 0;
    if (!free_items_.empty()) {
        item = free_items_.back();
        free_items_.pop_back();
    } else {
        if (item_ids_.size() >= std::numeric_limits<std::int32_t>::max()) {
            throw Error("the index holds as many items as it can number.");
        }
        item = static_cast<std::uint32_t>(item_ids_.size());
        arena_.resize(arena_.size() + dimension);
        item_buckets_.resize(item_buckets_.size() + static_cast<std::size_t>(params_.l));
        item_norms_.resize(item_norms_.size() + kNormParts);
        item_ids_.push_back(id);
        item_slots_.push_back(SlotPosition{.table = kNoTable, .position = 0});
    }
    std::memcpy(arena_.data() + static_cast<std::size_t>(item) * dimension, vector, dimension * sizeof(float));
    fillBuckets(vector, insert_scratch_.get(), bucketsOfItem(item));
    partNorms(vector, dimension, normsOfItem(item));
    if (params_.placement == Placement::kRobust) {
        depthOrder(insert_scratch_->projections, params_.l, params_.k, &depths_, adding_order_.data());
    }
    item_ids_[item] = id;
    return item;
}

void Index::Impl::dropItem(std::uint32_t item) {
    item_slots_[item] = SlotPosition{.table = kNoTable, .position = 0};
    if (item + 1 == item_ids_.size()) {
        item_ids_.pop_back();
        item_slots_.pop_back();
        item_buckets_.resize(item_buckets_.size() - static_cast<std::size_t>(params_.l));
        item_norms_.resize(item_norms_.size() - kNormParts);
        arena_.resize(arena_.size() - static_cast<std::size_t>(params_.dimension));
    } else {
        free_items_.push_back(item);
    }
}

// Places item through the engine. On success every item the kick-out chain
// moved gets its new slot; when the budget runs out the chain is undone, and
// the kick-out total and the generator are put back, so nothing shows the try.
bool Index::Impl::place(std::uint32_t item) {
    const RandomSnapshot snapshot = randomSourceSave(&random_);
    const std::int64_t kicks = engine_->kick_total;
    log_.count = 0;
    log_.placed_table = kNoTable;
    if (cuckooInsertItem(engine_.get(), itemData(item), 0) == nullptr) {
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

bool Index::Impl::add(std::uint64_t id, std::span<const float> vector) {
    checkVector(vector, params_.dimension, "vector");
    if (contains(id)) throw Error("id " + idText(id) + " is stored already.");
    try {
        by_id_.reserve(by_id_.size() + 1);
        const std::uint32_t item = newItem(id, vector.data());
        adding_ = item;
        const bool placed = place(item);
        adding_ = kNoItem;
        if (!placed) {
            dropItem(item);
            return false;
        }
        by_id_.emplace(id, item);
    } catch (const std::bad_alloc&) {
        outOfMemory("adding a vector");
    }
    return true;
}

namespace {

// Runs work(worker, begin, end) over [0, n) on up to threads threads, each
// taking chunks of chunk items. The first exception is thrown again here.
template <typename Work>
void parallelFor(std::size_t n, int threads, std::size_t chunk, Work work) {
    if (threads <= 0) threads = availableThreads();
    const std::size_t chunks = (n + chunk - 1) / chunk;
    const auto count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), chunks));
    if (count <= 1) {
        if (n > 0) work(0, std::size_t{0}, n);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto run = [&](int worker) {
        try {
            for (;;) {
                const std::size_t c = next.fetch_add(1);
                if (c >= chunks) return;
                work(worker, c * chunk, std::min(n, (c + 1) * chunk));
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next.store(chunks);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(count - 1));
    for (int w = 1; w < count; ++w) pool.emplace_back(run, w);
    run(0);
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::size_t Index::Impl::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    if (n == 0) return 0;
    if (ids == nullptr || data == nullptr) throw Error("addBatch was given no ids or no vectors.");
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
            if (contains(ids[i])) {
                bad_id = "id " + idText(ids[i]) + " in row " + std::to_string(i) + " is stored already.";
            } else if (!increasing && !batch_ids.insert(ids[i]).second) {
                bad_id = "id " + idText(ids[i]) + " comes twice in the batch, again in row " + std::to_string(i) + ".";
            }
            if (!bad_id.empty()) bad_id_row = i;
        }
        // Any row before it, or that row, with a bad vector is named first.
        const bool too_many = item_ids_.size() + n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        if (bad_id_row < n || too_many) {
            for (std::size_t i = 0; i <= std::min(bad_id_row, n - 1); ++i) checkRow(i);
            if (bad_id_row < n) throw Error(bad_id);
            throw Error("the batch would take the index past the items it can number.");
        }
        // Everything the placing needs is had before the first row is placed.
        const std::size_t first = item_ids_.size();
        if (first + n > std::numeric_limits<std::size_t>::max() / l) throw std::bad_alloc();
        // Rehashed only when the batch would overfill it: reserve rehashes
        // to a new bucket count whenever the count it picks differs.
        const std::size_t id_count = by_id_.size() + n;
        if (static_cast<double>(id_count) >
            static_cast<double>(by_id_.bucket_count()) * static_cast<double>(by_id_.max_load_factor())) {
            by_id_.reserve(std::max(id_count, by_id_.size() + by_id_.size() / 2));
        }
        reserveForBatch(arena_, arena_.size() + n * dimension);
        reserveForBatch(item_ids_, first + n);
        reserveForBatch(item_slots_, first + n);
        reserveForBatch(item_buckets_, (first + n) * l);
        reserveForBatch(item_norms_, (first + n) * kNormParts);
        // One pass over the rows, on the hashing threads: each row is
        // checked, copied to the end of the arena (row i becomes item
        // first + i), hashed and its part norms taken while it is in the
        // cache. The lowest row with a bad vector stops the batch before
        // anything is placed.
        arena_.resize((first + n) * dimension);
        item_buckets_.resize((first + n) * l);
        item_norms_.resize((first + n) * kNormParts);
        float* const rows = arena_.data() + first * dimension;
        std::uint32_t* const buckets = item_buckets_.data() + first * l;
        float* const norms = item_norms_.data() + first * kNormParts;
        const bool robust = params_.placement == Placement::kRobust;
        std::vector<std::uint32_t> orders(robust ? n * l : 0);
        std::atomic<std::size_t> bad_row{n};
        try {
            parallelFor(n, threads, 256, [&](int, std::size_t begin, std::size_t end) {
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
                    if (robust) depthOrder(scratch->projections, params_.l, params_.k, &depths, &orders[i * l]);
                }
            });
        } catch (...) {
            arena_.resize(first * dimension);
            item_buckets_.resize(first * l);
            item_norms_.resize(first * kNormParts);
            throw;
        }
        if (bad_row.load() < n) {
            arena_.resize(first * dimension);
            item_buckets_.resize(first * l);
            item_norms_.resize(first * kNormParts);
            checkRow(bad_row.load());
        }
        batch_orders_ = robust ? orders.data() : nullptr;
        batch_first_ = static_cast<std::uint32_t>(first);
        batch_count_ = static_cast<std::uint32_t>(n);

        std::size_t stored = 0;
        for (; stored < n; ++stored) {
            const auto item = static_cast<std::uint32_t>(first + stored);
            if (stored + 1 < n) prefetchSlots(&buckets[(stored + 1) * l]);
            item_ids_.push_back(ids[stored]);
            item_slots_.push_back(SlotPosition{.table = kNoTable, .position = 0});
            if (!place(item)) {
                item_ids_.pop_back();
                item_slots_.pop_back();
                break;
            }
            by_id_.emplace(ids[stored], item);
        }
        arena_.resize(item_ids_.size() * dimension);
        item_buckets_.resize(item_ids_.size() * l);
        item_norms_.resize(item_ids_.size() * kNormParts);
        batch_orders_ = nullptr;
        batch_count_ = 0;
        return stored;
    } catch (const std::bad_alloc&) {
        batch_orders_ = nullptr;
        batch_count_ = 0;
        arena_.resize(std::min(arena_.size(), item_ids_.size() * dimension));
        item_buckets_.resize(std::min(item_buckets_.size(), item_ids_.size() * l));
        item_norms_.resize(std::min(item_norms_.size(), item_ids_.size() * kNormParts));
        outOfMemory("adding a batch");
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

void Index::Impl::reserve(std::size_t n) {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const std::size_t items = std::min(n, limit);
    if (items <= item_ids_.size()) return;
    try {
        if (items > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(dimension, 1)) {
            throw std::bad_alloc();
        }
        arena_.reserve(items * dimension);
        adviseLargePages(arena_.data(), arena_.capacity() * sizeof(float));
        item_ids_.reserve(items);
        item_slots_.reserve(items);
        if (items > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(params_.l)) {
            throw std::bad_alloc();
        }
        item_buckets_.reserve(items * static_cast<std::size_t>(params_.l));
        item_norms_.reserve(items * kNormParts);
        by_id_.reserve(items);
    } catch (const std::length_error&) {
        outOfMemory("reserving room for vectors");
    } catch (const std::bad_alloc&) {
        outOfMemory("reserving room for vectors");
    }
}

bool Index::Impl::remove(std::uint64_t id) {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return false;
    const std::uint32_t item = found->second;
    const SlotPosition slot = item_slots_[item];
    tableRemove(tables_[static_cast<std::size_t>(slot.table)], static_cast<std::uint32_t>(slot.position));
    by_id_.erase(found);
    try {
        dropItem(item);
    } catch (const std::bad_alloc&) {
        // The free list could not grow: the item's row stays unused, which
        // costs memory and nothing else.
    }
    return true;
}

SearchScratch Index::Impl::makeScratch() const {
    SearchScratch scratch;
    scratch.lsh.reset(lshScratchCreate(param_.get()));
    if (!scratch.lsh) outOfMemory("making a search's scratch");
    scratch.values.resize(static_cast<std::size_t>(params_.l));
    return scratch;
}

void Index::Impl::checkSearch(int k, const SearchParams& search_params) const {
    if (k < 1) throw Error("k is " + std::to_string(k) + ": a search needs k of 1 or more.");
    if (search_params.probes < 1) {
        throw Error("probes is " + std::to_string(search_params.probes) + ": a search needs 1 or more per table.");
    }
    if (search_params.nprobe < 1) {
        throw Error("nprobe is " + std::to_string(search_params.nprobe) + ": a search needs 1 or more cells.");
    }
    if (search_params.max_candidates < 0) {
        throw Error("max_candidates is " + std::to_string(search_params.max_candidates) +
                    ": it must be 0 (no cap) or more.");
    }
}

std::vector<std::uint32_t> Index::Impl::bucketsOf(const float* vector, SearchScratch* scratch) const {
    fillBuckets(vector, scratch->lsh.get(), scratch->values.data());
    return scratch->values;
}

// Appends table t's probes after its own bucket: the query-directed
// sequence over the cells one step up or down on each coordinate, by
// increasing total distance of the query's projection to the boundaries
// crossed. A set that moves one coordinate both ways is passed over.
void Index::Impl::probeTable(std::int32_t t, int probes, SearchScratch* scratch) const {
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
void Index::Impl::gather(const float* query, const SearchParams& search_params, SearchScratch* scratch) const {
    fillBuckets(query, scratch->lsh.get(), scratch->values.data());
    scratch->probes.clear();
    scratch->candidates.clear();
    for (std::int32_t t = 0; t < params_.l; ++t) {
        scratch->probes.push_back(Probe{.score = 0.0, .table = t, .bucket = scratch->values[static_cast<std::size_t>(t)]});
    }
    const bool multi = search_params.probes > 1 && params_.lsh_type == LshType::kE2lsh && params_.k > 0;
    if (multi) {
        for (std::int32_t t = 0; t < params_.l; ++t) probeTable(t, search_params.probes, scratch);
        std::stable_sort(scratch->probes.begin(), scratch->probes.end(),
                         [](const Probe& a, const Probe& b) { return a.score < b.score; });
        // Each probe's window may meet another's: items are marked as
        // listed, in a bit each so that the marks stay in the nearest cache.
        const std::size_t words = (item_ids_.size() + 63) / 64;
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

// The part norms bound the exact distance D from below: with q's part
// norms m and x's stored n, D >= sum over the parts of (|m - n| - e)^2,
// where e covers the roundings of both (each double sum within
// norm_error_ of its own size, and n's rounding to float within 2^-24).
// The distance rank() computes is at least (1 - distanceRoundingBound) x D
// less what terms below the normal range may lose, so a norm bound above
// bound by twice that much is a distance above bound. A norm too large for
// a float makes its part's gap NaN, and the part counts nothing.
bool Index::Impl::beyond(std::uint32_t item, const double* query_norms, float bound) const {
    const float* norms = normsOfItem(item);
    double lower = 0.0;
    for (std::size_t part = 0; part < kNormParts; ++part) {
        const auto n = static_cast<double>(norms[part]);
        const double e = n * 0x1p-23 + (n + query_norms[part]) * norm_error_;
        const double gap = std::fabs(query_norms[part] - n) - e;
        if (gap > 0.0) lower = lower + gap * gap;
    }
    return lower * distance_shrink_ - distance_lost_ > static_cast<double>(bound);
}

// The k nearest candidates by exact squared distance, ties by id, into
// scratch->ranked. The k best so far are kept in a heap, largest on top;
// once it is full, a candidate whose part norms put it beyond the top is
// passed over unread, and the distance of any other stops as soon as its
// partial sum passes the top's, since such a candidate can no longer
// enter. Distances that enter are whole, so the answer is that of ranking
// every candidate.
void Index::Impl::rank(const float* query, int k, SearchScratch* scratch) const {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    const std::vector<std::uint32_t>& candidates = scratch->candidates;
    const L2SquaredBoundedFunc distance = distanceKernel().l2_squared_bounded;
    partNorms(query, dimension, scratch->query_norms);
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
        const bool skip = next_beyond || (ranked.size() == keep && beyond(item, scratch->query_norms, bound));
        if (i + 2 < candidates.size()) __builtin_prefetch(normsOfItem(candidates[i + 2]));
        next_beyond = false;
        if (i + 1 < candidates.size()) {
            next_beyond = ranked.size() == keep && beyond(candidates[i + 1], scratch->query_norms, bound);
            if (!next_beyond) __builtin_prefetch(row(candidates[i + 1]));
        }
        if (skip) continue;
        const float d = distance(query, row(item), dimension, bound);
        if (d > bound) continue;
        const std::pair<float, std::uint64_t> entry{d, item_ids_[item]};
        if (ranked.size() < keep) {
            ranked.push_back(entry);
            std::push_heap(ranked.begin(), ranked.end());
            if (ranked.size() == keep) bound = ranked.front().first;
        } else if (entry < ranked.front()) {
            std::pop_heap(ranked.begin(), ranked.end());
            ranked.back() = entry;
            std::push_heap(ranked.begin(), ranked.end());
            bound = ranked.front().first;
        }
    }
    std::sort_heap(ranked.begin(), ranked.end());
}

std::span<const float> Index::Impl::vectorOf(std::uint64_t id) const {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return {};
    return {row(found->second), static_cast<std::size_t>(params_.dimension)};
}

std::optional<SlotPosition> Index::Impl::slotOf(std::uint64_t id) const {
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return std::nullopt;
    return item_slots_[found->second];
}

IndexStats Index::Impl::stats() const {
    IndexStats stats;
    stats.vectors = size();
    stats.slots = static_cast<std::size_t>(params_.l) * static_cast<std::size_t>(params_.size);
    stats.kick_total = engine_->kick_total;
    for (const HashTable* table : tables_) stats.table_used.push_back(table->used);
    stats.vector_bytes = stats.vectors * static_cast<std::size_t>(params_.dimension) * sizeof(float);
    const std::size_t arena_bytes = arena_.capacity() * sizeof(float);
    // A node of the id map holds the next pointer and the pair, and every
    // bucket one pointer.
    const std::size_t map_bytes = by_id_.size() * (sizeof(void*) + sizeof(std::pair<const std::uint64_t, std::uint32_t>)) +
                                  by_id_.bucket_count() * sizeof(void*);
    stats.overhead_bytes = (arena_bytes - std::min(arena_bytes, stats.vector_bytes)) +
                           stats.slots * sizeof(TableItem) + tables_.size() * sizeof(HashTable) +
                           item_ids_.capacity() * sizeof(std::uint64_t) +
                           item_slots_.capacity() * sizeof(SlotPosition) +
                           item_buckets_.capacity() * sizeof(std::uint32_t) +
                           item_norms_.capacity() * sizeof(float) +
                           free_items_.capacity() * sizeof(std::uint32_t) + map_bytes +
                           lshParamBytes(param_.get()) +
                           static_cast<std::size_t>(engine_->candidate_capacity) * sizeof(CandidatePos) +
                           moves_.capacity() * sizeof(CuckooMove);
    return stats;
}

Index::Index(const Params& params) {
    try {
        impl_ = std::make_unique<Impl>(withFamily(params));
    } catch (const std::bad_alloc&) {
        outOfMemory("making the index");
    }
}
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

namespace {

// kNoId marks a missing neighbour in every answer, so no vector may have it.
void checkNotNoId(std::uint64_t id, const std::string& where) {
    if (id == SearchResults::kNoId) {
        throw Error("id " + std::to_string(id) + where +
                    " cannot be stored: 2^64 - 1 marks a missing neighbour in search answers.");
    }
}

}  // namespace

bool Index::add(std::uint64_t id, std::span<const float> vector) {
    checkNotNoId(id, "");
    if (CellsIndex* cells = impl_->cells()) return cells->add(id, vector);
    return impl_->add(id, vector);
}

void Index::reserve(std::size_t n) {
    if (impl_->cells() != nullptr) return;
    impl_->reserve(n);
}

std::size_t Index::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    for (std::size_t i = 0; i < n; ++i) {
        if (ids[i] == SearchResults::kNoId) checkNotNoId(ids[i], " in row " + std::to_string(i));
    }
    if (CellsIndex* cells = impl_->cells()) return cells->addBatch(n, ids, data, threads);
    return impl_->addBatch(n, ids, data, threads);
}

void Index::train(std::size_t n, const float* data, int threads) {
    if (CellsIndex* cells = impl_->cells()) cells->train(n, data, threads);
}

bool Index::trained() const {
    const CellsIndex* cells = impl_->cells();
    return cells == nullptr || cells->trained();
}

void Index::trainWith(std::span<const float> centroids, std::size_t n, const float* data, int threads) {
    CellsIndex* cells = impl_->cells();
    if (cells == nullptr) return;
    const auto dimension = static_cast<std::size_t>(impl_->params().dimension);
    if (centroids.size() != static_cast<std::size_t>(impl_->params().cells) * dimension) {
        throw Error("trainWith was given " + std::to_string(centroids.size()) + " floats of centroids; the index has " +
                    std::to_string(impl_->params().cells) + " cells of " + std::to_string(dimension) + ".");
    }
    for (const float value : centroids) {
        if (!std::isfinite(value)) throw Error("trainWith was given a centroid with a NaN or infinite component.");
    }
    try {
        cells->adopt(Centroids(impl_->params().cells, dimension, std::vector<float>(centroids.begin(), centroids.end())),
                     n, data, threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

std::vector<float> Index::centroids() const {
    const CellsIndex* cells = impl_->cells();
    if (cells == nullptr || cells->centroids() == nullptr) return {};
    try {
        return cells->centroids()->values();
    } catch (const std::bad_alloc&) {
        outOfMemory("copying the centroids");
    }
}

bool Index::remove(std::uint64_t id) {
    if (CellsIndex* cells = impl_->cells()) return cells->remove(id);
    return impl_->remove(id);
}
bool Index::contains(std::uint64_t id) const {
    if (const CellsIndex* cells = impl_->cells()) return cells->contains(id);
    return impl_->contains(id);
}
std::size_t Index::size() const {
    if (const CellsIndex* cells = impl_->cells()) return cells->size();
    return impl_->size();
}
int Index::dimension() const { return impl_->params().dimension; }
const Params& Index::params() const { return impl_->params(); }

std::vector<Neighbor> Index::search(std::span<const float> query, int k, const SearchParams& search_params) const {
    impl_->checkSearch(k, search_params);
    checkVector(query, impl_->params().dimension, "query");
    try {
        std::vector<Neighbor> result;
        if (const CellsIndex* cells = impl_->cells()) {
            CellsScratch scratch;
            cells->gather(query.data(), search_params, &scratch);
            cells->rank(query.data(), k, &scratch);
            result.reserve(scratch.ranked.size());
            for (const auto& [distance, id] : scratch.ranked) result.push_back(Neighbor{.id = id, .distance = distance});
            return result;
        }
        SearchScratch scratch = impl_->makeScratch();
        impl_->gather(query.data(), search_params, &scratch);
        impl_->rank(query.data(), k, &scratch);
        result.reserve(scratch.ranked.size());
        for (const auto& [distance, id] : scratch.ranked) result.push_back(Neighbor{.id = id, .distance = distance});
        return result;
    } catch (const std::bad_alloc&) {
        outOfMemory("searching");
    }
}

SearchResults Index::searchBatch(std::size_t nq, const float* queries, int k, const SearchParams& search_params,
                                 int threads) const {
    impl_->checkSearch(k, search_params);
    const auto dimension = static_cast<std::size_t>(impl_->params().dimension);
    if (nq > 0 && queries == nullptr) throw Error("searchBatch was given no queries.");
    for (std::size_t q = 0; q < nq; ++q) {
        const std::string what = "query in row " + std::to_string(q);
        checkVector(std::span<const float>(queries + q * dimension, dimension), impl_->params().dimension, what.c_str());
    }
    try {
        SearchResults results;
        results.count = nq;
        results.k = k;
        const auto width = static_cast<std::size_t>(k);
        results.ids.assign(nq * width, SearchResults::kNoId);
        results.distances.assign(nq * width, std::numeric_limits<float>::infinity());
        results.candidates.assign(nq, 0);
        if (threads <= 0) threads = availableThreads();
        if (const CellsIndex* cells = impl_->cells()) {
            std::vector<CellsScratch> scratches(static_cast<std::size_t>(threads));
            parallelFor(nq, threads, 4, [&](int worker, std::size_t begin, std::size_t end) {
                CellsScratch& scratch = scratches[static_cast<std::size_t>(worker)];
                for (std::size_t q = begin; q < end; ++q) {
                    const float* query = queries + q * dimension;
                    cells->gather(query, search_params, &scratch);
                    results.candidates[q] = static_cast<std::uint32_t>(scratch.items.size());
                    cells->rank(query, k, &scratch);
                    for (std::size_t i = 0; i < scratch.ranked.size(); ++i) {
                        results.distances[q * width + i] = scratch.ranked[i].first;
                        results.ids[q * width + i] = scratch.ranked[i].second;
                    }
                }
            });
            return results;
        }
        std::vector<std::optional<SearchScratch>> scratches(static_cast<std::size_t>(threads));
        parallelFor(nq, threads, 4, [&](int worker, std::size_t begin, std::size_t end) {
            std::optional<SearchScratch>& scratch = scratches[static_cast<std::size_t>(worker)];
            if (!scratch) scratch.emplace(impl_->makeScratch());
            for (std::size_t q = begin; q < end; ++q) {
                const float* query = queries + q * dimension;
                impl_->gather(query, search_params, &*scratch);
                results.candidates[q] = static_cast<std::uint32_t>(scratch->candidates.size());
                impl_->rank(query, k, &*scratch);
                for (std::size_t i = 0; i < scratch->ranked.size(); ++i) {
                    results.distances[q * width + i] = scratch->ranked[i].first;
                    results.ids[q * width + i] = scratch->ranked[i].second;
                }
            }
        });
        return results;
    } catch (const std::bad_alloc&) {
        outOfMemory("searching");
    }
}

std::vector<std::uint64_t> Index::candidates(std::span<const float> query, const SearchParams& search_params) const {
    impl_->checkSearch(1, search_params);
    checkVector(query, impl_->params().dimension, "query");
    try {
        std::vector<std::uint64_t> ids;
        if (const CellsIndex* cells = impl_->cells()) {
            CellsScratch scratch;
            cells->gather(query.data(), search_params, &scratch);
            ids.reserve(scratch.items.size());
            for (const std::uint32_t item : scratch.items) ids.push_back(cells->idOfItem(item));
            return ids;
        }
        SearchScratch scratch = impl_->makeScratch();
        impl_->gather(query.data(), search_params, &scratch);
        ids.reserve(scratch.candidates.size());
        for (const std::uint32_t item : scratch.candidates) ids.push_back(impl_->idOfItem(item));
        return ids;
    } catch (const std::bad_alloc&) {
        outOfMemory("listing candidates");
    }
}

std::vector<std::uint32_t> Index::buckets(std::span<const float> vector) const {
    checkVector(vector, impl_->params().dimension, "vector");
    try {
        if (const CellsIndex* cells = impl_->cells()) return cells->nearestCells(vector.data(), 2);
        SearchScratch scratch = impl_->makeScratch();
        return impl_->bucketsOf(vector.data(), &scratch);
    } catch (const std::bad_alloc&) {
        outOfMemory("hashing a vector");
    }
}

std::span<const float> Index::vector(std::uint64_t id) const {
    if (const CellsIndex* cells = impl_->cells()) return cells->vectorOf(id);
    return impl_->vectorOf(id);
}
std::optional<SlotPosition> Index::slotOf(std::uint64_t id) const {
    if (const CellsIndex* cells = impl_->cells()) return cells->slotOf(id);
    return impl_->slotOf(id);
}
IndexStats Index::stats() const {
    try {
        if (const CellsIndex* cells = impl_->cells()) return cells->stats();
        return impl_->stats();
    } catch (const std::bad_alloc&) {
        outOfMemory("counting the index's memory");
    }
}

// Saving and loading. A saved index is the container of persist.h with the
// sections below, in this order; docs/index-format.md gives their fields.
// The hash families are not stored: they are drawn again from the seed, and
// a fingerprint of them in the file catches a library that draws otherwise.
namespace {

constexpr std::uint32_t kParamsTag = persist::tag("PARM");
constexpr std::uint32_t kGeneratorTag = persist::tag("RAND");
constexpr std::uint32_t kSlotsTag = persist::tag("SLOT");
constexpr std::uint32_t kItemsTag = persist::tag("ITEM");
constexpr std::uint32_t kCellsTag = persist::tag("CELL");
constexpr std::uint32_t kFamilyLsh = 0;  // the position families, as the file numbers them
constexpr std::uint32_t kFamilyCells = 1;
constexpr std::uint8_t kPlacementRobust = 1;  // the placements, as the file numbers them (0, any, is left out)
constexpr std::size_t kSlotBytes = 4 + 1 + 4 + 4;      // item + 1 (0: none), flag, info, kick count
constexpr std::size_t kGeneratorWords = sizeof(RandomSnapshot::state) / 4;
static_assert(sizeof(RandomSnapshot::state) % 4 == 0);

// The fingerprint of a parameter set's hash families: CRC-32C of every
// projection, offset and coefficient as little-endian 32-bit words.
std::uint32_t familyFingerprint(const LshParam* param, const Params& params) {
    std::uint32_t crc = 0;
    auto word = [&crc](std::uint32_t value) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16),
                                        static_cast<unsigned char>(value >> 24)};
        crc = crc32c(bytes, 4, crc);
    };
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

void writeParams(const Params& params, persist::Writer* out) {
    out->f32(params.r);
    out->f32(params.w);
    out->i32(params.k);
    out->i32(params.l);
    out->i32(params.size);
    out->i32(params.dimension);
    out->i32(params.offset);
    out->i32(params.max_steps);
    out->f32(params.p);
    out->i32(static_cast<std::int32_t>(params.lsh_type));
    out->u8(params.optimize_kickout ? 1 : 0);
    out->u32(params.seed);
    out->u32(params.family == Family::kCells ? kFamilyCells : kFamilyLsh);
    out->i32(params.cells);
    out->i32(params.train_sample);
    out->i32(params.train_iterations);
    out->f32(params.load);
}

// A robust placement adds one byte after the counts of PARM; the default
// writes none, so that its files stay as they were.
void writePlacement(const Params& params, persist::Writer* out) {
    if (params.placement == Placement::kRobust) out->u8(kPlacementRobust);
}

Placement readPlacement(persist::Section* in) {
    if (in->remaining() == 0) return Placement::kAny;
    const std::uint8_t placement = in->u8();
    if (placement != kPlacementRobust) {
        in->fail("it names placement " + std::to_string(placement) + ", which this library does not know");
    }
    return Placement::kRobust;
}

Params readParams(persist::Section* in) {
    Params params;
    params.r = in->f32();
    params.w = in->f32();
    params.k = in->i32();
    params.l = in->i32();
    params.size = in->i32();
    params.dimension = in->i32();
    params.offset = in->i32();
    params.max_steps = in->i32();
    params.p = in->f32();
    const std::int32_t lsh_type = in->i32();
    if (lsh_type != 0 && lsh_type != 1) in->fail("lsh_type is " + std::to_string(lsh_type) + ", neither 0 nor 1");
    params.lsh_type = static_cast<LshType>(lsh_type);
    const std::uint8_t optimize = in->u8();
    if (optimize > 1) in->fail("optimize_kickout is " + std::to_string(optimize) + ", neither 0 nor 1");
    params.optimize_kickout = optimize == 1;
    params.seed = in->u32();
    const std::uint32_t family = in->u32();
    if (family != kFamilyLsh && family != kFamilyCells) {
        in->fail("it names position family " + std::to_string(family) + ", which this library does not know");
    }
    params.family = family == kFamilyCells ? Family::kCells : Family::kLsh;
    params.cells = in->i32();
    params.train_sample = in->i32();
    params.train_iterations = in->i32();
    params.load = in->f32();
    return params;
}

}  // namespace

void Index::Impl::save(persist::Writer* out) const {
    const auto dimension = static_cast<std::size_t>(params_.dimension);
    out->beginSection(kParamsTag);
    writeParams(params_, out);
    if (cells_) {
        out->u64(cells_->size());
        out->u64(cells_->itemCount());
        out->u64(cells_->freeCount());
        writePlacement(params_, out);
        out->endSection();
        out->beginSection(kCellsTag);
        cells_->save(out);
        out->endSection();
        return;
    }
    out->u64(by_id_.size());
    out->u64(item_ids_.size());
    out->u64(free_items_.size());
    writePlacement(params_, out);
    out->endSection();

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
    out->u32(familyFingerprint(param_.get(), params_));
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
    out->u64(item_ids_.size());
    for (const std::uint64_t id : item_ids_) out->u64(id);
    out->f32s(arena_.data(), item_ids_.size() * dimension);
    out->u64(free_items_.size());
    for (const std::uint32_t item : free_items_) out->u32(item);
    out->endSection();
}

std::unique_ptr<Index::Impl> Index::Impl::load(const persist::Reader& in) {
    persist::Section head = in.section(0, kParamsTag);
    Params params = readParams(&head);
    const std::uint64_t live = head.u64();
    const std::uint64_t items = head.u64();
    const std::uint64_t free = head.u64();
    params.placement = readPlacement(&head);
    head.finish();
    try {
        checkBuildable(params, "the saved parameters");
    } catch (const Error& e) {
        std::string reason = e.what();
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        in.fail("holds parameters that cannot build an index: " + reason);
    }
    if (params.family == Family::kCells) {
        if (in.sectionCount() != 2) {
            in.fail("has " + std::to_string(in.sectionCount()) + " sections; an index of the cells family has 2");
        }
        auto impl = std::make_unique<Impl>(params);
        persist::Section cells = in.section(1, kCellsTag);
        impl->cells_->load(&cells);
        if (impl->cells_->size() != live || impl->cells_->itemCount() != items || impl->cells_->freeCount() != free) {
            in.fail("is inconsistent: its cells section holds other counts than its parameters section");
        }
        return impl;
    }
    if (in.sectionCount() != 4) {
        in.fail("has " + std::to_string(in.sectionCount()) + " sections; an index of the LSH family has 4");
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
    persist::Section generator = in.section(1, kGeneratorTag);
    persist::Section slots = in.section(2, kSlotsTag);
    const std::uint64_t slot_count = l * static_cast<std::uint64_t>(params.size);
    if (slots.remaining() / kSlotBytes != slot_count || slots.remaining() % kSlotBytes != 0) {
        slots.fail("it holds " + std::to_string(slots.remaining()) + " bytes; l x size = " + std::to_string(slot_count) +
                   " slots take " + std::to_string(slot_count * kSlotBytes));
    }
    persist::Section item_section = in.section(3, kItemsTag);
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

    auto impl = std::make_unique<Impl>(params);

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
    if (fingerprint != familyFingerprint(impl->param_.get(), params)) {
        in.fail("was saved with other hash families than this library draws from seed " + std::to_string(params.seed) +
                " (another version's drawing, or a forged file)");
    }
    randomSourceRestore(&impl->random_, snapshot);
    impl->engine_->kick_total = kick_total;

    // The items first, so that every slot's item can be checked.
    impl->item_ids_.resize(n);
    for (std::uint64_t& id : impl->item_ids_) id = item_section.u64();
    impl->arena_.resize(n * dimension);
    item_section.f32s(impl->arena_.data(), n * dimension);
    const std::size_t free_count = item_section.count(item_section.u64(), 4, "free items");
    if (free_count != free) {
        item_section.fail("it counts " + std::to_string(free_count) + " free items, the parameters section " +
                          std::to_string(free));
    }
    impl->free_items_.resize(free_count);
    for (std::uint32_t& item : impl->free_items_) item = item_section.u32();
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
    for (const std::uint32_t item : impl->free_items_) {
        if (item >= n || impl->item_slots_[item].table != kNoTable) {
            in.fail("is inconsistent: free item " + std::to_string(item) + " is stored or out of range");
        }
        impl->item_slots_[item].table = kNoTable - 1;  // seen once
    }
    impl->by_id_.reserve(placed);
    for (std::uint32_t item = 0; item < n; ++item) {
        SlotPosition& slot = impl->item_slots_[item];
        if (slot.table == kNoTable) in.fail("is inconsistent: item " + std::to_string(item) + " is neither stored nor free");
        if (slot.table == kNoTable - 1) {
            slot.table = kNoTable;
            continue;
        }
        const float* row = impl->row(item);
        for (std::size_t e = 0; e < dimension; ++e) {
            if (!std::isfinite(row[e])) {
                in.fail("is inconsistent: component " + std::to_string(e) + " of the vector of id " +
                        idText(impl->item_ids_[item]) + " is not finite");
            }
        }
        if (!impl->by_id_.emplace(impl->item_ids_[item], item).second) {
            in.fail("is inconsistent: id " + idText(impl->item_ids_[item]) + " is stored twice");
        }
    }
    // The buckets of every stored item, hashed again here; the slot of each
    // must lie within the window of its bucket in the table that holds it.
    const auto per_item = static_cast<std::size_t>(params.l);
    if (n > std::numeric_limits<std::size_t>::max() / per_item) throw std::bad_alloc();
    impl->item_buckets_.assign(n * per_item, 0);
    impl->item_norms_.assign(n * kNormParts, 0.0F);
    parallelFor(n, 0, 1024, [&](int, std::size_t begin, std::size_t end) {
        ScratchPtr scratch{lshScratchCreate(impl->param_.get())};
        if (!scratch) throw std::bad_alloc();
        for (std::size_t item = begin; item < end; ++item) {
            if (impl->item_slots_[item].table == kNoTable) continue;
            const auto i = static_cast<std::uint32_t>(item);
            impl->fillBuckets(impl->row(i), scratch.get(), impl->bucketsOfItem(i));
            partNorms(impl->row(i), dimension, impl->normsOfItem(i));
        }
    });
    for (std::size_t item = 0; item < n; ++item) {
        const SlotPosition slot = impl->item_slots_[item];
        if (slot.table == kNoTable) continue;
        const std::uint32_t bucket = impl->bucketsOfItem(static_cast<std::uint32_t>(item))[slot.table];
        const std::int64_t distance = static_cast<std::int64_t>(slot.position) - bucket;
        if (distance < -params.offset || distance > params.offset) {
            in.fail("is inconsistent: id " + idText(impl->item_ids_[item]) + " sits in slot " +
                    std::to_string(slot.position) + " of table " + std::to_string(slot.table) +
                    ", outside the window of its bucket " + std::to_string(bucket));
        }
    }
    return impl;
}

void Index::save(const std::string& path) const {
    persist::Writer out(path);
    try {
        impl_->save(&out);
    } catch (const std::bad_alloc&) {
        outOfMemory("saving the index");
    }
    out.commit();
}

Index Index::load(const std::string& path) {
    try {
        const persist::Reader in(path);
        return Index(Impl::load(in));
    } catch (const std::bad_alloc&) {
        throw Error("out of memory while loading the index from '" + path + "'.");
    }
}

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CellsIndex* IndexAccess::cells(Index& index) { return index.impl_->cells(); }

}  // namespace vorn
