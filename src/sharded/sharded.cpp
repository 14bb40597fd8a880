// sharded.cpp: vorn::ShardedIndex. The root sends, every rank answers from
// its own shard, the root merges; every local failure is carried to one
// agreement point, so that all ranks throw together instead of some of them
// waiting in a collective that the failed rank never reaches.
#include "vorn/sharded.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <new>
#include <unordered_set>
#include <utility>

#include "file_io.h"
#include "facade.h"
#include "nprobe_choice.h"
#include "kmeans.h"
#include "manifest.h"
#include "rank_agreement.h"

namespace vorn {

namespace {

constexpr int kRoot = 0;

// Every rank passes the sentence of its own failure, empty when it has
// none. Returns when no rank failed; otherwise throws on every rank the
// sentence of the lowest failing rank, prefixed with that rank.
void agree(MPI_Comm comm, int /*rank*/, const std::string& failure) {
    const RankFailure lowest = lowestFailure(comm, failure);
    if (lowest.rank < 0) return;
    throw Error("rank " + std::to_string(lowest.rank) + ": " + lowest.sentence);
}

// Runs work, turning what it throws into a failure sentence.
template <typename Work>
std::string attempt(Work&& work) {
    try {
        work();
        return {};
    } catch (const std::bad_alloc&) {
        return "out of memory.";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string mpiText(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    return std::string(text, static_cast<std::size_t>(length));
}

unsigned long long sumOver(MPI_Comm comm, std::size_t local) {
    const auto mine = static_cast<unsigned long long>(local);
    unsigned long long total = 0;
    MPI_Allreduce(&mine, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, comm);
    return total;
}

// The checks Index::addBatch makes, so that every shard can refuse a batch
// before any shard stores a row of it.
void checkRows(const Index& shard, std::size_t n, const std::uint64_t* ids, const float* data) {
    const auto dimension = static_cast<std::size_t>(shard.dimension());
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * dimension;
        for (std::size_t e = 0; e < dimension; ++e) {
            if (!std::isfinite(row[e])) {
                throw Error("the vector of id " + std::to_string(ids[i]) + " has a NaN or infinite component " +
                            std::to_string(e) + ".");
            }
        }
        if (ids[i] == SearchResults::kNoId) {
            throw Error("id " + std::to_string(ids[i]) +
                        " cannot be stored: 2^64 - 1 marks a missing neighbour in search answers.");
        }
        if (shard.contains(ids[i])) throw Error("id " + std::to_string(ids[i]) + " is stored already.");
        if (!seen.insert(ids[i]).second) throw Error("id " + std::to_string(ids[i]) + " comes twice in the batch.");
    }
}

// Each shard answers an id once, and an id lives on one shard: an id in the
// answers of two ranks means shards that do not belong together. The
// sentence naming it, or empty. origins holds (id, rank) of one query's
// answers and is reordered.
std::string heldTwice(std::vector<std::pair<std::uint64_t, int>>* origins, std::size_t query) {
    std::sort(origins->begin(), origins->end());
    for (std::size_t i = 1; i < origins->size(); ++i) {
        if ((*origins)[i].first == (*origins)[i - 1].first) {
            return "id " + std::to_string((*origins)[i].first) + " is held by the shards of ranks " +
                   std::to_string((*origins)[i - 1].second) + " and " + std::to_string((*origins)[i].second) +
                   " (found for query " + std::to_string(query) +
                   "): the shards do not belong together, or one was copied over another.";
        }
    }
    return {};
}

// Every rank's copy of the file at path has the bytes of rank 0's, as far
// as a sample of them shows (fileio::sampleChecksum): files of one shape
// and another content would make a mixed index. Collective; throws on
// every rank naming the first rank whose copy differs.
void sameFileEverywhere(MPI_Comm comm, int rank, int ranks, const std::string& path) {
    unsigned long long sample[2] = {0, 0};
    std::string failure = attempt([&] {
        std::uint32_t crc = 0;
        std::uint64_t bytes = 0;
        if (const int error = fileio::sampleChecksum(path, ranks, &crc, &bytes)) {
            throw Error("cannot read " + path + " (" + std::strerror(error) + ").");
        }
        sample[0] = bytes;
        sample[1] = crc;
    });
    agree(comm, rank, failure);
    unsigned long long root[2] = {sample[0], sample[1]};
    MPI_Bcast(root, 2, MPI_UNSIGNED_LONG_LONG, kRoot, comm);
    if (root[0] != sample[0] || root[1] != sample[1]) {
        failure = path + " is not here the file rank 0 reads: " +
                  (root[0] != sample[0] ? std::to_string(sample[0]) + " bytes against " + std::to_string(root[0])
                                        : std::string("the same size, other bytes")) +
                  " (every rank reads its own copy, which must be the same file).";
    }
    agree(comm, rank, failure);
}

// A committed datatype of one vector; freed by its owner.
struct RowType {
    MPI_Datatype type = MPI_DATATYPE_NULL;
    explicit RowType(std::size_t dimension) {
        MPI_Type_contiguous(static_cast<int>(dimension), MPI_FLOAT, &type);
        MPI_Type_commit(&type);
    }
    ~RowType() { MPI_Type_free(&type); }
    RowType(const RowType&) = delete;
    RowType& operator=(const RowType&) = delete;
};

// A committed datatype of one row's nearest two cells, sent as they lie in
// memory (every rank runs the same build of the library); freed by its owner.
struct NearestType {
    MPI_Datatype type = MPI_DATATYPE_NULL;
    NearestType() {
        MPI_Type_contiguous(static_cast<int>(sizeof(NearestTwo)), MPI_BYTE, &type);
        MPI_Type_commit(&type);
    }
    ~NearestType() { MPI_Type_free(&type); }
    NearestType(const NearestType&) = delete;
    NearestType& operator=(const NearestType&) = delete;
};

// Rows grouped by the rank they go to, in input order within each rank,
// with their nearest two cells when those are given.
struct Grouped {
    std::vector<int> counts;
    std::vector<int> displacements;
    std::vector<std::uint64_t> ids;
    std::vector<float> rows;
    std::vector<NearestTwo> nearest;
};

Grouped groupByOwner(std::size_t n, const std::uint64_t* ids, const float* data, std::size_t dimension,
                     const std::vector<int>& owners, int ranks, const std::vector<NearestTwo>& nearest = {}) {
    Grouped grouped;
    grouped.counts.assign(static_cast<std::size_t>(ranks), 0);
    grouped.displacements.assign(static_cast<std::size_t>(ranks), 0);
    for (std::size_t i = 0; i < n; ++i) ++grouped.counts[static_cast<std::size_t>(owners[i])];
    for (std::size_t r = 1; r < grouped.counts.size(); ++r) {
        grouped.displacements[r] = grouped.displacements[r - 1] + grouped.counts[r - 1];
    }
    grouped.ids.resize(n);
    grouped.rows.resize(n * dimension);
    const bool cells = !nearest.empty();
    if (cells) grouped.nearest.resize(n);
    std::vector<int> next = grouped.displacements;
    for (std::size_t i = 0; i < n; ++i) {
        const auto to = static_cast<std::size_t>(next[static_cast<std::size_t>(owners[i])]++);
        grouped.ids[to] = ids != nullptr ? ids[i] : i;
        std::memcpy(grouped.rows.data() + to * dimension, data + i * dimension, dimension * sizeof(float));
        if (cells) grouped.nearest[to] = nearest[i];
    }
    return grouped;
}

// Adds the rows a shard received. family=cells: their nearest cells came
// with them, so the shard does not look for them again; the arena is put
// in slot order now, or, with settle false, by a later settle().
std::size_t addToShard(Index* shard, CellRouting* cells, std::size_t n, const std::uint64_t* ids, const float* rows,
                       const std::vector<NearestTwo>& nearest, bool settle, int threads) {
    if (cells != nullptr) {
        return cells->addBatchWith(n, ids, rows, nearest.data(), settle);
    }
    return shard->addBatch(n, ids, rows, threads);
}

void checkFinite(std::size_t n, const std::uint64_t* ids, const float* data, std::size_t dimension) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = 0; e < dimension; ++e) {
            if (!std::isfinite(data[i * dimension + e])) {
                throw Error("the vector of " + (ids != nullptr ? "id " + std::to_string(ids[i]) : "row " + std::to_string(i)) +
                            " has a NaN or infinite component " + std::to_string(e) + ".");
            }
        }
    }
}

// One chunk's answer from one rank, as sent to the root: a status word,
// then count x k ids, count x k distances and count candidate counts.
std::size_t replyBytes(std::size_t count, int k) {
    const std::size_t cells = count * static_cast<std::size_t>(k);
    return 8 + cells * (sizeof(std::uint64_t) + sizeof(float)) + count * sizeof(std::uint32_t);
}

// Writes the status word of a reply of bytes bytes: 0, or 1 for a rank that
// failed, whose rows are then emptied. A failed rank keeps taking part, with
// empty rows, so that no rank waits on it; the agreement after the batch
// reports the failure.
void sealReply(bool failed, unsigned char* reply, std::size_t bytes) {
    const std::uint64_t status = failed ? 1 : 0;
    if (failed) std::fill(reply + 8, reply + bytes, static_cast<unsigned char>(0xFF));
    std::memcpy(reply, &status, sizeof status);
}

// Fills a reply of replyBytes(found.count, found.k) bytes after its 8-byte
// status: the ids, then the distances, then the candidate counts.
void packReply(const SearchResults& found, unsigned char* reply) {
    std::memcpy(reply + 8, found.ids.data(), found.ids.size() * sizeof(std::uint64_t));
    std::memcpy(reply + 8 + found.ids.size() * sizeof(std::uint64_t), found.distances.data(),
                found.distances.size() * sizeof(float));
    std::memcpy(reply + 8 + found.ids.size() * (sizeof(std::uint64_t) + sizeof(float)), found.candidates.data(),
                found.candidates.size() * sizeof(std::uint32_t));
}

// The most queries one chunk may hold, so that the root's receive buffer
// of all ranks' replies stays addressable with int counts.
std::size_t chunkLimit(int k, int ranks) {
    const std::size_t per_query = replyBytes(1, k) - 8;
    const std::size_t budget = static_cast<std::size_t>(INT_MAX / 2) / static_cast<std::size_t>(ranks);
    return std::max<std::size_t>(1, (budget - 8) / per_query);
}


}  // namespace

ShardedIndex::ShardedIndex(MPI_Comm comm, const Params& params) {
    MPI_Comm_dup(comm, &comm_);
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &ranks_);
    std::string failure = attempt([&] {
        std::unique_ptr<Index::Impl> impl = Index::Impl::make(params);
        // The routing of the cells family reads the rows as given, before
        // any index normalises them.
        if (impl->family().routing() != nullptr && impl->family().params().metric == Metric::kCosine) {
            throw Error("a sharded index of family=cells does not take metric=cosine: normalise the vectors and "
                        "give metric=ip, which ranks unit vectors as cosine does.");
        }
        cells_ = impl->family().routing();
        shard_ = std::make_unique<Index>(std::move(impl));
    });
    // Every rank compares its settings with the root's, so that no two
    // shards hash the same vector to different buckets.
    std::string root_text = params.toString();
    int length = static_cast<int>(root_text.size());
    MPI_Bcast(&length, 1, MPI_INT, kRoot, comm_);
    root_text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(root_text.data(), length, MPI_CHAR, kRoot, comm_);
    if (failure.empty() && root_text != params.toString()) {
        failure = "the index settings differ from those of rank 0.";
    }
    try {
        agree(comm_, rank_, failure);
    } catch (...) {
        MPI_Comm_free(&comm_);
        throw;
    }
}

struct ShardedIndex::SearchHeader {
    unsigned long long nq;
    unsigned long long chunk;
    int k;
    int probes;
    int max_candidates;
    int nprobe;
    int own_bucket_only;
    int dimension;
};

struct ShardedIndex::Routing {
    Centroids centroids;
};

ShardedIndex::~ShardedIndex() {
    if (comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

bool ShardedIndex::cellFamily() const { return cells_ != nullptr; }

std::vector<int> ShardedIndex::ownersOf(std::size_t n, const std::uint64_t* ids, const float* data,
                                        int threads, std::vector<NearestTwo>* nearest) const {
    std::vector<int> owners(n);
    if (!cellFamily()) {
        for (std::size_t i = 0; i < n; ++i) owners[i] = ownerOf(ids[i], ranks_);
        return owners;
    }
    if (!routing_) throw Error("a sharded index of family=cells is trained before it stores vectors.");
    checkFinite(n, ids, data, static_cast<std::size_t>(shard_->dimension()));
    nearest->resize(n);
    routing_->centroids.nearestTwoBatch(n, data, threads, nearest->data());
    for (std::size_t i = 0; i < n; ++i) {
        owners[i] = cell_owners_[static_cast<std::size_t>((*nearest)[i].first.cell)];
    }
    return owners;
}

std::vector<int> ShardedIndex::ranksFor(std::span<const float> query, int nprobe) const {
    std::vector<int> ranks;
    if (!routing_) {
        for (int r = 0; r < ranks_; ++r) ranks.push_back(r);
        return ranks;
    }
    for (const CellDistance& cell : routing_->centroids.nearestCells(query, nprobe)) {
        ranks.push_back(cell_owners_[static_cast<std::size_t>(cell.cell)]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

void ShardedIndex::train(std::size_t n, const float* data, int threads) {
    if (!cellFamily()) return;
    const auto dimension = static_cast<std::size_t>(shard_->dimension());
    // Cells left out of the settings are chosen from the rows rank 0 trains on.
    unsigned long long rows = n;
    MPI_Bcast(&rows, 1, MPI_UNSIGNED_LONG_LONG, kRoot, comm_);
    const auto cells = static_cast<std::size_t>(shard_->params().cells > 0 ? shard_->params().cells
                                                                            : defaultCellCount(rows));
    std::int32_t nprobe = 0;
    std::vector<float> centroids(cells * dimension);
    std::vector<int> owners(cells, 0);
    std::vector<std::uint64_t> population(cells, 0);
    std::string failure;
    if (rank_ == kRoot) {
        failure = attempt([&] {
            if (n > static_cast<std::size_t>(INT_MAX)) throw Error("train was given more than 2^31 - 1 rows.");
            if (shard_->size() > 0) throw Error("the index holds vectors: only an empty index can be trained.");
            const Centroids trained = cells_->trainCentroids(n, data, threads);
            centroids = trained.values();
            nprobe = chooseNprobe(shard_->params(), trained, n, data, nullptr, threads);
            // One pass over the sample gives each cell's population: the
            // cells go out largest first, each to the rank holding the
            // fewest sample vectors so far (the lowest rank on a tie), and
            // each shard sizes the runs of its own cells from it.
            std::vector<NearestTwo> nearest(n);
            trained.nearestTwoBatch(n, data, threads, nearest.data());
            for (const NearestTwo& two : nearest) ++population[static_cast<std::size_t>(two.first.cell)];
            std::vector<std::size_t> order(cells);
            for (std::size_t c = 0; c < cells; ++c) order[c] = c;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return population[a] > population[b]; });
            std::vector<std::uint64_t> held(static_cast<std::size_t>(ranks_), 0);
            for (const std::size_t c : order) {
                const auto least = static_cast<std::size_t>(std::min_element(held.begin(), held.end()) - held.begin());
                owners[c] = static_cast<int>(least);
                held[least] += population[c];
            }
        });
    }
    agree(comm_, rank_, failure);
    MPI_Bcast(centroids.data(), static_cast<int>(centroids.size()), MPI_FLOAT, kRoot, comm_);
    MPI_Bcast(owners.data(), static_cast<int>(owners.size()), MPI_INT, kRoot, comm_);
    MPI_Bcast(population.data(), static_cast<int>(population.size()), MPI_UINT64_T, kRoot, comm_);
    MPI_Bcast(&nprobe, 1, MPI_INT32_T, kRoot, comm_);
    for (std::size_t c = 0; c < cells; ++c) {
        if (owners[c] != rank_) population[c] = 0;
    }
    agree(comm_, rank_, attempt([&] {
              cells_->adoptPopulation(Centroids(static_cast<std::int32_t>(cells), dimension, centroids), population,
                                      nprobe);
              routing_ = std::make_unique<Routing>(
                  Routing{Centroids(static_cast<std::int32_t>(cells), dimension, std::move(centroids))});
              cell_owners_ = std::move(owners);
          }));
}

int ShardedIndex::ownerOf(std::uint64_t id, int ranks) {
    return static_cast<int>(id % static_cast<std::uint64_t>(ranks));
}

std::size_t ShardedIndex::addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    const auto dimension = static_cast<std::size_t>(shard_->dimension());
    Grouped grouped;
    std::string failure;
    if (rank_ == kRoot) {
        failure = attempt([&] {
            if (n > 0 && (ids == nullptr || data == nullptr)) throw Error("addBatch was given no rows.");
            if (n > static_cast<std::size_t>(INT_MAX)) throw Error("addBatch was given more than 2^31 - 1 rows.");
            std::vector<NearestTwo> nearest;
            const std::vector<int> owners = ownersOf(n, ids, data, threads, &nearest);
            grouped = groupByOwner(n, ids, data, dimension, owners, ranks_, nearest);
        });
    }
    agree(comm_, rank_, failure);

    int mine = 0;
    MPI_Scatter(grouped.counts.data(), 1, MPI_INT, &mine, 1, MPI_INT, kRoot, comm_);
    std::vector<std::uint64_t> my_ids(static_cast<std::size_t>(mine));
    std::vector<float> my_rows(static_cast<std::size_t>(mine) * dimension);
    const RowType row(dimension);
    MPI_Scatterv(grouped.ids.data(), grouped.counts.data(), grouped.displacements.data(), MPI_UINT64_T, my_ids.data(),
                 mine, MPI_UINT64_T, kRoot, comm_);
    MPI_Scatterv(grouped.rows.data(), grouped.counts.data(), grouped.displacements.data(), row.type, my_rows.data(),
                 mine, row.type, kRoot, comm_);
    std::vector<NearestTwo> my_nearest;
    if (cellFamily()) {
        my_nearest.resize(static_cast<std::size_t>(mine));
        const NearestType pair;
        MPI_Scatterv(grouped.nearest.data(), grouped.counts.data(), grouped.displacements.data(), pair.type,
                     my_nearest.data(), mine, pair.type, kRoot, comm_);
    }
    grouped = Grouped{};

    const auto count = static_cast<std::size_t>(mine);
    agree(comm_, rank_, attempt([&] { checkRows(*shard_, count, my_ids.data(), my_rows.data()); }));
    std::size_t stored = 0;
    agree(comm_, rank_, attempt([&] {
              stored = addToShard(shard_.get(), cells_, count, my_ids.data(), my_rows.data(), my_nearest, true, threads);
          }));
    return static_cast<std::size_t>(sumOver(comm_, stored));
}

std::size_t ShardedIndex::addParts(std::size_t n, const std::uint64_t* ids, const float* data, int threads) {
    const auto dimension = static_cast<std::size_t>(shard_->dimension());
    Grouped grouped;
    std::string failure = attempt([&] {
        if (cellFamily() && !routing_) throw Error("a sharded index of family=cells is trained before it stores vectors.");
        if (n > 0 && (ids == nullptr || data == nullptr)) throw Error("addParts was given no rows.");
        if (n > static_cast<std::size_t>(INT_MAX)) throw Error("addParts was given more than 2^31 - 1 rows.");
        std::vector<NearestTwo> nearest;
        const std::vector<int> owners = ownersOf(n, ids, data, threads, &nearest);
        grouped = groupByOwner(n, ids, data, dimension, owners, ranks_, nearest);
    });
    if (!failure.empty()) grouped = groupByOwner(0, nullptr, nullptr, 0, {}, ranks_);
    std::vector<int> incoming(static_cast<std::size_t>(ranks_), 0);
    MPI_Alltoall(grouped.counts.data(), 1, MPI_INT, incoming.data(), 1, MPI_INT, comm_);
    std::vector<int> at(static_cast<std::size_t>(ranks_), 0);
    std::uint64_t received = 0;
    for (std::size_t r = 0; r < at.size(); ++r) {
        if (received <= static_cast<std::uint64_t>(INT_MAX)) at[r] = static_cast<int>(received);
        received += static_cast<std::uint64_t>(incoming[r]);
    }
    if (failure.empty() && received > static_cast<std::uint64_t>(INT_MAX)) {
        failure = "its shard would receive more than 2^31 - 1 rows at once.";
    }
    std::vector<std::uint64_t> my_ids;
    std::vector<float> my_rows;
    std::vector<NearestTwo> my_nearest;
    if (failure.empty()) {
        failure = attempt([&] {
            my_ids.resize(static_cast<std::size_t>(received));
            my_rows.resize(static_cast<std::size_t>(received) * dimension);
            if (cellFamily()) my_nearest.resize(static_cast<std::size_t>(received));
        });
    }
    // Nothing moves unless every rank has its rows grouped and room for
    // what comes to it.
    agree(comm_, rank_, failure);
    const RowType row(dimension);
    MPI_Alltoallv(grouped.ids.data(), grouped.counts.data(), grouped.displacements.data(), MPI_UINT64_T, my_ids.data(),
                  incoming.data(), at.data(), MPI_UINT64_T, comm_);
    MPI_Alltoallv(grouped.rows.data(), grouped.counts.data(), grouped.displacements.data(), row.type, my_rows.data(),
                  incoming.data(), at.data(), row.type, comm_);
    if (cellFamily()) {
        const NearestType pair;
        MPI_Alltoallv(grouped.nearest.data(), grouped.counts.data(), grouped.displacements.data(), pair.type,
                      my_nearest.data(), incoming.data(), at.data(), pair.type, comm_);
    }
    grouped = Grouped{};

    const auto count = static_cast<std::size_t>(received);
    agree(comm_, rank_, attempt([&] { checkRows(*shard_, count, my_ids.data(), my_rows.data()); }));
    std::size_t stored = 0;
    agree(comm_, rank_, attempt([&] {
              stored = addToShard(shard_.get(), cells_, count, my_ids.data(), my_rows.data(), my_nearest, true, threads);
          }));
    return static_cast<std::size_t>(sumOver(comm_, stored));
}

std::size_t ShardedIndex::addFile(const std::string& path, std::uint64_t first_id, int threads) {
    const int dimension = shard_->dimension();
    const auto row_bytes = static_cast<MPI_Offset>(4 + 4 * static_cast<MPI_Offset>(dimension));
    const bool exchange = cellFamily();
    constexpr std::uint64_t kBlock = 4096;
    MPI_File file = MPI_FILE_NULL;
    std::uint64_t first_row = 0;  // of the rows this rank reads: every ranks-th from this one
    std::uint64_t mine = 0;
    // Opening and the checks of the whole file first, so that the block
    // loop below starts on every rank or on none.
    std::string failure = attempt([&] {
        if (exchange && !routing_) throw Error("a sharded index of family=cells is trained before it stores vectors.");
        // Each rank opens its own copy: the file may live on a disk only
        // that rank's machine sees.
        int code = MPI_File_open(MPI_COMM_SELF, path.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file);
        if (code != MPI_SUCCESS) {
            file = MPI_FILE_NULL;
            throw Error("cannot open " + path + ": " + mpiText(code) + ".");
        }
        MPI_Offset bytes = 0;
        MPI_File_get_size(file, &bytes);
        if (bytes % row_bytes != 0) {
            throw Error(path + " is not a file of " + std::to_string(dimension) +
                        "-component .fvecs rows: its size is not a multiple of " + std::to_string(row_bytes) +
                        " bytes.");
        }
        const auto rows = static_cast<std::uint64_t>(bytes / row_bytes);
        const auto offset = static_cast<std::uint64_t>(ownerOf(first_id, ranks_));
        first_row = (static_cast<std::uint64_t>(rank_) + static_cast<std::uint64_t>(ranks_) - offset) %
                    static_cast<std::uint64_t>(ranks_);
        if (first_row >= rows) return;
        mine = (rows - first_row + static_cast<std::uint64_t>(ranks_) - 1) / static_cast<std::uint64_t>(ranks_);
        MPI_Datatype row = MPI_DATATYPE_NULL;
        MPI_Datatype strided = MPI_DATATYPE_NULL;
        MPI_Type_contiguous(static_cast<int>(row_bytes), MPI_BYTE, &row);
        MPI_Type_create_resized(row, 0, row_bytes * ranks_, &strided);
        MPI_Type_commit(&strided);
        code = MPI_File_set_view(file, static_cast<MPI_Offset>(first_row) * row_bytes, MPI_BYTE, strided, "native",
                                 MPI_INFO_NULL);
        MPI_Type_free(&row);
        MPI_Type_free(&strided);
        if (code != MPI_SUCCESS) throw Error("cannot read " + path + ": " + mpiText(code) + ".");
    });
    struct Closer {
        MPI_File* file;
        ~Closer() {
            if (*file != MPI_FILE_NULL) MPI_File_close(file);
        }
    } closer{&file};
    agree(comm_, rank_, failure);
    sameFileEverywhere(comm_, rank_, ranks_, path);
    // Placed by id, every row this rank reads is its own: room for all of
    // them at once, so that the blocks below leave no spare room behind.
    if (!exchange) {
        agree(comm_, rank_, attempt([&] { shard_->reserve(shard_->size() + static_cast<std::size_t>(mine)); }));
    }

    // With cells, every block is an exchange between all ranks: they run
    // as many as the rank with most rows needs.
    std::uint64_t blocks = (mine + kBlock - 1) / kBlock;
    if (exchange) {
        std::uint64_t most = 0;
        MPI_Allreduce(&blocks, &most, 1, MPI_UINT64_T, MPI_MAX, comm_);
        blocks = most;
    }
    std::size_t stored = 0;
    bool full = false;
    std::vector<unsigned char> raw;
    std::vector<std::uint64_t> ids;
    std::vector<float> data;
    std::vector<NearestTwo> nearest;
    const RowType row_type(static_cast<std::size_t>(dimension));
    const NearestType pair_type;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const std::uint64_t done = block * kBlock;
        std::uint64_t count = done < mine ? std::min(kBlock, mine - done) : 0;
        if (!failure.empty()) count = 0;
        failure = failure.empty() ? attempt([&] {
            raw.resize(static_cast<std::size_t>(count * static_cast<std::uint64_t>(row_bytes)));
            ids.resize(static_cast<std::size_t>(count));
            data.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(dimension));
            if (count == 0) return;
            MPI_Status status;
            const int code = MPI_File_read(file, raw.data(), static_cast<int>(raw.size()), MPI_BYTE, &status);
            if (code != MPI_SUCCESS) throw Error("cannot read " + path + ": " + mpiText(code) + ".");
            for (std::uint64_t i = 0; i < count; ++i) {
                const unsigned char* at = raw.data() + i * static_cast<std::uint64_t>(row_bytes);
                const std::uint64_t file_row = first_row + (done + i) * static_cast<std::uint64_t>(ranks_);
                std::int32_t width = 0;
                std::memcpy(&width, at, sizeof width);
                if (width != dimension) {
                    throw Error(path + ": row " + std::to_string(file_row) + " has " + std::to_string(width) +
                                " components; the index holds vectors of " + std::to_string(dimension) + ".");
                }
                ids[static_cast<std::size_t>(i)] = first_id + file_row;
                std::memcpy(data.data() + i * static_cast<std::uint64_t>(dimension), at + 4,
                            static_cast<std::size_t>(dimension) * sizeof(float));
            }
        }) : failure;
        if (!failure.empty()) count = 0;
        if (exchange) {
            // The rows read go to the ranks of their nearest cells.
            Grouped grouped;
            std::string local = attempt([&] {
                const auto n = static_cast<std::size_t>(count);
                const std::vector<int> owners = ownersOf(n, ids.data(), data.data(), threads, &nearest);
                grouped = groupByOwner(n, ids.data(), data.data(), static_cast<std::size_t>(dimension), owners,
                                       ranks_, nearest);
            });
            if (!local.empty()) {
                grouped = groupByOwner(0, nullptr, nullptr, 0, {}, ranks_);
                if (failure.empty()) failure = local;
            }
            std::vector<int> incoming(static_cast<std::size_t>(ranks_), 0);
            MPI_Alltoall(grouped.counts.data(), 1, MPI_INT, incoming.data(), 1, MPI_INT, comm_);
            std::vector<int> at(static_cast<std::size_t>(ranks_), 0);
            for (std::size_t r = 1; r < at.size(); ++r) at[r] = at[r - 1] + incoming[r - 1];
            const auto received = static_cast<std::size_t>(at.back() + incoming.back());
            ids.resize(received);
            data.resize(received * static_cast<std::size_t>(dimension));
            nearest.resize(received);
            MPI_Alltoallv(grouped.ids.data(), grouped.counts.data(), grouped.displacements.data(), MPI_UINT64_T,
                          ids.data(), incoming.data(), at.data(), MPI_UINT64_T, comm_);
            MPI_Alltoallv(grouped.rows.data(), grouped.counts.data(), grouped.displacements.data(), row_type.type,
                          data.data(), incoming.data(), at.data(), row_type.type, comm_);
            MPI_Alltoallv(grouped.nearest.data(), grouped.counts.data(), grouped.displacements.data(), pair_type.type,
                          nearest.data(), incoming.data(), at.data(), pair_type.type, comm_);
            count = received;
            // Back in file order: a block's rows from all ranks are one
            // stretch of the file, and ids grow with the row. Rows from one
            // rank alone are in that order already.
            if (!std::is_sorted(ids.begin(), ids.end())) {
                std::vector<std::size_t> order(received);
                for (std::size_t i = 0; i < received; ++i) order[i] = i;
                std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
                std::vector<std::uint64_t> sorted_ids(received);
                std::vector<float> sorted_rows(received * static_cast<std::size_t>(dimension));
                std::vector<NearestTwo> sorted_nearest(received);
                for (std::size_t i = 0; i < received; ++i) {
                    sorted_ids[i] = ids[order[i]];
                    sorted_nearest[i] = nearest[order[i]];
                    std::memcpy(sorted_rows.data() + i * static_cast<std::size_t>(dimension),
                                data.data() + order[i] * static_cast<std::size_t>(dimension),
                                static_cast<std::size_t>(dimension) * sizeof(float));
                }
                ids = std::move(sorted_ids);
                data = std::move(sorted_rows);
                nearest = std::move(sorted_nearest);
            }
        }
        if (!exchange && (full || !failure.empty())) break;
        if (!failure.empty() || full || count == 0) continue;
        failure = attempt([&] {
            const std::size_t added =
                addToShard(shard_.get(), cells_, static_cast<std::size_t>(count), ids.data(), data.data(), nearest, false, threads);
            stored += added;
            full = added < count;  // this shard is full: it takes no more rows
        });
    }
    // The blocks' rows are put in slot order once, after the last of them.
    if (cells_ != nullptr) {
        const std::string settled = attempt([&] { cells_->settle(); });
        if (failure.empty()) failure = settled;
    }
    agree(comm_, rank_, failure);
    return static_cast<std::size_t>(sumOver(comm_, stored));
}

std::size_t ShardedIndex::size() const { return static_cast<std::size_t>(sumOver(comm_, shard_->size())); }

ShardedResults ShardedIndex::searchBatch(std::size_t nq, const float* queries, int k,
                                         const SearchParams& search_params, int threads, std::size_t chunk) const {
    SearchHeader header{};
    std::string failure;
    if (rank_ == kRoot) {
        failure = attempt([&] {
            if (k < 1) throw Error("the number of neighbours k must be at least 1, not " + std::to_string(k) + ".");
            if (nq > 0 && queries == nullptr) throw Error("searchBatch was given no queries.");
            if (chunk < 1) throw Error("the chunk of a sharded search must hold at least one query.");
            // The ranks get the settings as plain numbers; a predicate or an
            // id list would stay on the root, and the shards would answer unfiltered.
            if (search_params.filter || search_params.allowed_ids)
                throw Error("a sharded search takes no filter: search each shard's own index with it instead.");
            if (search_params.rerank != 0)
                throw Error("a sharded search takes no rerank: its shards rank every candidate exactly.");
            header = SearchHeader{
                .nq = nq,
                .chunk = std::min(chunk, chunkLimit(k, ranks_)),
                .k = k,
                .probes = search_params.probes,
                .max_candidates = search_params.max_candidates,
                // 0: the index's own, rank 0's for every rank
                .nprobe = search_params.nprobe > 0 || cells_ == nullptr ? search_params.nprobe
                                                                        : cells_->defaultNprobe(),
                .own_bucket_only = search_params.own_bucket_only ? 1 : 0,
                .dimension = shard_->dimension(),
            };
        });
    }
    agree(comm_, rank_, failure);
    MPI_Bcast(&header, sizeof header, MPI_BYTE, kRoot, comm_);
    const SearchParams settings{.probes = header.probes,
                                .max_candidates = header.max_candidates,
                                .nprobe = header.nprobe,
                                .own_bucket_only = header.own_bucket_only != 0};
    if (routing_) return searchRouted(header, queries, settings, threads);
    const auto total = static_cast<std::size_t>(header.nq);
    const auto step = static_cast<std::size_t>(header.chunk);
    const auto width = static_cast<std::size_t>(header.k);
    const auto dimension = static_cast<std::size_t>(header.dimension);
    const std::size_t chunks = (total + step - 1) / step;

    ShardedResults answer;
    if (rank_ == kRoot) {
        answer.results.count = total;
        answer.results.k = header.k;
        answer.results.ids.assign(total * width, SearchResults::kNoId);
        answer.results.distances.assign(total * width, std::numeric_limits<float>::infinity());
        answer.results.candidates.assign(total, 0);
        answer.fanout.assign(total, static_cast<std::uint32_t>(ranks_));
    }

    // Two of everything: chunk c + 1 arrives and chunk c - 1 is merged while
    // chunk c is searched.
    std::vector<float> query_buffers[2];
    std::vector<unsigned char> replies[2];
    std::vector<unsigned char> gathered[2];
    MPI_Request arriving = MPI_REQUEST_NULL;
    MPI_Request returning = MPI_REQUEST_NULL;
    const std::size_t reply_capacity = replyBytes(step, header.k);
    for (int b = 0; b < 2; ++b) {
        replies[b].resize(reply_capacity);
        if (rank_ == kRoot) {
            gathered[b].resize(reply_capacity * static_cast<std::size_t>(ranks_));
        } else {
            query_buffers[b].resize(step * dimension);
        }
    }
    const auto chunkBegin = [&](std::size_t c) { return c * step; };
    const auto chunkSize = [&](std::size_t c) { return std::min(step, total - c * step); };
    const auto postArrival = [&](std::size_t c) {
        float* buffer = rank_ == kRoot ? const_cast<float*>(queries) + chunkBegin(c) * dimension
                                       : query_buffers[c % 2].data();
        MPI_Ibcast(buffer, static_cast<int>(chunkSize(c) * dimension), MPI_FLOAT, kRoot, comm_, &arriving);
    };
    std::string local_failure;
    const auto merge = [&](std::size_t c) {
        const std::size_t count = chunkSize(c);
        const std::size_t bytes = replyBytes(count, header.k);
        std::vector<std::pair<float, std::uint64_t>> pooled;
        std::vector<std::pair<std::uint64_t, int>> origins;
        pooled.reserve(width * static_cast<std::size_t>(ranks_));
        for (std::size_t q = 0; q < count; ++q) {
            pooled.clear();
            origins.clear();
            std::uint32_t candidates = 0;
            for (int r = 0; r < ranks_; ++r) {
                const unsigned char* reply = gathered[c % 2].data() + static_cast<std::size_t>(r) * bytes;
                const unsigned char* ids = reply + 8;
                const unsigned char* distances = ids + count * width * sizeof(std::uint64_t);
                const unsigned char* counts = distances + count * width * sizeof(float);
                for (std::size_t i = 0; i < width; ++i) {
                    std::uint64_t id = 0;
                    float distance = 0.0F;
                    std::memcpy(&id, ids + (q * width + i) * sizeof id, sizeof id);
                    std::memcpy(&distance, distances + (q * width + i) * sizeof distance, sizeof distance);
                    if (id == SearchResults::kNoId) break;  // the rest of the row is padding
                    pooled.emplace_back(distance, id);
                    origins.emplace_back(id, r);
                }
                std::uint32_t ranked = 0;
                std::memcpy(&ranked, counts + q * sizeof ranked, sizeof ranked);
                candidates += ranked;
            }
            const std::size_t row = chunkBegin(c) + q;
            if (local_failure.empty()) local_failure = heldTwice(&origins, row);
            const std::size_t keep = std::min(width, pooled.size());
            std::partial_sort(pooled.begin(), pooled.begin() + static_cast<std::ptrdiff_t>(keep), pooled.end());
            for (std::size_t i = 0; i < keep; ++i) {
                answer.results.distances[row * width + i] = pooled[i].first;
                answer.results.ids[row * width + i] = pooled[i].second;
            }
            answer.results.candidates[row] = candidates;
        }
    };

    if (chunks > 0) postArrival(0);
    for (std::size_t c = 0; c < chunks; ++c) {
        MPI_Wait(&arriving, MPI_STATUS_IGNORE);
        if (c + 1 < chunks) postArrival(c + 1);
        const std::size_t count = chunkSize(c);
        const std::size_t bytes = replyBytes(count, header.k);
        unsigned char* reply = replies[c % 2].data();
        const float* chunk_queries = rank_ == kRoot ? queries + chunkBegin(c) * dimension : query_buffers[c % 2].data();
        if (local_failure.empty()) {
            local_failure = attempt([&] {
                packReply(shard_->searchBatch(count, chunk_queries, header.k, settings, threads), reply);
            });
        }
        sealReply(!local_failure.empty(), reply, bytes);
        if (c > 0) {
            MPI_Wait(&returning, MPI_STATUS_IGNORE);
            if (rank_ == kRoot) merge(c - 1);
        }
        MPI_Igather(reply, static_cast<int>(bytes), MPI_BYTE, gathered[c % 2].data(), static_cast<int>(bytes),
                    MPI_BYTE, kRoot, comm_, &returning);
    }
    if (chunks > 0) {
        MPI_Wait(&returning, MPI_STATUS_IGNORE);
        if (rank_ == kRoot) merge(chunks - 1);
    }
    agree(comm_, rank_, local_failure);
    return answer;
}

ShardedResults ShardedIndex::searchRouted(const SearchHeader& header, const float* queries,
                                          const SearchParams& settings, int threads) const {
    const auto total = static_cast<std::size_t>(header.nq);
    const auto width = static_cast<std::size_t>(header.k);
    const auto dimension = static_cast<std::size_t>(header.dimension);
    const auto ranks = static_cast<std::size_t>(ranks_);
    // The root's messages of a chunk, a query to every rank at most, stay
    // addressable with int byte counts.
    const std::size_t most_floats = static_cast<std::size_t>(INT_MAX / 2) / sizeof(float) / ranks;
    const std::size_t step =
        std::min(static_cast<std::size_t>(header.chunk), std::max<std::size_t>(1, (most_floats - 1) / dimension));
    const std::size_t chunks = (total + step - 1) / step;
    ShardedResults answer;
    if (rank_ == kRoot) {
        answer.results.count = total;
        answer.results.k = header.k;
        answer.results.ids.assign(total * width, SearchResults::kNoId);
        answer.results.distances.assign(total * width, std::numeric_limits<float>::infinity());
        answer.results.candidates.assign(total, 0);
        answer.fanout.assign(total, 0);
    }

    // Four chunks are under way at once: while chunk c is searched, the
    // root has routed chunk c + 2, chunk c + 1's queries are on their way,
    // and chunk c - 1's answers come back to be merged. Each message of
    // queries also carries the receiver's count of the next chunk, so that
    // a chunk costs two exchanges. Each chunk has its own buffers, used
    // again four chunks on.
    struct Chunk {
        std::vector<std::vector<std::uint32_t>> asked;  // root: the chunk's queries each rank gets
        std::vector<int> send_bytes;                    // root: the message to each rank
        std::vector<int> send_displacements;
        std::vector<float> packed;                      // root: the messages, rank by rank
        std::vector<int> reply_counts;                  // root: reply bytes per rank
        std::vector<int> reply_displacements;
        std::vector<unsigned char> gathered;            // root: the replies, rank by rank
        int mine = 0;                                   // queries this rank gets
        std::vector<float> message;                     // the next chunk's count, then the queries
        std::vector<unsigned char> reply;
    };
    Chunk rotation[4];
    for (Chunk& chunk : rotation) {
        chunk.asked.resize(ranks);
        chunk.send_bytes.assign(ranks, 0);
        chunk.send_displacements.assign(ranks, 0);
        chunk.reply_counts.assign(ranks, 0);
        chunk.reply_displacements.assign(ranks, 0);
        chunk.message.resize(1 + step * dimension);
        chunk.reply.resize(replyBytes(step, header.k));
    }
    const auto chunkBegin = [&](std::size_t c) { return c * step; };
    const auto chunkSize = [&](std::size_t c) { return std::min(step, total - c * step); };
    std::string failure;

    // The root sorts a chunk's queries by the ranks they go to.
    const auto route = [&](std::size_t c) {
        Chunk& chunk = rotation[c % 4];
        const std::size_t begin = chunkBegin(c);
        const std::size_t count = chunkSize(c);
        for (std::vector<std::uint32_t>& list : chunk.asked) list.clear();
        const std::string local = attempt([&] {
            for (std::size_t q = 0; q < count; ++q) {
                const std::span<const float> query(queries + (begin + q) * dimension, dimension);
                for (const float value : query) {
                    if (!std::isfinite(value)) {
                        throw Error("the query in row " + std::to_string(begin + q) +
                                    " has a NaN or infinite component.");
                    }
                }
                const std::vector<int> targets = ranksFor(query, settings.nprobe);
                answer.fanout[begin + q] = static_cast<std::uint32_t>(targets.size());
                for (const int r : targets) chunk.asked[static_cast<std::size_t>(r)].push_back(static_cast<std::uint32_t>(q));
            }
        });
        if (!local.empty()) {
            // The chunk goes to no rank; the agreement at the end reports it.
            if (failure.empty()) failure = local;
            for (std::vector<std::uint32_t>& list : chunk.asked) list.clear();
        }
        std::size_t bytes = 0;
        for (std::size_t r = 0; r < ranks; ++r) {
            chunk.reply_counts[r] = static_cast<int>(replyBytes(chunk.asked[r].size(), header.k));
            chunk.reply_displacements[r] = static_cast<int>(bytes);
            bytes += static_cast<std::size_t>(chunk.reply_counts[r]);
        }
        chunk.gathered.resize(bytes);
    };
    MPI_Request arriving = MPI_REQUEST_NULL;
    MPI_Request returning = MPI_REQUEST_NULL;
    // Sends chunk c's queries, with every rank's count of chunk c + 1
    // (routed already), to the ranks asked.
    const auto post = [&](std::size_t c) {
        Chunk& chunk = rotation[c % 4];
        if (rank_ == kRoot) {
            const Chunk* next = c + 1 < chunks ? &rotation[(c + 1) % 4] : nullptr;
            std::size_t floats = 0;
            for (std::size_t r = 0; r < ranks; ++r) floats += 1 + chunk.asked[r].size() * dimension;
            chunk.packed.resize(floats);
            const std::size_t begin = chunkBegin(c);
            for (std::size_t r = 0, at = 0; r < ranks; ++r) {
                chunk.send_displacements[r] = static_cast<int>(at * sizeof(float));
                const auto next_count = static_cast<std::int32_t>(next != nullptr ? next->asked[r].size() : 0);
                std::memcpy(chunk.packed.data() + at, &next_count, sizeof next_count);
                ++at;
                for (const std::uint32_t q : chunk.asked[r]) {
                    std::memcpy(chunk.packed.data() + at, queries + (begin + q) * dimension, dimension * sizeof(float));
                    at += dimension;
                }
                chunk.send_bytes[r] = static_cast<int>((1 + chunk.asked[r].size() * dimension) * sizeof(float));
            }
        }
        const auto receiving = static_cast<int>((1 + static_cast<std::size_t>(chunk.mine) * dimension) * sizeof(float));
        MPI_Iscatterv(chunk.packed.data(), chunk.send_bytes.data(), chunk.send_displacements.data(), MPI_BYTE,
                      chunk.message.data(), receiving, MPI_BYTE, kRoot, comm_, &arriving);
    };
    const auto merge = [&](std::size_t c) {
        Chunk& chunk = rotation[c % 4];
        const std::size_t begin = chunkBegin(c);
        std::vector<std::vector<std::pair<float, std::uint64_t>>> pooled(chunkSize(c));
        std::vector<std::vector<std::pair<std::uint64_t, int>>> origins(chunkSize(c));
        for (std::size_t r = 0; r < ranks; ++r) {
            const std::size_t n = chunk.asked[r].size();
            const unsigned char* base = chunk.gathered.data() + chunk.reply_displacements[r];
            const unsigned char* ids = base + 8;
            const unsigned char* distances = ids + n * width * sizeof(std::uint64_t);
            const unsigned char* ranked = distances + n * width * sizeof(float);
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t q = chunk.asked[r][j];
                for (std::size_t i = 0; i < width; ++i) {
                    std::uint64_t id = 0;
                    float distance = 0.0F;
                    std::memcpy(&id, ids + (j * width + i) * sizeof id, sizeof id);
                    std::memcpy(&distance, distances + (j * width + i) * sizeof distance, sizeof distance);
                    if (id == SearchResults::kNoId) break;
                    pooled[q].emplace_back(distance, id);
                    origins[q].emplace_back(id, static_cast<int>(r));
                }
                std::uint32_t candidates = 0;
                std::memcpy(&candidates, ranked + j * sizeof candidates, sizeof candidates);
                answer.results.candidates[begin + q] += candidates;
            }
        }
        for (std::size_t q = 0; q < pooled.size(); ++q) {
            std::vector<std::pair<float, std::uint64_t>>& pool = pooled[q];
            if (failure.empty()) failure = heldTwice(&origins[q], begin + q);
            const std::size_t keep = std::min(width, pool.size());
            std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(keep), pool.end());
            for (std::size_t i = 0; i < keep; ++i) {
                answer.results.distances[(begin + q) * width + i] = pool[i].first;
                answer.results.ids[(begin + q) * width + i] = pool[i].second;
            }
        }
    };

    if (chunks > 0) {
        // Only the first chunk's counts travel alone.
        std::vector<int> first_counts(ranks, 0);
        if (rank_ == kRoot) {
            route(0);
            for (std::size_t r = 0; r < ranks; ++r) first_counts[r] = static_cast<int>(rotation[0].asked[r].size());
            if (chunks > 1) route(1);
        }
        MPI_Scatter(first_counts.data(), 1, MPI_INT, &rotation[0].mine, 1, MPI_INT, kRoot, comm_);
        post(0);
    }
    for (std::size_t c = 0; c < chunks; ++c) {
        Chunk& chunk = rotation[c % 4];
        MPI_Wait(&arriving, MPI_STATUS_IGNORE);
        if (c + 1 < chunks) {
            std::int32_t next_count = 0;
            std::memcpy(&next_count, chunk.message.data(), sizeof next_count);
            rotation[(c + 1) % 4].mine = next_count;
            if (rank_ == kRoot && c + 2 < chunks) route(c + 2);
            post(c + 1);
        }

        const auto my_count = static_cast<std::size_t>(chunk.mine);
        const std::size_t bytes = replyBytes(my_count, header.k);
        unsigned char* reply = chunk.reply.data();
        if (failure.empty() && my_count > 0) {
            failure = attempt([&] {
                packReply(shard_->searchBatch(my_count, chunk.message.data() + 1, header.k, settings, threads), reply);
            });
        }
        sealReply(!failure.empty(), reply, bytes);
        if (c > 0) {
            MPI_Wait(&returning, MPI_STATUS_IGNORE);
            if (rank_ == kRoot) merge(c - 1);
        }
        MPI_Igatherv(reply, static_cast<int>(bytes), MPI_BYTE, chunk.gathered.data(), chunk.reply_counts.data(),
                     chunk.reply_displacements.data(), MPI_BYTE, kRoot, comm_, &returning);
    }
    if (chunks > 0) {
        MPI_Wait(&returning, MPI_STATUS_IGNORE);
        if (rank_ == kRoot) merge(chunks - 1);
    }
    agree(comm_, rank_, failure);
    return answer;
}

namespace {

// Sends root's text to every rank.
std::string shareText(MPI_Comm comm, int rank, std::string text) {
    unsigned long long length = rank == kRoot ? text.size() : 0;
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, kRoot, comm);
    text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, kRoot, comm);
    return text;
}

// Where a sharded index at path lives: the file path names once its
// symbolic links are followed, its folder and its name.
struct ManifestPlace {
    std::string target;
    std::string folder;
    std::string name;
};

ManifestPlace placeOf(const std::string& path) {
    ManifestPlace place;
    if (const int error = fileio::followLinks(path, &place.target)) {
        throw Error("cannot follow the symbolic links of '" + path + "' (" + std::strerror(error) + ").");
    }
    const std::filesystem::path target(place.target);
    place.folder = target.has_parent_path() ? target.parent_path().string() : ".";
    place.name = target.filename().string();
    if (place.name.empty() || place.name == "." || place.name == "..") {
        throw Error("cannot save a sharded index to '" + path + "': it names a folder, not a file.");
    }
    return place;
}

std::string inFolder(const ManifestPlace& place, const std::string& name) { return place.folder + "/" + name; }

// This rank's shard files of other generations beside the manifest: what a
// save that was killed, or the save before, left.
void removeOtherGenerations(const ManifestPlace& place, std::uint64_t generation, int rank, int ranks) {
    std::error_code error;
    std::vector<std::string> stale;
    for (std::filesystem::directory_iterator it(place.folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::uint64_t found = 0;
        if (manifest::isShardName(name, place.name, rank, ranks, &found) && found != generation) stale.push_back(name);
    }
    for (const std::string& name : stale) std::filesystem::remove(inFolder(place, name), error);
}

}  // namespace

ShardedIndex::ShardedIndex(MPI_Comm comm, Loaded) {
    MPI_Comm_dup(comm, &comm_);
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &ranks_);
}

// A save: (1) the root reads the generation of the manifest in place, if
// any, and every rank learns the next; (2) every rank saves its shard
// under that generation's name, a file no manifest names yet, and takes
// its size and checksum; (3) when all have, the root replaces the manifest
// whole with one naming the new shards and their checksums: the commit;
// (4) every rank removes its shards of other generations. A failure
// before the commit removes the new shards and leaves the old manifest and
// shards as they were; a kill leaves at most shards no manifest names,
// which the next save removes.
void ShardedIndex::save(const std::string& path) const {
    ManifestPlace place;
    agree(comm_, rank_, attempt([&] { place = placeOf(path); }));
    unsigned long long generation = 1;
    if (rank_ == kRoot && fileio::followLinks(path, &place.target) == 0) {
        try {
            const manifest::Manifest previous = manifest::read(place.target);
            generation = previous.generation + 1;
        } catch (const Error&) {
            // No manifest there, or one that cannot be read: nothing it names is kept.
        }
        if (generation == 0) generation = 1;
    }
    MPI_Bcast(&generation, 1, MPI_UNSIGNED_LONG_LONG, kRoot, comm_);

    const std::string mine = manifest::shardName(place.name, generation, rank_, ranks_);
    std::uint32_t crc = 0;
    std::uint64_t bytes = 0;
    const auto dropMine = [&] {
        std::error_code ignored;
        std::filesystem::remove(inFolder(place, mine), ignored);
    };
    std::string failure = attempt([&] {
        shard_->save(inFolder(place, mine));
        if (const int error = fileio::fileChecksum(inFolder(place, mine), &crc, &bytes)) {
            throw Error("cannot read back the shard '" + inFolder(place, mine) + "' it saved (" +
                        std::strerror(error) + ").");
        }
    });
    try {
        agree(comm_, rank_, failure);
    } catch (const Error&) {
        dropMine();
        MPI_Barrier(comm_);  // no rank returns before every new shard is gone
        throw;
    }

    unsigned long long sums[2] = {bytes, crc};
    std::vector<unsigned long long> all(rank_ == kRoot ? 2 * static_cast<std::size_t>(ranks_) : 0);
    MPI_Gather(sums, 2, MPI_UNSIGNED_LONG_LONG, all.data(), 2, MPI_UNSIGNED_LONG_LONG, kRoot, comm_);
    failure = attempt([&] {
        if (rank_ != kRoot) return;
        manifest::Manifest saved;
        saved.generation = generation;
        saved.ranks = ranks_;
        for (int r = 0; r < ranks_; ++r) {
            saved.shards.push_back(manifest::Shard{
                .name = manifest::shardName(place.name, generation, r, ranks_),
                .bytes = all[2 * static_cast<std::size_t>(r)],
                .crc = static_cast<std::uint32_t>(all[2 * static_cast<std::size_t>(r) + 1])});
        }
        saved.cell_owners = cell_owners_;
        const std::string text = manifest::text(saved);
        fileio::Replacement file;
        int error = file.open(place.target);
        const char* step = "creating a new file beside it";
        if (error == 0) {
            step = "writing";
            for (std::size_t at = 0; at < text.size() && error == 0;) {
                const ssize_t n = ::write(file.fd(), text.data() + at, text.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) error = n < 0 ? errno : EIO;
                if (n > 0) at += static_cast<std::size_t>(n);
            }
        }
        if (error == 0) error = file.commit(&step);
        if (error != 0) {
            throw Error("cannot write the manifest '" + path + "': " + step + " failed (" +
                        (error == EINVAL ? std::string("it is not a regular file") : std::strerror(error)) + ").");
        }
    });
    try {
        agree(comm_, rank_, failure);
    } catch (const Error&) {
        dropMine();
        MPI_Barrier(comm_);  // no rank returns before every new shard is gone
        throw;
    }
    removeOtherGenerations(place, generation, rank_, ranks_);
    MPI_Barrier(comm_);
}

std::unique_ptr<ShardedIndex> ShardedIndex::load(MPI_Comm comm, const std::string& path) {
    std::unique_ptr<ShardedIndex> index(new ShardedIndex(comm, Loaded{}));
    const int rank = index->rank_;
    const int ranks = index->ranks_;
    MPI_Comm own = index->comm_;
    ManifestPlace place;
    std::string failure = attempt([&] { place = placeOf(path); });
    agree(own, rank, failure);

    // The root reads the manifest (bounded, without blocking); every rank
    // parses the same text the same way, so all agree on it.
    std::string text;
    if (rank == kRoot) {
        failure = attempt([&] {
            text = manifest::readText(place.target);
        });
    }
    agree(own, rank, failure);
    text = shareText(own, rank, text);
    manifest::Manifest saved;
    failure = attempt([&] {
        saved = manifest::parse(text, path);
        if (saved.ranks != ranks) {
            throw Error(path + " was saved by " + std::to_string(saved.ranks) + " ranks; it loads on as many, not on " +
                        std::to_string(ranks) + ".");
        }
    });
    agree(own, rank, failure);

    const manifest::Shard& mine = saved.shards[static_cast<std::size_t>(rank)];
    failure = attempt([&] {
        const std::string shard_path = inFolder(place, mine.name);
        if (saved.version >= 2) {
            // A shard of another save, or one a save did not finish, differs
            // from what the manifest recorded.
            std::uint32_t crc = 0;
            std::uint64_t bytes = 0;
            if (const int error = fileio::fileChecksum(shard_path, &crc, &bytes)) {
                throw Error("cannot read the shard '" + shard_path + "' (" +
                            (error == EINVAL ? std::string("it is not a regular file") : std::strerror(error)) + ").");
            }
            if (bytes != mine.bytes || crc != mine.crc) {
                throw Error("the shard '" + shard_path + "' is not the one the manifest '" + path + "' names (" +
                            std::to_string(bytes) + " bytes, where the manifest says " + std::to_string(mine.bytes) +
                            (bytes == mine.bytes ? ", and another checksum" : "") +
                            "): a save that did not finish, or a shard of another save.");
            }
        }
        std::unique_ptr<Index::Impl> impl = Index::Impl::load(shard_path);
        index->cells_ = impl->family().routing();
        index->shard_ = std::make_unique<Index>(std::move(impl));
    });
    agree(own, rank, failure);
    const std::vector<int>& owners = saved.cell_owners;
    std::vector<std::string> shards;
    for (const manifest::Shard& shard : saved.shards) shards.push_back(shard.name);

    // The shards belong together: the same settings and centroids as rank 0's.
    const std::string settings = shareText(own, rank, index->shard_->params().toString());
    std::vector<float> centroids = index->shard_->centroids();
    unsigned long long count = centroids.size();
    MPI_Bcast(&count, 1, MPI_UNSIGNED_LONG_LONG, kRoot, own);
    std::vector<float> root_centroids = centroids;
    root_centroids.resize(static_cast<std::size_t>(count));
    MPI_Bcast(root_centroids.data(), static_cast<int>(count), MPI_FLOAT, kRoot, own);
    failure = attempt([&] {
        if (settings != index->shard_->params().toString() || root_centroids != centroids) {
            throw Error("the shard " + shards[static_cast<std::size_t>(rank)] + " does not belong with the shard " +
                        shards[0] + ": their settings or centroids differ.");
        }
        const bool cells = index->cellFamily() && !centroids.empty();
        if (cells && owners.size() != static_cast<std::size_t>(index->shard_->params().cells)) {
            throw Error(path + ": the manifest gives owners of " + std::to_string(owners.size()) + " cells; the shards have " +
                        std::to_string(index->shard_->params().cells) + ".");
        }
        if (!cells && !owners.empty()) {
            throw Error(path + ": the manifest gives owners of " + std::to_string(owners.size()) +
                        " cells to an index without trained cells.");
        }
        if (cells) {
            // Every vector of this shard lies nearest to a cell this rank owns,
            // as the build placed it; owners edited otherwise would route
            // queries to ranks that do not hold their cells.
            const std::vector<std::uint64_t> population = index->cells_->nearestPopulation();
            for (std::size_t c = 0; c < population.size() && c < owners.size(); ++c) {
                if (population[c] > 0 && owners[c] != rank) {
                    throw Error(path + ": the manifest gives cell " + std::to_string(c) + " to rank " +
                                std::to_string(owners[c]) + ", but the shard " + shards[static_cast<std::size_t>(rank)] +
                                " holds " + std::to_string(population[c]) + " vectors of that cell.");
                }
            }
            const auto dimension = static_cast<std::size_t>(index->shard_->dimension());
            index->routing_ = std::make_unique<Routing>(Routing{
                Centroids(index->shard_->params().cells, dimension, std::move(centroids))});
            index->cell_owners_ = owners;
        }
    });
    agree(own, rank, failure);
    return index;
}

}  // namespace vorn
