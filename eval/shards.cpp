// vorn_eval_shards: vorn::ShardedIndex measured under mpirun.
//
//   mpirun -np P vorn_eval_shards generate --rows N --queries Q --dimension D --base B --query-file F
//       writes a Gaussian mixture: N base rows and Q queries, .fvecs. Row i
//       is drawn from its own generator, so every rank writes its own block
//       of rows and the file is the same for any P.
//   mpirun -np P vorn_eval_shards run --config C --base B --query-file F --groundtruth G ...
//       builds the sharded index from B (each rank reading its own rows),
//       searches F, and prints one JSON line per probe setting on rank 0:
//       build time, q/s, fan-out, recall against the exact neighbours in G
//       (computed over the shards and written there when G is absent) and
//       memory per rank.
#include <mpi.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datasets.h"
#include "distance.h"
#include "vorn/sharded.h"
#include "timing.h"

namespace {

// splitmix64: a small generator whose state is one seed, so that any rank
// can draw row i without drawing rows 0 to i - 1.
struct RowGenerator {
    std::uint64_t state;
    std::uint64_t next() {
        // The state moves by a fixed odd step and wraps modulo 2^64; the lines below only mix a
        // copy of it. Draws therefore depend on nothing but the seed and how many came before.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    // Standard normal by Box-Muller, one value per pair of draws.
    double normal() {
        // u must not be 0, whose logarithm is infinite; the 0.5 added in uniform keeps it above.
        // The second normal value that the pair could give is dropped, so that no state beyond the
        // seed has to be kept.
        const double u = uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

// No centre is stored: each is drawn again from the seed and its number whenever a point needs it.
// That costs time per point but no memory for the clusters, and lets ranks agree on them without
// exchanging anything. clusters must be above 0, as point divides by it.
struct Mixture {
    std::uint64_t seed;
    int dimension;
    std::uint64_t clusters;
    double centre_spread;  // of the centres around 0
    double spread;         // of a point around its centre

    void centre(std::uint64_t c, float* out) const {
        // The seed depends on the cluster and not on the stream, so base rows and queries gather
        // around the same centres.
        RowGenerator generator{seed ^ (0xC0FFEEULL + c * 0x100000001B3ULL)};
        for (int e = 0; e < dimension; ++e) out[e] = static_cast<float>(centre_spread * generator.normal());
    }
    // Point i of stream (0: base rows, 1: queries).
    void point(std::uint64_t stream, std::uint64_t i, float* out, std::vector<float>* scratch) const {
        // Stream and row number alone select the generator, and the products wrap modulo 2^64. Any
        // rank thus draws the same point i.
        RowGenerator generator{seed + stream * 0x5851F42D4C957F2DULL + i * 0x2545F4914F6CDD1DULL};
        scratch->resize(static_cast<std::size_t>(dimension));
        // The first draw picks the cluster and the later ones the offsets. Changing this order
        // would change the contents of the file for a given seed.
        centre(generator.next() % clusters, scratch->data());
        for (int e = 0; e < dimension; ++e) {
            const double value = static_cast<double>((*scratch)[static_cast<std::size_t>(e)]) + spread * generator.normal();
            out[e] = static_cast<float>(value);
        }
    }
};

// Ends the ranks of the whole job and not just this one: the others may be waiting in a collective
// call that this rank will no longer reach. Callers count on not coming back from here.
void fail(int rank, const std::string& text) {
    std::fprintf(stderr, "rank %d: %s\n", rank, text.c_str());
    MPI_Abort(MPI_COMM_WORLD, 1);
}

// Writes rows [first, first + count) of stream to the .fvecs file, each rank its own block.
void writeRows(const std::string& path, const Mixture& mixture, std::uint64_t stream, std::uint64_t rows, int rank,
               int ranks) {
    // Opening, setting the size and closing are collective on MPI_COMM_WORLD, so every rank has to
    // come through here, even one whose block is empty.
    MPI_File file = MPI_FILE_NULL;
    if (MPI_File_open(MPI_COMM_WORLD, path.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL, &file) !=
        MPI_SUCCESS) {
        fail(rank, "cannot create " + path + ".");
    }
    // Cuts an existing file to nothing, so that a longer earlier one leaves no rows behind the new
    // ones.
    MPI_File_set_size(file, 0);
    const auto row_bytes = static_cast<std::uint64_t>(4 + 4 * mixture.dimension);
    // The end of one rank's block is the start of the next one's, so the blocks cover the rows
    // without gap or overlap: 10 rows on 4 ranks are split at 0, 2, 5, 7 and 10.
    const std::uint64_t begin = rows * static_cast<std::uint64_t>(rank) / static_cast<std::uint64_t>(ranks);
    const std::uint64_t end = rows * static_cast<std::uint64_t>(rank + 1) / static_cast<std::uint64_t>(ranks);
    // Rows per write. MPI takes the byte count as an int, so a block times the row size has to
    // stay below 2^31: at 128 components it is 8192 * 516 = 4227072 bytes.
    constexpr std::uint64_t kBlock = 8192;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(kBlock * row_bytes));
    std::vector<float> scratch;
    std::vector<float> row(static_cast<std::size_t>(mixture.dimension));
    const std::int32_t width = mixture.dimension;
    for (std::uint64_t at = begin; at < end; at += kBlock) {
        const std::uint64_t count = std::min(kBlock, end - at);
        for (std::uint64_t i = 0; i < count; ++i) {
            mixture.point(stream, at + i, row.data(), &scratch);
            std::memcpy(buffer.data() + i * row_bytes, &width, 4);
            std::memcpy(buffer.data() + i * row_bytes + 4, row.data(), row.size() * sizeof(float));
        }
        MPI_Status status;
        // Each write names its own offset and is not collective, so ranks may need different
        // numbers of blocks. The offset follows from the row number, as all rows have the same
        // length.
        if (MPI_File_write_at(file, static_cast<MPI_Offset>(at * row_bytes), buffer.data(),
                              static_cast<int>(count * row_bytes), MPI_BYTE, &status) != MPI_SUCCESS) {
            fail(rank, "cannot write " + path + ".");
        }
    }
    MPI_File_close(&file);
}

std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Linux gives the highest resident size so far in kB after this label of six characters.
        // It covers the process since its start, so it doesn't fall from one probe setting to the
        // next. Where the line is missing the result is 0.
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return 0;
}

using Kept = std::vector<std::vector<std::pair<float, std::uint64_t>>>;

// Keeps in best[q] the k nearest of count rows (ids first_id on) to query q,
// on threads that split the queries.
void rankBlock(const float* block, std::uint64_t count, std::uint64_t first_id, int dimension,
               const std::vector<float>& queries, std::size_t width, int threads, Kept* best) {
    // best must already hold one list per query. The lists carry over from call to call, so a base
    // can be ranked block by block.
    const std::size_t nq = best->size();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<float> distances(static_cast<std::size_t>(count));
            // Thread t takes queries t, t + threads, and so on: of 3 threads, thread 1 gets 1, 4,
            // 7. No list is touched by two threads, so none needs a lock. threads must be at least
            // 1, or no query would be ranked.
            for (std::size_t q = static_cast<std::size_t>(t); q < nq; q += static_cast<std::size_t>(threads)) {
                vorn::l2SquaredBatch(queries.data() + q * static_cast<std::size_t>(dimension), block,
                                     static_cast<std::size_t>(count), static_cast<std::size_t>(dimension),
                                     distances.data());
                std::vector<std::pair<float, std::uint64_t>>& kept = (*best)[q];
                for (std::uint64_t i = 0; i < count; ++i) {
                    // Pairs compare by distance first and id second. Equal distances therefore go
                    // to the lower id, and the result doesn't depend on how the rows were split
                    // into blocks or ranks.
                    const std::pair<float, std::uint64_t> entry{distances[static_cast<std::size_t>(i)], first_id + i};
                    // Each list stays sorted with its worst entry last, so most rows of a long
                    // base cost one comparison. With width 2 and distances 1 and 3 kept, a 2 is
                    // inserted to give 1, 2, 3, and the 3 is dropped. back() is read just when the
                    // list holds width entries, so width must be at least 1.
                    if (kept.size() < width || entry < kept.back()) {
                        kept.insert(std::upper_bound(kept.begin(), kept.end(), entry), entry);
                        if (kept.size() > width) kept.pop_back();
                    }
                }
            }
        });
    }
    // The threads use this function's arguments by reference, so they have to end before it
    // returns.
    for (std::thread& worker : workers) worker.join();
}

// Merges every rank's best lists on rank 0: the ids of the k nearest per query.
std::vector<std::uint64_t> gatherNeighbours(const Kept& best, std::size_t width, int rank, int ranks) {
    const std::size_t nq = best.size();
    // MPI_Gather takes the same count from each rank, so lists shorter than width are filled up
    // with kNoId at an infinite distance, which sorts behind entries at finite distances.
    std::vector<std::uint64_t> mine_ids(nq * width, vorn::SearchResults::kNoId);
    std::vector<float> mine_distances(nq * width, std::numeric_limits<float>::infinity());
    for (std::size_t q = 0; q < nq; ++q) {
        for (std::size_t i = 0; i < best[q].size(); ++i) {
            mine_distances[q * width + i] = best[q][i].first;
            mine_ids[q * width + i] = best[q][i].second;
        }
    }
    const auto all = static_cast<std::size_t>(ranks);
    // Receive buffers are needed on the root alone; the other ranks pass empty ones.
    std::vector<std::uint64_t> all_ids(rank == 0 ? all * nq * width : 0);
    std::vector<float> all_distances(rank == 0 ? all * nq * width : 0);
    // Both gathers are collective and have to run in the same order on every rank. Rank r's values
    // land at r * nq * width in both arrays, so an id and its distance share one index.
    MPI_Gather(mine_ids.data(), static_cast<int>(nq * width), MPI_UINT64_T, all_ids.data(),
               static_cast<int>(nq * width), MPI_UINT64_T, 0, MPI_COMM_WORLD);
    MPI_Gather(mine_distances.data(), static_cast<int>(nq * width), MPI_FLOAT, all_distances.data(),
               static_cast<int>(nq * width), MPI_FLOAT, 0, MPI_COMM_WORLD);
    std::vector<std::uint64_t> truth;
    if (rank != 0) return truth;
    truth.resize(nq * width);
    std::vector<std::pair<float, std::uint64_t>> pooled;
    for (std::size_t q = 0; q < nq; ++q) {
        pooled.clear();
        for (std::size_t r = 0; r < all; ++r) {
            for (std::size_t i = 0; i < width; ++i) {
                // Rank, then query, then place: with 2 queries and width 3, rank 1's last entry
                // for query 1 is at (1 * 2 + 1) * 3 + 2 = 11.
                const std::size_t at = (r * nq + q) * width + i;
                pooled.emplace_back(all_distances[at], all_ids[at]);
            }
        }
        // The pool holds ranks * width entries, so the first width of them exist. When the base
        // has fewer than width rows, the places left over hold kNoId.
        std::sort(pooled.begin(), pooled.end());
        for (std::size_t i = 0; i < width; ++i) truth[q * width + i] = pooled[i].second;
    }
    return truth;
}

// The exact k nearest rows of every query over the whole base, ties by id,
// on rank 0: each rank ranks one contiguous block of the file's rows, and
// rank 0 merges the blocks' lists. With loaded rows (on rank 0 only) rank 0
// ranks them all instead.
std::vector<std::uint64_t> exactNeighbours(const std::string& path, const Dataset* loaded, int dimension,
                                           const std::vector<float>& queries, int k, int threads, int rank,
                                           int ranks) {
    const std::size_t nq = queries.size() / static_cast<std::size_t>(dimension);
    const auto width = static_cast<std::size_t>(k);
    Kept best(nq);
    // Here the base isn't read from a file: rank 0 passes its loaded rows and the other ranks an
    // empty path. Those still call gatherNeighbours with empty lists, because its gathers need
    // every rank.
    if (loaded != nullptr || path.empty()) {
        if (loaded != nullptr) rankBlock(loaded->values.data(), loaded->count(), 0, dimension, queries, width, threads, &best);
        return gatherNeighbours(best, width, rank, ranks);
    }
    const auto row_bytes = static_cast<std::uint64_t>(4 + 4 * dimension);
    MPI_File file = MPI_FILE_NULL;
    // Opened by each rank for itself, since from here on a rank reads its own rows and needs no
    // other until the gather.
    if (MPI_File_open(MPI_COMM_SELF, path.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file) != MPI_SUCCESS) {
        fail(rank, "cannot open " + path + ".");
    }
    MPI_Offset bytes = 0;
    MPI_File_get_size(file, &bytes);
    // The row count follows from the size alone, so every row must have this dimension; an
    // incomplete row at the end is cut off by the division.
    const std::uint64_t rows = static_cast<std::uint64_t>(bytes) / row_bytes;
    const std::uint64_t begin = rows * static_cast<std::uint64_t>(rank) / static_cast<std::uint64_t>(ranks);
    const std::uint64_t end = rows * static_cast<std::uint64_t>(rank + 1) / static_cast<std::uint64_t>(ranks);
    constexpr std::uint64_t kBlock = 16384;
    std::vector<unsigned char> raw(static_cast<std::size_t>(kBlock * row_bytes));
    std::vector<float> block(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(dimension));
    for (std::uint64_t at = begin; at < end; at += kBlock) {
        const std::uint64_t count = std::min(kBlock, end - at);
        MPI_Status status;
        MPI_File_read_at(file, static_cast<MPI_Offset>(at * row_bytes), raw.data(), static_cast<int>(count * row_bytes),
                         MPI_BYTE, &status);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Skips the width in front of each row and packs the values without gaps, the layout
            // rankBlock steps through.
            std::memcpy(block.data() + i * static_cast<std::uint64_t>(dimension), raw.data() + i * row_bytes + 4,
                        static_cast<std::size_t>(dimension) * sizeof(float));
        }
        // at is the row's number in the whole file, so the ids of different ranks don't collide
        // and match those of the index.
        rankBlock(block.data(), count, at, dimension, queries, width, threads, &best);
    }
    MPI_File_close(&file);
    return gatherNeighbours(best, width, rank, ranks);
}

bool readIvecs(const std::string& path, int k, std::vector<std::uint64_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::int32_t width = 0;
    std::vector<std::int32_t> row;
    while (in.read(reinterpret_cast<char*>(&width), 4)) {
        // A row with fewer than k neighbours can't serve as truth. A wider one is cut to its first
        // k below, so one file may serve several k. On false, ids of earlier rows may already be
        // in *out.
        if (width < k) return false;
        row.resize(static_cast<std::size_t>(width));
        in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
        for (int i = 0; i < k; ++i) out->push_back(static_cast<std::uint64_t>(row[static_cast<std::size_t>(i)]));
    }
    return true;
}

void writeIvecs(const std::string& path, int k, const std::vector<std::uint64_t>& truth) {
    // The ids go to a second name and are moved over the real one afterwards, so that a run
    // stopped midway doesn't leave half a file under the real name. The inner block ends before
    // the rename because leaving it flushes and closes the stream.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        const std::int32_t width = k;
        for (std::size_t at = 0; at < truth.size(); at += static_cast<std::size_t>(k)) {
            out.write(reinterpret_cast<const char*>(&width), 4);
            for (int i = 0; i < k; ++i) {
                const auto id = static_cast<std::int32_t>(truth[at + static_cast<std::size_t>(i)]);
                out.write(reinterpret_cast<const char*>(&id), 4);
            }
        }
    }
    std::rename(temporary.c_str(), path.c_str());
}


}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);

    CLI::App app{"vorn::ShardedIndex under mpirun"};
    // Exactly one of generate and run has to be given; both fill the same base_path and
    // query_path.
    app.require_subcommand(1);
    std::string base_path;
    std::string query_path;
    CLI::App* generate = app.add_subcommand("generate", "write a Gaussian mixture as .fvecs");
    std::uint64_t rows = 2000000;
    std::uint64_t query_rows = 1000;
    int dimension = 128;
    Mixture mixture{.seed = 20261223, .dimension = 128, .clusters = 40000, .centre_spread = 4.0, .spread = 1.0};
    generate->add_option("--rows", rows, "base rows");
    generate->add_option("--queries", query_rows, "query rows");
    generate->add_option("--dimension", dimension, "components per row");
    generate->add_option("--clusters", mixture.clusters, "centres of the mixture");
    generate->add_option("--seed", mixture.seed, "the mixture's seed");
    generate->add_option("--centre-spread", mixture.centre_spread, "standard deviation of the centres");
    generate->add_option("--spread", mixture.spread, "standard deviation of a point around its centre");
    generate->add_option("--base", base_path, "the base rows' file")->required();
    generate->add_option("--query-file", query_path, "the queries' file")->required();

    CLI::App* run = app.add_subcommand("run", "build, search and report");
    std::string config_path;
    std::string truth_path;
    std::vector<int> probe_list{1};
    int k = 10;
    int threads = 1;
    std::size_t chunk = 256;
    bool whole_size = false;
    bool train_on_all = false;
    bool own_bucket_only = false;
    int max_candidates = 0;
    run->add_option("--config", config_path,
                    "index settings; size is for the whole set and each shard gets size / P")->required();
    run->add_flag("--whole-size", whole_size, "every shard gets the configured size, not size / P");
    run->add_option("--base", base_path, "the base rows: .fvecs, read by every rank; any other format vorn_eval reads, sent by rank 0")->required();
    run->add_option("--query-file", query_path, "the queries, in any format vorn_eval reads")->required();
    run->add_option("--groundtruth", truth_path, "exact neighbours (.ivecs): read, or computed and written");
    run->add_option("--probes", probe_list, "probe settings to measure (family=lsh), or nprobe settings (family=cells)")
        ->delimiter(',');
    std::size_t query_limit = 0;
    run->add_option("--query-limit", query_limit, "use only the first queries (0: all)");
    run->add_option("--k", k, "neighbours per query");
    run->add_option("--threads", threads, "threads per rank");
    run->add_option("--chunk", chunk, "queries per pipelined chunk");
    run->add_flag("--own-bucket-only", own_bucket_only, "family=lsh: probes list only the items of their buckets");
    run->add_option("--max-candidates", max_candidates, "family=lsh: candidates ranked per query at most (0: no cap)");
    run->add_flag("--train-on-all", train_on_all,
                  "family=cells: rank 0 trains on every base row, as a single index's first addBatch does, "
                  "not on the first train_sample (or 64 x cells) rows");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Every rank parses the same arguments and gets here together; rank 0 alone prints the
        // message, so that it appears once. MPI has to be finalized on this way out as well.
        const int code = rank == 0 ? app.exit(e) : 1;
        MPI_Finalize();
        return code;
    }

    if (generate->parsed()) {
        // The mixture's own dimension is just a starting value: --dimension fills a separate
        // variable, which has to be copied before the first row is drawn.
        mixture.dimension = dimension;
        writeRows(base_path, mixture, 0, rows, rank, ranks);
        writeRows(query_path, mixture, 1, query_rows, rank, ranks);
        MPI_Finalize();
        return 0;
    }

    int status = 0;
    try {
        vorn::Params params = vorn::Params::fromFile(config_path);
        if (!whole_size) {
            // Rounded up, so that the shards together hold at least the configured size: 1000 on 3
            // ranks gives 1002 / 3 = 334 each. The sum is taken in 64 bits so that a size near the
            // 32-bit limit doesn't overflow.
            params.size = static_cast<std::int32_t>((static_cast<std::int64_t>(params.size) + ranks - 1) / ranks);
        }
        // Every rank holds the queries: they decide the dimension when the
        // settings leave it out, and every rank ranks them for the truth.
        Dataset query_set;
        LoadOptions query_options;
        query_options.limit = query_limit;
        const std::string query_error = loadVectors(query_path, query_options, &query_set);
        if (!query_error.empty()) throw vorn::Error(query_error);
        if (params.dimension == 0) params.dimension = query_set.dimension;
        const std::vector<float>& queries = query_set.values;
        const std::size_t nq = query_set.count();
        // A .fvecs base is read by every rank, its own rows only; any other
        // format is loaded by rank 0 and sent.
        const bool strided = base_path.size() > 6 && base_path.compare(base_path.size() - 6, 6, ".fvecs") == 0;
        Dataset base_set;
        if (!strided && rank == 0) {
            const std::string base_error = loadVectors(base_path, LoadOptions{}, &base_set);
            // Only rank 0 loads here while the others go on to build the index, so an exception
            // would leave them waiting; fail ends them all.
            if (!base_error.empty()) fail(rank, base_error);
        }

        vorn::ShardedIndex index(MPI_COMM_WORLD, params);
        // Lines the ranks up before the clock starts, so that one rank's late start isn't counted
        // as build time.
        MPI_Barrier(MPI_COMM_WORLD);
        const auto build_start = Clock::now();
        // Only this family trains before rows are added. The sample is counted in rows:
        // --train-on-all or an unset cell count takes all of them, then train_sample decides if it
        // is set, and else 64 rows per cell, so 1024 cells ask for 65536.
        if (params.family == vorn::Family::kCells) {
            // Rank 0 trains on the first rows of the base (the rows of a
            // mixture file come in no order, so they are a fair sample).
            // Cells left out of the settings are chosen from every row, as a single index's first addBatch does.
            const std::size_t wanted = train_on_all || params.cells == 0 ? std::numeric_limits<std::size_t>::max()
                                       : params.train_sample > 0       ? static_cast<std::size_t>(params.train_sample)
                                                                       : 64 * static_cast<std::size_t>(params.cells);
            std::vector<float> sample;
            if (rank == 0 && strided) {
                std::ifstream in(base_path, std::ios::binary);
                std::vector<float> row(static_cast<std::size_t>(params.dimension));
                std::int32_t width = 0;
                // The count is tested before the read, so the loop stops at exactly wanted rows,
                // or earlier at the end of the file. The dimension must be known by now, as the
                // row size is a divisor.
                while (sample.size() / row.size() < wanted && in.read(reinterpret_cast<char*>(&width), 4)) {
                    in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
                    sample.insert(sample.end(), row.begin(), row.end());
                }
            } else if (rank == 0) {
                sample.assign(base_set.values.begin(),
                              base_set.values.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(wanted, base_set.count()) *
                                                              static_cast<std::size_t>(params.dimension)));
            }
            // Every rank calls train, the ones other than rank 0 with an empty sample and a count
            // of 0. Training lies inside the measured build time.
            index.train(sample.size() / static_cast<std::size_t>(params.dimension), sample.data(), threads);
        }
        std::size_t stored = 0;
        if (strided) {
            stored = index.addFile(base_path, 0, threads);
        } else {
            std::vector<std::uint64_t> ids(base_set.count());
            // An id is the row's number in the base, the same number exactNeighbours gives it,
            // which is what lets recall compare the two. On ranks other than 0 the set is empty
            // and they add 0 rows.
            for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
            stored = index.addBatch(ids.size(), ids.data(), base_set.values.data(), threads);
        }
        // Waits for the slowest rank, so that the build time is that of the whole index and not of
        // rank 0's shard.
        MPI_Barrier(MPI_COMM_WORLD);
        const double build_seconds = secondsSince(build_start);
        const vorn::IndexStats stats = index.shard().stats();
        std::uint64_t index_bytes = stats.vector_bytes + stats.overhead_bytes;
        std::uint64_t index_bytes_max = 0;
        std::uint64_t index_bytes_sum = 0;
        // Maximum and sum arrive on rank 0 only; elsewhere both stay 0, which does no harm as rank
        // 0 alone prints.
        MPI_Reduce(&index_bytes, &index_bytes_max, 1, MPI_UINT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
        MPI_Reduce(&index_bytes, &index_bytes_sum, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);

        std::vector<std::uint64_t> truth;
        // The file counts only if it holds exactly k ids for each query, so one made for another
        // number of queries leads to a new computation. The other ranks don't open it and start
        // from 0.
        int have_truth = rank == 0 && !truth_path.empty() && readIvecs(truth_path, k, &truth) &&
                         truth.size() == nq * static_cast<std::size_t>(k);
        // All ranks have to take the same branch: exactNeighbours gathers from every rank, and
        // rank 0 going there alone would wait for ever.
        MPI_Bcast(&have_truth, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (have_truth == 0) {
            truth = exactNeighbours(strided ? base_path : std::string(), rank == 0 && !strided ? &base_set : nullptr,
                                    params.dimension, queries, k, std::max(1, threads), rank, ranks);
            // Replaces a file that was there but didn't fit, so a later run with the same queries
            // and k can read it.
            if (rank == 0 && !truth_path.empty()) writeIvecs(truth_path, k, truth);
        }

        for (const int probes : probe_list) {
            const bool cells = params.family == vorn::Family::kCells;
            // One list of numbers serves both families: it sets nprobe for cells and probes for
            // the other, and the settings that belong to the other family keep neutral values.
            const vorn::SearchParams settings{.probes = cells ? 1 : probes,
                                              .max_candidates = cells ? 0 : max_candidates,
                                              .nprobe = cells ? probes : 1,
                                              .own_bucket_only = !cells && own_bucket_only};
            MPI_Barrier(MPI_COMM_WORLD);
            const auto search_start = Clock::now();
            // Each rank passes all queries and takes part in the search; the figures below are
            // taken from the results on rank 0.
            const vorn::ShardedResults found = index.searchBatch(nq, queries.data(), k, settings, threads, chunk);
            const double search_seconds = secondsSince(search_start);
            std::size_t peak = peakResidentBytes();
            std::uint64_t peak_max = 0;
            std::uint64_t peak_mine = peak;
            MPI_Reduce(&peak_mine, &peak_max, 1, MPI_UINT64_T, MPI_MAX, 0, MPI_COMM_WORLD);
            // The other ranks are done with this setting, but only after the reduce above, which
            // needs them. They go on to the next barrier.
            if (rank != 0) continue;
            std::size_t hits = 0;
            double fanout = 0.0;
            double candidates = 0.0;
            // Sorted as a copy, because the loop below still reads the counts in query order.
            std::vector<std::uint32_t> per_query(found.results.candidates.begin(), found.results.candidates.end());
            std::sort(per_query.begin(), per_query.end());
            // The 99th percentile by the nearest rank, as vorn_eval reports it.
            const std::size_t nearest_rank = std::max<std::size_t>((nq * 99 + 99) / 100, 1);
            // The rank is 99 percent of the queries rounded up: 1000 queries give 99099 / 100 =
            // 990, so index 989, and 10 queries give 1089 / 100 = 10, the largest. The lower bound
            // of 1 keeps the subtraction from wrapping when there are no queries.
            const double candidates_p99 = nq == 0 ? 0.0 : static_cast<double>(per_query[nearest_rank - 1]);
            const auto width = static_cast<std::size_t>(k);
            for (std::size_t q = 0; q < nq; ++q) {
                for (std::size_t i = 0; i < width; ++i) {
                    const std::uint64_t id = found.results.ids[q * width + i];
                    // Recall counts the found ids that appear anywhere among the query's k true
                    // ones, whatever their order.
                    if (std::find(truth.begin() + static_cast<std::ptrdiff_t>(q * width),
                                  truth.begin() + static_cast<std::ptrdiff_t>((q + 1) * width), id) !=
                        truth.begin() + static_cast<std::ptrdiff_t>((q + 1) * width)) {
                        ++hits;
                    }
                }
                // The asking rank is part of the fan-out, which the network figure takes off
                // again: a mean of 3 at 128 components and k 10 gives 2 * (512 + 120 + 4) = 1272
                // bytes.
                fanout += found.fanout[q];
                candidates += found.results.candidates[q];
            }
            // Bytes on the wire per query: the query to each other rank, and
            // each other rank's k ids, k distances and candidate count back.
            const double network = (fanout / static_cast<double>(nq) - 1.0) *
                                   (4.0 * params.dimension + 12.0 * k + 4.0);
            // vorn_eval finds these values by key and spacing, and the line by its opening
            // "ranks", so a change of the format has to be made in measureSharded too. Each
            // setting must stay on a single line.
            std::printf(
                "{\"ranks\": %d, \"stored\": %zu, \"dimension\": %d, \"size_per_shard\": %d, \"threads\": %d, "
                "\"build_seconds\": %.3f, \"probes\": %d, \"k\": %d, \"queries\": %zu, \"qps\": %.1f, "
                "\"recall\": %.6f, \"fanout\": %.4f, \"candidates\": %.6f, \"candidates_p99\": %.0f, "
                "\"network_bytes_per_query\": %.0f, \"index_bytes\": %llu, \"index_bytes_per_rank_max\": %llu, "
                "\"peak_rss_bytes_per_rank_max\": %llu}\n",
                ranks, stored, params.dimension, params.size, threads, build_seconds, probes, k, nq,
                static_cast<double>(nq) / search_seconds, static_cast<double>(hits) / static_cast<double>(nq * width),
                fanout / static_cast<double>(nq), candidates / static_cast<double>(nq), candidates_p99, network,
                static_cast<unsigned long long>(index_bytes_sum), static_cast<unsigned long long>(index_bytes_max), static_cast<unsigned long long>(peak_max));
            // Under mpirun the output is usually a pipe and thus buffered in blocks; flushing
            // passes each line on as soon as its setting is measured.
            std::fflush(stdout);
        }
    } catch (const vorn::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    MPI_Finalize();
    return status;
}
