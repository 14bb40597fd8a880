// vorn_cli.cpp: the vorn command line. Builds an index from a configuration
// and a data file, adds to a saved index, searches it and describes it:
//   vorn build --config FILE --data BASE [--ids FILE] --out INDEX
//   vorn add INDEX DATA [--ids FILE]
//   vorn search INDEX QUERIES --k 10 [--probes N | --nprobe N] [--threads N] [--out FILE]
//   vorn info INDEX
// Built with MPI and started by mpirun with more than one rank, build and
// search run on a vorn::ShardedIndex: every rank reads its own part of a
// data file that can be read by rows (rank 0 all of any other), rank 0
// reads the queries and writes the answers, the shards are saved beside
// the manifest at --out / INDEX.
// Exit status 0 on success, 1 for bad input (one sentence saying what and
// where), 2 for a command line it cannot read.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>
#include <vorn/index.h>
#ifdef VORN_CLI_MPI
#include <vorn/sharded.h>
#endif

#include "datasets.h"
#include "progress.h"
#include "safe_io.h"

namespace {

// Bad input: the message is the whole sentence.
struct InputError {
    // Not derived from std::exception, so a handler for that type does not see it: main and
    // onEveryRank name InputError itself. They print or pass on the text as it stands, which is
    // why it must be a full sentence with its own full stop.
    std::string message;
};

// Ends the current command by unwinding to the handlers in main, so destructors run on the way. A
// FILE pointer is not closed by that; see readIds, which closes its own before failing.
[[noreturn]] void fail(const std::string& message) { throw InputError{message}; }

// Turns the convention of the file readers and writers, an error sentence or an empty string for
// success, into an exception. Wrap such a call in this, or its failure goes unnoticed.
void check(const std::string& error) {
    if (!error.empty()) fail(error);
}

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

// A dimension of 0 or less means that none is fixed yet, and then any found passes. With 128
// fixed, a file of 96 components fails here, before its rows reach an index that steps through
// them by its own dimension.
void checkDimension(const std::string& path, int32_t found, int32_t dimension) {
    if (dimension > 0 && found != dimension) {
        fail("the vectors of " + inQuotes(path) + " have " + std::to_string(found) +
             " components; the index holds vectors of " + std::to_string(dimension) + ".");
    }
}

// dimension tells a text trace how many numbers make one vector; hdf5_dataset names the dataset to
// take from an HDF5 file, "train" for stored vectors and "test" for queries in the callers below.
LoadOptions loadOptions(int32_t dimension, const char* hdf5_dataset) {
    LoadOptions options;
    options.dimension = dimension;
    options.dataset = hdf5_dataset;
    return options;
}

// The vectors of an input opened already, which index vectors of dimension
// (0: any) are made of.
Dataset readOpened(VectorInput* input, const std::string& path, int32_t dimension, MemoryBudget* budget) {
    // Split from readVectors because a sharded build opens its input first, to ask whether it can
    // be read by rows, and only then reads it whole through here. The dimension is compared after
    // the read, when data carries the one found.
    Dataset data;
    check(input->read(budget, &data));
    checkDimension(path, data.dimension, dimension);
    return data;
}

// The vectors of path, in any format the readers know; a text trace has
// dimension numbers per vector.
Dataset readVectors(const std::string& path, int32_t dimension, const char* hdf5_dataset, MemoryBudget* budget) {
    VectorInput input;
    check(input.open(path, loadOptions(dimension, hdf5_dataset)));
    return readOpened(&input, path, dimension, budget);
}

// The ids of a data file: row numbers from 0, or those of ids_path, one per
// row: decimal numbers separated by white space, or an .ivecs file of one
// value per record.
std::vector<uint64_t> readIds(const std::string& ids_path, size_t rows) {
    // On return there is exactly one id per row, ids[i] for row i: both kinds of file end at the
    // count check at the bottom, and callers index ids by row without looking again. Doubles are
    // not looked for here; addAll and firstDoubled do that.
    std::vector<uint64_t> ids;
    if (ids_path.empty()) {
        ids.resize(rows);
        for (size_t i = 0; i < rows; ++i) ids[i] = i;
        return ids;
    }
    const bool ivecs = ids_path.size() >= 6 && (ids_path.ends_with(".ivecs") || ids_path.ends_with(".ivecs.gz"));
    if (ivecs) {
        std::vector<int32_t> values;
        int32_t dimension = 0;
        size_t count = 0;
        check(loadIntVectors(ids_path, &values, &dimension, &count));
        // An empty file has no record to judge, so it passes this test and is left to the count
        // check below, which refuses it unless there are no vectors either.
        if (count > 0 && dimension != 1) {
            fail("the ids file " + inQuotes(ids_path) + " has records of " + std::to_string(dimension) +
                 " values; it needs one id per record.");
        }
        for (size_t i = 0; i < values.size(); ++i) {
            // The values are signed 32-bit numbers. Without this test the cast below would turn -1
            // into 18446744073709551615 instead of refusing it.
            if (values[i] < 0) fail("id " + std::to_string(values[i]) + " in record " + std::to_string(i) + " of " +
                                    inQuotes(ids_path) + " is negative.");
            ids.push_back(static_cast<uint64_t>(values[i]));
        }
    } else {
        std::FILE* in = std::fopen(ids_path.c_str(), "r");
        if (in == nullptr) fail("cannot open the ids file " + inQuotes(ids_path) + ".");
        std::string token;
        size_t line = 1;
        // Ends the token collected so far, if there is one: runs of white space call this with an
        // empty token, which is no id. Otherwise the token is appended as an id or the whole read
        // fails.
        auto take = [&]() {
            if (token.empty()) return;
            // strtoull by itself accepts a leading sign and stops quietly at the first other
            // character, so "-1" would wrap to a huge id and "12x" would read as 12. Only plain
            // digits get as far as the conversion.
            const bool digits = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
            // strtoull reports overflow only through errno and does not reset it on success, so a
            // value left by an earlier call would look like an overflow. 18446744073709551615,
            // with 20 digits, passes; 18446744073709551616 sets ERANGE. Longer tokens are refused
            // even when they are only padded with zeros.
            errno = 0;
            const unsigned long long value = digits ? std::strtoull(token.c_str(), nullptr, 10) : 0;
            if (!digits || errno == ERANGE || token.size() > 20) {
                // fail throws past the fclose at the end of this branch, so the file is closed
                // here first.
                std::fclose(in);
                fail("line " + std::to_string(line) + " of the ids file " + inQuotes(ids_path) + " has " +
                     inQuotes(token) + ", which is not an id from 0 to 18446744073709551615.");
            }
            ids.push_back(value);
            token.clear();
        };
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                // The token is taken before the line is counted: one that ends at a newline
                // belongs to the line before it, and the message must name that line.
                take();
                if (c == '\n') ++line;
            } else {
                token.push_back(static_cast<char>(c));
            }
        }
        // The last id may end at the end of the file with no white space after it.
        take();
        // fgetc returns EOF for a read error as well as for the end of the file, so the two are
        // told apart here, while the stream is still open.
        const bool bad = std::ferror(in) != 0;
        std::fclose(in);
        if (bad) fail("cannot read the ids file " + inQuotes(ids_path) + ".");
    }
    if (ids.size() != rows) {
        fail("the ids file " + inQuotes(ids_path) + " has " + std::to_string(ids.size()) + " ids for " +
             std::to_string(rows) + " vectors.");
    }
    return ids;
}

// Adds data under ids, checking every row first so that a bad one names its
// row in the file and changes nothing. A row that finds no slot ends the
// run unless skip_unplaced; the number of such rows is returned.
size_t addAll(vorn::Index* index, const Dataset& data, const std::vector<uint64_t>& ids, const std::string& data_path,
              bool skip_unplaced, int threads) {
    // ids must hold one id per row of data, as readIds ensures. The work goes in two passes: the
    // first only looks, the second changes the index. An id can clash with one stored earlier or
    // with one of this same file; contains finds the first kind and seen the second, since nothing
    // of the file is stored during the first pass.
    const size_t n = data.count();
    std::unordered_set<uint64_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = data.row(i);
        for (int32_t e = 0; e < data.dimension; ++e) {
            // One component that is not finite spoils each distance computed with its row, so the
            // row is refused before it is stored.
            if (!std::isfinite(row[e])) {
                fail("component " + std::to_string(e) + " of vector " + std::to_string(i) + " of " +
                     inQuotes(data_path) + " is " + (std::isnan(row[e]) ? "not a number" : "infinite") + ".");
            }
        }
        if (index->contains(ids[i])) {
            fail("id " + std::to_string(ids[i]) + " of vector " + std::to_string(i) + " of " + inQuotes(data_path) +
                 " is in the index already.");
        }
        if (!seen.insert(ids[i]).second) {
            fail("id " + std::to_string(ids[i]) + " comes twice, again for vector " + std::to_string(i) + " of " +
                 inQuotes(data_path) + ".");
        }
    }
    Progress progress("adding", n);
    size_t done = 0;
    size_t unplaced = 0;
    // Adding in chunks lets the progress bar move between calls. With 10000 rows the chunks are
    // 4096, 4096 and 1808.
    constexpr size_t kChunk = 4096;
    while (done < n) {
        const size_t count = std::min(kChunk, n - done);
        const size_t stored = index->addBatch(count, ids.data() + done, data.row(done), threads);
        done += stored;
        // A short count means that the row right after the stored ones found no slot. If the
        // second chunk starts at row 4096 and stores 100, done becomes 4196, and that is the row
        // reported. When skipping, it is counted and stepped over, and the next chunk starts at
        // 4197, so the rest of the broken chunk is offered again.
        if (stored < count) {
            if (!skip_unplaced) {
                // By now earlier rows are in the index, but only in memory: both callers save
                // after this function returns, so throwing here leaves the file on disk as it was.
                fail("vector " + std::to_string(done) + " of " + inQuotes(data_path) + " (id " + std::to_string(ids[done]) +
                     ") found no slot within max_steps kick-outs: the tables are too full (" +
                     std::to_string(index->size()) + " stored); nothing was written (--skip-unplaced stores the rest).");
            }
            ++unplaced;
            ++done;
        }
        progress.update(done);
    }
    progress.finish();
    return unplaced;
}

// Goes to the standard error, like the other messages about the run. With 10 rows and 2 unplaced
// it says 8 of 10, while index.size() also counts what a loaded index held before.
void reportAdded(const vorn::Index& index, size_t rows, size_t unplaced) {
    std::fprintf(stderr, "added %zu of %zu vectors", rows - unplaced, rows);
    if (unplaced > 0) std::fprintf(stderr, " (%zu found no slot)", unplaced);
    std::fprintf(stderr, "; the index holds %zu\n", index.size());
}

// Called before anything is read or written, so that a command line whose output would overwrite
// one of its own inputs ends with both files untouched. Each path goes with the name the user
// knows it by.
void checkApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    check(checkOutputsApart(inputs, outputs));
}

// build

struct BuildOptions {
    std::string config;
    std::string data;
    // Empty when the option is not given; the rows are then numbered from 0.
    std::string ids;
    std::string out;
    int threads = 0;
    bool skip_unplaced = false;
};

void runBuild(const BuildOptions& o) {
    // The order matters: paths are compared before any work, the dimension is settled before the
    // index is made from params, and the save comes last, after addAll can no longer fail. A
    // failed build therefore leaves no new index at --out.
    checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
    // A configuration without a dimension takes the data's.
    vorn::Params params = vorn::Params::fromFile(o.config);
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset data = readVectors(o.data, params.dimension, "train", &budget);
    // A dimension of 0 let readVectors accept any file; the index itself needs the real one. If
    // the configuration names a dimension, the read has already checked the data against it.
    if (params.dimension == 0) params.dimension = data.dimension;
    vorn::Index index(params);
    const std::vector<uint64_t> ids = readIds(o.ids, data.count());
    const size_t unplaced = addAll(&index, data, ids, o.data, o.skip_unplaced, o.threads);
    index.save(o.out);
    reportAdded(index, data.count(), unplaced);
}

// add

struct AddOptions {
    std::string index;
    std::string data;
    std::string ids;
    int threads = 0;
    bool skip_unplaced = false;
};

void runAdd(const AddOptions& o) {
    // INDEX is both read and replaced, which is the purpose of the command, so it stands only
    // among the outputs. The data and the ids must be other files.
    checkApart({{"DATA", o.data}, {"--ids", o.ids}}, {{"INDEX", o.index}});
    vorn::Index index = vorn::Index::load(o.index);
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset data = readVectors(o.data, index.dimension(), "train", &budget);
    // Without --ids the numbering starts from 0 again for each data file, whatever the index
    // holds. Adding a second file to an index built with row numbers therefore fails in addAll at
    // the first id already stored, so such a file needs --ids.
    const std::vector<uint64_t> ids = readIds(o.ids, data.count());
    const size_t unplaced = addAll(&index, data, ids, o.data, o.skip_unplaced, o.threads);
    // Reached only when all rows were stored or skipped on request; until then the saved index is
    // unchanged.
    index.save(o.index);
    reportAdded(index, data.count(), unplaced);
}

// search

struct SearchOptions {
    std::string index;
    std::string queries;
    int k = 10;
    int probes = 1;
    int nprobe = 1;
    int max_candidates = 0;
    bool own_bucket_only = false;
    int threads = 0;
    std::string out;
};

std::string distanceText(float distance) {
    // Spelled out here so that the text does not depend on how printf writes an infinity. Nine
    // significant digits are enough to read the same float back: 0.1f is written as 0.100000001.
    if (std::isinf(distance)) return "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(distance));
    return text;
}

// Makes the mark for a missing neighbour -1 in all the output formats, since it goes through here
// for each of them.
int64_t shownId(uint64_t id) {
    return id == vorn::SearchResults::kNoId ? -1 : static_cast<int64_t>(id);
}

void writeAnswers(const SearchOptions& o, const vorn::SearchResults& results);

// Shared by the plain and the sharded search, so that an option added here reaches both.
// Designated initializers must stay in the order in which SearchParams declares its fields, or
// this does not compile.
vorn::SearchParams searchParams(const SearchOptions& o) {
    return vorn::SearchParams{.probes = o.probes,
                              .max_candidates = o.max_candidates,
                              .nprobe = o.nprobe,
                              .own_bucket_only = o.own_bucket_only};
}

void runSearch(const SearchOptions& o) {
    checkApart({{"INDEX", o.index}, {"QUERIES", o.queries}}, {{"--out", o.out}});
    const vorn::Index index = vorn::Index::load(o.index);
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset queries = readVectors(o.queries, index.dimension(), "test", &budget);
    const vorn::SearchParams search = searchParams(o);
    const size_t nq = queries.count();
    // Searched in blocks, so that the bar moves.
    vorn::SearchResults results;
    // The blocks are joined into one result laid out as a single search would give it: k entries
    // per query, query q starting at q * k. writeAnswers relies on count, k and that layout.
    results.count = nq;
    results.k = o.k;
    {
        Progress progress("searching", nq);
        constexpr size_t kBlock = 1024;
        // With 2500 queries the blocks hold 1024, 1024 and 452. The second condition lets the loop
        // run once for an empty query file: count is then 0, the index still gets to judge the
        // parameters, and the break below ends the loop.
        for (size_t first = 0; first < nq || first == 0; first += kBlock) {
            const size_t count = std::min(kBlock, nq - first);
            vorn::SearchResults block = index.searchBatch(count, queries.row(first), o.k, search, o.threads);
            results.ids.insert(results.ids.end(), block.ids.begin(), block.ids.end());
            results.distances.insert(results.distances.end(), block.distances.begin(), block.distances.end());
            progress.update(first + count);
            if (count == 0) break;
        }
        progress.finish();
    }
    writeAnswers(o, results);
}

// The answers of nq queries, k per query, where --out says.
void writeAnswers(const SearchOptions& o, const vorn::SearchResults& results) {
    const size_t nq = results.count;
    const auto k = static_cast<size_t>(o.k);
    const std::string& out = o.out;
    std::string text;
    if (out.ends_with(".ivecs")) {
        // The .ivecs form holds ids only; the distances are dropped. A missing neighbour is
        // written as -1, so that each record keeps its k values.
        std::vector<int32_t> values(results.ids.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const int64_t id = shownId(results.ids[i]);
            // Ids are 64-bit in the index: 2147483647 still fits a record, 2147483648 does not.
            // Failing here, before the file is written, beats storing a cut-off id that names
            // another vector.
            if (id > std::numeric_limits<int32_t>::max()) {
                fail("id " + std::to_string(id) + " does not fit the 32-bit values of " + inQuotes(out) +
                     "; write text or JSON lines instead.");
            }
            values[i] = static_cast<int32_t>(id);
        }
        check(writeIvecs(out, values, o.k));
        return;
    }
    const bool json = out.ends_with(".json") || out.ends_with(".jsonl");
    for (size_t q = 0; q < nq; ++q) {
        // With k = 2 and one neighbour found for query 0, id 7 at distance 0.25, a JSON line is
        // {"query":0,"ids":[7,-1],"distances":[0.25,null]} and the text line further down is
        // 7:0.25 -1:inf.
        if (json) {
            text += "{\"query\":" + std::to_string(q) + ",\"ids\":[";
            for (size_t i = 0; i < k; ++i) text += (i > 0 ? "," : "") + std::to_string(shownId(results.ids[q * k + i]));
            text += "],\"distances\":[";
            for (size_t i = 0; i < k; ++i) {
                const float d = results.distances[q * k + i];
                // JSON has no infinity: a missing neighbour's distance is null.
                text += (i > 0 ? "," : "") + (std::isinf(d) ? std::string("null") : distanceText(d));
            }
            text += "]}\n";
        } else {
            for (size_t i = 0; i < k; ++i) {
                text += (i > 0 ? " " : "") + std::to_string(shownId(results.ids[q * k + i])) + ":" +
                        distanceText(results.distances[q * k + i]);
            }
            text += "\n";
        }
    }
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0) fail("cannot write the answers to the standard output.");
    } else {
        // The answers are complete in memory before the file is touched, so a failure while making
        // them leaves an older file at --out as it was.
        check(writeFileAtomically(out, text));
    }
}


#ifdef VORN_CLI_MPI
// Sharded build and search, one shard per rank of MPI_COMM_WORLD.

// Runs step on every rank; when it fails on any, every rank throws the
// sentence of the lowest failing rank, so that no rank goes on alone into a
// collective the others left.
template <typename Step>
void onEveryRank(Step step) {
    // All ranks must call this at the same points, because it ends in collectives. step may throw
    // only the three kinds caught below: another exception would leave before the Allreduce, where
    // the other ranks would wait for this one. For the same reason step itself must not hold a
    // collective that a failing rank could miss.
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
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    // A rank without an error offers ranks, which is greater than any rank number. With 4 ranks of
    // which 1 and 3 fail, the offers are 4, 1, 4, 3 and the minimum is 1; if none fails the
    // minimum is 4 and all return.
    const int mine = message.empty() ? ranks : rank;
    int failed = ranks;
    MPI_Allreduce(&mine, &failed, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (failed == ranks) return;
    auto length = static_cast<unsigned long long>(message.size());
    // The length goes first because the other ranks must size their buffer before they receive the
    // text. The failing rank's own resize changes nothing.
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, failed, MPI_COMM_WORLD);
    message.resize(static_cast<size_t>(length));
    MPI_Bcast(message.data(), static_cast<int>(length), MPI_CHAR, failed, MPI_COMM_WORLD);
    // A failure on rank 0 has no prefix and so reads as it would in a run of one process.
    fail(failed == 0 ? message : "rank " + std::to_string(failed) + ": " + message);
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
    // This is n * r / ranks, worked out in two steps so that n * r cannot overflow for a large n.
    // For n = 10 and 4 ranks the starts are 0, 2, 5, 7, and r = ranks gives 10, the end of the
    // last part. Parts differ by one row at most and may be empty when there are fewer rows than
    // ranks.
    const auto p = static_cast<uint64_t>(ranks);
    const auto at = static_cast<uint64_t>(r);
    return n / p * at + n % p * at / p;
}

// The inverse of partBegin: the last rank whose part starts at or before row. With 10 rows on 4
// ranks, row 5 gives rank 2. With 2 rows on 4 ranks the starts are 0, 0, 1, 1, and row 0 gives
// rank 1, stepping over the empty part of rank 0. row must be less than n.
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
    // With 4 cells and no train_sample this asks for 128 rows; a train_sample of 2 would be raised
    // to 4. A shorter file gives all the rows it has.
    const uint64_t wanted = std::max<uint64_t>(
        params.train_sample > 0 ? static_cast<uint64_t>(params.train_sample) : 32 * static_cast<uint64_t>(params.cells),
        static_cast<uint64_t>(params.cells));
    const uint64_t m = std::min(n, wanted);
    rows.resize(static_cast<size_t>(m));
    // The product is split as in partBegin. For n = 10 and m = 4 the rows are 0, 2, 5, 7. They
    // rise strictly because n / m is at least 1, and gatherSample needs that order. An empty file
    // gives m = 0 and the loop, with its divisions, does not run.
    for (uint64_t j = 0; j < m; ++j) rows[static_cast<size_t>(j)] = j * (n / m) + j * (n % m) / m;
    return rows;
}

// The first bad row of a data file over all ranks: each rank passes the
// first fault it found (key 2 x row, + 1 for a doubled id, so that a bad
// component of the same row comes first, as one process checks it; no key
// without a fault), and every rank fails with the sentence of the fault of
// the lowest key, naming the rank that read its row.
void failAtFirstFault(uint64_t key, const std::string& message, uint64_t rows, int rank, int ranks) {
    // A component fault in row 5 has key 10, a doubled id in the same row 11, a fault in row 7 key
    // 14; the lowest wins and halving it gives the row back. UINT64_MAX stands for no fault.
    // Collective, so ranks without a fault must call it too.
    uint64_t lowest = key;
    MPI_Allreduce(&key, &lowest, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    if (lowest == UINT64_MAX) return;
    // Only a rank that holds the lowest key has its sentence. The second reduction picks the
    // lowest such rank, so that all ranks agree on whom the broadcast comes from.
    const int mine = key == lowest ? rank : ranks;
    int teller = ranks;
    MPI_Allreduce(&mine, &teller, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    std::string text = rank == teller ? message : std::string();
    auto length = static_cast<unsigned long long>(text.size());
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, teller, MPI_COMM_WORLD);
    text.resize(static_cast<size_t>(length));
    MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, teller, MPI_COMM_WORLD);
    // The rank named is the one that read the row, which need not be the teller: rank 0 finds the
    // doubled ids for the rows of all the ranks.
    const int reader = readerOf(lowest / 2, rows, ranks);
    fail(reader == 0 ? text : "rank " + std::to_string(reader) + ": " + text);
}

// Worded as the message in addAll, so that a sharded build reports a bad component in the same
// terms. row counts from the start of the file, not of a rank's part.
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
    // Gives the later row of a pair: for ids 4, 9, 4 the answer is 2. Without doubles it is
    // ids.size(), which no row index equals, so callers can compare against it directly.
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
    // sample is the same list on all ranks, and each picks out the rows it holds. Since the sample
    // rises and the parts follow each other in rank order, joining the pieces by rank gives file
    // order without a sort.
    for (const uint64_t row : sample) {
        if (row < first || row >= first + data.count()) continue;
        const float* values = data.row(static_cast<size_t>(row - first));
        mine.insert(mine.end(), values, values + width);
    }
    int count = static_cast<int>(mine.size() / width);
    std::vector<int> counts(static_cast<size_t>(ranks), 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displacements(static_cast<size_t>(ranks), 0);
    // Each rank's rows start where those of the rank before end. Counts of 2, 3, 1 give
    // displacements 0, 2, 5. The gathered counts exist on rank 0 only, the one rank whose values
    // the gather below uses.
    for (size_t r = 1; r < counts.size(); ++r) displacements[r] = displacements[r - 1] + counts[r - 1];
    std::vector<float> gathered(rank == 0 ? sample.size() * width : 0);
    MPI_Datatype row_type = MPI_DATATYPE_NULL;
    // One unit of this type is a whole row, so counts and displacements are in rows rather than
    // floats and stay small enough for the int arguments of MPI. The type has to be committed
    // before use and is freed once the gather is done.
    MPI_Type_contiguous(dimension, MPI_FLOAT, &row_type);
    MPI_Type_commit(&row_type);
    MPI_Gatherv(mine.data(), count, row_type, gathered.data(), counts.data(), displacements.data(), row_type, 0,
                MPI_COMM_WORLD);
    MPI_Type_free(&row_type);
    return gathered;
}

void finishShardedBuild(const BuildOptions& o, vorn::ShardedIndex* index, size_t stored, unsigned long long rows) {
    // stored is compared with the rows of the whole file, so it must be the total over all the
    // shards and the same on each rank. Then either all ranks fail here or all go on to the save,
    // which they call together.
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
    // Only rank 0 reads, but all ranks enter, so that its failure ends the run on all of them
    // instead of leaving them at the broadcast below. input is open on rank 0 alone, and data and
    // ids stay empty elsewhere.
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
            // Tested after the components of the same row, and row by row, so the fault reported
            // is the first in the file, as in the build by parts.
            if (i == doubled) fail(doubledId(o.data, ids[i], i));
        }
    });
    int dimension = root ? data.dimension : 0;
    // The other ranks never saw the data, yet the index must be made with the same dimension
    // everywhere.
    MPI_Bcast(&dimension, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (params.dimension == 0) params.dimension = dimension;
    vorn::ShardedIndex index(MPI_COMM_WORLD, params);
    const size_t n = root ? data.count() : 0;
    // An empty Dataset has no first row to point at, so null goes with a count of 0.
    const float* rows_data = n > 0 ? data.row(0) : nullptr;
    if (params.family == vorn::Family::kCells) {
        const std::vector<uint64_t> sample = root ? sampleRows(params, n) : std::vector<uint64_t>();
        std::vector<float> sample_rows;
        for (const uint64_t row : sample) {
            sample_rows.insert(sample_rows.end(), data.row(static_cast<size_t>(row)),
                               data.row(static_cast<size_t>(row)) + data.dimension);
        }
        // All ranks enter train and addBatch; those other than rank 0 bring no rows. Training
        // comes first, since the sampled rows must have shaped the cells before vectors are placed
        // in them.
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
    // What rank 0 learned by opening the file. It is sent as raw bytes, so it must stay free of
    // pointers, strings and other members that own memory, and all ranks must run the same build
    // of the program.
    struct Plan {
        unsigned long long rows;
        int dimension;
        int format;
        int by_rows;
    } plan{};
    // Each rank reads the configuration, but only rank 0 compares the paths and opens the data at
    // this point. Whether the file can be read by rows must be decided once, or the ranks would
    // part into different sequences of collectives.
    onEveryRank([&] {
        params = vorn::Params::fromFile(o.config);
        if (!root) return;
        checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
        check(input.open(o.data, loadOptions(params.dimension, "train")));
        plan = Plan{input.declaredCount(), input.dimension(), static_cast<int>(input.format()),
                    input.readsRows() ? 1 : 0};
    });
    MPI_Bcast(&plan, sizeof plan, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (plan.by_rows == 0) {
        runRootBuild(o, params, &input);
        return;
    }
    const uint64_t n = plan.rows;
    // All ranks compute the parts from the n that rank 0 sent, so the parts cover the file without
    // gap or overlap. The start of the next rank is the end of this one.
    const uint64_t first = partBegin(n, rank, ranks);
    const uint64_t count = partBegin(n, rank + 1, ranks) - first;
    Dataset part;
    onEveryRank([&] {
        if (!root) {
            check(input.open(o.data, loadOptions(params.dimension, "train")));
            // A copy of another size or format would shift the rows or mix two sets of vectors
            // under one run of ids, so the shape is compared with that of rank 0. Only the count,
            // the dimension and the format are compared, not the contents.
            if (!input.readsRows() || input.declaredCount() != n || input.dimension() != plan.dimension ||
                static_cast<int>(input.format()) != plan.format) {
                fail(inQuotes(o.data) + " is not here the file rank 0 reads: " + std::to_string(input.declaredCount()) +
                     " vectors of " + std::to_string(input.dimension()) + " (" + formatName(input.format()) +
                     ") against " + std::to_string(n) + " of " + std::to_string(plan.dimension) + " (" +
                     formatName(static_cast<VectorFormat>(plan.format)) + ").");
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
        // MPI_Scatterv below takes its counts and displacements as int, and a displacement can
        // come close to n. Row numbers need no scatter, so a longer file is accepted without
        // --ids.
        if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            fail("--ids gives the ids of at most 2^31 - 1 vectors in a sharded build; " + inQuotes(o.data) + " has " +
                 std::to_string(n) + ".");
        }
        all_ids = readIds(o.ids, static_cast<size_t>(n));
    });

    // Every row is checked where it was read; the ids, on rank 0.
    uint64_t key = UINT64_MAX;
    std::string fault;
    // A rank stops at its own first bad row; later ones could not have the lowest key. The row
    // number is made global by adding first: row 3 of a part that starts at 5 is row 8 of the file
    // and has key 16.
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
        // Rank 0 may hold both a bad component and a doubled id; it can offer only one, so the
        // lower key replaces the other.
        if (doubled < all_ids.size() && 2 * static_cast<uint64_t>(doubled) + 1 < key) {
            key = 2 * static_cast<uint64_t>(doubled) + 1;
            fault = doubledId(o.data, all_ids[doubled], doubled);
        }
    }
    failAtFirstFault(key, fault, n, rank, ranks);

    std::vector<uint64_t> ids(static_cast<size_t>(count));
    // The whole file is free of faults once failAtFirstFault returns. Each rank now needs the ids
    // of its own rows alone: row numbers can be worked out on the spot, ids from a file are dealt
    // out by rank 0.
    if (o.ids.empty()) {
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = first + i;
    } else {
        std::vector<int> counts(static_cast<size_t>(ranks));
        std::vector<int> displacements(static_cast<size_t>(ranks));
        for (int r = 0; r < ranks; ++r) {
            displacements[static_cast<size_t>(r)] = static_cast<int>(partBegin(n, r, ranks));
            counts[static_cast<size_t>(r)] = static_cast<int>(partBegin(n, r + 1, ranks) - partBegin(n, r, ranks));
        }
        // Collective, and only rank 0 supplies the ids being sent. Counts and displacements come
        // from partBegin, as the parts did, so ids[i] belongs to part.row(i).
        MPI_Scatterv(all_ids.data(), counts.data(), displacements.data(), MPI_UINT64_T, ids.data(),
                     static_cast<int>(count), MPI_UINT64_T, 0, MPI_COMM_WORLD);
        // Assigning an empty vector gives the memory back, up to 8 bytes for each row of the file,
        // before the shards are filled; clear() would keep it.
        all_ids = std::vector<uint64_t>();
    }

    if (params.dimension == 0) params.dimension = plan.dimension;
    vorn::ShardedIndex index(MPI_COMM_WORLD, params);
    if (params.family == vorn::Family::kCells) {
        // The sample is worked out on each rank from the same params and n, so no list has to be
        // sent. The gathered rows are on rank 0 alone, and the other ranks pass a count of 0.
        const std::vector<uint64_t> sample = sampleRows(params, n);
        const std::vector<float> sample_rows = gatherSample(sample, first, part, plan.dimension, rank, ranks);
        index.train(root ? sample.size() : 0, sample_rows.data(), o.threads);
    }
    // Unlike addBatch in runRootBuild, where rank 0 brings all the rows, here each rank hands in
    // its own part, and an empty part still takes part in the call.
    const size_t stored = index.addParts(part.count(), ids.data(), part.count() > 0 ? part.row(0) : nullptr, o.threads);
    finishShardedBuild(o, &index, stored, n);
}

void runShardedSearch(const SearchOptions& o) {
    const bool root = worldRank() == 0;
    onEveryRank([&] {
        if (root) checkApart({{"INDEX", o.index}, {"QUERIES", o.queries}}, {{"--out", o.out}});
    });
    // Called on all ranks and outside onEveryRank, because loading works through the communicator.
    // The queries are read afterwards, since their dimension is checked against that of the loaded
    // shard.
    const std::unique_ptr<vorn::ShardedIndex> index = vorn::ShardedIndex::load(MPI_COMM_WORLD, o.index);
    Dataset queries;
    onEveryRank([&] {
        if (!root) return;
        MemoryBudget budget{defaultMemoryBudget()};
        queries = readVectors(o.queries, index->shard().dimension(), "test", &budget);
    });
    const size_t nq = root ? queries.count() : 0;
    // The other ranks bring no queries but must enter the search, because their shards hold part
    // of the answers. Rank 0 writes the result afterwards, and onEveryRank carries a failed write
    // to the others so that all end with the same status.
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

// Started by mpirun (OpenMPI or a PMI launcher) with more than one rank.
bool launchedByMpirun() {
    // A variable's presence says only that a launcher started the process, not how many ranks
    // there are; main asks MPI for that. A plain start finds none of them and never initializes
    // MPI.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}
#endif

// info

void runInfo(const std::string& path) {
    const vorn::Index index = vorn::Index::load(path);
    const vorn::IndexStats stats = index.stats();
    struct stat file {};
    // -1 is printed when the size cannot be read, although the index itself was loaded. The
    // leading colons pick the function, which shares its name with the struct.
    const long long bytes = ::stat(path.c_str(), &file) == 0 ? static_cast<long long>(file.st_size) : -1;
    std::printf("index: %s\n", path.c_str());
    std::printf("file bytes: %lld\n", bytes);
    std::printf("vectors: %zu\n", index.size());
    std::printf("dimension: %d\n", index.dimension());
    std::printf("slots: %zu\n", stats.slots);
    std::printf("used per table:");
    for (const size_t used : stats.table_used) std::printf(" %zu", used);
    // The share of slots in use: 750 vectors in 1000 slots print 0.7500. The test keeps an index
    // without slots from dividing by zero.
    std::printf("\nload: %.4f\n", stats.slots > 0 ? static_cast<double>(index.size()) / static_cast<double>(stats.slots) : 0.0);
    std::printf("kick-outs: %lld\n", static_cast<long long>(stats.kick_total));
    std::printf("memory beyond the vectors: %zu bytes (%.1f per vector)\n", stats.overhead_bytes,
                index.size() > 0 ? static_cast<double>(stats.overhead_bytes) / static_cast<double>(index.size()) : 0.0);
    std::printf("parameters:\n");
    const std::string params = index.params().toString();
    size_t start = 0;
    // Indents each line of the parameters. For "a=1\nb=2" the first pass prints a=1 and goes on at
    // 4; the second finds no newline, prints the rest and stops. A newline at the very end gives
    // no empty line, because start then equals the size.
    while (start < params.size()) {
        const size_t end = params.find('\n', start);
        std::printf("  %s\n", params.substr(start, end - start).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

constexpr const char* kDescription =
    "Builds, grows, searches and describes saved vorn indexes. Data files: text traces, .fvecs,\n"
    ".ivecs, .bvecs, MNIST IDX (gzipped or not) and ann-benchmarks HDF5 (train for build and add,\n"
    "test for search). The ids of a data file are its row numbers from 0 unless --ids gives them.\n"
    "Exit status: 0 done, 1 bad input, 2 a command line it cannot read.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "vorn");
    // Exactly one subcommand must be given, so exactly one of the parsed() tests at the end of
    // main holds.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(vorn::version()));

    BuildOptions build;
    CLI::App* build_command = app.add_subcommand("build", "Build an index from a configuration and a data file and save it.");
    build_command->add_option("--config", build.config,
                              "Configuration file (key=value lines; seed too); without dimension, the data's")
        ->required();
    build_command->add_option("--data", build.data, "The vectors to store")->required();
    build_command->add_option("--ids", build.ids, "Their ids: decimal numbers, one per vector, or an .ivecs file");
    build_command->add_option("--out", build.out, "Where to save the index")->required();
    build_command->add_option("--threads", build.threads, "Threads for hashing (0: every processor)")
        ->check(CLI::Range(0, 4096));
    build_command->add_flag("--skip-unplaced", build.skip_unplaced,
                            "Store the rest when a vector finds no slot, instead of failing");

    AddOptions add;
    CLI::App* add_command = app.add_subcommand("add", "Add the vectors of a data file to a saved index, in place.");
    add_command->add_option("INDEX", add.index, "The saved index")->required();
    add_command->add_option("DATA", add.data, "The vectors to add")->required();
    add_command->add_option("--ids", add.ids, "Their ids: decimal numbers, one per vector, or an .ivecs file");
    add_command->add_option("--threads", add.threads, "Threads for hashing (0: every processor)")
        ->check(CLI::Range(0, 4096));
    add_command->add_flag("--skip-unplaced", add.skip_unplaced,
                          "Store the rest when a vector finds no slot, instead of failing");

    SearchOptions search;
    CLI::App* search_command = app.add_subcommand(
        "search", "The k nearest stored vectors of every query; -1 and inf where fewer were found.");
    search_command->add_option("INDEX", search.index, "The saved index")->required();
    search_command->add_option("QUERIES", search.queries, "The query vectors")->required();
    search_command->add_option("--k", search.k, "Neighbours per query")->check(CLI::Range(1, 100000));
    // Kept so that --nprobe can exclude it below: each option belongs to another index family, and
    // giving both is a command line error with status 2.
    CLI::Option* probes =
        search_command->add_option("--probes", search.probes, "family=lsh: buckets scanned per table")
            ->check(CLI::Range(1, 1 << 20));
    search_command->add_option("--nprobe", search.nprobe, "family=cells: nearest cells whose runs are scanned")
        ->check(CLI::Range(1, 65535))
        ->excludes(probes);
    search_command->add_option("--max-candidates", search.max_candidates, "Candidates ranked at most (0: all)")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    search_command->add_flag("--own-bucket-only", search.own_bucket_only,
                             "family=lsh: list only the items placed for a probed bucket, not its whole window");
    search_command->add_option("--threads", search.threads, "Threads (0: every processor)")->check(CLI::Range(0, 4096));
    search_command->add_option("--out", search.out,
                               "Answers file: .ivecs (k ids per query), .json/.jsonl (JSON lines), otherwise "
                               "text lines id:distance; standard output when absent");

    std::string info_index;
    CLI::App* info_command = app.add_subcommand("info", "Describe a saved index.");
    info_command->add_option("INDEX", info_index, "The saved index")->required();

    // The help and version requests derive from ParseError in CLI11, so their handlers must come
    // first; otherwise --help would end with status 2. app.exit prints the text and returns 0 for
    // them.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own code is dropped because this program promises
        // 2 for any command line it cannot read.
        static_cast<void>(app.exit(e));
        return 2;
    }

#ifdef VORN_CLI_MPI
    // Under mpirun with more than one rank, build and search are sharded and
    // add and info refuse; only rank 0 speaks, and every rank ends with the
    // same status.
    if (launchedByMpirun()) {
        MPI_Init(&argc, &argv);
        int ranks = 1;
        MPI_Comm_size(MPI_COMM_WORLD, &ranks);
        if (ranks > 1) {
            const bool root = worldRank() == 0;
            int status = 0;
            try {
                if (add_command->parsed() || info_command->parsed()) {
                    fail(std::string("vorn ") + (add_command->parsed() ? "add" : "info") +
                         " runs in one process; under mpirun only build and search are sharded.");
                }
                if (build_command->parsed()) runShardedBuild(build);
                if (search_command->parsed()) runShardedSearch(search);
            } catch (const InputError& e) {
                // The sharded functions bring the same sentence to all ranks, so one copy from
                // rank 0 is enough.
                if (root) std::fprintf(stderr, "vorn: %s\n", e.message.c_str());
                status = 1;
            } catch (const vorn::Error& e) {
                if (root) std::fprintf(stderr, "vorn: %s\n", e.what());
                status = 1;
            } catch (const std::bad_alloc&) {
                // An allocation that fails outside onEveryRank is known to this rank alone, so it
                // speaks for itself and aborts the whole job: the others may be waiting in a
                // collective that it will not reach.
                std::fprintf(stderr, "vorn: rank %d: out of memory.\n", worldRank());
                MPI_Abort(MPI_COMM_WORLD, 1);
            }
            MPI_Finalize();
            return status;
        }
        // A single rank under mpirun needs no shards. MPI is closed again and the command goes on
        // below as in a plain start, using the functions that make no MPI calls.
        MPI_Finalize();
    }
#endif
    try {
        if (build_command->parsed()) runBuild(build);
        if (add_command->parsed()) runAdd(add);
        if (search_command->parsed()) runSearch(search);
        if (info_command->parsed()) runInfo(info_index);
    } catch (const InputError& e) {
        std::fprintf(stderr, "vorn: %s\n", e.message.c_str());
        return 1;
    } catch (const vorn::Error& e) {
        std::fprintf(stderr, "vorn: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vorn: out of memory.\n");
        return 1;
    }
    return 0;
}
