// index.cpp: vorn::Index, the façade over one position family. It checks
// the arguments, turns running out of memory into Error, runs batches on
// the index's threads, ranks what the family gathers, and reads and writes
// the common section of a saved index; everything else is the family's.
#include "vorn/index.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "facade.h"
#include "format_v1.h"
#include "index_internal.h"
#include "nprobe_choice.h"
#include "params_internal.h"
#include "persist.h"

namespace vorn {

const char* version() noexcept { return kVersion; }

int availableThreads() { return availableProcessors(); }

namespace {

// The searches call this before taking the lock, so a bad setting is refused without waiting for a
// writer. Zero means something different per field: it is refused for k and probes, picks the
// index's own setting for nprobe, lifts the cap for max_candidates, and turns the shortlist off
// for rerank.
void checkSearch(int k, const SearchParams& search_params) {
    if (k < 1) throw Error("k is " + std::to_string(k) + ": a search needs k of 1 or more.");
    if (search_params.probes < 1) {
        throw Error("probes is " + std::to_string(search_params.probes) + ": a search needs 1 or more per table.");
    }
    if (search_params.nprobe < 0) {
        throw Error("nprobe is " + std::to_string(search_params.nprobe) +
                    ": a search needs 1 or more cells, or 0 for the index's own nprobe.");
    }
    if (search_params.max_candidates < 0) {
        throw Error("max_candidates is " + std::to_string(search_params.max_candidates) +
                    ": it must be 0 (no cap) or more.");
    }
    if (search_params.rerank < 0) {
        throw Error("rerank is " + std::to_string(search_params.rerank) +
                    ": it must be 0 (every candidate measured exactly) or more.");
    }
}

// A shortlist by code distance needs an index that keeps codes.
void checkRerank(const Params& params, const SearchParams& search_params) {
    // A rerank of 0 passes for every family. A positive one needs both conditions at once: the
    // cells family and codes other than none, so a cells index built without codes is refused as
    // well.
    if (search_params.rerank > 0 && (params.family != Family::kCells || params.codes == Codes::kNone)) {
        throw Error("rerank is " + std::to_string(search_params.rerank) +
                    ", but this index keeps no codes to shortlist by: build it with family=cells and codes=sq8.");
    }
}

// kNoId marks a missing neighbour in every answer, so no vector may have it.
void checkNotNoId(std::uint64_t id, const std::string& where) {
    // The text in where goes straight after the id, so it must bring its own leading space: " in
    // row 3" from a batch, or empty text for a single vector.
    if (id == SearchResults::kNoId) {
        throw Error("id " + std::to_string(id) + where +
                    " cannot be stored: 2^64 - 1 marks a missing neighbour in search answers.");
    }
}

// metric=cosine: the vectors an index takes in are made unit vectors on the
// way in. What holds them for the call: the given floats themselves under
// the other metrics, else normalised copies.
class Prepared {
public:
    // n rows of dimension floats at data (one `what`, or rows of them:
    // "what in row i"), each checked finite first and refused when it is
    // all zeros, which has no direction.
    Prepared(const Params& params, std::size_t n, const float* data, const char* what, bool single = false)
        : data_(data) {
        // Under the other metrics nothing is checked or copied here. An empty or null input also
        // passes through as it came, so whoever receives data() has to cope with n of 0 or a null
        // pointer.
        if (params.metric != Metric::kCosine || n == 0 || data == nullptr) return;
        const auto dimension = static_cast<std::size_t>(params.dimension);
        // All rows are checked before the copy is allocated, so a row that is not finite is
        // reported before any memory is spent on the batch.
        for (std::size_t i = 0; i < n; ++i) {
            const std::string named = single ? std::string(what) : std::string(what) + " in row " + std::to_string(i);
            checkVector(std::span<const float>(data + i * dimension, dimension), params.dimension, named.c_str());
        }
        copy_.resize(n * dimension);
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = data + i * dimension;
            // The sum is kept in double because the square of a large float overflows float: 1e30
            // squared is 1e60, well within double. The squares of the smallest floats do not
            // vanish in double either, so the sum is zero only when every component is.
            double squares = 0.0;
            for (std::size_t j = 0; j < dimension; ++j) squares += static_cast<double>(row[j]) * static_cast<double>(row[j]);
            if (!(squares > 0.0)) {
                const std::string named = single ? std::string(what) : std::string(what) + " in row " + std::to_string(i);
                throw Error(named + " is all zeros, which has no direction to compare by metric=cosine.");
            }
            // For the row (3, 4) the squares sum to 25, the norm is 5 and the stored row becomes
            // (0.6, 0.8). The division is done in double and rounded to float once, at the end.
            const double norm = std::sqrt(squares);
            float* out = copy_.data() + i * dimension;
            for (std::size_t j = 0; j < dimension; ++j) out[j] = static_cast<float>(static_cast<double>(row[j]) / norm);
        }
        // From here data() points into copy_, so pointers taken from it are good only while this
        // object lives. Callers keep it as a local for the whole call into the family.
        data_ = copy_.data();
    }
    [[nodiscard]] const float* data() const { return data_; }
    // The first row only, for callers that prepared a single vector; dimension must be that
    // vector's length.
    [[nodiscard]] std::span<const float> row(std::size_t dimension) const { return {data_, dimension}; }

private:
    const float* data_;
    std::vector<float> copy_;
};

// A search's filter for one call, as the families test it: the allowed
// ids turned into a bit per item once, and the predicate on the item's id.
class CallFilter {
public:
    // Must be built with the index's lock held, and used under that same hold: the bits are
    // numbered by item, and both the number of items and the item an id maps to can change once a
    // writer gets in.
    CallFilter(const SearchParams& search_params, const ItemStore& items) {
        if (search_params.allowed_ids) {
            const std::span<const std::uint64_t> allowed = *search_params.allowed_ids;
            // One bit per item, rounded up to whole 64-bit words: 130 items need (130 + 63) / 64 =
            // 3 words. All bits start clear, so an empty list of allowed ids lets no item through,
            // which is different from giving no list at all.
            bits_.assign((items.count() + 63) / 64, 0);
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                // Strictly ascending, so a repeated id is refused too: 5, 7, 7 fails at position
                // 2. The comparison is with the neighbour before it, which makes the check a
                // single pass.
                if (i > 0 && allowed[i] <= allowed[i - 1]) {
                    throw Error("allowed_ids is not ascending: id " + std::to_string(allowed[i]) + " at position " +
                                std::to_string(i) + " follows " + std::to_string(allowed[i - 1]) + ".");
                }
                const std::uint32_t item = items.find(allowed[i]);
                // An allowed id that is not stored is skipped without an error. Otherwise item 70,
                // for example, sets bit 6 of word 1.
                if (item != IdTable::kNone) bits_[item / 64] |= std::uint64_t{1} << (item % 64);
            }
            filter_.allowed_items = &bits_;
        }
        // The predicate and the id table are pointed to, not copied, so the search parameters and
        // the item store must outlive this object. When both kinds of filter are given, both are
        // set in the one ItemFilter.
        if (search_params.filter) {
            filter_.predicate = &search_params.filter;
            filter_.ids = &items.ids();
        }
        active_ = search_params.allowed_ids.has_value() || static_cast<bool>(search_params.filter);
    }
    // filter_ holds the address of this object's own bits_, and a copy would keep pointing at the
    // bits of the object it was copied from.
    CallFilter(const CallFilter&) = delete;
    CallFilter& operator=(const CallFilter&) = delete;

    // Null when the call gave neither allowed ids nor a predicate, so a family can tell an
    // unfiltered search by the pointer alone.
    [[nodiscard]] const ItemFilter* get() const { return active_ ? &filter_ : nullptr; }

private:
    std::vector<std::uint64_t> bits_;
    ItemFilter filter_;
    bool active_ = false;
};

}  // namespace

std::unique_ptr<Index::Impl> Index::Impl::make(const Params& given) {
    // The check sees the parameters as withFamily returns them, and the family is made from that
    // same value, so what was checked is what gets built. Loading an index takes the same two
    // steps in the same order.
    const Params params = withFamily(given);
    checkBuildable(params, "the index parameters");
    try {
        return std::make_unique<Impl>(familyEntry(params.family).make(params));
    } catch (const std::bad_alloc&) {
        // outOfMemory always throws, which is why this function, and the others ending in such a
        // handler, need no return after it.
        outOfMemory("making the index");
    }
}

Index::Index(const Params& params) : impl_(Impl::make(params)) {}
Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defaulted here, not in the class, because destroying a
// unique_ptr to Impl needs the complete type. A moved-from Index has no Impl, so it may only be
// destroyed or assigned to.
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

bool Index::add(std::uint64_t id, std::span<const float> vector) {
    checkNotNoId(id, "");
    checkVector(vector, impl_->family().params().dimension, "vector");
    // The lock is held from the test for a stored id through to the insertion, so two threads
    // adding the same id cannot both pass the test.
    const std::unique_lock writing(impl_->lock());
    if (impl_->family().items().contains(id)) throw Error("id " + std::to_string(id) + " is stored already.");
    try {
        const Prepared prepared(impl_->family().params(), 1, vector.data(), "vector", true);
        return impl_->family().add(id, prepared.row(vector.size()));
    } catch (const std::bad_alloc&) {
        outOfMemory("adding a vector");
    }
}

std::size_t Index::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    // Comes before the null check, so an empty batch may pass null pointers.
    if (n == 0) return 0;
    if (ids == nullptr || data == nullptr) throw Error("addBatch was given no ids or no vectors.");
    for (std::size_t i = 0; i < n; ++i) {
        // The condition repeats the one inside checkNotNoId so that the text naming the row is
        // built only for the row that fails, not for every row of a large batch. The loop ends
        // before anything is stored, so a reserved id leaves the index as it was.
        if (ids[i] == SearchResults::kNoId) checkNotNoId(ids[i], " in row " + std::to_string(i));
    }
    try {
        // Normalising is done before the exclusive lock is taken, so searches go on while a large
        // batch is being copied. train and trainWith keep the same order.
        const Prepared prepared(impl_->family().params(), n, data, "vector");
        const std::unique_lock writing(impl_->lock());
        return impl_->family().addBatch(n, ids, prepared.data(), impl_->pool(), threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("adding a batch");
    }
}

void Index::reserve(std::size_t n) {
    try {
        const std::unique_lock writing(impl_->lock());
        impl_->family().reserve(n);
    } catch (const std::length_error&) {
        outOfMemory("reserving room for vectors");
    } catch (const std::bad_alloc&) {
        outOfMemory("reserving room for vectors");
    }
}

void Index::train(std::size_t n, const float* data, int threads) {
    try {
        const Prepared prepared(impl_->family().params(), n, data, "vector");
        const std::unique_lock writing(impl_->lock());
        impl_->family().train(n, prepared.data(), impl_->pool(), threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

bool Index::trained() const {
    const std::shared_lock reading(impl_->lock());
    return impl_->family().trained();
}

void Index::trainWith(std::span<const float> centroids, std::size_t n, const float* data, int threads) {
    try {
        // Only the rows of data go through Prepared; the centroids are handed to the family as the
        // caller gave them.
        const Prepared prepared(impl_->family().params(), n, data, "vector");
        const std::unique_lock writing(impl_->lock());
        impl_->family().trainWith(centroids, n, prepared.data(), impl_->pool(), threads);
    } catch (const std::bad_alloc&) {
        outOfMemory("training");
    }
}

std::int32_t Index::nprobeFor(double target_recall, std::size_t n, const float* sample, int threads) const {
    // Held for the whole measurement, so the centroids belong to one state of the index, and
    // writers wait until it is done.
    const std::shared_lock reading(impl_->lock());
    const PositionFamily& family = impl_->family();
    if (family.params().family != Family::kCells) throw Error("nprobeFor needs an index of the cells family.");
    if (!family.trained()) throw Error("nprobeFor needs a trained index: call train, or addBatch, first.");
    // Written as a negated range so that a target that is not a number is refused as well: each
    // comparison with it is false, and the negation makes the test true.
    if (!(target_recall > 0.0 && target_recall <= 1.0)) {
        throw Error("nprobeFor was given a target recall of " + std::to_string(target_recall) +
                    ": it must be above 0 and at most 1.");
    }
    // Has to come before checkRows, which reads through the pointer without testing it.
    if (n < 2 || sample == nullptr) throw Error("nprobeFor needs two sample vectors at least.");
    checkRows(n, sample, family.params().dimension);
    try {
        const std::vector<float> values = family.centroids();
        const auto dimension = static_cast<std::size_t>(family.params().dimension);
        // The family returns its centroids as one flat array, so their number is its length over
        // the dimension: 1280 floats at dimension 128 are 10 centroids.
        const Centroids centroids(static_cast<std::int32_t>(values.size() / dimension), dimension, values);
        return measureNprobeCurve(centroids, n, sample, 10, nullptr, threads).nprobeFor(target_recall);
    } catch (const std::bad_alloc&) {
        outOfMemory("measuring the neighbours of the sample");
    }
}

std::vector<float> Index::centroids() const {
    try {
        const std::shared_lock reading(impl_->lock());
        return impl_->family().centroids();
    } catch (const std::bad_alloc&) {
        outOfMemory("copying the centroids");
    }
}

bool Index::remove(std::uint64_t id) {
    const std::unique_lock writing(impl_->lock());
    return impl_->family().remove(id);
}
bool Index::contains(std::uint64_t id) const {
    const std::shared_lock reading(impl_->lock());
    return impl_->family().items().contains(id);
}
std::size_t Index::size() const {
    const std::shared_lock reading(impl_->lock());
    return impl_->family().items().size();
}
int Index::dimension() const { return impl_->family().params().dimension; }
const Params& Index::params() const { return impl_->family().params(); }

std::vector<Neighbor> Index::search(std::span<const float> query, int k, const SearchParams& search_params) const {
    checkSearch(k, search_params);
    const PositionFamily& family = impl_->family();
    checkRerank(family.params(), search_params);
    checkVector(query, family.params().dimension, "query");
    try {
        // The query is checked and normalised before the lock. The filter and the scratch are made
        // after it, because they depend on the items as they stand during this search.
        const Prepared prepared(family.params(), 1, query.data(), "query", true);
        const std::shared_lock reading(impl_->lock());
        const CallFilter filter(search_params, family.items());
        const std::unique_ptr<QueryScratch> scratch = family.makeScratch();
        scratch->filter = filter.get();
        // gather leaves the candidate items in the scratch and rank turns them into pairs of
        // distance and id in ranked, so the two must run in this order on the same scratch. The
        // scratch also points at the filter, which is declared first and so outlives it.
        family.gather(prepared.data(), search_params, scratch.get());
        family.rank(prepared.data(), k, scratch.get());
        std::vector<Neighbor> result;
        // The answer has as many entries as rank left, with no padding. searchBatch differs here:
        // its rows keep a fixed width of k.
        result.reserve(scratch->ranked.size());
        for (const auto& [distance, id] : scratch->ranked) result.push_back(Neighbor{.id = id, .distance = distance});
        return result;
    } catch (const std::bad_alloc&) {
        outOfMemory("searching");
    }
}

SearchResults Index::searchBatch(std::size_t nq, const float* queries, int k, const SearchParams& search_params,
                                 int threads) const {
    checkSearch(k, search_params);
    const PositionFamily& family = impl_->family();
    checkRerank(family.params(), search_params);
    const auto dimension = static_cast<std::size_t>(family.params().dimension);
    if (nq > 0 && queries == nullptr) throw Error("searchBatch was given no queries.");
    // Every query is checked before any is run, so one bad row refuses the whole batch, and the
    // error names the row instead of surfacing from a worker.
    for (std::size_t q = 0; q < nq; ++q) {
        const std::string what = "query in row " + std::to_string(q);
        checkVector(std::span<const float>(queries + q * dimension, dimension), family.params().dimension,
                    what.c_str());
    }
    try {
        const Prepared prepared(family.params(), nq, queries, "query");
        // Redirects the parameter to the prepared rows, so that the workers below read unit
        // vectors under cosine. The pointer depends on prepared, which lives until after the batch
        // has finished.
        queries = prepared.data();
        // Taken once by the calling thread for the whole batch. The workers take no lock of their
        // own and rely on this one, so all the queries see the same state of the index.
        const std::shared_lock reading(impl_->lock());
        const CallFilter filter(search_params, family.items());
        SearchResults results;
        results.count = nq;
        results.k = k;
        const auto width = static_cast<std::size_t>(k);
        // Each query owns k slots in a row, filled in advance with the marks of a missing
        // neighbour. A query that finds fewer than k leaves the rest of its row as set here: with
        // k of 5 and 2 found, its last three slots keep kNoId and infinity.
        results.ids.assign(nq * width, SearchResults::kNoId);
        results.distances.assign(nq * width, std::numeric_limits<float>::infinity());
        results.candidates.assign(nq, 0);
        constexpr std::size_t kGrain = 4;
        // One place per worker. The size comes from the same nq, grain and thread count that
        // forEach is given below; changing one call without the other could let a worker number
        // run past the end.
        std::vector<std::unique_ptr<QueryScratch>> scratches(
            static_cast<std::size_t>(ThreadPool::threadsFor(nq, kGrain, threads)));
        impl_->pool().forEach(nq, kGrain, threads, [&](int worker, std::size_t begin, std::size_t end) {
            std::unique_ptr<QueryScratch>& scratch = scratches[static_cast<std::size_t>(worker)];
            // Made on the worker's first range and used again for its later ones, so a worker that
            // gets no range allocates nothing. No two workers share a scratch.
            if (!scratch) {
                scratch = family.makeScratch();
                scratch->filter = filter.get();
            }
            for (std::size_t q = begin; q < end; ++q) {
                const float* query = queries + q * dimension;
                family.gather(query, search_params, scratch.get());
                // Read before rank runs, so it counts what gather found and not the neighbours
                // finally returned.
                results.candidates[q] = static_cast<std::uint32_t>(scratch->candidates.size());
                family.rank(query, k, scratch.get());
                for (std::size_t i = 0; i < scratch->ranked.size(); ++i) {
                    // Query q writes only to its own row, so the workers need no locking among
                    // themselves. With k of 5, the second neighbour of query 2 goes to slot 2 * 5
                    // + 1 = 11.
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
    // There is no k here, so 1 stands in for it to have the remaining settings checked.
    checkSearch(1, search_params);
    const PositionFamily& family = impl_->family();
    checkRerank(family.params(), search_params);
    checkVector(query, family.params().dimension, "query");
    try {
        const Prepared prepared(family.params(), 1, query.data(), "query", true);
        const std::shared_lock reading(impl_->lock());
        const CallFilter filter(search_params, family.items());
        const std::unique_ptr<QueryScratch> scratch = family.makeScratch();
        scratch->filter = filter.get();
        family.gather(prepared.data(), search_params, scratch.get());
        std::vector<std::uint64_t> ids;
        ids.reserve(scratch->candidates.size());
        // Stops after gather: the ids come in the order the family gathered them, without
        // distances, and the filter applies as it does in a search.
        for (const std::uint32_t item : scratch->candidates) ids.push_back(family.items().id(item));
        return ids;
    } catch (const std::bad_alloc&) {
        outOfMemory("listing candidates");
    }
}

std::vector<std::uint32_t> Index::buckets(std::span<const float> vector) const {
    checkVector(vector, impl_->family().params().dimension, "vector");
    try {
        // Prepared like a stored vector, so under cosine the answer is for the unit vector and
        // does not depend on the length of the one given, apart from rounding.
        const Prepared prepared(impl_->family().params(), 1, vector.data(), "vector", true);
        const std::shared_lock reading(impl_->lock());
        return impl_->family().buckets(prepared.data());
    } catch (const std::bad_alloc&) {
        outOfMemory("hashing a vector");
    }
}

std::span<const float> Index::vector(std::uint64_t id) const {
    const std::shared_lock reading(impl_->lock());
    return impl_->family().items().vectorOf(id);
}
std::optional<SlotPosition> Index::slotOf(std::uint64_t id) const {
    const std::shared_lock reading(impl_->lock());
    return impl_->family().slotOf(id);
}
IndexStats Index::stats() const {
    try {
        const std::shared_lock reading(impl_->lock());
        return impl_->family().stats();
    } catch (const std::bad_alloc&) {
        outOfMemory("counting the index's memory");
    }
}

// Saving and loading. A saved index is the container of persist.h: the
// common section PARM (the common keys and the item counts), the section of
// the family's own keys, then the family's data sections;
// docs/index-format.md gives their fields. Files of format version 1,
// whose PARM held every family's keys, are read by format_v1.cpp.
namespace {

constexpr std::uint32_t kParamsTag = persist::tag("PARM");

}  // namespace

void Index::save(const std::string& path) const {
    persist::Writer out(path);
    // The whole file is one state of the index: writers wait for the save.
    const std::shared_lock reading(impl_->lock());
    try {
        const PositionFamily& family = impl_->family();
        const Params& params = family.params();
        const FamilyEntry& entry = familyEntry(params.family);
        out.beginSection(kParamsTag);
        // readCommon reads these fields back by position, so their order and widths must stay the
        // same in both. The family is written as its file number, which familyOfFileNumber turns
        // back into an entry.
        out.i32(params.dimension);
        out.i32(params.max_steps);
        out.u32(params.seed);
        out.u32(entry.file_number);
        out.u8(static_cast<std::uint8_t>(params.metric));
        // The three counts are not needed to rebuild the family's data by this layer; loadFamily
        // compares them with the item store once the family is loaded.
        out.u64(family.items().size());
        out.u64(family.items().count());
        out.u64(family.items().freeItems().size());
        out.endSection();
        // A tag of 0 means the family has no section of keys. Its data sections then start at 1
        // instead of 2, which readCommon works out from the same tag.
        if (entry.params_tag != 0) {
            out.beginSection(entry.params_tag);
            entry.write_params(params, &out);
            out.endSection();
        }
        family.save(&out);
    } catch (const std::bad_alloc&) {
        outOfMemory("saving the index");
    }
    // Reached only when every section has been written; an exception on the way leaves the
    // function without committing.
    out.commit();
}

namespace {

// The settings and counts of a file of the current version, and where the
// family's data sections begin.
Params readCommon(const persist::Reader& in, SavedCounts* counts) {
    persist::Section head = in.section(0, kParamsTag);
    Params params;
    params.dimension = head.i32();
    params.max_steps = head.i32();
    params.seed = head.u32();
    const std::uint32_t number = head.u32();
    const FamilyEntry* entry = familyOfFileNumber(number);
    // The family's entry is dereferenced right after this test, so the code depends on fail not
    // returning.
    if (entry == nullptr) {
        head.fail("it names position family " + std::to_string(number) + ", which this library does not know");
    }
    params.family = entry->family;
    const std::uint8_t metric = head.u8();
    // Tested before the cast, so that a byte beyond the last known metric does not become an enum
    // value that no code handles.
    if (metric > static_cast<std::uint8_t>(Metric::kCosine)) {
        head.fail("it names metric " + std::to_string(metric) + ", which this library does not know");
    }
    params.metric = static_cast<Metric>(metric);
    counts->live = head.u64();
    counts->items = head.u64();
    counts->free = head.u64();
    head.finish();
    counts->first_section = 1;
    if (entry->params_tag != 0) {
        persist::Section keys = in.section(1, entry->params_tag);
        entry->read_params(&keys, &params);
        // finish follows the family's own reader, as it does for the common section, so each
        // family must read exactly the keys its write_params wrote.
        keys.finish();
        counts->first_section = 2;
    }
    return params;
}

std::unique_ptr<Index::Impl> loadFamily(const std::string& path) {
    const persist::Reader in(path);
    SavedCounts counts;
    // Both readers fill in the counts and the number of the first data section, so the steps after
    // this are the same for either version.
    Params params = in.version() == 1 ? readVersion1Params(in, &counts) : readCommon(in, &counts);
    params = withFamily(params);  // the other families' records at their defaults
    try {
        // Runs before the family's loader, which may therefore count on buildable parameters. The
        // error is rethrown through the reader, so that it is reported as a fault of the file and
        // not of the caller's arguments.
        checkBuildable(params, "the saved parameters");
    } catch (const Error& e) {
        std::string reason = e.what();
        // The reason becomes the tail of a longer message, so its closing full stop is dropped
        // first.
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        in.fail("holds parameters that cannot build an index: " + reason);
    }
    // Threads for the hashing and norms of the load, ended with it.
    ThreadPool pool;
    // The reader and this pool both end with the function, so the loaded family must not hold on
    // to either.
    std::unique_ptr<PositionFamily> family = familyEntry(params.family).load(params, in, counts, pool);
    const ItemStore& items = family->items();
    // Catches a file whose sections are each readable but do not belong together, for instance a
    // parameters section that says 100 live vectors over data that holds 90.
    if (items.size() != counts.live || items.count() != counts.items || items.freeItems().size() != counts.free) {
        in.fail("is inconsistent: its family's sections hold other counts than its parameters section");
    }
    return std::make_unique<Index::Impl>(std::move(family));
}

}  // namespace

std::unique_ptr<Index::Impl> Index::Impl::load(const std::string& path) {
    // Covers the whole load, from opening the file to making the Impl. The sentence is built here
    // because it names the path, where outOfMemory takes only the activity.
    try {
        return loadFamily(path);
    } catch (const std::bad_alloc&) {
        throw Error("out of memory while loading the index from '" + path + "'.");
    }
}

Index Index::load(const std::string& path) { return Index(Impl::load(path)); }

}  // namespace vorn
