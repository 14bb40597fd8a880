// index.h: vorn::Index, an approximate nearest-neighbour index over float
// vectors that a program owns: each vector stored once under a 64-bit id in
// slot tables, searched by exact squared Euclidean distance over the
// candidates near the query. Two position families: family=lsh, L tables
// keyed by LSH families; family=cells, k-means cells each owning a run of
// slots, a vector in the run of its nearest or second-nearest cell, a query
// scanning the runs of its nprobe nearest cells.
//
// The cells family is trained (train, or the first addBatch) before it
// stores anything; its add never fails for lack of room (the runs grow), a
// search of an untrained or empty index finds nothing, and buckets() gives
// a vector's nearest and second-nearest cell.
//
// Threads: any member may be called from any number of threads at once.
// search, searchBatch, candidates and the other const members run together;
// add, addBatch, remove, reserve, train and trainWith each run alone, and a
// waiting one goes before searches that come after it (one reader-writer
// lock in the index). A search sees each add and remove wholly or not at
// all: never a torn vector, never an id whose remove returned before the
// search began. A search's filter must not call the same index. The span of
// vector() and the reference of params() stay valid until the next change
// of the index. Separate indexes share nothing.
//
// Running out of memory is an Error ("out of memory while ...") from every
// member, never std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/error.h"
#include "vorn/params.h"
#include "vorn/version.h"

namespace vorn {

// One search result: a stored id and its squared Euclidean distance.
struct Neighbor {
    std::uint64_t id;
    float distance;
    friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// searchBatch's answer: row q of both arrays (k entries each) holds query
// q's neighbours, nearest first; a row with fewer than k found is padded
// with kNoId and +infinity.
struct SearchResults {
    static constexpr std::uint64_t kNoId = std::numeric_limits<std::uint64_t>::max();
    std::size_t count = 0;  // queries
    int k = 0;
    std::vector<std::uint64_t> ids;  // count x k
    std::vector<float> distances;    // count x k
    std::vector<std::uint32_t> candidates;  // count: the candidates each query ranked
};

// Where a stored vector sits: its table and slot.
struct SlotPosition {
    std::int32_t table;
    std::int32_t position;
    friend bool operator==(const SlotPosition&, const SlotPosition&) = default;
};

// Figures of an index.
struct IndexStats {
    std::size_t vectors = 0;
    std::size_t slots = 0;            // l x size
    std::vector<std::size_t> table_used;  // the occupied slots of each table
    std::int64_t kick_total = 0;      // insertion steps spent by successful adds
    std::size_t vector_bytes = 0;     // the stored vectors themselves: vectors x dimension x 4
    std::size_t overhead_bytes = 0;   // everything else the index holds: tables, ids, maps, families
};

class Index {
public:
    // Draws the hash families from a generator seeded with params.seed (seed 1
    // draws what vorn_test draws from the same configuration) and makes the
    // empty tables. Throws Error when params cannot build an index (a key
    // missing or out of range) or memory runs out.
    explicit Index(const Params& params);
    ~Index();
    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Stores a copy of vector under id. False when the kick-out budget ran
    // out: the index is then exactly as before the call (every move undone,
    // the generator rewound). Throws Error, changing nothing, for a vector
    // of the wrong dimension, a NaN or infinite component, or an id already
    // stored. family=cells: never false (the runs grow instead); throws
    // Error on an untrained index.
    bool add(std::uint64_t id, std::span<const float> vector);
    // Adds n vectors (row i of data, dimension floats, under ids[i]): hashed
    // on `threads` threads (0: every processor this process may run on),
    // placed one after another in input order, so the result is the same
    // for any thread count. Returns how many were stored: rows 0 to that
    // count - 1; the row after them found no slot and nothing after it was
    // tried. Throws Error before changing anything when any row or id is
    // bad (the checks of add, and an id twice in ids).
    std::size_t addBatch(std::size_t n, const std::uint64_t* ids, const float* data, int threads = 0);
    // Makes room for n vectors in all (those stored included), so that
    // adding up to n grows no storage: a hint that changes no answer and no
    // slot. family=cells: does nothing. Throws Error when the room cannot
    // be had, changing nothing that is stored.
    void reserve(std::size_t n);
    // family=cells: trains the centroids on n vectors (row i of data) with
    // params' cells, train_sample, train_iterations and seed, on `threads`
    // threads (the same centroids, bit for bit, for any count), and sizes
    // the runs for vectors spread as these are; the vectors are not stored.
    // Throws Error, changing nothing, for a bad row, fewer vectors than
    // cells, or an index that holds vectors. family=lsh: does nothing.
    void train(std::size_t n, const float* data, int threads = 0);
    // Whether the index can store vectors: always for family=lsh.
    [[nodiscard]] bool trained() const;
    // family=cells: train with the centroids another index with the same
    // params trained (its centroids(): cells x dimension floats) instead of
    // running k-means; the runs are sized for the n vectors given. The
    // errors of train, and Error for centroids of another size. Shards of
    // one data set share their centroids this way. family=lsh: does nothing.
    void trainWith(std::span<const float> centroids, std::size_t n, const float* data, int threads = 0);
    // family=cells: the trained centroids, cells x dimension floats, cell
    // by cell; empty when untrained, and for family=lsh.
    [[nodiscard]] std::vector<float> centroids() const;
    // family=cells, trained: the fewest nearest cells (an nprobe for
    // SearchParams or the key) in which n sample vectors like the queries
    // to come (row i of sample; two at least) find target_recall of their
    // 10 nearest neighbours (by squared distance) among up to 100,000 of them, measured on 200 of
    // them; what the index chose at training for kDefaultRecall. Changes
    // nothing and may run beside searches. Throws Error for a target
    // outside (0, 1], a bad row, fewer than two rows, an untrained index or
    // another family.
    [[nodiscard]] std::int32_t nprobeFor(double target_recall, std::size_t n, const float* sample,
                                         int threads = 0) const;
    // Removes id and its vector in O(1). False, changing nothing, when id is not stored.
    bool remove(std::uint64_t id);
    [[nodiscard]] bool contains(std::uint64_t id) const;

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] int dimension() const;
    [[nodiscard]] const Params& params() const;

    // The k stored vectors nearest query among the candidates of its probes,
    // nearest first, ties by ascending id, each id once; fewer than k when
    // fewer candidates exist. Throws Error for k < 1, a query of the wrong
    // dimension or with a NaN or infinite component, or bad search settings.
    [[nodiscard]] std::vector<Neighbor> search(std::span<const float> query, int k,
                                               const SearchParams& search_params = {}) const;
    // search for nq queries (row q of queries, dimension floats) on `threads`
    // threads (0: every processor this process may run on). The answers are
    // those of search, whatever the thread count.
    [[nodiscard]] SearchResults searchBatch(std::size_t nq, const float* queries, int k,
                                            const SearchParams& search_params = {},
                                            int threads = 0) const;
    // The ids search would rank, in the order it gathers them: probe by
    // probe, table by table, each window from its highest slot down, each id
    // once. With one probe these are exactly the items vornGetNN lists.
    [[nodiscard]] std::vector<std::uint64_t> candidates(std::span<const float> query,
                                                        const SearchParams& search_params = {}) const;

    // The bucket of vector in every table (l entries), as the tables are
    // addressed; the same checks as search.
    [[nodiscard]] std::vector<std::uint32_t> buckets(std::span<const float> vector) const;
    // The stored copy of id's vector; empty when id is not stored.
    [[nodiscard]] std::span<const float> vector(std::uint64_t id) const;
    // The table and slot of id; none when id is not stored.
    [[nodiscard]] std::optional<SlotPosition> slotOf(std::uint64_t id) const;
    [[nodiscard]] IndexStats stats() const;

    // Writes the whole index to path in the vorn index format
    // (docs/index-format.md): to a new file in the folder of path's target
    // (symbolic links are followed), flushed to the disk and renamed over
    // it, so that path holds the old file or the new one, never part of one,
    // even when the process is killed. The file keeps the mode of the one it
    // replaces (a new one: 0666 less the umask); other hard links of it keep
    // the old index. Throws Error naming path when it cannot, or when path
    // is not a regular file. docs/api.md says what may run beside it.
    void save(const std::string& path) const;
    // The index saved at path, answering every search as the saved one did,
    // with the generator where it stood, so later adds place alike. Throws
    // Error naming path and what is wrong for a missing, truncated, corrupt,
    // foreign, later-version or other-byte-order file; what it allocates is
    // bounded by the file's size.
    [[nodiscard]] static Index load(const std::string& path);

    // What stands behind an index: complete only inside the library, whose
    // own layers (the sharded index) make an Index from one they built.
    class Impl;
    explicit Index(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] int availableThreads();

}  // namespace vorn
