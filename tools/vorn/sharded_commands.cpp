// sharded_commands.cpp: vorn build and vorn search under mpirun, one shard
// per rank of MPI_COMM_WORLD. Every rank reads its own part of a data file
// that can be read by rows (rank 0 all of any other), rank 0 reads the
// queries and writes the answers, the shards are saved beside the manifest
// at --out / INDEX.
#include "sharded_commands.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <vorn/index.h>
#include <vorn/sharded.h>

#include "datasets.h"
#include "file_io.h"
#include "rank_agreement.h"
#include "safe_io.h"

namespace vorn_cli {
namespace {

// Runs step on every rank; when it fails on any, every rank throws the
// sentence of the lowest failing rank, so that no rank goes on alone into a
// collective the others left.
template <typename Step>
void onEveryRank(Step step) {
    std::string message;
    try {
        step();
    } catch (const InputError& e) {
        message = e.message;
    } catch (const vorn::Error& e) {
        message = e.what();
    } catch (const std::bad_alloc&) {
        message = "out of memory.";
    }
    const vorn::RankFailure failed = vorn::lowestFailure(MPI_COMM_WORLD, message);
    if (failed.rank < 0) return;
    fail(failed.rank == 0 ? failed.sentence : "rank " + std::to_string(failed.rank) + ": " + failed.sentence);
}

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int worldSize() {
    int ranks = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    return ranks;
}

// The first of the rows of n that rank r of ranks reads: the ranks read
// consecutive parts, rank 0 the first.
uint64_t partBegin(uint64_t n, int r, int ranks) {
    const auto p = static_cast<uint64_t>(ranks);
    const auto at = static_cast<uint64_t>(r);
    return n / p * at + n % p * at / p;
}

int readerOf(uint64_t row, uint64_t n, int ranks) {
    int r = 0;
    while (r + 1 < ranks && partBegin(n, r + 1, ranks) <= row) ++r;
    return r;
}

// The rows of n that family=cells trains on: spread evenly over the file,
// train_sample of them (32 per cell when 0), no fewer than the cells.
std::vector<uint64_t> sampleRows(const vorn::Params& params, uint64_t n) {
    std::vector<uint64_t> rows;
    if (params.family != vorn::Family::kCells) return rows;
    const uint64_t wanted = std::max<uint64_t>(
        params.train_sample > 0 ? static_cast<uint64_t>(params.train_sample) : 32 * static_cast<uint64_t>(params.cells),
        static_cast<uint64_t>(params.cells));
    const uint64_t m = std::min(n, wanted);
    rows.resize(static_cast<size_t>(m));
    for (uint64_t j = 0; j < m; ++j) rows[static_cast<size_t>(j)] = j * (n / m) + j * (n % m) / m;
    return rows;
}

// The first bad row of a data file over all ranks: each rank passes the
// first fault it found (key 2 x row, + 1 for a doubled id, so that a bad
// component of the same row comes first, as one process checks it; no key
// without a fault), and every rank fails with the sentence of the fault of
// the lowest key, naming the rank that read its row.
void failAtFirstFault(uint64_t key, const std::string& message, uint64_t rows, int rank, int ranks) {
    uint64_t lowest = key;
    MPI_Allreduce(&key, &lowest, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    if (lowest == UINT64_MAX) return;
    const int mine = key == lowest ? rank : ranks;
    int teller = ranks;
    MPI_Allreduce(&mine, &teller, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    std::string text = rank == teller ? message : std::string();
    auto length = static_cast<unsigned long long>(text.size());
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, teller, MPI_COMM_WORLD);
    text.resize(static_cast<size_t>(length));
    MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, teller, MPI_COMM_WORLD);
    const int reader = readerOf(lowest / 2, rows, ranks);
    fail(reader == 0 ? text : "rank " + std::to_string(reader) + ": " + text);
}

std::string badComponent(const std::string& data_path, size_t row, int32_t e, float value) {
    return "component " + std::to_string(e) + " of vector " + std::to_string(row) + " of " + inQuotes(data_path) +
           " is " + (std::isnan(value) ? "not a number" : "infinite") + ".";
}

std::string doubledId(const std::string& data_path, uint64_t id, size_t row) {
    return "id " + std::to_string(id) + " comes twice, again for vector " + std::to_string(row) + " of " +
           inQuotes(data_path) + ".";
}

// The first row of ids (row i under ids[i]) whose id came before, or n.
size_t firstDoubled(const std::vector<uint64_t>& ids) {
    std::unordered_set<uint64_t> seen;
    seen.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!seen.insert(ids[i]).second) return i;
    }
    return ids.size();
}

// The rows the configuration samples for family=cells, from the rows held
// here (rows first to first + data.count() - 1 of the file), gathered on
// rank 0 in file order.
std::vector<float> gatherSample(const std::vector<uint64_t>& sample, uint64_t first, const Dataset& data,
                                int32_t dimension, int rank, int ranks) {
    std::vector<float> mine;
    const auto width = static_cast<size_t>(dimension);
    for (const uint64_t row : sample) {
        if (row < first || row >= first + data.count()) continue;
        const float* values = data.row(static_cast<size_t>(row - first));
        mine.insert(mine.end(), values, values + width);
    }
    int count = static_cast<int>(mine.size() / width);
    std::vector<int> counts(static_cast<size_t>(ranks), 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displacements(static_cast<size_t>(ranks), 0);
    for (size_t r = 1; r < counts.size(); ++r) displacements[r] = displacements[r - 1] + counts[r - 1];
    std::vector<float> gathered(rank == 0 ? sample.size() * width : 0);
    MPI_Datatype row_type = MPI_DATATYPE_NULL;
    MPI_Type_contiguous(dimension, MPI_FLOAT, &row_type);
    MPI_Type_commit(&row_type);
    MPI_Gatherv(mine.data(), count, row_type, gathered.data(), counts.data(), displacements.data(), row_type, 0,
                MPI_COMM_WORLD);
    MPI_Type_free(&row_type);
    return gathered;
}

void finishShardedBuild(const BuildOptions& o, vorn::ShardedIndex* index, size_t stored, unsigned long long rows) {
    if (stored < rows && !o.skip_unplaced) {
        fail(std::to_string(rows - stored) + " vectors of " + inQuotes(o.data) +
             " found no slot within max_steps kick-outs: the shards' tables are too full (" + std::to_string(stored) +
             " stored); nothing was written (--skip-unplaced keeps the rest).");
    }
    index->save(o.out);
    if (worldRank() == 0) {
        std::fprintf(stderr, "added %zu of %llu vectors to %d shards\n", stored, rows, index->ranks());
    }
}

// A data file that cannot be read by rows (text, gzip, a pipe): rank 0
// reads it whole, checks every row and sends each to its shard.
void runRootBuild(const BuildOptions& o, vorn::Params params, VectorInput* input) {
    const bool root = worldRank() == 0;
    Dataset data;
    std::vector<uint64_t> ids;
    onEveryRank([&] {
        if (!root) return;
        MemoryBudget budget{defaultMemoryBudget()};
        data = readOpened(input, o.data, params.dimension, &budget);
        ids = readIds(o.ids, data.count());
        // Every row is checked here, so that a bad one names its row in the file.
        const size_t doubled = firstDoubled(ids);
        for (size_t i = 0; i < data.count(); ++i) {
            const float* row = data.row(i);
            for (int32_t e = 0; e < data.dimension; ++e) {
                if (!std::isfinite(row[e])) fail(badComponent(o.data, i, e, row[e]));
            }
            if (i == doubled) fail(doubledId(o.data, ids[i], i));
        }
    });
    int dimension = root ? data.dimension : 0;
    MPI_Bcast(&dimension, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (params.dimension == 0) params.dimension = dimension;
    // Cells left out of the settings are chosen from the whole file's rows, as one addBatch of it would.
    unsigned long long count = root ? data.count() : 0;
    MPI_Bcast(&count, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    if (params.family == vorn::Family::kCells && params.cells == 0) params.cells = vorn::defaultCellCount(count);
    vorn::ShardedIndex index(MPI_COMM_WORLD, params);
    const size_t n = root ? data.count() : 0;
    const float* rows_data = n > 0 ? data.row(0) : nullptr;
    if (params.family == vorn::Family::kCells) {
        const std::vector<uint64_t> sample = root ? sampleRows(params, n) : std::vector<uint64_t>();
        std::vector<float> sample_rows;
        for (const uint64_t row : sample) {
            sample_rows.insert(sample_rows.end(), data.row(static_cast<size_t>(row)),
                               data.row(static_cast<size_t>(row)) + data.dimension);
        }
        index.train(sample.size(), sample_rows.data(), o.threads);
    }
    const size_t stored = index.addBatch(n, ids.data(), rows_data, o.threads);
    unsigned long long rows = n;
    MPI_Bcast(&rows, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    finishShardedBuild(o, &index, stored, rows);
}

// Every rank reads its own consecutive part of the data file from its own
// copy (the same path on every machine), checks its rows and sends each to
// its shard; rank 0 reads the ids and checks them for doubles. A file that
// cannot be read by rows goes through rank 0 instead.
void runShardedBuild(const BuildOptions& o) {
    const int rank = worldRank();
    const int ranks = worldSize();
    const bool root = rank == 0;
    vorn::Params params;
    VectorInput input;
    struct Plan {
        unsigned long long rows;
        int dimension;
        int format;
        int by_rows;
        unsigned int sample_crc;  // fileio::sampleChecksum of rank 0's copy
        unsigned long long sample_bytes;
    } plan{};
    const auto sampleOf = [&](std::uint32_t* crc, std::uint64_t* bytes) {
        if (const int error = vorn::fileio::sampleChecksum(o.data, ranks, crc, bytes)) {
            fail("cannot read " + inQuotes(o.data) + " (" + std::strerror(error) + ").");
        }
    };
    onEveryRank([&] {
        params = o.config.empty() ? vorn::Params::fromString("") : vorn::Params::fromFile(o.config);
        if (!root) return;
        checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
        check(input.open(o.data, loadOptions(params.dimension, "train")));
        plan = Plan{input.declaredCount(), input.dimension(), static_cast<int>(input.format()),
                    input.readsRows() ? 1 : 0, 0, 0};
        if (plan.by_rows != 0) {
            std::uint32_t crc = 0;
            std::uint64_t bytes = 0;
            sampleOf(&crc, &bytes);
            plan.sample_crc = crc;
            plan.sample_bytes = bytes;
        }
    });
    MPI_Bcast(&plan, sizeof plan, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (plan.by_rows == 0) {
        runRootBuild(o, params, &input);
        return;
    }
    const uint64_t n = plan.rows;
    const uint64_t first = partBegin(n, rank, ranks);
    const uint64_t count = partBegin(n, rank + 1, ranks) - first;
    Dataset part;
    onEveryRank([&] {
        if (!root) {
            check(input.open(o.data, loadOptions(params.dimension, "train")));
            if (!input.readsRows() || input.declaredCount() != n || input.dimension() != plan.dimension ||
                static_cast<int>(input.format()) != plan.format) {
                fail(inQuotes(o.data) + " is not here the file rank 0 reads: " + std::to_string(input.declaredCount()) +
                     " vectors of " + std::to_string(input.dimension()) + " (" + formatName(input.format()) +
                     ") against " + std::to_string(n) + " of " + std::to_string(plan.dimension) + " (" +
                     formatName(static_cast<VectorFormat>(plan.format)) + ").");
            }
            // The same shape is not the same file: a sample of the bytes too.
            std::uint32_t crc = 0;
            std::uint64_t bytes = 0;
            sampleOf(&crc, &bytes);
            if (crc != plan.sample_crc || bytes != plan.sample_bytes) {
                fail(inQuotes(o.data) + " is not here the file rank 0 reads: the same shape, other bytes (every rank "
                     "reads its own copy, which must be the same file).");
            }
        }
        if (count > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            fail("its part of " + inQuotes(o.data) + " has more than 2^31 - 1 vectors: use more ranks.");
        }
        MemoryBudget budget{defaultMemoryBudget()};
        check(input.readRows(first, count, &budget, &part));
    });
    std::vector<uint64_t> all_ids;
    onEveryRank([&] {
        if (!root) return;
        checkDimension(o.data, plan.dimension, params.dimension);
        if (o.ids.empty()) return;
        if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            fail("--ids gives the ids of at most 2^31 - 1 vectors in a sharded build; " + inQuotes(o.data) + " has " +
                 std::to_string(n) + ".");
        }
        all_ids = readIds(o.ids, static_cast<size_t>(n));
    });

    // Every row is checked where it was read; the ids, on rank 0.
    uint64_t key = UINT64_MAX;
    std::string fault;
    for (size_t i = 0; i < part.count() && key == UINT64_MAX; ++i) {
        const float* row = part.row(i);
        for (int32_t e = 0; e < part.dimension; ++e) {
            if (!std::isfinite(row[e])) {
                key = 2 * (first + i);
                fault = badComponent(o.data, static_cast<size_t>(first + i), e, row[e]);
                break;
            }
        }
    }
    if (root && !all_ids.empty()) {
        const size_t doubled = firstDoubled(all_ids);
        if (doubled < all_ids.size() && 2 * static_cast<uint64_t>(doubled) + 1 < key) {
            key = 2 * static_cast<uint64_t>(doubled) + 1;
            fault = doubledId(o.data, all_ids[doubled], doubled);
        }
    }
    failAtFirstFault(key, fault, n, rank, ranks);

    std::vector<uint64_t> ids(static_cast<size_t>(count));
    if (o.ids.empty()) {
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = first + i;
    } else {
        std::vector<int> counts(static_cast<size_t>(ranks));
        std::vector<int> displacements(static_cast<size_t>(ranks));
        for (int r = 0; r < ranks; ++r) {
            displacements[static_cast<size_t>(r)] = static_cast<int>(partBegin(n, r, ranks));
            counts[static_cast<size_t>(r)] = static_cast<int>(partBegin(n, r + 1, ranks) - partBegin(n, r, ranks));
        }
        MPI_Scatterv(all_ids.data(), counts.data(), displacements.data(), MPI_UINT64_T, ids.data(),
                     static_cast<int>(count), MPI_UINT64_T, 0, MPI_COMM_WORLD);
        all_ids = std::vector<uint64_t>();
    }

    if (params.dimension == 0) params.dimension = plan.dimension;
    if (params.family == vorn::Family::kCells && params.cells == 0) params.cells = vorn::defaultCellCount(n);
    vorn::ShardedIndex index(MPI_COMM_WORLD, params);
    if (params.family == vorn::Family::kCells) {
        const std::vector<uint64_t> sample = sampleRows(params, n);
        const std::vector<float> sample_rows = gatherSample(sample, first, part, plan.dimension, rank, ranks);
        index.train(root ? sample.size() : 0, sample_rows.data(), o.threads);
    }
    const size_t stored = index.addParts(part.count(), ids.data(), part.count() > 0 ? part.row(0) : nullptr, o.threads);
    finishShardedBuild(o, &index, stored, n);
}

void runShardedSearch(const SearchOptions& given) {
    const bool root = worldRank() == 0;
    onEveryRank([&] {
        if (root) checkApart({{"INDEX", given.index}, {"QUERIES", given.queries}}, {{"--out", given.out}});
    });
    const std::unique_ptr<vorn::ShardedIndex> index = vorn::ShardedIndex::load(MPI_COMM_WORLD, given.index);
    const size_t stored = index->size();
    SearchOptions o = given;
    Dataset queries;
    onEveryRank([&] {
        checkSearchSettings(given, index->shard().params());
        if (!given.allowed.empty()) {
            fail("--allowed is taken by a search in one process; a search under mpirun does not filter its "
                 "shards' answers yet.");
        }
        if (!root) return;
        o.k = cappedK(given, stored);
        MemoryBudget budget{defaultMemoryBudget()};
        queries = readVectors(o.queries, index->shard().dimension(), "test", &budget);
        chargeAnswers(&budget, queries.count(), o.k, o.queries);
    });
    MPI_Bcast(&o.k, 1, MPI_INT, 0, MPI_COMM_WORLD);
    const size_t nq = root ? queries.count() : 0;
    const vorn::ShardedResults answers =
        index->searchBatch(nq, nq > 0 ? queries.row(0) : nullptr, o.k, searchParams(o), o.threads);
    onEveryRank([&] {
        if (!root) return;
        vorn::SearchResults results = answers.results;
        results.count = nq;
        results.k = o.k;
        writeAnswers(o, results);
    });
}

}  // namespace

// Started by mpirun (OpenMPI or a PMI launcher) with more than one rank.
bool launchedByMpirun() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

// Under mpirun with more than one rank, build and search are sharded and
// add and info refuse; only rank 0 speaks, and every rank ends with the
// same status.
std::optional<int> runUnderMpirun(int* argc, char*** argv, const Chosen& chosen) {
    MPI_Init(argc, argv);
    int ranks = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    if (ranks <= 1) {
        MPI_Finalize();
        return std::nullopt;
    }
    const bool root = worldRank() == 0;
    int status = 0;
    try {
        if (chosen.add || chosen.info) {
            fail(std::string("vorn ") + (chosen.add ? "add" : "info") +
                 " runs in one process; under mpirun only build and search are sharded.");
        }
        if (chosen.build != nullptr) runShardedBuild(*chosen.build);
        if (chosen.search != nullptr) runShardedSearch(*chosen.search);
    } catch (const InputError& e) {
        if (root) std::fprintf(stderr, "vorn: %s\n", e.message.c_str());
        status = 1;
    } catch (const vorn::Error& e) {
        if (root) std::fprintf(stderr, "vorn: %s\n", e.what());
        status = 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vorn: rank %d: out of memory.\n", worldRank());
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
    return status;
}

}  // namespace vorn_cli
