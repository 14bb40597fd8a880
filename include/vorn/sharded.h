// sharded.h: vorn::ShardedIndex, one vorn::Index per rank of an MPI
// communicator. Every shard has the same parameters and seed, so the same
// hash families; an id lives on exactly one rank, and a batch search asks
// every rank for its top k and merges them on the root into the answer a
// single index over the union would give from the same candidates.
//
// Table size: every shard is built from params as given, size included, so
// a vector's bucket in each table (its hash modulo size) is the bucket it
// has in a single index of the same params, and a query's candidates are
// those of the single index's buckets. The shards' tables then run at 1 / P
// of the single index's load, so a crowded window turns fewer vectors away
// to their other tables: recall stays near the single index's (on
// Fashion-MNIST with 4 ranks 0.0064 or less apart on average over five
// seeds), a little above it at few probes. Shards of size / P keep the load
// but fold P hash values into every bucket, and list and find more than one
// index would; a caller that wants table memory per rank to fall as 1 / P
// sets size so.
//
// Placement: by id (id modulo the number of ranks) for family=lsh. For
// family=cells the centroids are trained once, on rank 0, and sent to every
// shard; each cell belongs to one rank (cells dealt out by population, the
// largest first to the rank holding least), a vector goes to the rank of
// its nearest cell, and a query only to the ranks owning its nprobe nearest
// cells.
//
// Collectives: every member marked collective must be called by every rank
// of the communicator, in the same order. When a rank fails in one (a file
// it cannot read, memory it cannot get, a bad argument on the root), every
// rank throws Error with the same sentence, naming the rank that failed;
// no rank is left waiting. The caller initialises and finalises MPI, and
// destroys every ShardedIndex before MPI_Finalize (each frees its own
// duplicate of the communicator).
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorn/index.h"

namespace vorn {

class CellRouting;  // internal to the library: what the sharded index routes by

struct NearestTwo;

// A batch's answer on the root: the merged rows, and per query the ranks
// that answered it (its fan-out). Other ranks get count 0.
struct ShardedResults {
    SearchResults results;                // candidates: the sum over the ranks asked
    std::vector<std::uint32_t> fanout;    // results.count entries
};

class ShardedIndex {
public:
    // Collective: every rank makes its empty shard from params (which must
    // be the same on every rank; the root's are checked against the others)
    // on a private duplicate of comm. Throws Error on every rank when any
    // rank cannot build its shard.
    ShardedIndex(MPI_Comm comm, const Params& params);
    ~ShardedIndex();
    ShardedIndex(const ShardedIndex&) = delete;
    ShardedIndex& operator=(const ShardedIndex&) = delete;

    [[nodiscard]] int rank() const { return rank_; }
    [[nodiscard]] int ranks() const { return ranks_; }
    // family=lsh: the rank that stores id, id modulo the number of ranks.
    [[nodiscard]] static int ownerOf(std::uint64_t id, int ranks);
    // family=cells: the rank owning each cell (empty until trained).
    [[nodiscard]] const std::vector<int>& cellOwners() const { return cell_owners_; }
    // The ranks a query is sent to with nprobe, ascending: every rank for
    // family=lsh, the owners of its nprobe nearest cells for family=cells.
    [[nodiscard]] std::vector<int> ranksFor(std::span<const float> query, int nprobe) const;

    // Collective, family=cells: trains the centroids on the root's n sample
    // vectors (other ranks' arguments are ignored), deals the cells out to
    // the ranks by the sample's population and sizes each shard's runs for
    // its part of the sample. Must come before the first add. family=lsh:
    // does nothing.
    void train(std::size_t n, const float* data, int threads = 0);
    // This rank's shard.
    [[nodiscard]] const Index& shard() const { return *shard_; }

    // Collective: the root's n rows (row i of data under ids[i]) go to their
    // owners, which add them in input order; other ranks' arguments are
    // ignored; family=cells needs train first. Returns on every rank how
    // many rows were stored over all shards; a shard whose tables are full
    // stores the rows before the one
    // that found no slot, as Index::addBatch does. A bad row or id throws
    // on every rank before anything is stored.
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads = 0);
    // Collective: every rank gives rows of its own (n, ids and data may
    // differ from rank to rank; row i of data under ids[i]); each row goes
    // to its owner, and every shard adds what it receives in the order of
    // the ranks that sent it, then of the rows, so that rows read as
    // consecutive parts of one file, rank by rank, are added in file order.
    // family=cells needs train first. Returns on every rank how many rows
    // were stored over all shards, as addBatch; a bad row or id throws on
    // every rank before anything is stored.
    std::size_t addParts(std::size_t n, const std::uint64_t* ids, const float* data, int threads = 0);
    // Collective: every rank reads, from its own copy of the .fvecs file at
    // path, every P-th row (row i under id first_id + i, rank
    // ownerOf(first_id + i) reading it). family=lsh: that rank owns it;
    // family=cells: the rows read go on to their cells' ranks, block by
    // block. Each shard adds its rows in file order. Returns on every
    // rank how many rows were stored over all shards. A file that is
    // missing, short, of another dimension or with a bad row on any rank
    // throws on every rank; the shards then keep what they had stored.
    std::size_t addFile(const std::string& path, std::uint64_t first_id = 0, int threads = 0);

    // Collective: each rank saves its shard (Index::save) beside path (its
    // symbolic links followed) as PATH.R-of-P.gG.vorn, G the generation
    // after the one of the manifest in place, and when all have, rank 0
    // replaces the manifest at path whole: the generation, the number of
    // ranks, each shard's name, size and CRC-32C, for family=cells the
    // owner of every cell, and a checksum of the manifest; then each rank
    // removes its shards of other generations. Throws on every rank when any
    // rank cannot save; path and the shards it names then keep what they
    // held before, and no new shard is left. A job killed meanwhile leaves
    // the old index or the new one whole (docs/sharded.md).
    void save(const std::string& path) const;
    // Collective: the sharded index saved at path by as many ranks as comm
    // has, rank R loading the shard the manifest names for it. A missing,
    // damaged or oversized manifest, one that is not a regular file, a
    // shard whose size or checksum is not the manifest's, a manifest of
    // another number of ranks, shard names outside the manifest's folder or
    // named twice, cell owners that do not match what the shards hold, or
    // shards that do not belong together throw on every rank.
    [[nodiscard]] static std::unique_ptr<ShardedIndex> load(MPI_Comm comm, const std::string& path);

    // Collective: the rows stored over all shards.
    [[nodiscard]] std::size_t size() const;

    // Collective: the root's nq queries (row q of queries) go out in chunks
    // of `chunk` queries, to the ranks of ranksFor(query, nprobe). family=
    // lsh: every chunk goes to every rank, and each rank ranks its
    // candidates while the next chunk arrives and the root merges the
    // previous one; family=cells: each rank gets its own queries of a chunk,
    // the root routing two chunks ahead, one chunk's queries on their way
    // and the previous chunk's answers coming back while a chunk is searched.
    // Row q on the root holds the k nearest over all shards, nearest first,
    // ties by ascending id, padded as Index::searchBatch pads. The other
    // ranks' query arguments are ignored and they get an empty answer.
    // A filter (SearchParams::filter or allowed_ids) or a rerank count is
    // refused with Error: the other ranks would never see it.
    [[nodiscard]] ShardedResults searchBatch(std::size_t nq, const float* queries, int k,
                                             const SearchParams& search_params = {}, int threads = 0,
                                             std::size_t chunk = 256) const;

private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0;
    int ranks_ = 1;
    std::unique_ptr<Index> shard_;
    CellRouting* cells_ = nullptr;  // the shard family's routing (family=cells), or null
    std::vector<int> cell_owners_;
    struct Routing;
    std::unique_ptr<Routing> routing_;  // family=cells once trained: the shared centroids

    [[nodiscard]] bool cellFamily() const;
    struct SearchHeader;
    [[nodiscard]] ShardedResults searchRouted(const SearchHeader& header, const float* queries,
                                              const SearchParams& settings, int threads) const;
    struct Loaded {};
    ShardedIndex(MPI_Comm comm, Loaded);
    // The rank each of n rows (row i of data under ids[i]) belongs to;
    // family=cells also gives each row's nearest two cells in *nearest.
    [[nodiscard]] std::vector<int> ownersOf(std::size_t n, const std::uint64_t* ids, const float* data,
                                            int threads, std::vector<NearestTwo>* nearest) const;
};

}  // namespace vorn
