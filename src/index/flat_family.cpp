// flat_family.cpp: the flat family. The items are the whole index: an add
// numbers an item (a free one first), a removal frees it, and a query's
// candidates are the live items in item order.
#include "flat_family.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "index_internal.h"

namespace vorn {

namespace {

// Answers queries by exhaustive scan, with no training and no buckets, so that only a candidate
// cap or the scratch's filter keeps a stored vector from being ranked. The vectors, ids and free
// list sit in the inherited items_, and live_ runs beside it with one flag per item number. Adds
// make their checks and reservations first and then go through store, which keeps the two in step;
// remove clears the flag and gather reads it. Saving writes the rows and the free list, and
// loading rebuilds the flags, the id lookup and the norms from them.
constexpr std::uint32_t kFlatTag = persist::tag("FLAT");

class FlatFamily final : public PositionFamily {
public:
    // Leaves part_norms at its default of true, because this family keeps the inherited rank,
    // whose Ranker::rank reads those norms.
    explicit FlatFamily(const Params& params) : PositionFamily(params) {}

    bool add(std::uint64_t id, std::span<const float> vector) override {
        checkRoom(1);
        items_.reserveIds(items_.size() + 1);
        reserveForBatch(live_, items_.count() + 1);
        store(id, vector.data());
        return true;
    }

    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool&, int) override {
        // All three checks come before the first reservation, so a refused batch leaves the stored
        // items as they were.
        checkRows(n, data, params_.dimension);
        items_.checkNewIds(n, ids);
        checkRoom(n);
        const auto dimension = static_cast<std::size_t>(params_.dimension);
        items_.reserveIds(items_.size() + n);
        // Sized as if no row reused a free item, the worst case. Reserving everything ahead keeps
        // the loop below from running out of memory halfway, which would leave part of the batch
        // stored.
        reserveForBatch(items_.arena(), items_.arena().size() + n * dimension);
        reserveForBatch(items_.normArray(), items_.normArray().size() + n * kNormParts);
        reserveForBatch(items_.ids(), items_.ids().size() + n);
        reserveForBatch(live_, live_.size() + n);
        for (std::size_t i = 0; i < n; ++i) store(ids[i], data + i * dimension);
        return n;
    }

    bool remove(std::uint64_t id) override {
        const std::uint32_t item = items_.find(id);
        if (item == IdTable::kNone) return false;
        items_.forget(id);
        live_[item] = 0;
        try {
            // live_ must stay as long as items_.count(), so it loses its last flag only when
            // dropItem reports true; otherwise the cleared flag stays and marks a free row.
            if (items_.dropItem(item)) live_.pop_back();
        } catch (const std::bad_alloc&) {
            // The free list could not grow: the item's row stays unused, which
            // costs memory and nothing else.
        }
        return true;
    }

    void reserve(std::size_t n) override {
        // Clamped to the largest item number a signed 32-bit position can hold, the same limit
        // checkRoom enforces.
        const std::size_t items = std::min(n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
        if (items <= items_.count()) return;
        items_.reserve(items);
        live_.reserve(items);
    }

    void gather(const float*, const SearchParams& search_params, QueryScratch* scratch) const override {
        std::vector<std::uint32_t>& candidates = scratch->candidates;
        candidates.clear();
        // A max_candidates of zero or less means no cap. With a cap of 2, live_ of {1, 0, 1, 1}
        // and every item admitted, the candidates are 0 and 2 and the scan stops before item 3.
        // Free or refused items use up none of the cap.
        const std::size_t cap = search_params.max_candidates > 0 ? static_cast<std::size_t>(search_params.max_candidates)
                                                                 : std::numeric_limits<std::size_t>::max();
        const std::size_t count = items_.count();
        for (std::size_t item = 0; item < count && candidates.size() < cap; ++item) {
            if (live_[item] != 0 && scratch->admits(static_cast<std::uint32_t>(item))) {
                candidates.push_back(static_cast<std::uint32_t>(item));
            }
        }
    }

    std::vector<std::uint32_t> buckets(const float*) const override { return {}; }

    std::optional<SlotPosition> slotOf(std::uint64_t id) const override {
        const std::uint32_t item = items_.find(id);
        if (item == IdTable::kNone) return std::nullopt;
        return SlotPosition{.table = 0, .position = static_cast<std::int32_t>(item)};
    }

    IndexStats stats() const override {
        IndexStats stats;
        stats.vectors = items_.size();
        // Counts free rows too, so slots exceeds vectors by the rows waiting for reuse.
        stats.slots = items_.count();
        stats.table_used.push_back(items_.size());
        stats.vector_bytes = stats.vectors * static_cast<std::size_t>(params_.dimension) * sizeof(float);
        stats.overhead_bytes = items_.overheadBytes() + live_.capacity();
        return stats;
    }

    void save(persist::Writer* out) const override {
        // load reads these fields in exactly this order and width. Free rows are written along
        // with live ones, so item numbers, and with them the positions slotOf gives, survive a
        // save.
        out->beginSection(kFlatTag);
        out->u64(items_.count());
        for (const std::uint64_t id : items_.ids()) out->u64(id);
        out->f32s(items_.arena().data(), items_.arena().size());
        out->u64(items_.freeItems().size());
        for (const std::uint32_t item : items_.freeItems()) out->u32(item);
        out->endSection();
    }

    void load(persist::Section* in, ThreadPool& pool) {
        const auto dimension = static_cast<std::size_t>(params_.dimension);
        // Each item takes 8 bytes of id and 4 per component, so 520 bytes at dimension 128.
        const std::size_t n = in->count(in->u64(), 8 + 4 * dimension, "items");
        if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            in->fail("it holds more items than the index can number");
        }
        std::vector<std::uint64_t>& ids = items_.ids();
        ids.resize(n);
        for (std::uint64_t& id : ids) id = in->u64();
        items_.arena().resize(n * dimension);
        in->f32s(items_.arena().data(), items_.arena().size());
        std::vector<std::uint32_t>& free_items = items_.freeItems();
        free_items.resize(in->count(in->u64(), 4, "free items"));
        for (std::uint32_t& item : free_items) item = in->u32();
        in->finish();
        live_.assign(n, 1);
        for (const std::uint32_t item : free_items) {
            // The range test must come first, since it guards the index into live_. A number
            // listed twice finds its flag already cleared by the first.
            if (item >= n || live_[item] == 0) in->fail("free item " + std::to_string(item) + " is out of range or free twice");
            live_[item] = 0;
        }
        // Cannot wrap below zero: the loop above proved the free items distinct and below n. With
        // n of 5 and free items 1 and 3, room is made for 3 ids.
        items_.reserveIds(n - free_items.size());
        for (std::uint32_t item = 0; item < n; ++item) {
            if (live_[item] == 0) continue;
            if (!allFinite(items_.row(item), dimension)) {
                in->fail("the vector of id " + std::to_string(ids[item]) + " is not finite");
            }
            // Looked up before enter, so the second of two live rows with one id is caught. Free
            // rows were skipped above, so an id left in one may match a live id.
            if (items_.contains(ids[item])) in->fail("id " + std::to_string(ids[item]) + " is stored twice");
            items_.enter(item);
        }
        // The norms are not in the file; they are computed again from the loaded rows.
        items_.normArray().resize(n * kNormParts);
        pool.forEach(n, 1024, 0, [&](int, std::size_t begin, std::size_t end) { items_.computeNorms(begin, end); });
    }

private:
    void checkRoom(std::size_t n) const {
        if (items_.count() + n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw Error(n == 1 ? "the index holds as many items as it can number."
                               : "the batch would take the index past the items it can number.");
        }
    }

    // Room has been made: nothing here fails.
    void store(std::uint64_t id, const float* vector) {
        bool added = false;
        const std::uint32_t item = items_.newItem(id, vector, &added);
        // A reused item already has a flag, so live_ grows only when newItem gave out a new
        // number.
        if (added) live_.push_back(1);
        live_[item] = 1;
        items_.enter(item);
    }

    std::vector<std::uint8_t> live_;  // per item: 1 when it is stored, 0 when free
};

}  // namespace

std::unique_ptr<PositionFamily> makeFlatFamily(const Params& params) { return std::make_unique<FlatFamily>(params); }

std::unique_ptr<PositionFamily> loadFlatFamily(const Params& params, const persist::Reader& in,
                                               const SavedCounts& counts, ThreadPool& pool) {
    const std::size_t first = counts.first_section;
    // Exactly one section may follow the earlier ones: with first at 1, the file must have 2.
    if (in.sectionCount() != first + 1) {
        in.fail("has " + std::to_string(in.sectionCount()) + " sections; an index of the flat family has " +
                std::to_string(first + 1));
    }
    auto family = std::make_unique<FlatFamily>(params);
    persist::Section section = in.section(first, kFlatTag);
    family->load(&section, pool);
    const ItemStore& items = family->items();
    if (items.size() != counts.live || items.count() != counts.items || items.freeItems().size() != counts.free) {
        in.fail("is inconsistent: its flat section holds other counts than its parameters section");
    }
    return family;
}

}  // namespace vorn
