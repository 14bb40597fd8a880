// family.h: internal to the index layer. The interface of a position
// family, the part of vorn::Index that decides where a vector is stored and
// which stored vectors a query looks at, and the table of the families.
//
// vorn::Index (index.cpp) checks every argument, turns running out of
// memory into Error, holds the threads, and hands the rest to its one
// family. Every family stores its items in an ItemStore and ends each
// search with the shared Ranker, so that all of them answer alike: the k
// nearest of the candidates by exact squared distance, ties by ascending id.
//
// A new family implements PositionFamily in a pair of files of its own,
// adds its entry to familyTable() (family.cpp) with a section tag of its
// own, and its value of vorn::Family and its keys to the key table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "items.h"
#include "kmeans.h"
#include "persist.h"
#include "threads.h"
#include "vorn/index.h"

namespace vorn {

// Working space of one query: made by the family (which may keep more in a
// scratch of its own type), used by one thread at a time.
struct QueryScratch : RankScratch {
    virtual ~QueryScratch() = default;
};

// The counts the common section of a saved index gives, which the
// family's own sections must agree with, and where those sections begin.
struct SavedCounts {
    std::uint64_t live = 0;
    std::uint64_t items = 0;
    std::uint64_t free = 0;
    std::size_t first_section = 1;  // the family's first data section
};

class CellRouting;

class PositionFamily {
public:
    // part_norms: whether the item store keeps the part norms that
    // Ranker::rank reads (a family that ranks with rankBlocks only saves
    // their memory).
    explicit PositionFamily(const Params& params, bool part_norms = true);
    virtual ~PositionFamily() = default;
    PositionFamily(const PositionFamily&) = delete;
    PositionFamily& operator=(const PositionFamily&) = delete;

    [[nodiscard]] const Params& params() const { return params_; }
    [[nodiscard]] const ItemStore& items() const { return items_; }
    [[nodiscard]] const Ranker& ranker() const { return ranker_; }

    // Storing. The façade has checked the vector (dimension, finite) and
    // that id is not stored; a false add or a throw leaves the family as it
    // was. addBatch makes its own checks of ids and rows (the sentences of
    // index_internal.h) before it changes anything.
    virtual bool add(std::uint64_t id, std::span<const float> vector) = 0;
    virtual std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, ThreadPool& pool,
                                 int threads) = 0;
    // A hint: room for n items in all. Families that cannot use it ignore it.
    virtual void reserve(std::size_t n);
    // False, changing nothing, when id is not stored.
    virtual bool remove(std::uint64_t id) = 0;

    // Training, for a family that learns where vectors go; the others are
    // always trained and ignore both calls.
    [[nodiscard]] virtual bool trained() const { return true; }
    virtual void train(std::size_t n, const float* data, ThreadPool& pool, int threads);
    virtual void trainWith(std::span<const float> centroids, std::size_t n, const float* data, ThreadPool& pool,
                           int threads);
    // The trained centroids, or empty.
    [[nodiscard]] virtual std::vector<float> centroids() const { return {}; }

    // Searching: the candidates of a query (checked by the façade) into
    // scratch->candidates as item numbers, each live item at most once, at
    // most max_candidates of them; the façade then ranks them.
    [[nodiscard]] virtual std::unique_ptr<QueryScratch> makeScratch() const;
    virtual void gather(const float* query, const SearchParams& search_params, QueryScratch* scratch) const = 0;
    // The k nearest of the candidates gathered into scratch->ranked, by the
    // shared Ranker: rank (bounded kernels, part-norm skip) unless the
    // family's candidates come in long stretches of the arena (rankBlocks).
    virtual void rank(const float* query, int k, QueryScratch* scratch) const {
        ranker_.rank(items_, query, k, scratch);
    }
    // Index::buckets: where the family would look for vector.
    [[nodiscard]] virtual std::vector<std::uint32_t> buckets(const float* vector) const = 0;
    [[nodiscard]] virtual std::optional<SlotPosition> slotOf(std::uint64_t id) const = 0;
    [[nodiscard]] virtual IndexStats stats() const = 0;

    // Saving: the family's own sections, after the common one.
    virtual void save(persist::Writer* out) const = 0;

    // What the sharded index routes by, for a family of cells; else null.
    [[nodiscard]] virtual CellRouting* routing() { return nullptr; }

protected:
    Params params_;
    ItemStore items_;
    Ranker ranker_;
};

// A family whose vectors go to the runs of their nearest cells: the
// sharded index trains one set of centroids for all ranks, hands each rank
// the cells it owns, and routes rows and queries by their nearest cells.
class CellRouting {
public:
    virtual ~CellRouting() = default;
    // The centroids train would make from n vectors (with its checks), and
    // no runs laid out.
    [[nodiscard]] virtual Centroids trainCentroids(std::size_t n, const float* data, int threads) const = 0;
    // Adopts centroids made elsewhere, with runs sized for population[c]
    // vectors in cell c; only an empty index. nprobe, when the settings
    // leave it out (0), becomes their default nprobe (0: none chosen).
    virtual void adoptPopulation(Centroids centroids, std::span<const std::uint64_t> population,
                                 std::int32_t nprobe) = 0;
    // addBatch with each row's nearest two cells given (from these
    // centroids); the arena is put in slot order only when settle_now is
    // true, otherwise by a later settle(), so that rows arriving in many
    // batches are reordered once.
    virtual std::size_t addBatchWith(std::size_t n, const std::uint64_t* ids, const float* data,
                                     const NearestTwo* nearest, bool settle_now) = 0;
    virtual void settle() = 0;
    // The stored vectors whose nearest cell is c, for every cell c.
    [[nodiscard]] virtual std::vector<std::uint64_t> nearestPopulation() const = 0;
    // The cells a search given nprobe 0 scans: Params::nprobe, chosen at
    // training, or for an index trained from centroids alone (and files
    // saved before it was kept) one in 32 of the cells.
    [[nodiscard]] virtual std::int32_t defaultNprobe() const = 0;
};

// One family as the library knows it: its value, how the file numbers it,
// how it is made empty and how its sections are read back.
struct FamilyEntry {
    Family family;
    const char* name;
    std::uint32_t file_number;  // in the common section of a saved index
    // The section of the family's own keys, right after the common one: its
    // tag (0: a family without keys of its own writes none), how the keys
    // are written, and how they are read back into params (throwing Error
    // through the section for a value out of range).
    std::uint32_t params_tag;
    void (*write_params)(const Params& params, persist::Writer* out);
    void (*read_params)(persist::Section* in, Params* params);
    std::unique_ptr<PositionFamily> (*make)(const Params& params);
    // The family saved in `in`'s sections after the common one, with params
    // read from it and checked buildable; throws Error through in.
    std::unique_ptr<PositionFamily> (*load)(const Params& params, const persist::Reader& in,
                                            const SavedCounts& counts, ThreadPool& pool);
};

[[nodiscard]] std::span<const FamilyEntry> familyTable();
[[nodiscard]] const FamilyEntry& familyEntry(Family family);
// The entry the file numbers so, or null.
[[nodiscard]] const FamilyEntry* familyOfFileNumber(std::uint32_t number);

}  // namespace vorn
