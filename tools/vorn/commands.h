// commands.h: the commands of the vorn command line in one process, and the
// helpers its sharded commands share with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/index.h>

#include "datasets.h"
#include "safe_io.h"

namespace vorn_cli {

// Bad input: the message is the whole sentence.
struct InputError {
    std::string message;
};

[[noreturn]] void fail(const std::string& message);
void check(const std::string& error);
std::string inQuotes(const std::string& path);
void checkDimension(const std::string& path, int32_t found, int32_t dimension);
LoadOptions loadOptions(int32_t dimension, const char* hdf5_dataset);

// The vectors of an input opened already, which index vectors of dimension
// (0: any) are made of.
Dataset readOpened(VectorInput* input, const std::string& path, int32_t dimension, MemoryBudget* budget);

// The vectors of path, in any format the readers know; a text trace has
// dimension numbers per vector.
Dataset readVectors(const std::string& path, int32_t dimension, const char* hdf5_dataset, MemoryBudget* budget);

// The ids of a data file: row numbers from 0, or those of ids_path, one per
// row: decimal numbers separated by white space, or an .ivecs file of one
// value per record.
std::vector<uint64_t> readIds(const std::string& ids_path, size_t rows);

void checkApart(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// What the manifest of a sharded index names: its ranks and shard files.
struct ShardedManifest {
    int ranks = 0;
    std::vector<std::string> shards;
};

// The manifest at path, or none when the file is not one.
std::optional<ShardedManifest> readShardedManifest(const std::string& path);

// The index saved at path for the vorn command named; a sharded index's
// manifest is an error saying how to run it.
vorn::Index loadIndex(const std::string& path, const char* command);

struct BuildOptions {
    std::string config;
    std::string data;
    std::string ids;
    std::string out;
    std::string metric;  // l2, ip or cosine over the configuration's; empty: the configuration's
    int threads = 0;
    bool skip_unplaced = false;
};

struct AddOptions {
    std::string index;
    std::string data;
    std::string ids;
    int threads = 0;
    bool skip_unplaced = false;
};

struct SearchOptions {
    std::string index;
    std::string queries;
    int k = 10;
    int probes = vorn::SearchParams{}.probes;
    int nprobe = vorn::SearchParams{}.nprobe;
    int max_candidates = 0;
    int rerank = 0;  // family=cells with codes=sq8: the shortlist ranked exactly
    bool own_bucket_only = false;
    int threads = 0;
    std::string out;
    std::string allowed;  // --allowed: a file of the ids a search may return, one per line
    bool probes_given = false;  // --probes on the command line
    bool nprobe_given = false;  // --nprobe on the command line
};

// Refuses the search settings of the other family than params': --probes
// and --own-bucket-only on family=cells, --nprobe on family=lsh.
void checkSearchSettings(const SearchOptions& o, const vorn::Params& params);
// The ids of an --allowed file, one per line (blank lines skipped),
// ascending and each once; fails naming the first line that is not an id.
std::vector<uint64_t> readAllowed(const std::string& path);
// --k, at most the stored vectors (at least 1), saying so when it is cut.
int cappedK(const SearchOptions& o, size_t stored);
// Charges the answers of nq queries at k to budget, or fails.
void chargeAnswers(MemoryBudget* budget, size_t nq, int k, const std::string& queries_path);

vorn::SearchParams searchParams(const SearchOptions& o);

// The answers of nq queries, k per query, where --out says.
void writeAnswers(const SearchOptions& o, const vorn::SearchResults& results);

void runBuild(const BuildOptions& o);
void runAdd(const AddOptions& o);
void runSearch(const SearchOptions& o);
void runInfo(const std::string& path);

}  // namespace vorn_cli
