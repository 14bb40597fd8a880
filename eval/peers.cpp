// peers.cpp: the peer indexes, each built and queried on one thread.
#include "peers.h"
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "groundtruth.h"
#include "progress.h"

#ifdef VORN_EVAL_WITH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexLSH.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <omp.h>
#endif
#ifdef VORN_EVAL_WITH_HNSWLIB
#include <atomic>
#include <thread>

#include "hnswlib_peer.h"
#endif

namespace {

// The options a peer knows, in the order rows show them, with defaults:
// those of the reference runs that docs/evaluation.md compares with.
struct OptionDefault {
    // Like value, this points at a string literal, so the table owns no text. A default is written
    // exactly as a user would type it, because parsePeer copies it into the request beside the
    // given options and optionCount later reads both kinds the same way.
    const char* key;
    const char* value;
    bool flag;  // 0 or 1 rather than a count of 1 or more
};

// The map is a function-local static, built on the first call and then shared, so the iterators
// that parsePeer takes from separate calls belong to one map and can be compared. A peer added
// here also needs its name in peerBuilt and a branch in one of the measuring functions.
const std::map<std::string, std::vector<OptionDefault>>& knownPeers() {
    static const std::map<std::string, std::vector<OptionDefault>> peers = {
        {"classic-lsh", {{"key", "mod", false}}},
        {"faiss-flat", {}},
        {"faiss-lsh", {{"bits", "1024", false}, {"rotate", "1", true}, {"train_thresholds", "0", true}}},
        {"faiss-hnsw", {{"M", "16", false}, {"efConstruction", "40", false}, {"efSearch", "64", false}}},
        {"hnswlib", {{"M", "16", false}, {"efConstruction", "200", false}, {"ef", "50", false}}},
        {"faiss-ivf", {{"nlist", "256", false}, {"nprobe", "8", false}}},
    };
    return peers;
}

// Takes digits only, so a sign, a space or a decimal point fails. The nine-digit limit keeps the
// value at 999999999 or below, which fits a 32-bit int: strtol cannot overflow and the later casts
// to int lose nothing. With a minimum of 1, "0" fails while "007" passes as 7.
bool wholeNumber(const std::string& text, long minimum) {
    if (text.empty() || text.size() > 9) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::strtol(text.c_str(), nullptr, 10) >= minimum;
}

// Does no checking of its own and relies on parsePeer having passed the text through wholeNumber
// or the 0 or 1 test. A key the peer does not have reads as 0, because strtol finds no digits in
// what peerOption returns then.
[[maybe_unused]] size_t optionCount(const PeerRequest& peer, const std::string& key) {
    return static_cast<size_t>(std::strtol(peerOption(peer, key).c_str(), nullptr, 10));
}

// The search options that one build is searched at several values of,
// written V1/V2/...: a row per value.
bool searchOption(const std::string& key) { return key == "ef" || key == "nprobe"; }

// Each piece between slashes must pass wholeNumber, so "10/16/32" is accepted, while "10//32" and
// "10/" fail on an empty piece. A text without a slash is a list of one.
bool wholeNumbers(const std::string& text, long minimum) {
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        if (!wholeNumber(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start), minimum)) {
            return false;
        }
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Splits what wholeNumbers has already accepted, so the pieces are not checked again. "10/16/32"
// gives 10, 16 and 32 in that order, and the rows come out in the same order; a repeated value
// gives a repeated row.
[[maybe_unused]] std::vector<size_t> optionCounts(const PeerRequest& peer, const std::string& key) {
    std::vector<size_t> values;
    const std::string text = peerOption(peer, key);
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        // For the last piece slash is npos, and npos - start is still far longer than the text, so
        // substr stops at its end.
        values.push_back(static_cast<size_t>(std::strtol(text.substr(start, slash - start).c_str(), nullptr, 10)));
        if (slash == std::string::npos) return values;
        start = slash + 1;
    }
}

// row with key's value list replaced by value.
[[maybe_unused]] Row withOption(const Row& row, const std::string& key, size_t value) {
    // Works on a copy because the caller uses the same built row again for the next value. A row
    // whose setting reads "10/50" becomes one reading "10" and another reading "50".
    Row copy = row;
    for (Setting& setting : copy.settings) {
        if (setting.key == key) setting.value = std::to_string(value);
    }
    return copy;
}

// The found ids and the query figures of a peer that answers k ids per query.
[[maybe_unused]] void score(const std::vector<int32_t>& found, const std::vector<int32_t>& truth, int32_t k, size_t nq,
           double seconds, Row* row) {
    // Fills the one-thread query figures only; build figures and all-threads figures are set by
    // the callers. The same k serves as the width of found and of truth, so both must hold k ids
    // for each query, laid out query after query.
    row->query_count = nq;
    row->queries_per_second = perSecond(nq, seconds);
    row->k = k;
    row->recall = recallAtK(found, k, truth, k);
}

#ifdef VORN_EVAL_WITH_FAISS
// Adds the base set in blocks, so that the progress bar moves.
void addInBlocks(faiss::Index* index, const Dataset& base, const char* label) {
    // With 2500 vectors the blocks are 1000, 1000 and 500. FAISS numbers vectors in the order they
    // are added, so the blocks must go in base order for the labels found later to be base row
    // numbers, which is what truth is compared with.
    constexpr size_t kBlock = 1000;
    Progress progress(label, base.count());
    for (size_t start = 0; start < base.count(); start += kBlock) {
        const size_t count = std::min(kBlock, base.count() - start);
        index->add(static_cast<faiss::Index::idx_t>(count), base.row(start));
        progress.update(start + count);
    }
}

std::string measureFaiss(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                         const std::vector<int32_t>& truth, int32_t k, const Row& first, std::vector<Row>* rows,
                         Metric metric) {
    const faiss::MetricType faiss_metric = metric == Metric::kL2 ? faiss::METRIC_L2 : faiss::METRIC_INNER_PRODUCT;
    // Holds what all rows of this build share. Each pass of the search loop copies it, so the
    // figures of one nprobe value do not reach the next row.
    Row built = first;
    Row* row = &built;
    row->compiled = "FAISS " + std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
                    std::to_string(FAISS_VERSION_PATCH) + " as packaged (the system's prebuilt library)";
    // Must come before training, adding and searching, since FAISS runs these in OpenMP loops that
    // would otherwise spread over the cores and make the timings incomparable with the one-thread
    // figures of the other peers.
    omp_set_num_threads(1);
    const int d = base.dimension;
    const auto n = static_cast<faiss::Index::idx_t>(base.count());
    std::unique_ptr<faiss::Index> index;
    // Started before the index is constructed, so build_seconds includes training for the peers
    // that train as well as adding the vectors.
    const auto start = Clock::now();
    if (peer.name == "faiss-flat") {
        index = std::make_unique<faiss::IndexFlat>(d, faiss_metric);
    } else if (peer.name == "faiss-lsh") {
        index = std::make_unique<faiss::IndexLSH>(d, static_cast<int>(optionCount(peer, "bits")),
                                                  optionCount(peer, "rotate") == 1,
                                                  optionCount(peer, "train_thresholds") == 1);
        Progress progress("training faiss-lsh", 1);
        // Called whatever train_thresholds says; the constructor arguments above decide what there
        // is to learn.
        index->train(n, base.values.data());
    } else if (peer.name == "faiss-ivf") {
        // The quantiser is trained on the base set, as FAISS samples it.
        auto quantizer = std::make_unique<faiss::IndexFlat>(d, faiss_metric);
        // The index keeps the bare pointer to the quantiser, so the quantiser has to outlive it.
        // The next two lines settle this by handing over the ownership.
        auto ivf = std::make_unique<faiss::IndexIVFFlat>(quantizer.get(), d, optionCount(peer, "nlist"), faiss_metric);
        // With own_fields set, the IVF index deletes the quantiser in its destructor. The
        // unique_ptr must then let go: without the release the quantiser would be deleted twice,
        // and without own_fields it would leak.
        ivf->own_fields = true;
        static_cast<void>(quantizer.release());
        Progress progress("training faiss-ivf", 1);
        ivf->train(n, base.values.data());
        index = std::move(ivf);
    } else {
        // Reached by any name not tested above, which among the names peerBuilt accepts leaves
        // faiss-hnsw. Another FAISS peer needs its own branch before this one, or it would be
        // built as an HNSW graph.
        auto hnsw = std::make_unique<faiss::IndexHNSWFlat>(d, static_cast<int>(optionCount(peer, "M")), faiss_metric);
        // Has to be set before the vectors are added, as it steers how the graph is linked while
        // it grows. efSearch matters only to queries and is set after the build.
        hnsw->hnsw.efConstruction = static_cast<int>(optionCount(peer, "efConstruction"));
        index = std::move(hnsw);
    }
    addInBlocks(index.get(), base, ("building " + peer.name).c_str());
    row->build_seconds = secondsSince(start);
    if (peer.name == "faiss-hnsw") {
        dynamic_cast<faiss::IndexHNSWFlat&>(*index).hnsw.efSearch = static_cast<int>(optionCount(peer, "efSearch"));
    }

    // The index is serialised into memory to learn its size, so bytes_per_vector counts everything
    // FAISS would store, such as links, lists and headers, and not the vectors alone. For 1000
    // flat vectors of 128 floats that is 512 bytes each plus a thousandth of the header. It runs
    // after the build clock has been read.
    faiss::VectorIOWriter writer;
    faiss::write_index(index.get(), &writer);
    row->inserted = base.count();
    row->inserts_per_second = perSecond(base.count(), row->build_seconds);
    row->bytes_per_vector = static_cast<double>(writer.data.size()) / static_cast<double>(base.count());

    const bool ivf = peer.name == "faiss-ivf";
    // Only faiss-ivf is searched at several settings. The other peers go round once, and the 0 in
    // their list is a placeholder that is not read.
    for (const size_t nprobe : ivf ? optionCounts(peer, "nprobe") : std::vector<size_t>{0}) {
        Row searched = ivf ? withOption(built, "nprobe", nprobe) : built;
        // Changes a search parameter of the finished index, so no rebuild is needed between
        // values. The cast to a reference throws if the index is of another type, and the name
        // test keeps it to the type built above.
        if (ivf) dynamic_cast<faiss::IndexIVFFlat&>(*index).nprobe = nprobe;
        const size_t nq = queries.count();
        std::vector<float> distances(nq * static_cast<size_t>(k));
        std::vector<faiss::Index::idx_t> labels(nq * static_cast<size_t>(k));
        double seconds = 0.0;
        {
            // One batched call, as FAISS is meant to be used; the bar can only
            // say when it is done.
            Progress progress("querying " + peer.name, 1);
            const auto query_start = Clock::now();
            index->search(static_cast<faiss::Index::idx_t>(nq), queries.values.data(), k, distances.data(),
                          labels.data());
            seconds = secondsSince(query_start);
        }
        std::vector<int32_t> found(labels.size());
        // FAISS labels are 64-bit and recallAtK takes 32-bit ids. FAISS marks a place it could not
        // fill with -1, and the cast keeps that value, which is no base row.
        std::transform(labels.begin(), labels.end(), found.begin(),
                       [](faiss::Index::idx_t label) { return static_cast<int32_t>(label); });
        score(found, truth, k, nq, seconds, &searched);
        rows->push_back(std::move(searched));
    }
    return {};
}
#endif

#ifdef VORN_EVAL_WITH_HNSWLIB
// Runs body(i) for every i below count on `threads` threads, handing the
// indexes out one at a time, as hnswlib's users spread queries and inserts.
template <typename Body>
void parallelFor(size_t count, int32_t threads, Body body) {
    // The shared counter is what gives each index to exactly one thread: fetch_add returns the old
    // value and moves on in one step. A slow item therefore holds up its own thread only, while
    // the others go on taking indexes.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    const auto work = [&] {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
    };
    // Counts from 1 because the calling thread works too: 4 threads means 3 started here plus the
    // caller. With 1 or less no thread is started and the caller does everything.
    for (int32_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    // The workers use next, count and body by reference, so they must all have ended before this
    // function returns.
    for (std::thread& worker : workers) worker.join();
}

std::string measureHnswlib(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                           const std::vector<int32_t>& truth, int32_t k, int32_t threads, const Row& first,
                           std::vector<Row>* rows, Metric metric) {
    Row built = first;
    Row* row = &built;
    row->compiled = HnswlibGraph::compiled();
    const auto dimension = static_cast<size_t>(base.dimension);
    const size_t m = optionCount(peer, "M");
    const size_t ef_construction = optionCount(peer, "efConstruction");
    // hnswlib's "l2", "ip" and "cosine" spaces (the last on rows normalised
    // beforehand, as its own bindings normalise them).
    const bool inner_product = metric != Metric::kL2;
    HnswlibGraph graph(dimension, base.count(), m, ef_construction, inner_product);
    {
        Progress progress("building hnswlib", base.count());
        const auto start = Clock::now();
        // The row number is passed as the label, so that what a search reports can be compared
        // with truth directly. The graph was constructed before the clock started, so
        // build_seconds covers the inserts and the bar's updates.
        for (size_t i = 0; i < base.count(); ++i) {
            graph.add(base.row(i), i);
            progress.update(i + 1);
        }
        row->build_seconds = secondsSince(start);
    }
    if (threads > 1) {
        // The same graph built on every thread, timed and set aside: the
        // rows below are answered by the one-thread build.
        HnswlibGraph parallel(dimension, base.count(), m, ef_construction, inner_product);
        Progress progress("building hnswlib on every thread", 1);
        const auto start = Clock::now();
        // The inserts overlap in no fixed order, so this graph may be linked differently from the
        // first. That is why it serves for its time alone. The bar has a single step, as body does
        // not report to it.
        parallelFor(base.count(), threads, [&](size_t i) { parallel.add(base.row(i), i); });
        row->build_seconds_threads = secondsSince(start);
    }
    row->inserted = base.count();
    row->inserts_per_second = perSecond(base.count(), row->build_seconds);
    row->bytes_per_vector = static_cast<double>(graph.bytes()) / static_cast<double>(base.count());

    for (const size_t ef : optionCounts(peer, "ef")) {
        // Only the search breadth changes between rows, so one graph answers them all, and the
        // build figures in built hold for each.
        graph.setEf(ef);
        const size_t nq = queries.count();
        const auto width = static_cast<size_t>(k);
        // Query q owns the width places from q * width on: with k = 10, query 2 has places 20 to
        // 29. A place left unwritten stays -1, which is no base row.
        std::vector<int32_t> found(nq * width, -1);
        Progress progress("querying hnswlib", nq);
        const auto start = Clock::now();
        for (size_t q = 0; q < nq; ++q) {
            graph.search(queries.row(q), width, &found[q * width]);
            progress.update(q + 1);
        }
        const double seconds = secondsSince(start);
        progress.finish();
        Row searched = withOption(built, "ef", ef);
        // Repeats the queries on all threads for the rate alone. The ids in again are dropped, and
        // recall is scored from the one-thread answers in found. Since each query writes to its
        // own places, the threads need no lock around the results.
        if (threads > 1) {
            std::vector<int32_t> again(nq * width, -1);
            const auto all = Clock::now();
            parallelFor(nq, threads, [&](size_t q) { graph.search(queries.row(q), width, &again[q * width]); });
            searched.queries_per_second_threads = perSecond(nq, secondsSince(all));
            searched.threads = threads;
        }
        score(found, truth, k, nq, seconds, &searched);
        rows->push_back(std::move(searched));
    }
    return {};
}
#endif

}  // namespace

// Works in three passes: split the list into given, check each entry against the peer's table,
// then write the options out in table order. *out is assigned only at the end, so it is untouched
// when an error is returned. "hnswlib:ef=10/50,M=32" yields M=32, efConstruction=200, ef=10/50.
std::string parsePeer(const std::string& text, PeerRequest* out) {
    const size_t colon = text.find(':');
    PeerRequest peer;
    // Without a colon, colon is npos and substr takes the whole text.
    peer.name = text.substr(0, colon);
    const auto known = knownPeers().find(peer.name);
    if (known == knownPeers().end()) {
        return "unknown peer '" + peer.name + "' (classic-lsh, faiss-flat, faiss-lsh, faiss-hnsw, faiss-ivf, hnswlib).";
    }
    std::vector<Setting> given;
    if (colon != std::string::npos) {
        const std::string list = text.substr(colon + 1);
        size_t start = 0;
        for (;;) {
            const size_t comma = list.find(',', start);
            const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Splits at the first equals sign, so a later one belongs to the value. A colon with
            // nothing after it, or a comma at the end, leaves an empty item, which is refused
            // here.
            const size_t equals = item.find('=');
            if (equals == std::string::npos) {
                return "peer " + peer.name + ": option '" + item + "' is not of the form option=value.";
            }
            Setting option{item.substr(0, equals), item.substr(equals + 1)};
            const bool duplicate = std::any_of(given.begin(), given.end(),
                                               [&](const Setting& other) { return other.key == option.key; });
            if (duplicate) return "peer " + peer.name + ": option " + option.key + " is given twice.";
            given.push_back(std::move(option));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    for (const Setting& option : given) {
        const auto known_option = std::find_if(known->second.begin(), known->second.end(),
                                       [&](const OptionDefault& d) { return option.key == d.key; });
        if (known_option != known->second.end()) {
            const bool list = searchOption(option.key) && peer.name != "faiss-hnsw";
            // The order of the tests matters: "key" takes words and must be settled before the
            // numeric forms, and flags come before counts because 0 is allowed for them. The chain
            // that picks the expected text below has to keep the same order, or the message would
            // describe another rule.
            const bool valid = option.key == "key" ? option.value == "mod" || option.value == "full"
                               : known_option->flag ? option.value == "0" || option.value == "1"
                               : list              ? wholeNumbers(option.value, 1)
                                                   : wholeNumber(option.value, 1);
            if (!valid) {
                const char* expected = option.key == "key"   ? "mod or full"
                                       : known_option->flag ? "0 or 1"
                                       : list               ? "whole numbers of 1 or more, as N or N1/N2/..."
                                                            : "a whole number of 1 or more";
                return "peer " + peer.name + ": option " + option.key + " must be " + expected + ", not '" +
                       option.value + "'.";
            }
            continue;
        }
        // Comes after the peer's own options, so "key" is not looked up as a configuration key.
        // Only an empty value is refused at this point; otherwise the pair goes into config as it
        // was typed.
        if (peer.name == "classic-lsh" && isConfigKey(option.key) && option.key != "dimension") {
            if (option.value.empty()) return "peer classic-lsh: configuration key " + option.key + " has no value.";
            peer.config.push_back(option);
            continue;
        }
        std::string names;
        for (const OptionDefault& d : known->second) names += names.empty() ? d.key : std::string(", ") + d.key;
        if (peer.name == "classic-lsh") names += ", or a configuration key other than dimension";
        return "peer " + peer.name + " has no option '" + option.key + "'" +
               (names.empty() ? std::string(".") : " (" + names + ").");
    }
    // Walks the table rather than given, so rows show the options in one order however they were
    // typed, and each option is present exactly once.
    for (const OptionDefault& d : known->second) {
        const auto it = std::find_if(given.begin(), given.end(), [&](const Setting& s) { return s.key == d.key; });
        peer.options.push_back(it != given.end() ? *it : Setting{d.key, d.value});
    }
    *out = std::move(peer);
    return {};
}

// Tests the same macros that compile the measuring functions, so a name is accepted only where the
// code to run it exists.
bool peerBuilt(const std::string& name) {
    if (name == "classic-lsh") return true;
#ifdef VORN_EVAL_WITH_FAISS
    if (name == "faiss-flat" || name == "faiss-lsh" || name == "faiss-hnsw" || name == "faiss-ivf") return true;
#endif
#ifdef VORN_EVAL_WITH_HNSWLIB
    if (name == "hnswlib") return true;
#endif
    return false;
}

// Takes the first match, which is the only one, since parsePeer writes one entry for each key. An
// unknown key gives an empty string and no error.
std::string peerOption(const PeerRequest& peer, const std::string& key) {
    for (const Setting& option : peer.options) {
        if (option.key == key) return option.value;
    }
    return {};
}

std::string measurePeerRows(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                            const std::vector<int32_t>& truth, int32_t k, int32_t threads, std::vector<Row>* rows,
                            Metric metric) {
    Row row;
    row.method = peer.name;
    row.settings = peer.options;
    row.base_count = base.count();
    // classic-lsh needs the second test because peerBuilt accepts it, yet this function has no
    // branch that measures it. The check comes before any work, so rows is left as it was.
    if (!peerBuilt(peer.name) || peer.name == "classic-lsh") {
        return "peer " + peer.name + " is not built into this vorn_eval.";
    }
#ifdef VORN_EVAL_WITH_FAISS
    if (peer.name.starts_with("faiss-")) return measureFaiss(peer, base, queries, truth, k, row, rows, metric);
#endif
#ifdef VORN_EVAL_WITH_HNSWLIB
    if (peer.name == "hnswlib") return measureHnswlib(peer, base, queries, truth, k, threads, row, rows, metric);
#endif
    // In a build with neither library no branch above uses these parameters, and the casts keep
    // the compiler from warning about that.
    static_cast<void>(queries);
    static_cast<void>(truth);
    static_cast<void>(k);
    static_cast<void>(threads);
    static_cast<void>(rows);
    static_cast<void>(metric);
    return "peer " + peer.name + " is not built into this vorn_eval.";
}

std::string measurePeer(const PeerRequest& peer, const Dataset& base, const Dataset& queries,
                        const std::vector<int32_t>& truth, int32_t k, Row* row, Metric metric) {
    std::vector<Row> rows;
    // Passing 1 for threads skips the second hnswlib build and the repeated queries. If a search
    // option is a list, every value is still searched, and the row kept is that of the first.
    const std::string error = measurePeerRows(peer, base, queries, truth, k, 1, &rows, metric);
    if (!rows.empty()) {
        *row = std::move(rows.front());
    } else {
        // With no row to hand over, the caller still gets the name, the settings and the base size
        // to report next to the error. The other fields of *row keep what they held.
        row->method = peer.name;
        row->settings = peer.options;
        row->base_count = base.count();
    }
    return error;
}
