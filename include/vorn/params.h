// params.h: the settings of an index as a value type, read from
// "key=value" text like the configuration file of the vorn_test program
// (but strictly), and the settings of one search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// The lsh family's hash functions. kE2lsh and kHamming are those of the
// vorn_test program; kSign (lsh_type=s), for the index alone, is the
// random-hyperplane family: k hyperplanes a table, a vector's key the sides
// it lies on, locality-sensitive for angles (for metric=cosine and ip).
enum class LshType : std::int32_t { kE2lsh = 0, kHamming = 1, kSign = 2 };

// What the index ranks by. kL2: squared Euclidean distance (Neighbor::
// distance is |q - x|^2). kIp: inner product, the largest first
// (Neighbor::distance is -(q . x), so nearer is still smaller). kCosine:
// the angle; every vector and query is normalised as it comes in and the
// index stores the normalised copy (vector() gives it back), and
// Neighbor::distance is 1 - cos(q, x), computed as |q' - x'|^2 / 2 of the
// normalised q' and x'. A zero vector has no direction and is refused.
enum class Metric : std::int32_t { kL2 = 0, kIp = 1, kCosine = 2 };

// Where a vector's slots come from. kLsh: the buckets of the L hash
// families (the keys r to optimize_kickout, and placement). kCells: a
// coarse quantiser (k-means centroids) whose cells each own a run of slots;
// a vector may sit in the run of its nearest or second-nearest cell.
// kFlat: no positions at all; every stored vector is a candidate of every
// query, so a search is exact (the common keys only).
// kAuto, the default of a Params built in code: kLsh when any field of the
// lsh family differs from its default, kCells otherwise; an index and
// toString decide it so, and fromString decides it the same way from the
// keys given, so that it never returns kAuto.
enum class Family : std::int32_t { kLsh = 0, kCells = 1, kFlat = 2, kAuto = -1 };

// Which of its L tables a vector of the lsh family goes to when several have
// room. kAny: the engine's own choice among the free buckets (at random, or
// the least kicked), then among the free slots of their windows. kRobust
// (E2LSH only): the table where the vector lies deepest inside its cell,
// the one whose projections lie farthest from a cell boundary, so that a
// query near the vector meets its bucket in that table more often; the
// next deepest when that table's window is full.
enum class Placement : std::int32_t { kAny = 0, kRobust = 1 };

// The keys of family=lsh, each field named after its key. A key absent
// from the text leaves its field 0 (or off), as vorn_test's loader does.
struct LshParams {
    float r = 0.0F;                     // divisor applied to every element before projection
    float w = 0.0F;                     // bucket width; 1.0 for Hamming LSH
    std::int32_t k = 0;                 // projections per hash function
    std::int32_t l = 0;                 // hash functions and tables
    std::int32_t size = 0;              // slots per table
    std::int32_t offset = 0;            // window either side of a bucket
    float p = 0.0F;                     // Hamming LSH: stable index in (0, 2] and power
    LshType lsh_type = LshType::kE2lsh;
    bool optimize_kickout = false;      // late kick-outs take the least kicked slot
    Placement placement = Placement::kAny;  // the choice of table

    friend bool operator==(const LshParams&, const LshParams&) = default;
};

// The compact codes a cells index keeps beside each stored vector
// (the key codes). kNone: none, every candidate is measured on its floats.
// kSq8: one byte an element (an 8-bit scalar quantiser trained with the
// cells), which a search given SearchParams::rerank scans first.
enum class Codes : std::int32_t { kNone = 0, kSq8 = 1 };

// The keys of family=cells; each absent key keeps the value written here.
// The two left at 0 are chosen from the data when the index first trains,
// and the index's params() then holds what was chosen.
struct CellsParams {
    std::int32_t cells = 0;             // k-means centroids C, 1 to 65535; 0: defaultCellCount(n) of the n trained on
    std::int32_t train_sample = 0;      // vectors k-means trains on; 0: min(given, 32 x cells)
    std::int32_t train_iterations = 10; // Lloyd iterations, 0 or more
    float load = 0.9F;                  // target share of occupied slots in a run, in (0, 1]
    // The cells a search scans when its SearchParams::nprobe is 0, 1 to
    // 65535; 0: chosen at training, the fewest cells in which sample
    // vectors of the training data find kDefaultRecall of their 10 nearest.
    std::int32_t nprobe = 0;
    Codes codes = Codes::kNone;         // the codes kept beside the floats (metric l2 or cosine)

    friend bool operator==(const CellsParams&, const CellsParams&) = default;
};

// The share of its neighbours a search of the cells family given no nprobe
// aims at, measured on the vectors the index trained on.
inline constexpr double kDefaultRecall = 0.95;

// The cells an index of family=cells trains when cells is left out, for n
// vectors: about 4 sqrt(n) (n / 4 when that is fewer, for small n), at
// least 1 and at most 65535.
[[nodiscard]] std::int32_t defaultCellCount(std::uint64_t n);

// The settings of an index: the keys every family reads, here, and each
// family's own keys in its record, whose fields are reached by their names
// as before (params.l, params.cells) or as one record (params.lsh()).
// Whether the whole set can build an index is decided by Index's
// constructor; the family reads only its own record.
struct Params : LshParams, CellsParams {
    Family family = Family::kAuto;
    std::int32_t dimension = 0;         // floats per vector
    std::int32_t max_steps = 0;         // kick-out budget of one insertion
    std::uint32_t seed = 1;             // the index's generator; 1 draws as vorn_test does

    [[nodiscard]] const LshParams& lsh() const { return *this; }
    [[nodiscard]] LshParams& lsh() { return *this; }
    [[nodiscard]] const CellsParams& cellsParams() const { return *this; }
    [[nodiscard]] CellsParams& cellsParams() { return *this; }

    // What every family ranks by (the key metric: l2, ip or cosine).
    Metric metric = Metric::kL2;

    // Parses "key=value" lines, one key a line: a line that is empty, of
    // blanks only, or begins (past its blanks) with "#" is skipped, a last
    // line without a newline is read whole, and a "\r" before a newline is
    // dropped. Strict, unlike the loader of vorn_test: a key that is not
    // one of docs/configuration.md's, a key given twice, a key of the other
    // family, blanks around "=" or the value, and a
    // value with anything after its number are each refused with one
    // sentence naming the line. With family=cells none of the lsh keys
    // (r to optimize_kickout, placement) may be given; with no family
    // given the family is lsh when one of them is, cells otherwise. Prints nothing;
    // throws Error. A Hamming p above 2 is refused too, since no stable
    // distribution has it.
    [[nodiscard]] static Params fromString(std::string_view text);
    // The same for the contents of the file at path; the messages name
    // path. A file that cannot be read, or of more than 1 MiB, is refused.
    [[nodiscard]] static Params fromFile(const std::string& path);

    // The settings as fromString reads them back, one "key=value" per line,
    // family first and only the keys of the family: a key whose field is 0
    // (offset apart) is left out, as absent, placement is written only
    // when it is robust and metric only when it is not l2.
    [[nodiscard]] std::string toString() const;

    friend bool operator==(const Params&, const Params&) = default;
};

// How one search gathers its candidates. Further members come after these,
// with defaults, so that designated initialisers keep compiling.
struct SearchParams {
    // Buckets scanned per table, each with its +-offset window: the query's
    // own bucket first, then for E2LSH the buckets one cell over on the
    // coordinates nearest a cell boundary, by increasing total distance to
    // the boundaries crossed. Hamming LSH has one probe per table.
    std::int32_t probes = 1;
    // At most this many candidates get an exact distance (0: no cap); the
    // candidates of earlier probes come first.
    std::int32_t max_candidates = 0;
    // family=cells: the cells whose runs are scanned, the nearest centroids
    // to the query first; more than the index has means all of them. 0:
    // the index's own (Params::nprobe, chosen at training unless given).
    std::int32_t nprobe = 0;
    // List only the items whose own bucket (the one they were placed for)
    // is the probe's bucket, leaving out the other items its window holds:
    // the candidates of a classic LSH table, each vector once. Off, a probe
    // lists its whole window, as vornGetNN does.
    bool own_bucket_only = false;
    // A filtered search: only the ids that pass are candidates, tested as
    // the family scans (a search finds k of the allowed ids whenever its
    // probes hold k of them), and max_candidates counts only ids that
    // pass. filter: a predicate on ids, called from the searching threads
    // (several at once in searchBatch), never while the index changes; an
    // exception it throws leaves the search. allowed_ids: the fast form, the
    // allowed ids in ascending order, each once (ids not stored are
    // ignored), read once per call into a bit per stored vector; an empty
    // span allows nothing. Both given: an id must pass both. Left out: every id.
    std::function<bool(std::uint64_t)> filter = {};
    std::optional<std::span<const std::uint64_t>> allowed_ids = std::nullopt;
    // family=cells with codes=sq8: rank the candidates by code distance,
    // keep the best rerank of them and rank those exactly against their
    // floats, so the answers are exact distances of fewer candidates. 0:
    // every candidate is measured on its floats. An index without codes
    // refuses a rerank above 0.
    std::int32_t rerank = 0;
};

}  // namespace vorn
