// vorn_cli.cpp: the vorn command line. Builds an index from a configuration
// and a data file, adds to a saved index, searches it and describes it:
//   vorn build --config FILE --data BASE [--ids FILE] --out INDEX
//   vorn add INDEX DATA [--ids FILE]
//   vorn search INDEX QUERIES --k 10 [--probes N | --nprobe N] [--threads N] [--out FILE]
//   vorn info INDEX
// Built with MPI and started by mpirun with more than one rank, build and
// search run on a vorn::ShardedIndex: rank 0 reads the data and writes the
// answers, the shards are saved beside the manifest at --out / INDEX.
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
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw InputError{message}; }

void check(const std::string& error) {
    if (!error.empty()) fail(error);
}

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

// The vectors of path, in any format the readers know; a text trace has
// dimension numbers per vector.
Dataset readVectors(const std::string& path, int32_t dimension, const char* hdf5_dataset, MemoryBudget* budget) {
    LoadOptions options;
    options.dimension = dimension;
    options.dataset = hdf5_dataset;
    Dataset data;
    check(loadVectors(path, options, &data, nullptr, budget));
    if (dimension > 0 && data.dimension != dimension) {
        fail("the vectors of " + inQuotes(path) + " have " + std::to_string(data.dimension) +
             " components; the index holds vectors of " + std::to_string(dimension) + ".");
    }
    return data;
}

// The ids of a data file: row numbers from 0, or those of ids_path, one per
// row: decimal numbers separated by white space, or an .ivecs file of one
// value per record.
std::vector<uint64_t> readIds(const std::string& ids_path, size_t rows) {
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
        if (count > 0 && dimension != 1) {
            fail("the ids file " + inQuotes(ids_path) + " has records of " + std::to_string(dimension) +
                 " values; it needs one id per record.");
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] < 0) fail("id " + std::to_string(values[i]) + " in record " + std::to_string(i) + " of " +
                                    inQuotes(ids_path) + " is negative.");
            ids.push_back(static_cast<uint64_t>(values[i]));
        }
    } else {
        std::FILE* in = std::fopen(ids_path.c_str(), "r");
        if (in == nullptr) fail("cannot open the ids file " + inQuotes(ids_path) + ".");
        std::string token;
        size_t line = 1;
        auto take = [&]() {
            if (token.empty()) return;
            const bool digits = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
            errno = 0;
            const unsigned long long value = digits ? std::strtoull(token.c_str(), nullptr, 10) : 0;
            if (!digits || errno == ERANGE || token.size() > 20) {
                std::fclose(in);
                fail("line " + std::to_string(line) + " of the ids file " + inQuotes(ids_path) + " has " +
                     inQuotes(token) + ", which is not an id from 0 to 18446744073709551615.");
            }
            ids.push_back(value);
            token.clear();
        };
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                take();
                if (c == '\n') ++line;
            } else {
                token.push_back(static_cast<char>(c));
            }
        }
        take();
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
    const size_t n = data.count();
    std::unordered_set<uint64_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = data.row(i);
        for (int32_t e = 0; e < data.dimension; ++e) {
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
    constexpr size_t kChunk = 4096;
    while (done < n) {
        const size_t count = std::min(kChunk, n - done);
        const size_t stored = index->addBatch(count, ids.data() + done, data.row(done), threads);
        done += stored;
        if (stored < count) {
            if (!skip_unplaced) {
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

void reportAdded(const vorn::Index& index, size_t rows, size_t unplaced) {
    std::fprintf(stderr, "added %zu of %zu vectors", rows - unplaced, rows);
    if (unplaced > 0) std::fprintf(stderr, " (%zu found no slot)", unplaced);
    std::fprintf(stderr, "; the index holds %zu\n", index.size());
}

void checkApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    check(checkOutputsApart(inputs, outputs));
}

// build

struct BuildOptions {
    std::string config;
    std::string data;
    std::string ids;
    std::string out;
    int threads = 0;
    bool skip_unplaced = false;
};

void runBuild(const BuildOptions& o) {
    checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
    // A configuration without a dimension takes the data's.
    vorn::Params params = vorn::Params::fromFile(o.config);
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset data = readVectors(o.data, params.dimension, "train", &budget);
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
    checkApart({{"DATA", o.data}, {"--ids", o.ids}}, {{"INDEX", o.index}});
    vorn::Index index = vorn::Index::load(o.index);
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset data = readVectors(o.data, index.dimension(), "train", &budget);
    const std::vector<uint64_t> ids = readIds(o.ids, data.count());
    const size_t unplaced = addAll(&index, data, ids, o.data, o.skip_unplaced, o.threads);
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
    if (std::isinf(distance)) return "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(distance));
    return text;
}

int64_t shownId(uint64_t id) {
    return id == vorn::SearchResults::kNoId ? -1 : static_cast<int64_t>(id);
}

void writeAnswers(const SearchOptions& o, const vorn::SearchResults& results);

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
    results.count = nq;
    results.k = o.k;
    {
        Progress progress("searching", nq);
        constexpr size_t kBlock = 1024;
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
        std::vector<int32_t> values(results.ids.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const int64_t id = shownId(results.ids[i]);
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
    const int mine = message.empty() ? ranks : rank;
    int failed = ranks;
    MPI_Allreduce(&mine, &failed, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (failed == ranks) return;
    auto length = static_cast<unsigned long long>(message.size());
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, failed, MPI_COMM_WORLD);
    message.resize(static_cast<size_t>(length));
    MPI_Bcast(message.data(), static_cast<int>(length), MPI_CHAR, failed, MPI_COMM_WORLD);
    fail(failed == 0 ? message : "rank " + std::to_string(failed) + ": " + message);
}

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

void runShardedBuild(const BuildOptions& o) {
    const bool root = worldRank() == 0;
    vorn::Params params;
    Dataset data;
    std::vector<uint64_t> ids;
    onEveryRank([&] {
        params = vorn::Params::fromFile(o.config);
        if (!root) return;
        checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
        MemoryBudget budget{defaultMemoryBudget()};
        data = readVectors(o.data, params.dimension, "train", &budget);
        ids = readIds(o.ids, data.count());
        // Every row is checked here, so that a bad one names its row in the file.
        std::unordered_set<uint64_t> seen;
        seen.reserve(ids.size());
        for (size_t i = 0; i < data.count(); ++i) {
            const float* row = data.row(i);
            for (int32_t e = 0; e < data.dimension; ++e) {
                if (!std::isfinite(row[e])) {
                    fail("component " + std::to_string(e) + " of vector " + std::to_string(i) + " of " +
                         inQuotes(o.data) + " is " + (std::isnan(row[e]) ? "not a number" : "infinite") + ".");
                }
            }
            if (!seen.insert(ids[i]).second) {
                fail("id " + std::to_string(ids[i]) + " comes twice, again for vector " + std::to_string(i) + " of " +
                     inQuotes(o.data) + ".");
            }
        }
    });
    int dimension = root ? data.dimension : 0;
    MPI_Bcast(&dimension, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (params.dimension == 0) params.dimension = dimension;
    vorn::ShardedIndex index(MPI_COMM_WORLD, params);
    const size_t n = root ? data.count() : 0;
    const float* rows_data = n > 0 ? data.row(0) : nullptr;
    index.train(n, rows_data, o.threads);
    const size_t stored = index.addBatch(n, ids.data(), rows_data, o.threads);
    unsigned long long rows = n;
    MPI_Bcast(&rows, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    if (stored < rows && !o.skip_unplaced) {
        fail(std::to_string(rows - stored) + " vectors of " + inQuotes(o.data) +
             " found no slot within max_steps kick-outs: the shards' tables are too full (" + std::to_string(stored) +
             " stored); nothing was written (--skip-unplaced keeps the rest).");
    }
    index.save(o.out);
    if (root) {
        std::fprintf(stderr, "added %zu of %llu vectors to %d shards\n", stored, rows, index.ranks());
    }
}

void runShardedSearch(const SearchOptions& o) {
    const bool root = worldRank() == 0;
    onEveryRank([&] {
        if (root) checkApart({{"INDEX", o.index}, {"QUERIES", o.queries}}, {{"--out", o.out}});
    });
    const std::unique_ptr<vorn::ShardedIndex> index = vorn::ShardedIndex::load(MPI_COMM_WORLD, o.index);
    Dataset queries;
    onEveryRank([&] {
        if (!root) return;
        MemoryBudget budget{defaultMemoryBudget()};
        queries = readVectors(o.queries, index->shard().dimension(), "test", &budget);
    });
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

// Started by mpirun (OpenMPI or a PMI launcher) with more than one rank.
bool launchedByMpirun() {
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
    const long long bytes = ::stat(path.c_str(), &file) == 0 ? static_cast<long long>(file.st_size) : -1;
    std::printf("index: %s\n", path.c_str());
    std::printf("file bytes: %lld\n", bytes);
    std::printf("vectors: %zu\n", index.size());
    std::printf("dimension: %d\n", index.dimension());
    std::printf("slots: %zu\n", stats.slots);
    std::printf("used per table:");
    for (const size_t used : stats.table_used) std::printf(" %zu", used);
    std::printf("\nload: %.4f\n", stats.slots > 0 ? static_cast<double>(index.size()) / static_cast<double>(stats.slots) : 0.0);
    std::printf("kick-outs: %lld\n", static_cast<long long>(stats.kick_total));
    std::printf("memory beyond the vectors: %zu bytes (%.1f per vector)\n", stats.overhead_bytes,
                index.size() > 0 ? static_cast<double>(stats.overhead_bytes) / static_cast<double>(index.size()) : 0.0);
    std::printf("parameters:\n");
    const std::string params = index.params().toString();
    size_t start = 0;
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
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
