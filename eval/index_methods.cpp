// index_methods.cpp: vorn::Index built and searched, one row per search setting.
#include "index_methods.h"

#include <vorn/index.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "groundtruth.h"
#include "progress.h"
#include "timing.h"

namespace {

// Answers every query with search_params on `threads` threads; the figures
// of the one-thread run go into row, the other run's rate beside them.
void searchRow(const vorn::Index& index, const Dataset& queries, const std::vector<int32_t>& truth, int32_t k,
               const vorn::SearchParams& search_params, int threads, Row* row) {
    const size_t nq = queries.count();
    auto start = Clock::now();
    const vorn::SearchResults one = index.searchBatch(nq, queries.row(0), k, search_params, 1);
    row->queries_per_second = perSecond(nq, secondsSince(start));
    start = Clock::now();
    const vorn::SearchResults all = index.searchBatch(nq, queries.row(0), k, search_params, threads);
    row->queries_per_second_threads = perSecond(nq, secondsSince(start));
    row->threads = threads;
    row->query_count = nq;
    row->k = k;
    std::vector<int32_t> found(one.ids.size(), -1);
    for (size_t i = 0; i < one.ids.size(); ++i) {
        if (one.ids[i] != vorn::SearchResults::kNoId) found[i] = static_cast<int32_t>(one.ids[i]);
    }
    row->recall = recallAtK(found, k, truth, k);
    std::vector<double> counts(one.candidates.begin(), one.candidates.end());
    const double sum = std::accumulate(counts.begin(), counts.end(), 0.0);
    row->candidates_mean = nq == 0 ? 0.0 : sum / static_cast<double>(nq);
    row->candidates_p99 = percentile99(std::move(counts));
}

// The figures of a built index that every row of it shows.
void builtFigures(const vorn::Index& index, Row* built) {
    const vorn::IndexStats stats = index.stats();
    built->inserted = stats.vectors;
    built->load = stats.slots == 0 ? 0.0 : static_cast<double>(stats.vectors) / static_cast<double>(stats.slots);
    built->kicks = stats.kick_total;
    if (stats.vectors > 0) {
        built->bytes_per_vector = static_cast<double>(stats.vector_bytes + stats.overhead_bytes) /
                                  static_cast<double>(stats.vectors);
        built->overhead_per_vector = static_cast<double>(stats.overhead_bytes) / static_cast<double>(stats.vectors);
    }
}

// Appends a row of method per nprobe, each searched as searchRow does.
void cellsRows(const vorn::Index& index, const Row& built, const char* method, const Dataset& queries,
               const std::vector<int32_t>& truth, const IndexMeasureOptions& options, int threads,
               const std::vector<Setting>& extra, std::vector<Row>* rows) {
    const std::vector<int32_t> reranks = options.reranks.empty() ? std::vector<int32_t>{0} : options.reranks;
    for (const int32_t nprobe : options.nprobes.empty() ? std::vector<int32_t>{1, 4, 16} : options.nprobes) {
        for (const int32_t rerank : reranks) {
            Row row = built;
            row.method = method;
            searchRow(index, queries, truth, options.k, vorn::SearchParams{.nprobe = nprobe, .rerank = rerank},
                      threads, &row);
            // nprobe 0 is the index's own, which the row names.
            row.settings.push_back({"nprobe", nprobe > 0 ? std::to_string(nprobe)
                                                         : "0=" + std::to_string(index.params().nprobe)});
            if (rerank > 0) row.settings.push_back({"rerank", std::to_string(rerank)});
            row.settings.insert(row.settings.end(), extra.begin(), extra.end());
            rows->push_back(std::move(row));
        }
    }
}

// Whether base row i is one of the removed: a fixed hash of i below the fraction.
bool removedRow(size_t i, double fraction) {
    std::uint64_t x = static_cast<std::uint64_t>(i) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) * 0x1.0p-53 < fraction;
}

// Adds every row of data under ids in one batch on one thread (the first
// batch also trains), timed into row with the index's figures.
void buildCells(vorn::Index* index, const Dataset& data, const std::vector<std::uint64_t>& ids, const char* label,
                Row* row) {
    {
        Progress progress(label, 1);
        const auto start = Clock::now();
        index->addBatch(data.count(), ids.data(), data.row(0), 1);
        row->build_seconds = secondsSince(start);
    }
    row->inserts_per_second = perSecond(data.count(), row->build_seconds);
    builtFigures(*index, row);
}

// The cells family: the batch build (training on its vectors) on one
// thread, then the streaming and the delete rows when asked for.
void measureCells(const vorn::Params& params, const Dataset& base, const Dataset& queries,
                  const std::vector<int32_t>& truth, const IndexMeasureOptions& options, int threads,
                  std::vector<Row>* rows) {
    Row built;
    built.base_count = base.count();
    std::vector<std::uint64_t> ids(base.count());
    std::iota(ids.begin(), ids.end(), std::uint64_t{0});
    vorn::Index index(params);
    buildCells(&index, base, ids, "building vorn-cells", &built);
    cellsRows(index, built, "vorn-cells", queries, truth, options, threads, {}, rows);

    if (options.stream) {
        // Trained on the first sixth, then every vector added on its own.
        Row streamed;
        streamed.base_count = base.count();
        vorn::Index stream(params);
        const size_t trained_on = std::max<size_t>(base.count() / 6, static_cast<size_t>(params.cells));
        Progress progress("streaming into vorn-cells", base.count());
        const auto start = Clock::now();
        stream.train(std::min(trained_on, base.count()), base.row(0), 1);
        for (size_t i = 0; i < base.count(); ++i) {
            if (!stream.add(i, std::span<const float>(base.row(i), static_cast<size_t>(base.dimension)))) {
                if (streamed.failures++ == 0) streamed.first_failure = static_cast<int64_t>(i);
            }
            if (i % 1024 == 0) progress.update(i + 1);
        }
        progress.finish();
        streamed.build_seconds = secondsSince(start);
        streamed.inserts_per_second = perSecond(base.count(), streamed.build_seconds);
        builtFigures(stream, &streamed);
        cellsRows(stream, streamed, "vorn-cells-stream", queries, truth, options, threads,
                  {{"trained_on", std::to_string(trained_on)}}, rows);
    }

    if (options.delete_fraction > 0.0) {
        // The removed rows leave the batch index; both it and an index built
        // without them are scored against the ground truth of the rest.
        Dataset kept;
        kept.dimension = base.dimension;
        std::vector<std::uint64_t> kept_ids;
        size_t removed = 0;
        for (size_t i = 0; i < base.count(); ++i) {
            if (removedRow(i, options.delete_fraction)) {
                static_cast<void>(index.remove(i));
                ++removed;
                continue;
            }
            kept.values.insert(kept.values.end(), base.row(i), base.row(i) + base.dimension);
            kept_ids.push_back(i);
        }
        std::vector<int32_t> kept_truth = computeGroundTruth(kept, queries, options.k, threads, options.metric);
        for (int32_t& id : kept_truth) id = static_cast<int32_t>(kept_ids[static_cast<size_t>(id)]);
        // Removed ids must never come back: counted over every answer of every row.
        const auto removedFound = [&](const vorn::Index& searched, int32_t nprobe) {
            const vorn::SearchResults found = searched.searchBatch(queries.count(), queries.row(0), options.k,
                                                                   vorn::SearchParams{.nprobe = nprobe}, threads);
            size_t count = 0;
            for (const std::uint64_t id : found.ids) {
                count += id != vorn::SearchResults::kNoId && removedRow(static_cast<size_t>(id), options.delete_fraction) ? 1 : 0;
            }
            return count;
        };
        Row deleted = built;
        builtFigures(index, &deleted);
        size_t returned = 0;
        for (const int32_t nprobe : options.nprobes.empty() ? std::vector<int32_t>{1, 4, 16} : options.nprobes) {
            returned += removedFound(index, nprobe);
        }
        const std::vector<Setting> extra = {{"removed", std::to_string(removed)},
                                            {"removed_returned", std::to_string(returned)}};
        cellsRows(index, deleted, "vorn-cells-delete", queries, kept_truth, options, threads, extra, rows);

        Row without;
        without.base_count = kept.count();
        vorn::Index rebuilt(params);
        buildCells(&rebuilt, kept, kept_ids, "building vorn-cells without the removed", &without);
        cellsRows(rebuilt, without, "vorn-cells-without", queries, kept_truth, options, threads,
                  {{"removed", std::to_string(removed)}}, rows);
    }
}

}  // namespace

std::string measureIndex(const std::string& config_text, const Dataset& base, const Dataset& queries,
                         const std::vector<int32_t>& truth, const IndexMeasureOptions& options,
                         std::vector<Row>* rows) {
    if (queries.count() == 0 || truth.size() != queries.count() * static_cast<size_t>(options.k)) {
        return "the ground truth does not hold k ids per query.";
    }
    try {
        const vorn::Params params = vorn::Params::fromString(config_text);
        vorn::Index index(params);
        if (index.dimension() != base.dimension || queries.dimension != base.dimension) {
            return "the index parameters, the base set and the queries differ in dimension.";
        }
        const int threads = options.threads > 0 ? options.threads : vorn::availableThreads();
        if (params.family == vorn::Family::kCells) {
            measureCells(params, base, queries, truth, options, threads, rows);
            return {};
        }
        Row built;
        built.base_count = base.count();
        {
            // Batches of up to a few thousand: hashed on every thread, placed
            // in order. A batch ends at its first row that finds no slot and
            // the rows hashed after it are hashed again by the next batch, so
            // a failure halves the next batch and a batch stored whole doubles
            // it: with failures every few rows, as in a nearly full index,
            // the rehashing stays a fraction of the work instead of a
            // few thousand rows per failure.
            Progress progress("building vorn index", base.count());
            std::vector<std::uint64_t> ids;
            const auto start = Clock::now();
            index.reserve(base.count());
            size_t offered = 0;
            constexpr size_t kBatch = 4096;
            size_t batch = kBatch;
            while (offered < base.count()) {
                const size_t n = std::min(batch, base.count() - offered);
                ids.resize(n);
                std::iota(ids.begin(), ids.end(), static_cast<std::uint64_t>(offered));
                const size_t stored = index.addBatch(n, ids.data(), base.row(offered), threads);
                if (stored == n) {
                    offered += n;
                    batch = std::min(kBatch, 2 * batch);
                    progress.update(offered);
                    continue;
                }
                // Row offered + stored found no slot: it is left out, and the
                // rest of the batch goes in one by one, so that no row is
                // hashed twice however many fail.
                if (built.failures++ == 0) built.first_failure = static_cast<int64_t>(offered + stored);
                offered += stored + 1;
                batch = std::max<size_t>(1, batch / 2);
                if (options.stop_at_failure) break;
                for (const size_t end = offered - stored - 1 + n; offered < end; ++offered) {
                    const std::span<const float> row(base.row(offered), static_cast<size_t>(base.dimension));
                    if (!index.add(static_cast<std::uint64_t>(offered), row)) ++built.failures;
                }
                progress.update(offered);
            }
            progress.finish();
            built.build_seconds = secondsSince(start);
            built.inserts_per_second = perSecond(offered, built.build_seconds);
        }
        const vorn::IndexStats stats = index.stats();
        built.inserted = stats.vectors;
        built.load = stats.slots == 0 ? 0.0 : static_cast<double>(stats.vectors) / static_cast<double>(stats.slots);
        built.kicks = stats.kick_total;
        const double size = static_cast<double>(index.params().size);
        for (const std::size_t used : stats.table_used) built.table_loads.push_back(static_cast<double>(used) / size);
        if (stats.vectors > 0) {
            built.bytes_per_vector = static_cast<double>(stats.vector_bytes + stats.overhead_bytes) /
                                     static_cast<double>(stats.vectors);
            built.overhead_per_vector = static_cast<double>(stats.overhead_bytes) / static_cast<double>(stats.vectors);
        }

        std::vector<std::pair<std::string, vorn::SearchParams>> settings;
        if (options.plain_row) settings.push_back({"vorn", vorn::SearchParams{.probes = 1, .max_candidates = 0}});
        for (const int32_t probes : options.probes) {
            settings.push_back({"vorn-search", vorn::SearchParams{.probes = probes,
                                                                  .max_candidates = options.max_candidates,
                                                                  .own_bucket_only = options.own_bucket_only}});
        }
        for (const auto& [method, search_params] : settings) {
            Row row = built;
            row.method = method;
            searchRow(index, queries, truth, options.k, search_params, threads, &row);
            if (method == "vorn-search") {
                row.settings.push_back({"probes", std::to_string(search_params.probes)});
                if (search_params.max_candidates > 0) {
                    row.settings.push_back({"max_candidates", std::to_string(search_params.max_candidates)});
                }
                if (search_params.own_bucket_only) row.settings.push_back({"own_bucket_only", "on"});
            }
            rows->push_back(std::move(row));
        }
    } catch (const vorn::Error& error) {
        return error.what();
    }
    return {};
}
