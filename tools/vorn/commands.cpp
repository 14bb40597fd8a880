// commands.cpp: the commands of the vorn command line in one process: build
// an index from a configuration and a data file, add to a saved index,
// search it and describe it.
#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "file_io.h"
#include "manifest.h"
#include "progress.h"

namespace vorn_cli {

// Throws, so control does not come back: callers go straight on to use what they have just tested,
// as readIds does with its FILE pointer. A plain FILE must therefore be closed before a call that
// would abandon it.
void fail(const std::string& message) { throw InputError{message}; }

// Bridges two styles of error: the readers and writers used here return a message that is empty on
// success, and this turns a message that is not empty into the InputError of fail.
void check(const std::string& error) {
    if (!error.empty()) fail(error);
}

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

// A dimension of 0 means that none is set yet, so any width passes; runBuild relies on this when
// the configuration leaves the dimension to the data.
void checkDimension(const std::string& path, int32_t found, int32_t dimension) {
    if (dimension > 0 && found != dimension) {
        fail("the vectors of " + inQuotes(path) + " have " + std::to_string(found) +
             " components; the index holds vectors of " + std::to_string(dimension) + ".");
    }
}

// The dataset pointer is handed on as it is. The callers here pass string literals, "train" for
// rows to store and "test" for queries.
LoadOptions loadOptions(int32_t dimension, const char* hdf5_dataset) {
    LoadOptions options;
    options.dimension = dimension;
    options.dataset = hdf5_dataset;
    return options;
}

// The vectors of an input opened already, which index vectors of dimension

Dataset readOpened(VectorInput* input, const std::string& path, int32_t dimension, MemoryBudget* budget) {
    Dataset data;
    // The read comes first because the width to compare is the one it puts into data; a mismatch
    // then throws and the rows are dropped.
    check(input->read(budget, &data));
    checkDimension(path, data.dimension, dimension);
    return data;
}

// The vectors of path, in any format the readers know; a text trace has

Dataset readVectors(const std::string& path, int32_t dimension, const char* hdf5_dataset, MemoryBudget* budget) {
    VectorInput input;
    check(input.open(path, loadOptions(dimension, hdf5_dataset)));
    return readOpened(&input, path, dimension, budget);
}

// The ids of a data file: row numbers from 0, or those of ids_path, one per

std::vector<uint64_t> readIds(const std::string& ids_path, size_t rows) {
    std::vector<uint64_t> ids;
    // Without an ids file row i gets id i, so three rows become 0, 1 and 2. In runAdd these
    // numbers also start at 0, and checkRows refuses them if the index already holds such ids.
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
        // A file with no records has no width to judge; it goes on to the count comparison at the
        // end, which passes only if there are no vectors either.
        if (count > 0 && dimension != 1) {
            fail("the ids file " + inQuotes(ids_path) + " has records of " + std::to_string(dimension) +
                 " values; it needs one id per record.");
        }
        for (size_t i = 0; i < values.size(); ++i) {
            // Refused before the cast, which would wrap a negative number round: -1 would become
            // 18446744073709551615.
            if (values[i] < 0) fail("id " + std::to_string(values[i]) + " in record " + std::to_string(i) + " of " +
                                    inQuotes(ids_path) + " is negative.");
            ids.push_back(static_cast<uint64_t>(values[i]));
        }
    } else {
        std::FILE* in = std::fopen(ids_path.c_str(), "r");
        if (in == nullptr) fail("cannot open the ids file " + inQuotes(ids_path) + ".");
        std::string token;
        size_t line = 1;
        // Ends the token collected so far. An empty one is ignored, so blank lines and runs of
        // spaces cost nothing, and one line may hold several ids. It closes the file before
        // failing, since the exception would otherwise leave it open.
        auto take = [&]() {
            if (token.empty()) return;
            // The digit test comes before strtoull because that function accepts a sign, and would
            // read "-1" as the largest id.
            const bool digits = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
            // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE
            // would condemn a good id.
            errno = 0;
            const unsigned long long value = digits ? std::strtoull(token.c_str(), nullptr, 10) : 0;
            // The largest id has 20 digits. 18446744073709551616 also has 20 and is caught by
            // ERANGE; the length test refuses longer tokens, even those that are long only through
            // leading zeros.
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
                // Counted after take, so that a bad token ending at this newline is reported under
                // its own line.
                if (c == '\n') ++line;
            } else {
                token.push_back(static_cast<char>(c));
            }
        }
        // The last id may end at the end of the file without a newline.
        take();
        // fgetc gives EOF for a read error as well as for the end, so a file cut short by an error
        // would pass for a complete one. The flag must be read before fclose ends the stream.
        const bool bad = std::ferror(in) != 0;
        std::fclose(in);
        if (bad) fail("cannot read the ids file " + inQuotes(ids_path) + ".");
    }
    // checkRows and addAll index ids by row number without a bounds check, so one id per row is
    // settled here for both kinds of file.
    if (ids.size() != rows) {
        fail("the ids file " + inQuotes(ids_path) + " has " + std::to_string(ids.size()) + " ids for " +
             std::to_string(rows) + " vectors.");
    }
    return ids;
}

namespace {

// Checks every row and id of data first, so that a bad one names its row in
// the file and changes nothing.
void checkRows(const vorn::Index& index, const Dataset& data, const std::vector<uint64_t>& ids,
               const std::string& data_path) {
    const size_t n = data.count();
    // Ids met earlier in this file. The index cannot show these repeats, since nothing has been
    // added yet: ids 5, 7, 5 pass contains three times and fail here at vector 2.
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
        // Adding does not overwrite: an id already stored stops the run, whatever its vector.
        if (index.contains(ids[i])) {
            fail("id " + std::to_string(ids[i]) + " of vector " + std::to_string(i) + " of " + inQuotes(data_path) +
                 " is in the index already.");
        }
        if (!seen.insert(ids[i]).second) {
            fail("id " + std::to_string(ids[i]) + " comes twice, again for vector " + std::to_string(i) + " of " +
                 inQuotes(data_path) + ".");
        }
    }
}

// family=cells, untrained: trains on every row, as one addBatch of the
// whole file would, so that the index is the library's on the same data;
// a step of the progress output of its own.
void trainOnAll(vorn::Index* index, const Dataset& data, int threads) {
    // An index that is already trained keeps its training, so a later add does not move its cells.
    // Without rows there is nothing to train on, and data.row(0) would have no row to give.
    if (index->trained() || data.count() == 0) return;
    const vorn::Params& params = index->params();
    // A cell count of 0 or less in the parameters asks for the library's default for this number
    // of rows. It is worked out here for the messages; train is not given it.
    const std::int32_t cells = params.cells > 0 ? params.cells : vorn::defaultCellCount(data.count());
    const auto start = std::chrono::steady_clock::now();
    {
        // The braces end the bar before the summary line below is printed. Training counts as a
        // single step, so the bar goes from 0 straight to finished.
        Progress progress("training " + std::to_string(cells) + " cells", 1);
        progress.update(0);
        index->train(data.count(), data.row(0), threads);
        progress.finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sample size for the message, computed here because train does not return it. With 100
    // cells, no train_sample and 10000 rows it is min(10000, 3200) = 3200. The print then raises
    // it to at least one vector per cell and caps it at the rows there are. A change to the
    // library's rule must be repeated here.
    const size_t sample = params.train_sample > 0 ? static_cast<size_t>(params.train_sample)
                                                  : std::min(data.count(), 32 * static_cast<size_t>(cells));
    std::fprintf(stderr, "trained %d cells on %zu of %zu vectors in %.1f s; a search scans %d of them unless "
                 "--nprobe says otherwise\n",
                 cells, std::min(std::max(sample, static_cast<size_t>(cells)), data.count()), data.count(), seconds,
                 index->params().nprobe);
}

// Adds data under ids, whose rows checkRows passed. A row that finds no
// slot ends the run unless skip_unplaced; the number of such rows is
// returned.
size_t addAll(vorn::Index* index, const Dataset& data, const std::vector<uint64_t>& ids, const std::string& data_path,
              bool skip_unplaced, int threads) {
    const size_t n = data.count();
    Progress progress("adding", n);
    size_t done = 0;
    size_t unplaced = 0;
    // Rows per addBatch call, and so the stride at which the progress output moves.
    constexpr size_t kChunk = 4096;
    while (done < n) {
        const size_t count = std::min(kChunk, n - done);
        const size_t stored = index->addBatch(count, ids.data() + done, data.row(done), threads);
        done += stored;
        // addBatch stops at the first row it cannot place, so a short count of stored rows also
        // says which row that is. If 100 of the first 4096 are stored, done becomes 100 and row
        // 100 is the one without a slot.
        if (stored < count) {
            if (!skip_unplaced) {
                // The rows added so far exist only in memory. runBuild and runAdd save after this
                // function returns, so throwing here leaves the index file as it was.
                fail("vector " + std::to_string(done) + " of " + inQuotes(data_path) + " (id " + std::to_string(ids[done]) +
                     ") found no slot within max_steps kick-outs: the tables are too full (" +
                     std::to_string(index->size()) + " stored); nothing was written (--skip-unplaced stores the rest).");
            }
            // Steps over the row that failed, and the next chunk starts right behind it: after a
            // failure at row 100 it begins at row 101. Without the extra step the same row would
            // be tried for ever.
            ++unplaced;
            ++done;
        }
        progress.update(done);
    }
    progress.finish();
    return unplaced;
}

// Called after the save, so the line appears only once the index is written. The total it gives
// includes vectors stored by earlier runs.
void reportAdded(const vorn::Index& index, size_t rows, size_t unplaced) {
    std::fprintf(stderr, "added %zu of %zu vectors", rows - unplaced, rows);
    if (unplaced > 0) std::fprintf(stderr, " (%zu found no slot)", unplaced);
    std::fprintf(stderr, "; the index holds %zu\n", index.size());
}

std::string distanceText(float distance) {
    if (std::isinf(distance)) return "inf";
    char text[32];
    // Nine significant digits are enough to read any finite float back unchanged. The longest
    // texts, such as -1.17549435e-38, have 15 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(distance));
    return text;
}

// An id as unsigned decimal; a missing neighbour as -1.
std::string idText(uint64_t id) { return id == vorn::SearchResults::kNoId ? "-1" : std::to_string(id); }

// The advisory lock of a command on its index file: exclusive for the
// commands that replace it, shared for those that read it. A second writer
// waits, saying so, until the first has replaced the file, then works on
// the new file; nothing the first stored is lost. A file that is not there
// yet has no lock (its load or save says what is wrong); one that is not a
// regular file is refused.
void lockIndex(vorn::fileio::FileLock* lock, const std::string& path, vorn::fileio::FileLock::Kind kind) {
    // Tried first without waiting, so that the message can be printed before the blocking call
    // below. A shared lock is held up by a writer, an exclusive one by a reader or a writer, hence
    // "writing" or "using".
    int error = lock->tryLock(path, kind);
    if (error == EWOULDBLOCK) {
        std::fprintf(stderr, "vorn: waiting for the other vorn %s %s\n",
                     kind == vorn::fileio::FileLock::Kind::kShared ? "writing" : "using", inQuotes(path).c_str());
        error = lock->lock(path, kind);
    }
    if (error == 0 || error == ENOENT) return;
    if (error == EINVAL) fail(inQuotes(path) + " is not a regular file: an index is one.");
    if (error == EISDIR) fail(inQuotes(path) + " is a folder, not an index file.");
    fail("cannot lock " + inQuotes(path) + " (" + std::strerror(error) + ").");
}

}  // namespace

// The commands with an output call this before they lock or load anything, so a path given as both
// input and output is refused before work starts.
void checkApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
    check(checkOutputsApart(inputs, outputs));
}

// An empty result means that path is no manifest, which lets a caller report its own error
// instead. Only the rank count and the shard names are kept, as the messages need no more.
std::optional<ShardedManifest> readShardedManifest(const std::string& path) {
    if (!vorn::manifest::looksLikeManifest(path)) return std::nullopt;
    // Read as a load reads it: bounded, without blocking, every line checked.
    const vorn::manifest::Manifest read = vorn::manifest::read(path);
    ShardedManifest manifest;
    manifest.ranks = read.ranks;
    for (const vorn::manifest::Shard& shard : read.shards) manifest.shards.push_back(shard.name);
    return manifest;
}

// The text rest starts with the command: 4 ranks and "search a.idx QUERIES" give "mpirun -np 4
// vorn search a.idx QUERIES".
std::string mpirunLine(const ShardedManifest& manifest, const std::string& rest) {
    return "mpirun -np " + std::to_string(manifest.ranks) + " vorn " + rest;
}

// Loads first and looks for a manifest only after a failure, so an ordinary index pays nothing for
// the check. The command name serves only to choose the advice in the message.
vorn::Index loadIndex(const std::string& path, const char* command) {
    try {
        return vorn::Index::load(path);
    } catch (const vorn::Error&) {
        const std::optional<ShardedManifest> manifest = readShardedManifest(path);
        // Rethrows the load's own error, which describes the damage better than anything known
        // here.
        if (!manifest) throw;
        const std::string how =
            std::string(command) == "search"
                ? "search it with as many ranks, " + mpirunLine(*manifest, "search " + path + " QUERIES") +
                      " (mpirun as root also needs --allow-run-as-root)"
                : std::string("vorn ") + command + " reads a one-process index, such as one of its shards" +
                      (manifest->shards.empty() ? std::string() : ", " + inQuotes(manifest->shards.front()));
        fail(inQuotes(path) + " is the manifest of a sharded index of " + std::to_string(manifest->ranks) +
             " ranks: " + how + ".");
    }
}

// build

void runBuild(const BuildOptions& o) {
    // Everything up to the save works in memory, so a failure at any step leaves an existing
    // output file untouched. The lock is taken before the long work, so two builds to the same
    // path run one after the other; on a first build there is no file to lock, and lockIndex lets
    // that pass.
    checkApart({{"--config", o.config}, {"--data", o.data}, {"--ids", o.ids}}, {{"--out", o.out}});
    vorn::fileio::FileLock lock;
    lockIndex(&lock, o.out, vorn::fileio::FileLock::Kind::kExclusive);
    // Without a configuration, the library's defaults; a configuration
    // without a dimension takes the data's.
    vorn::Params params = o.config.empty() ? vorn::Params::fromString("") : vorn::Params::fromFile(o.config);
    // The option overrides the configuration. Any other text, an empty one included, matches none
    // of the three lines and leaves the metric as it was.
    if (o.metric == "l2") params.metric = vorn::Metric::kL2;
    if (o.metric == "ip") params.metric = vorn::Metric::kIp;
    if (o.metric == "cosine") params.metric = vorn::Metric::kCosine;
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset data = readVectors(o.data, params.dimension, "train", &budget);
    // Must come before the index is constructed, since the index is built from these parameters.
    if (params.dimension == 0) params.dimension = data.dimension;
    vorn::Index index(params);
    const std::vector<uint64_t> ids = readIds(o.ids, data.count());
    // The order matters: the check comes first so that a bad row is found before time goes into
    // training, and training comes before addAll, which hands over at most 4096 rows at a time and
    // so would not show the index a larger file whole.
    checkRows(index, data, ids, o.data);
    trainOnAll(&index, data, o.threads);
    const size_t unplaced = addAll(&index, data, ids, o.data, o.skip_unplaced, o.threads);
    index.save(o.out);
    reportAdded(index, data.count(), unplaced);
}

// add

void runAdd(const AddOptions& o) {
    checkApart({{"DATA", o.data}, {"--ids", o.ids}}, {{"INDEX", o.index}});
    // Held from the load to the save, so that a second add waits and adds
    // to what this one saved.
    vorn::fileio::FileLock lock;
    lockIndex(&lock, o.index, vorn::fileio::FileLock::Kind::kExclusive);
    vorn::Index index = loadIndex(o.index, "add");
    MemoryBudget budget{defaultMemoryBudget()};
    // The width comes from the loaded index here, so data of another width is refused before any
    // row is looked at.
    const Dataset data = readVectors(o.data, index.dimension(), "train", &budget);
    const std::vector<uint64_t> ids = readIds(o.ids, data.count());
    checkRows(index, data, ids, o.data);
    // Returns at once for a trained index; it has work to do when the saved index was still
    // untrained, for instance after a build from a file without rows.
    trainOnAll(&index, data, o.threads);
    const size_t unplaced = addAll(&index, data, ids, o.data, o.skip_unplaced, o.threads);
    index.save(o.index);
    reportAdded(index, data.count(), unplaced);
}

// search

vorn::SearchParams searchParams(const SearchOptions& o) {
    // Leaves allowed_ids unset, because that field only borrows its ids; runSearch fills it in
    // from a vector that it keeps alive itself.
    return vorn::SearchParams{.probes = o.probes,
                              .max_candidates = o.max_candidates,
                              .nprobe = o.nprobe,
                              .own_bucket_only = o.own_bucket_only,
                              .rerank = o.rerank};
}

std::vector<uint64_t> readAllowed(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) fail("cannot open the allowed ids file " + inQuotes(path) + ".");
    std::vector<uint64_t> ids;
    std::string text;
    size_t line = 1;
    auto take = [&]() {
        // Only the ends of the line are trimmed. A blank inside stays in the token and fails the
        // digit test, so "1 2" is refused instead of being read as two ids or as 12.
        size_t begin = text.find_first_not_of(" \t\r");
        const size_t end = text.find_last_not_of(" \t\r");
        const std::string token = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
        // Cleared before the early return, so that the blanks of an empty line do not carry over
        // into the next.
        text.clear();
        if (token.empty()) return;
        const bool digits = std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
        errno = 0;
        const unsigned long long value = digits ? std::strtoull(token.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE || token.size() > 20) {
            std::fclose(in);
            fail("line " + std::to_string(line) + " of the allowed ids file " + inQuotes(path) + " has " +
                 inQuotes(token) + ", which is not one id from 0 to 18446744073709551615.");
        }
        ids.push_back(value);
    };
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n') {
            take();
            ++line;
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    take();
    const bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (bad) fail("cannot read the allowed ids file " + inQuotes(path) + ".");
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Needs the parameters of the loaded index, since the family decides which options apply. The
// _given flags tell a value the user typed from a default, so that defaults of the other family do
// not raise an error.
void checkSearchSettings(const SearchOptions& o, const vorn::Params& params) {
    const bool cells = params.family == vorn::Family::kCells;
    if (cells && o.probes_given) {
        fail("--probes is a setting of family=lsh; " + inQuotes(o.index) +
             " is of family=cells, whose queries scan their --nprobe nearest cells.");
    }
    if (cells && o.own_bucket_only) {
        fail("--own-bucket-only is a setting of family=lsh; " + inQuotes(o.index) + " is of family=cells.");
    }
    if (!cells && o.nprobe_given) {
        fail("--nprobe is a setting of family=cells; " + inQuotes(o.index) +
             " is of family=lsh, whose queries scan --probes buckets per table.");
    }
}

// Keeps at least 1, so an empty index is still searched with a valid k: --k 10 becomes 3 with
// three vectors stored and 1 with none. Without this, a large --k would fill the answers with
// missing neighbours and count against the memory budget.
int cappedK(const SearchOptions& o, size_t stored) {
    if (static_cast<size_t>(o.k) <= std::max<size_t>(stored, 1)) return o.k;
    const int k = static_cast<int>(std::max<size_t>(stored, 1));
    std::fprintf(stderr, "vorn: --k %d is more than the %zu vectors %s holds; each answer has at most %d.\n", o.k,
                 stored, inQuotes(o.index).c_str(), k);
    return k;
}

void chargeAnswers(MemoryBudget* budget, size_t nq, int k, const std::string& queries_path) {
    // The ids and distances, their copy in blocks, and the text of each
    // answer (an id and a distance of up to 36 characters).
    const uint64_t bytes = static_cast<uint64_t>(nq) * static_cast<uint64_t>(k) * (2 * 12 + 36);
    if (!budget->fits(bytes)) {
        fail("the answers to the " + std::to_string(nq) + " queries of " + inQuotes(queries_path) + " at --k " +
             std::to_string(k) + " need " + describeBytes(bytes) + ", more than the " + describeBytes(budget->left()) +
             " left of the memory budget: search fewer queries at a time or a smaller --k.");
    }
    // Charged before the search starts, so that a run too large for the budget ends at once and
    // not after the work is done.
    budget->used += bytes;
}

void runSearch(const SearchOptions& given) {
    checkApart({{"INDEX", given.index}, {"QUERIES", given.queries}}, {{"--out", given.out}});
    vorn::fileio::FileLock lock;
    // Shared, so several searches can load together while a command that would replace the file
    // waits.
    lockIndex(&lock, given.index, vorn::fileio::FileLock::Kind::kShared);
    const vorn::Index index = loadIndex(given.index, "search");
    lock.unlock();  // the index is in memory
    checkSearchSettings(given, index.params());
    SearchOptions o = given;
    // From here on o is used in place of given, so the search, the memory charge and the output
    // all work with the same capped k.
    o.k = cappedK(given, index.size());
    MemoryBudget budget{defaultMemoryBudget()};
    const Dataset queries = readVectors(o.queries, index.dimension(), "test", &budget);
    vorn::SearchParams search = searchParams(o);
    std::vector<uint64_t> allowed;
    if (!o.allowed.empty()) {
        allowed = readAllowed(o.allowed);
        // The span points into allowed, which is declared outside this block so that it outlives
        // every searchBatch call below.
        search.allowed_ids = std::span<const uint64_t>(allowed);
    }
    const size_t nq = queries.count();
    chargeAnswers(&budget, nq, o.k, o.queries);
    // Searched in blocks, so that the bar moves.
    vorn::SearchResults results;
    results.count = nq;
    results.k = o.k;
    {
        Progress progress("searching", nq);
        constexpr size_t kBlock = 1024;
        // 2500 queries run as blocks of 1024, 1024 and 452. The test for first == 0 lets the body
        // run once without queries too, so searchBatch is still called, with a count of 0.
        for (size_t first = 0; first < nq || first == 0; first += kBlock) {
            const size_t count = std::min(kBlock, nq - first);
            vorn::SearchResults block = index.searchBatch(count, queries.row(first), o.k, search, o.threads);
            // Blocks are appended in query order with k entries per query, so neighbour i of query
            // q lies at q * k + i. writeAnswers depends on this layout.
            results.ids.insert(results.ids.end(), block.ids.begin(), block.ids.end());
            results.distances.insert(results.distances.end(), block.distances.begin(), block.distances.end());
            progress.update(first + count);
            if (count == 0) break;
        }
        progress.finish();
    }
    writeAnswers(o, results);
}

// The ending of the output name chooses the format: .ivecs holds ids only, .json and .jsonl one
// object per query, and anything else, standard output included, one line of text per query.
void writeAnswers(const SearchOptions& o, const vorn::SearchResults& results) {
    const size_t nq = results.count;
    const auto k = static_cast<size_t>(o.k);
    const std::string& out = o.out;
    std::string text;
    if (out.ends_with(".ivecs")) {
        // Signed 32-bit values: ids from 0 to 2^31 - 1, and -1 for a missing
        // neighbour; any other id is refused before anything is written.
        std::vector<int32_t> values(results.ids.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const uint64_t id = results.ids[i];
            if (id == vorn::SearchResults::kNoId) {
                values[i] = -1;
                continue;
            }
            // 2147483647 still fits; 2147483648 would turn negative in the cast and could be
            // mistaken for a missing neighbour.
            if (id > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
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
            // Appended piece by piece (a literal + a string draws a false
            // -Wrestrict from gcc 12 at -O3).
            text += "{\"query\":";
            text += std::to_string(q);
            text += ",\"ids\":[";
            for (size_t i = 0; i < k; ++i) {
                if (i > 0) text += ',';
                text += idText(results.ids[q * k + i]);
            }
            text += "],\"distances\":[";
            for (size_t i = 0; i < k; ++i) {
                const float d = results.distances[q * k + i];
                if (i > 0) text += ',';
                // JSON has no infinity: a missing neighbour's distance is null.
                text += std::isinf(d) ? std::string("null") : distanceText(d);
            }
            text += "]}\n";
        } else {
            // A line reads like "12:0.5 7:1.25", and a missing neighbour at infinite distance like
            // "-1:inf", so each line has k entries.
            for (size_t i = 0; i < k; ++i) {
                if (i > 0) text += ' ';
                text += idText(results.ids[q * k + i]);
                text += ':';
                text += distanceText(results.distances[q * k + i]);
            }
            text += "\n";
        }
    }
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // fwrite may do no more than fill the stream's buffer; flushing here brings out a full
        // disk or a closed pipe while it can still be reported.
        if (std::fflush(stdout) != 0) fail("cannot write the answers to the standard output.");
    } else {
        check(writeFileAtomically(out, text));
    }
}

// The manifest of a sharded index: its shards and how to run it.
void describeManifest(const std::string& path, const ShardedManifest& manifest) {
    std::printf("sharded index: %s (the manifest of %d ranks)\n", path.c_str(), manifest.ranks);
    std::printf("shards:");
    for (const std::string& shard : manifest.shards) std::printf(" %s", shard.c_str());
    std::printf("\nsearch it with: %s\n", mpirunLine(manifest, "search " + path + " QUERIES").c_str());
    // front() needs at least one shard, so a manifest without any gets no such hint.
    if (!manifest.shards.empty()) std::printf("describe a shard with: vorn info %s\n", manifest.shards.front().c_str());
}

void runInfo(const std::string& path) {
    vorn::fileio::FileLock lock;
    // Not released early as in runSearch: it is still held at the stat call below, so the size
    // printed belongs to the index that was loaded.
    lockIndex(&lock, path, vorn::fileio::FileLock::Kind::kShared);
    // Optional so that the index can be created inside the try block and still be used after it,
    // while the manifest branch returns without one.
    std::optional<vorn::Index> loaded;
    try {
        loaded.emplace(vorn::Index::load(path));
    } catch (const vorn::Error&) {
        const std::optional<ShardedManifest> manifest = readShardedManifest(path);
        if (!manifest) throw;
        describeManifest(path, *manifest);
        return;
    }
    const vorn::Index& index = *loaded;
    const vorn::IndexStats stats = index.stats();
    struct stat file {};
    // A size that cannot be read is printed as -1, and the rest of the description still follows.
    const long long bytes = ::stat(path.c_str(), &file) == 0 ? static_cast<long long>(file.st_size) : -1;
    std::printf("index: %s\n", path.c_str());
    std::printf("file bytes: %lld\n", bytes);
    std::printf("vectors: %zu\n", index.size());
    std::printf("dimension: %d\n", index.dimension());
    std::printf("slots: %zu\n", stats.slots);
    std::printf("used per table:");
    for (const size_t used : stats.table_used) std::printf(" %zu", used);
    // An index without slots would divide by zero here, and one without vectors in the per-vector
    // figure below; both print 0 instead.
    std::printf("\nload: %.4f\n", stats.slots > 0 ? static_cast<double>(index.size()) / static_cast<double>(stats.slots) : 0.0);
    std::printf("kick-outs: %lld\n", static_cast<long long>(stats.kick_total));
    std::printf("memory beyond the vectors: %zu bytes (%.1f per vector)\n", stats.overhead_bytes,
                index.size() > 0 ? static_cast<double>(stats.overhead_bytes) / static_cast<double>(index.size()) : 0.0);
    std::printf("parameters:\n");
    const std::string params = index.params().toString();
    size_t start = 0;
    // Prints the parameters one line at a time, indented. A newline at the very end leaves start
    // equal to the size, so no blank line follows.
    while (start < params.size()) {
        const size_t end = params.find('\n', start);
        std::printf("  %s\n", params.substr(start, end - start).c_str());
        // The last line may lack a newline. Without this break, npos + 1 would wrap to 0 and the
        // loop would start again from the top without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace vorn_cli
