// mpi_sharded_check: vorn::ShardedIndex under mpirun, through its public
// header. Rank 0 writes a small Gaussian mixture to a fresh directory; the
// modes then check
//   equal          the sharded answers against the merge of one plain index
//                  per rank built on the same partition (with one rank: a
//                  plain index over everything), for rows sent by the root
//                  and rows read from the file, and a failure agreed on by
//                  every rank that leaves the index usable;
//   missing R      rank R is given a file that does not exist: every rank
//                  must print the same sentence and the job must end
//                  non-zero (the caller checks both, under a time limit);
//   cells          family=cells: centroids trained on rank 0 and shared,
//                  cells dealt out to the ranks, rows exchanged to their
//                  cells' ranks, queries sent only to the owners of their
//                  nprobe nearest cells; the answers against the merge of
//                  one plain index per rank over those owners;
//   blocks         family=cells, one rank: a file of many read blocks
//                  gives the shard the memory and answers of one plain
//                  index over the same rows;
//   persist        save and load of both families: the loaded index answers
//                  as the saved one; a shard missing or damaged on one rank
//                  fails the load on every rank;
//   otherfile R    rank R reads a file of the same size as the others'
//                  and other bytes: refused on every rank;
//   lies           a manifest that lies one way at a time (a flipped byte,
//                  a later version, cut short, a shard outside its folder
//                  or named twice, too large, a FIFO, a shard of another
//                  save, one id on two shards, cells given to a rank that
//                  does not hold them): the same sentence on every rank;
//   failsave R     a save that fails on rank R leaves the index saved
//                  before whole and loadable, and no new shard;
//   crashstep DIR ROUNDS   the index in DIR is the old or the new one
//                  whole, then the two are saved over each other ROUNDS
//                  times (0: until killed), for tests/mpi_crash_save.sh;
//   save DIR, load DIR   the manifest and shards in DIR, for a load by
//                  another number of ranks;
//   oom R          rank R runs with an address-space limit too small for
//                  the tables the others make: the same, for memory.
// Exit status 0 when every check holds, 1 on a failed check or an error.
#include <mpi.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"
#include "vorn/sharded.h"

namespace {

constexpr int kDimension = 8;
constexpr std::size_t kRows = 2000;
constexpr std::size_t kQueries = 97;  // not a multiple of the chunk
constexpr int kK = 10;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
}

vorn::Params params() {
    return vorn::Params::fromString(
        "r=1\nw=16\nk=4\nl=6\nsize=700\ndimension=8\noffset=3\nmax_steps=60\nlsh_type=e\n");
}

// n points around 12 centres, the same on every run.
std::vector<float> mixture(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> centre(-40.0F, 40.0F);
    std::normal_distribution<float> spread(0.0F, 3.0F);
    std::vector<float> centres(12 * kDimension);
    for (float& c : centres) c = centre(generator);
    std::vector<float> data(n * kDimension);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = generator() % 12;
        for (int e = 0; e < kDimension; ++e) {
            data[i * kDimension + static_cast<std::size_t>(e)] =
                centres[c * kDimension + static_cast<std::size_t>(e)] + spread(generator);
        }
    }
    return data;
}

void writeFvecs(const std::string& path, const std::vector<float>& data) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const std::int32_t width = kDimension;
    for (std::size_t i = 0; i < data.size() / kDimension; ++i) {
        std::fwrite(&width, sizeof width, 1, file);
        std::fwrite(data.data() + i * kDimension, sizeof(float), kDimension, file);
    }
    std::fclose(file);
}

// The answer of one plain index per rank over the same partition, merged.
vorn::SearchResults mergedPlain(const std::vector<float>& base, const std::vector<float>& queries, int ranks,
                                const vorn::SearchParams& settings) {
    std::vector<vorn::SearchResults> parts;
    for (int r = 0; r < ranks; ++r) {
        vorn::Index plain(params());
        std::vector<std::uint64_t> ids;
        std::vector<float> rows;
        for (std::size_t i = 0; i < kRows; ++i) {
            if (vorn::ShardedIndex::ownerOf(i, ranks) != r) continue;
            ids.push_back(i);
            rows.insert(rows.end(), base.begin() + static_cast<std::ptrdiff_t>(i * kDimension),
                        base.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDimension));
        }
        check(plain.addBatch(ids.size(), ids.data(), rows.data(), 1) == ids.size(), "a plain shard stores its rows");
        parts.push_back(plain.searchBatch(kQueries, queries.data(), kK, settings, 1));
    }
    vorn::SearchResults merged = parts[0];
    for (std::size_t q = 0; q < kQueries; ++q) {
        std::vector<std::pair<float, std::uint64_t>> pooled;
        std::uint32_t candidates = 0;
        for (const vorn::SearchResults& part : parts) {
            candidates += part.candidates[q];
            for (std::size_t i = 0; i < kK; ++i) {
                if (part.ids[q * kK + i] != vorn::SearchResults::kNoId) {
                    pooled.emplace_back(part.distances[q * kK + i], part.ids[q * kK + i]);
                }
            }
        }
        std::sort(pooled.begin(), pooled.end());
        for (std::size_t i = 0; i < kK; ++i) {
            merged.ids[q * kK + i] = i < pooled.size() ? pooled[i].second : vorn::SearchResults::kNoId;
            merged.distances[q * kK + i] =
                i < pooled.size() ? pooled[i].first : std::numeric_limits<float>::infinity();
        }
        merged.candidates[q] = candidates;
    }
    return merged;
}

void compare(const vorn::ShardedResults& sharded, const vorn::SearchResults& expected, int ranks,
             const std::string& what) {
    check(sharded.results.count == kQueries && sharded.results.k == kK, what + ": the shape of the answer");
    check(sharded.results.ids == expected.ids, what + ": the ids");
    // Bit for bit, not merely equal as floats.
    check(sharded.results.distances.size() == expected.distances.size() &&
              std::memcmp(sharded.results.distances.data(), expected.distances.data(),
                          expected.distances.size() * sizeof(float)) == 0,
          what + ": the distances");
    check(sharded.results.candidates == expected.candidates, what + ": the candidate counts");
    check(sharded.fanout == std::vector<std::uint32_t>(kQueries, static_cast<std::uint32_t>(ranks)),
          what + ": every query goes to every rank");
}

int runEqual(const std::string& dir, int rank, int ranks) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> queries = mixture(kQueries, 8);
    const vorn::SearchParams settings{.probes = 3, .max_candidates = 0};

    vorn::ShardedIndex from_file(MPI_COMM_WORLD, params());
    check(from_file.addFile(dir + "/base.fvecs") == kRows, "every row read from the file is stored");
    check(from_file.size() == kRows, "size counts every shard");
    for (std::size_t i = 0; i < kRows; ++i) {
        const bool here = vorn::ShardedIndex::ownerOf(i, ranks) == rank;
        if (from_file.shard().contains(i) != here) {
            check(false, "id " + std::to_string(i) + " is stored on its owner and nowhere else");
            break;
        }
    }
    // Chunks of 16 queries: the pipelined loop runs through seven chunks,
    // the last one short.
    const vorn::ShardedResults read = from_file.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);

    // The same rows sent by the root: each shard gets its own rows in their
    // input order, as it read them from the file, so it fills its tables
    // the same way.
    vorn::ShardedIndex from_root(MPI_COMM_WORLD, params());
    std::vector<std::uint64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = i;
    check(from_root.addBatch(rank == 0 ? kRows : 0, ids.data(), base.data(), 2) == kRows,
          "every row sent by the root is stored");
    const vorn::ShardedResults sent = from_root.searchBatch(kQueries, queries.data(), kK, settings, 2, 1000);

    // Each rank gives its own consecutive part of the rows: every shard
    // gets its rows in file order again.
    vorn::ShardedIndex from_parts(MPI_COMM_WORLD, params());
    const std::size_t part_begin = static_cast<std::size_t>(rank) * kRows / static_cast<std::size_t>(ranks);
    const std::size_t part_end = static_cast<std::size_t>(rank + 1) * kRows / static_cast<std::size_t>(ranks);
    check(from_parts.addParts(part_end - part_begin, ids.data() + part_begin, base.data() + part_begin * kDimension,
                              1) == kRows,
          "every row given in parts is stored");
    const vorn::ShardedResults parted = from_parts.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);

    // A NaN in the root's queries: every rank throws the same sentence, and
    // the index answers the next batch as before.
    std::vector<float> bad = queries;
    bad[5 * kDimension + 3] = std::numeric_limits<float>::quiet_NaN();
    std::string message;
    try {
        static_cast<void>(from_file.searchBatch(kQueries, bad.data(), kK, settings, 1, 16));
    } catch (const vorn::Error& e) {
        message = e.what();
    }
    check(message.rfind("rank ", 0) == 0 && message.find("not a number") != std::string::npos,
          "a NaN query fails on every rank, naming the rank: got \"" + message + "\"");
    // A filter cannot reach the other ranks: refused on every rank, not answered unfiltered.
    vorn::SearchParams filtered = settings;
    filtered.filter = [](std::uint64_t id) { return id % 2 == 0; };
    message.clear();
    try {
        static_cast<void>(from_file.searchBatch(kQueries, queries.data(), kK, filtered, 1, 16));
    } catch (const vorn::Error& e) {
        message = e.what();
    }
    check(message.find("takes no filter") != std::string::npos,
          "a filtered sharded search is refused: got \"" + message + "\"");
    vorn::SearchParams reranked = settings;
    reranked.rerank = 20;
    message.clear();
    try {
        static_cast<void>(from_file.searchBatch(kQueries, queries.data(), kK, reranked, 1, 16));
    } catch (const vorn::Error& e) {
        message = e.what();
    }
    check(message.find("takes no rerank") != std::string::npos,
          "a re-ranked sharded search is refused: got \"" + message + "\"");
    // An id twice in one batch: refused on every rank before any shard stores a row.
    std::vector<std::uint64_t> twice = {kRows + 1, kRows + 2, kRows + 1};
    message.clear();
    try {
        static_cast<void>(from_file.addBatch(rank == 0 ? 3 : 0, twice.data(), base.data(), 1));
    } catch (const vorn::Error& e) {
        message = e.what();
    }
    check(message.find("twice") != std::string::npos, "a doubled id is refused: got \"" + message + "\"");
    check(from_file.size() == kRows, "a refused batch stores nothing");
    const vorn::ShardedResults again = from_file.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);

    if (rank == 0) {
        const vorn::SearchResults expected = mergedPlain(base, queries, ranks, settings);
        compare(read, expected, ranks, "rows read from the file");
        compare(sent, expected, ranks, "rows sent by the root");
        compare(parted, expected, ranks, "rows given in parts by every rank");
        compare(again, expected, ranks, "after a failed batch");
        if (ranks == 1) {
            vorn::Index plain(params());
            check(plain.addBatch(kRows, ids.data(), base.data(), 1) == kRows, "the plain index stores every row");
            const vorn::SearchResults alone = plain.searchBatch(kQueries, queries.data(), kK, settings, 1);
            compare(read, alone, 1, "one rank against a plain index");
        }
    }
    return failures == 0 ? 0 : 1;
}

int runMissing(const std::string& dir, int rank, int missing_rank) {
    vorn::ShardedIndex index(MPI_COMM_WORLD, params());
    const std::string path = rank == missing_rank ? dir + "/absent.fvecs" : dir + "/base.fvecs";
    static_cast<void>(index.addFile(path));
    std::fputs("the missing file was not reported\n", stderr);
    return 1;
}

// Rank R reads a file of the same shape as the others' and other rows:
// refused on every rank before a row is stored.
int runOtherFile(const std::string& dir, int rank, int other_rank) {
    vorn::ShardedIndex index(MPI_COMM_WORLD, params());
    if (rank == other_rank) writeFvecs(dir + "/other.fvecs", mixture(kRows, 99));
    const std::string path = rank == other_rank ? dir + "/other.fvecs" : dir + "/base.fvecs";
    static_cast<void>(index.addFile(path));
    std::fputs("the other file was not reported\n", stderr);
    return 1;
}

vorn::Params cellParams() { return vorn::Params::fromString("family=cells\ndimension=8\ncells=16\nseed=5\n"); }

// A file of nine blocks of rows read at a time, the last one short: the
// blocks' arena growth must not be left in the shard.
int runBlocks(const std::string& dir, int rank) {
    constexpr std::size_t kMany = 36000;
    const std::vector<float> base = mixture(kMany, 11);
    const std::vector<float> queries = mixture(kQueries, 12);
    const std::string path = dir + "/blocks.fvecs";
    if (rank == 0) writeFvecs(path, base);
    vorn::ShardedIndex index(MPI_COMM_WORLD, cellParams());
    index.train(kMany, base.data(), 2);
    check(index.addFile(path) == kMany, "every row of the file is stored");
    vorn::Index plain(cellParams());
    plain.train(kMany, base.data(), 2);
    std::vector<std::uint64_t> ids(kMany);
    for (std::size_t i = 0; i < kMany; ++i) ids[i] = i;
    check(plain.addBatch(kMany, ids.data(), base.data(), 2) == kMany, "the plain index stores every row");
    const vorn::IndexStats sharded = index.shard().stats();
    const vorn::IndexStats alone = plain.stats();
    check(sharded.vector_bytes == alone.vector_bytes && sharded.overhead_bytes == alone.overhead_bytes,
          "the shard takes the memory of the plain index: " + std::to_string(sharded.overhead_bytes) + " bytes beyond " +
              "the vectors against " + std::to_string(alone.overhead_bytes));
    const vorn::SearchParams settings{.probes = 1, .max_candidates = 0, .nprobe = 3};
    const vorn::ShardedResults found = index.searchBatch(kQueries, queries.data(), kK, settings, 1);
    compare(found, plain.searchBatch(kQueries, queries.data(), kK, settings, 1), 1, "rows read in blocks");
    return failures == 0 ? 0 : 1;
}

int runCells(const std::string& dir, int rank, int ranks) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> queries = mixture(kQueries, 8);
    vorn::ShardedIndex index(MPI_COMM_WORLD, cellParams());
    std::string message;
    try {
        static_cast<void>(index.addFile(dir + "/base.fvecs"));
    } catch (const vorn::Error& e) {
        message = e.what();
    }
    check(message.find("trained before") != std::string::npos, "an untrained index refuses rows: got \"" + message + "\"");
    index.train(rank == 0 ? kRows : 0, base.data(), 2);
    check(index.cellOwners().size() == 16, "every cell has an owner");
    for (int r = 0; r < ranks; ++r) {
        check(std::count(index.cellOwners().begin(), index.cellOwners().end(), r) > 0,
              "rank " + std::to_string(r) + " owns a cell");
    }
    check(index.addFile(dir + "/base.fvecs") == kRows, "every row of the file is stored");

    // Rank 0's plain index trained on the same sample has the same centroids.
    vorn::Index trained(cellParams());
    trained.train(kRows, base.data(), 1);
    check(index.shard().centroids() == trained.centroids(), "every shard has the centroids trained on rank 0");
    std::vector<int> owner(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::span<const float> row(base.data() + i * kDimension, kDimension);
        owner[i] = index.cellOwners()[trained.buckets(row)[0]];
        if (index.shard().contains(i) != (owner[i] == rank)) {
            check(false, "id " + std::to_string(i) + " is stored on the rank of its nearest cell and nowhere else");
            break;
        }
    }

    // The same rows given in parts, one consecutive part per rank, reach
    // the same shards in the same order.
    vorn::ShardedIndex parted(MPI_COMM_WORLD, cellParams());
    parted.train(rank == 0 ? kRows : 0, base.data(), 2);
    std::vector<std::uint64_t> all_ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) all_ids[i] = i;
    const std::size_t part_begin = static_cast<std::size_t>(rank) * kRows / static_cast<std::size_t>(ranks);
    const std::size_t part_end = static_cast<std::size_t>(rank + 1) * kRows / static_cast<std::size_t>(ranks);
    check(parted.addParts(part_end - part_begin, all_ids.data() + part_begin, base.data() + part_begin * kDimension,
                          1) == kRows,
          "every row given in parts is stored");

    for (const int nprobe : {3, 16}) {
        const vorn::SearchParams settings{.probes = 1, .max_candidates = 0, .nprobe = nprobe};
        const vorn::ShardedResults found = index.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);
        const vorn::ShardedResults from_parts = parted.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);
        // A NaN in the fifth chunk, routed while the fourth is searched:
        // every rank throws, and the next batch is answered as before.
        std::vector<float> bad = queries;
        bad[70 * kDimension + 2] = std::numeric_limits<float>::quiet_NaN();
        std::string refused;
        try {
            static_cast<void>(parted.searchBatch(kQueries, bad.data(), kK, settings, 1, 16));
        } catch (const vorn::Error& e) {
            refused = e.what();
        }
        check(refused == "rank 0: the query in row 70 has a NaN or infinite component.",
              "a NaN query fails the routed search on every rank: got \"" + refused + "\"");
        const vorn::ShardedResults after = parted.searchBatch(kQueries, queries.data(), kK, settings, 1, 16);
        // One query a chunk, two chunks, one chunk: the same answers.
        std::vector<vorn::ShardedResults> chunked;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{50}, std::size_t{1000}}) {
            chunked.push_back(parted.searchBatch(kQueries, queries.data(), kK, settings, 1, chunk));
        }
        if (rank != 0) continue;
        for (const vorn::ShardedResults& other : chunked) {
            check(other.results.ids == found.results.ids && other.results.distances == found.results.distances &&
                      other.results.candidates == found.results.candidates && other.fanout == found.fanout,
                  "nprobe " + std::to_string(nprobe) + ": any chunk size answers alike");
        }
        check(after.results.ids == found.results.ids && after.fanout == found.fanout,
              "nprobe " + std::to_string(nprobe) + ": the routed search answers as before after a refused batch");
        check(from_parts.results.ids == found.results.ids && from_parts.results.distances == found.results.distances &&
                  from_parts.results.candidates == found.results.candidates && from_parts.fanout == found.fanout,
              "nprobe " + std::to_string(nprobe) + ": rows given in parts answer as rows read from the file");
        // One plain index per rank: the same centroids, runs sized for the
        // rank's part of the sample, its rows in file order.
        std::vector<vorn::SearchResults> parts;
        for (int r = 0; r < ranks; ++r) {
            std::vector<std::uint64_t> ids;
            std::vector<float> rows;
            for (std::size_t i = 0; i < kRows; ++i) {
                if (owner[i] != r) continue;
                ids.push_back(i);
                rows.insert(rows.end(), base.begin() + static_cast<std::ptrdiff_t>(i * kDimension),
                            base.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDimension));
            }
            vorn::Index plain(cellParams());
            plain.trainWith(trained.centroids(), ids.size(), rows.data(), 1);
            check(plain.addBatch(ids.size(), ids.data(), rows.data(), 1) == ids.size(), "a plain shard stores its rows");
            parts.push_back(plain.searchBatch(kQueries, queries.data(), kK, settings, 1));
        }
        bool same = true;
        for (std::size_t q = 0; q < kQueries && same; ++q) {
            const std::vector<int> targets =
                index.ranksFor(std::span<const float>(queries.data() + q * kDimension, kDimension), nprobe);
            std::vector<std::pair<float, std::uint64_t>> pooled;
            std::uint32_t candidates = 0;
            for (const int r : targets) {
                const vorn::SearchResults& part = parts[static_cast<std::size_t>(r)];
                candidates += part.candidates[q];
                for (std::size_t i = 0; i < kK; ++i) {
                    if (part.ids[q * kK + i] != vorn::SearchResults::kNoId) {
                        pooled.emplace_back(part.distances[q * kK + i], part.ids[q * kK + i]);
                    }
                }
            }
            std::sort(pooled.begin(), pooled.end());
            same = found.fanout[q] == targets.size() && found.results.candidates[q] == candidates;
            for (std::size_t i = 0; i < kK && same; ++i) {
                const bool have = i < pooled.size();
                same = found.results.ids[q * kK + i] == (have ? pooled[i].second : vorn::SearchResults::kNoId) &&
                       (!have || std::memcmp(&found.results.distances[q * kK + i], &pooled[i].first, sizeof(float)) == 0);
            }
            check(same, "nprobe " + std::to_string(nprobe) + ", query " + std::to_string(q) +
                            ": the merge over the owners of its cells");
        }
        if (nprobe == 16) {
            const std::uint32_t owners_of_all = static_cast<std::uint32_t>(ranks);
            check(std::all_of(found.fanout.begin(), found.fanout.end(),
                              [&](std::uint32_t f) { return f == owners_of_all; }),
                  "with every cell probed every rank is asked");
        }
    }
    return failures == 0 ? 0 : 1;
}

std::string expectFailure(const std::function<void()>& work) {
    try {
        work();
    } catch (const vorn::Error& e) {
        return e.what();
    }
    return "no error";
}

bool sameAnswers(const vorn::ShardedResults& a, const vorn::ShardedResults& b) {
    return a.results.ids == b.results.ids && a.results.candidates == b.results.candidates &&
           a.fanout == b.fanout &&
           std::memcmp(a.results.distances.data(), b.results.distances.data(),
                       a.results.distances.size() * sizeof(float)) == 0;
}

int runPersist(const std::string& dir, int rank, int ranks) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> queries = mixture(kQueries, 8);
    for (const bool cells : {false, true}) {
        const std::string family = cells ? "cells" : "lsh";
        const std::string path = dir + "/" + family + ".index";
        const vorn::SearchParams settings{.probes = 3, .max_candidates = 0, .nprobe = 3};
        vorn::ShardedResults before;
        {
            vorn::ShardedIndex index(MPI_COMM_WORLD, cells ? cellParams() : params());
            index.train(rank == 0 ? kRows : 0, base.data(), 1);
            check(index.addFile(dir + "/base.fvecs") == kRows, family + ": every row is stored");
            before = index.searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
            index.save(path);
        }
        const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
        check(loaded->size() == kRows, family + ": the loaded index holds every row");
        const vorn::ShardedResults after = loaded->searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
        if (rank == 0) check(sameAnswers(before, after), family + ": the loaded index answers as the saved one");

        // One shard damaged, then one missing: every rank throws the same sentence.
        const int victim = ranks - 1;
        const std::string shard = path + "." + std::to_string(victim) + "-of-" + std::to_string(ranks) + ".g1.vorn";
        if (rank == 0) std::filesystem::resize_file(shard, std::filesystem::file_size(shard) / 2);
        MPI_Barrier(MPI_COMM_WORLD);
        std::string message = expectFailure([&] { static_cast<void>(vorn::ShardedIndex::load(MPI_COMM_WORLD, path)); });
        check(message.rfind("rank " + std::to_string(victim) + ": ", 0) == 0 &&
                  message.find(std::to_string(victim) + "-of-") != std::string::npos,
              family + ": a damaged shard fails every rank, naming it: got \"" + message + "\"");
        if (rank == 0) std::filesystem::remove(shard);
        MPI_Barrier(MPI_COMM_WORLD);
        message = expectFailure([&] { static_cast<void>(vorn::ShardedIndex::load(MPI_COMM_WORLD, path)); });
        check(message.rfind("rank " + std::to_string(victim) + ": ", 0) == 0,
              family + ": a missing shard fails every rank: got \"" + message + "\"");
    }
    const std::string message =
        expectFailure([&] { static_cast<void>(vorn::ShardedIndex::load(MPI_COMM_WORLD, dir + "/absent.index")); });
    check(message.find("absent.index") != std::string::npos, "a missing manifest fails: got \"" + message + "\"");
    return failures == 0 ? 0 : 1;
}

std::string fileText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// The manifest with its checksum line made right again after an edit.
std::string resealed(std::string text) {
    const std::size_t at = text.rfind("checksum=");
    text.resize(at);
    char line[32];
    std::snprintf(line, sizeof line, "checksum=%08x\n", vorn::crc32c(text.data(), text.size()));
    return text + line;
}

// The value of the line of text that begins with key, and where it begins.
std::size_t lineOf(const std::string& text, const std::string& key, std::size_t from = 0) {
    return text.find("\n" + key, from) + 1;
}

std::string replaceLine(std::string text, std::size_t at, const std::string& line) {
    const std::size_t end = text.find('\n', at);
    return text.replace(at, end - at, line);
}

// A manifest that lies, one way at a time: every rank refuses it with the
// same sentence, or, for shards that hold the same ids, the search does.
int runManifestLies(const std::string& dir, int rank, int ranks) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> queries = mixture(kQueries, 8);
    const vorn::SearchParams settings{.probes = 3, .max_candidates = 0, .nprobe = 3};
    for (const bool cells : {false, true}) {
        const std::string family = cells ? "cells" : "lsh";
        const std::string path = dir + "/" + family + ".index";
        {
            vorn::ShardedIndex index(MPI_COMM_WORLD, cells ? cellParams() : params());
            index.train(rank == 0 ? kRows : 0, base.data(), 1);
            static_cast<void>(index.addFile(dir + "/base.fvecs"));
            index.save(path);
        }
        const std::string good = rank == 0 ? fileText(path) : std::string();
        const std::string shard0 = path + ".0-of-" + std::to_string(ranks) + ".g1.vorn";
        const std::string shard1 = path + ".1-of-" + std::to_string(ranks) + ".g1.vorn";
        struct Lie {
            std::string name;
            std::function<void()> make;  // on rank 0
            std::string expected;        // in every rank's sentence
            bool at_search;              // the load succeeds, the search refuses
        };
        std::vector<Lie> lies = {
            {"a flipped byte", [&] { writeText(path, replaceLine(good, lineOf(good, "ranks="), "ranks=" + std::to_string(ranks) + " ")); },
             "checksum does not match", false},
            {"a later version", [&] { writeText(path, resealed("vorn sharded index 3" + good.substr(good.find('\n')))); },
             "reads versions 1 and 2", false},
            {"cut short", [&] { writeText(path, good.substr(0, good.rfind("checksum="))); }, "no checksum line at its end", false},
            {"a shard outside the folder", [&] {
                 const std::size_t at = lineOf(good, "shard=");
                 const std::string line = good.substr(at, good.find('\n', at) - at);
                 writeText(path, resealed(replaceLine(good, at, line.substr(0, line.rfind(' ') + 1) + "/etc/passwd")));
             }, "is not a plain file name in the manifest's folder", false},
            {"a shard named twice", [&] {
                 if (ranks < 2) return writeText(path, resealed(replaceLine(good, lineOf(good, "ranks="), "ranks=0")));
                 const std::size_t first = lineOf(good, "shard=");
                 const std::size_t second = lineOf(good, "shard=", first);
                 writeText(path, resealed(replaceLine(good, second, good.substr(first, good.find('\n', first) - first))));
             }, ranks < 2 ? "ranks is 0" : "is named twice", false},
            {"a manifest too large", [&] { writeText(path, good + std::string(5U << 20, '\n')); }, "larger than a manifest may be",
             false},
            {"a FIFO", [&] {
                 std::filesystem::remove(path);
                 mkfifo(path.c_str(), 0600);
             }, "is not a regular file", false},
            {"a shard of another save", [&] {
                 writeText(path, good);
                 std::filesystem::copy_file(shard0, path + ".saved-shard", std::filesystem::copy_options::overwrite_existing);
                 std::ofstream(shard0, std::ios::app) << "x";
             }, "is not the one the manifest", false},
        };
        if (ranks >= 2 && !cells) {
            // Shard 1 replaced by shard 0 and the manifest sealed to match:
            // every id of rank 0 is now on two shards.
            lies.push_back({"one id on two shards", [&] {
                                const std::string bytes = fileText(shard0);
                                writeText(shard1, bytes);
                                std::string text = good;
                                const std::size_t at = lineOf(text, "shard=", lineOf(text, "shard="));
                                char head[64];
                                std::snprintf(head, sizeof head, "shard=%zu %08x ", bytes.size(),
                                              vorn::crc32c(bytes.data(), bytes.size()));
                                const std::string line = text.substr(at, text.find('\n', at) - at);
                                writeText(path, resealed(replaceLine(text, at, head + line.substr(line.rfind(' ') + 1))));
                            }, "is held by the shards of ranks 0 and 1", true});
        }
        if (cells && ranks >= 2) {
            lies.push_back({"every cell given to rank 0", [&] {
                                const std::size_t at = lineOf(good, "cell_owners=");
                                std::string owners = "cell_owners=0";
                                for (int c = 1; c < 16; ++c) owners += ",0";
                                writeText(path, resealed(replaceLine(good, at, owners)));
                            }, "but the shard", false});
        }
        for (const Lie& lie : lies) {
            if (rank == 0) lie.make();
            MPI_Barrier(MPI_COMM_WORLD);
            const std::string message = expectFailure([&] {
                const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
                if (lie.at_search) {
                    static_cast<void>(loaded->searchBatch(kQueries, queries.data(), kK, settings, 1, 32));
                } else {
                    std::fputs("loaded\n", stderr);
                }
            });
            check(message.find(lie.expected) != std::string::npos,
                  family + ", " + lie.name + ": expected \"" + lie.expected + "\", got \"" + message + "\"");
            // Every rank has the same sentence.
            const std::string root = [&] {
                std::vector<char> text(message.begin(), message.end());
                int length = static_cast<int>(text.size());
                MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
                text.resize(static_cast<std::size_t>(length));
                MPI_Bcast(text.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
                return std::string(text.begin(), text.end());
            }();
            check(root == message, family + ", " + lie.name + ": rank " + std::to_string(rank) + " says \"" + message +
                                       "\", rank 0 \"" + root + "\"");
            MPI_Barrier(MPI_COMM_WORLD);
            if (rank == 0) {
                std::filesystem::remove(path);
                writeText(path, good);
                if (std::filesystem::exists(path + ".saved-shard")) {
                    std::filesystem::rename(path + ".saved-shard", shard0);
                }
            }
            MPI_Barrier(MPI_COMM_WORLD);
        }
        if (ranks >= 2 && !cells) {
            // Undo the copied shard with a fresh save.
            vorn::ShardedIndex index(MPI_COMM_WORLD, params());
            static_cast<void>(index.addFile(dir + "/base.fvecs"));
            index.save(path);
        }
        const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
        check(loaded->size() == kRows, family + ": the manifest put back loads");
    }
    return failures == 0 ? 0 : 1;
}

// A save that fails on one rank (its shard's name is taken by a folder, as
// a full disk or a lost mount would fail it): every rank throws, no new
// shard is left, and the index saved before still loads and answers as it
// did; the next save that can succeed replaces it and removes its shards.
int runFailedSave(const std::string& dir, int rank, int ranks, int victim) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> more = mixture(300, 9);
    const std::vector<float> queries = mixture(kQueries, 8);
    const vorn::SearchParams settings{.probes = 3, .max_candidates = 0, .nprobe = 3};
    const std::string path = dir + "/saved.index";
    const auto shardOf = [&](int r, int generation) {
        return path + "." + std::to_string(r) + "-of-" + std::to_string(ranks) + ".g" + std::to_string(generation) +
               ".vorn";
    };
    vorn::ShardedIndex index(MPI_COMM_WORLD, params());
    static_cast<void>(index.addFile(dir + "/base.fvecs"));
    index.save(path);
    const vorn::ShardedResults first = index.searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
    std::vector<std::uint64_t> ids(300);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kRows + i;
    static_cast<void>(index.addBatch(rank == 0 ? ids.size() : 0, ids.data(), more.data(), 1));
    const vorn::ShardedResults second = index.searchBatch(kQueries, queries.data(), kK, settings, 1, 32);

    if (rank == victim) std::filesystem::create_directory(shardOf(victim, 2));
    MPI_Barrier(MPI_COMM_WORLD);
    const std::string message = expectFailure([&] { index.save(path); });
    check(message.rfind("rank " + std::to_string(victim) + ": ", 0) == 0,
          "the failed save names rank " + std::to_string(victim) + ": got \"" + message + "\"");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        check(name.find(".g2.") == std::string::npos || entry.is_directory(), "the failed save left " + name);
    }
    {
        const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
        check(loaded->size() == kRows, "the index saved before keeps its rows");
        const vorn::ShardedResults answers = loaded->searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
        if (rank == 0) check(sameAnswers(first, answers), "the index saved before answers as it did");
    }
    if (rank == victim) std::filesystem::remove(shardOf(victim, 2));
    MPI_Barrier(MPI_COMM_WORLD);
    index.save(path);
    const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
    check(loaded->size() == kRows + 300, "the next save holds every row");
    const vorn::ShardedResults answers = loaded->searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
    if (rank == 0) check(sameAnswers(second, answers), "the next save answers as the index did");
    check(!std::filesystem::exists(shardOf(rank, 1)), "the shards of the generation before are removed");
    return failures == 0 ? 0 : 1;
}

// One step of the crash check (tests/mpi_crash_save.sh kills each run with
// SIGKILL somewhere in its saves): the sharded index in target, if any,
// must load and be the old index or the new one whole, its answers those
// of one of them; then the two are saved over each other, the smaller and
// the larger in turn, until the process is killed (or for `rounds`).
int runCrashStep(const std::string& target, int rank, int rounds) {
    const std::vector<float> base = mixture(kRows, 7);
    const std::vector<float> more = mixture(300, 9);
    const std::vector<float> queries = mixture(kQueries, 8);
    const vorn::SearchParams settings{.probes = 3, .max_candidates = 0, .nprobe = 3};
    std::vector<std::uint64_t> ids(kRows + 300);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::vector<float> rows = base;
    rows.insert(rows.end(), more.begin(), more.end());
    vorn::ShardedIndex smaller(MPI_COMM_WORLD, params());
    static_cast<void>(smaller.addBatch(rank == 0 ? kRows : 0, ids.data(), rows.data(), 1));
    vorn::ShardedIndex larger(MPI_COMM_WORLD, params());
    static_cast<void>(larger.addBatch(rank == 0 ? ids.size() : 0, ids.data(), rows.data(), 1));
    const std::string path = target + "/crash.index";
    if (std::filesystem::exists(path)) {
        const std::unique_ptr<vorn::ShardedIndex> loaded = vorn::ShardedIndex::load(MPI_COMM_WORLD, path);
        const std::size_t size = loaded->size();
        check(size == kRows || size == kRows + 300, "the index after a kill has " + std::to_string(size) + " rows");
        const vorn::ShardedResults answers = loaded->searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
        const vorn::ShardedResults want =
            (size == kRows ? smaller : larger).searchBatch(kQueries, queries.data(), kK, settings, 1, 32);
        if (rank == 0) check(sameAnswers(answers, want), "the index after a kill answers as the one saved whole");
        if (failures > 0) return 1;
        std::puts(size == kRows ? "old" : "new");
        std::fflush(stdout);
    }
    if (rounds == 0) {
        std::puts("saving");
        std::fflush(stdout);
    }
    for (int round = 0; rounds == 0 || round < rounds; ++round) {
        (round % 2 == 0 ? larger : smaller).save(path);
    }
    return failures == 0 ? 0 : 1;
}

int runSave(const std::string& target, int rank) {
    vorn::ShardedIndex index(MPI_COMM_WORLD, params());
    const std::vector<float> base = mixture(kRows, 7);
    std::vector<std::uint64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = i;
    static_cast<void>(index.addBatch(rank == 0 ? kRows : 0, ids.data(), base.data(), 1));
    index.save(target + "/saved.index");
    return 0;
}

int runLoad(const std::string& target) {
    static_cast<void>(vorn::ShardedIndex::load(MPI_COMM_WORLD, target + "/saved.index"));
    std::fputs("a load by another number of ranks was not refused\n", stderr);
    return 1;
}

int runOutOfMemory(int rank, int starved_rank) {
    vorn::Params big = params();
    big.size = 2000000;  // 6 tables of 2,000,000 slots: hundreds of megabytes, never touched
    if (rank == starved_rank) {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::size_t used = 0;
        if (std::FILE* status = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(status, "%zu", &used) != 1) used = 0;
            std::fclose(status);
        }
        limit.rlim_cur = static_cast<rlim_t>(used) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64U << 20);
        setrlimit(RLIMIT_AS, &limit);
    }
    vorn::ShardedIndex index(MPI_COMM_WORLD, big);
    std::fputs("the exhausted memory was not reported\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    const std::string mode = argc > 1 ? argv[1] : "";

    // Rank 0 makes the directory and the data; the others learn its name.
    char dir[4096] = {};
    if (rank == 0) {
        const std::string pattern = (std::filesystem::temp_directory_path() / "vorn_mpi_XXXXXX").string();
        std::snprintf(dir, sizeof dir, "%s", pattern.c_str());
        if (mkdtemp(dir) == nullptr) {
            std::perror("mkdtemp");
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
        writeFvecs(std::string(dir) + "/base.fvecs", mixture(kRows, 7));
    }
    MPI_Bcast(dir, sizeof dir, MPI_CHAR, 0, MPI_COMM_WORLD);

    int status = 1;
    try {
        if (mode == "equal") {
            status = runEqual(dir, rank, ranks);
        } else if (mode == "missing" && argc > 2) {
            status = runMissing(dir, rank, std::atoi(argv[2]));
        } else if (mode == "cells") {
            status = runCells(dir, rank, ranks);
        } else if (mode == "blocks") {
            status = runBlocks(dir, rank);
        } else if (mode == "persist") {
            status = runPersist(dir, rank, ranks);
        } else if (mode == "otherfile" && argc > 2) {
            status = runOtherFile(dir, rank, std::atoi(argv[2]));
        } else if (mode == "lies") {
            status = runManifestLies(dir, rank, ranks);
        } else if (mode == "failsave" && argc > 2) {
            status = runFailedSave(dir, rank, ranks, std::atoi(argv[2]));
        } else if (mode == "crashstep" && argc > 3) {
            status = runCrashStep(argv[2], rank, std::atoi(argv[3]));
        } else if (mode == "save" && argc > 2) {
            status = runSave(argv[2], rank);
        } else if (mode == "load" && argc > 2) {
            status = runLoad(argv[2]);
        } else if (mode == "oom" && argc > 2) {
            status = runOutOfMemory(rank, std::atoi(argv[2]));
        } else {
            if (rank == 0) std::fputs("usage: mpi_sharded_check equal | cells | blocks | persist | otherfile RANK | lies | failsave RANK | crashstep DIR ROUNDS | save DIR | load DIR | missing RANK | oom RANK\n", stderr);
        }
    } catch (const vorn::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    int worst = 0;
    MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0) std::filesystem::remove_all(dir);
    MPI_Finalize();
    return worst;
}
