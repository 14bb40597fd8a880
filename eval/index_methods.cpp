// index_methods.cpp: vorn::Index built and searched, one row per search setting.
#include "index_methods.h"

#include <vorn/index.h>

#include <chrono>
#include <numeric>
#include <utility>

#include "groundtruth.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double perSecond(size_t count, double seconds) {
    return seconds > 0.0 ? static_cast<double>(count) / seconds : 0.0;
}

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

}  // namespace

std::string measureIndex(const std::string& config_text, const Dataset& base, const Dataset& queries,
                         const std::vector<int32_t>& truth, const IndexMeasureOptions& options,
                         std::vector<Row>* rows) {
    if (queries.count() == 0 || truth.size() != queries.count() * static_cast<size_t>(options.k)) {
        return "the ground truth does not hold k ids per query.";
    }
    try {
        vorn::Index index(vorn::Params::fromString(config_text));
        if (index.dimension() != base.dimension || queries.dimension != base.dimension) {
            return "the index parameters, the base set and the queries differ in dimension.";
        }
        const int threads = options.threads > 0 ? options.threads : vorn::availableThreads();
        Row built;
        built.base_count = base.count();
        {
            // Batches of a few thousand: hashed on every thread, placed in order.
            Progress progress("building vorn index", base.count());
            std::vector<std::uint64_t> ids;
            const auto start = Clock::now();
            size_t offered = 0;
            constexpr size_t kBatch = 4096;
            while (offered < base.count()) {
                const size_t n = std::min(kBatch, base.count() - offered);
                ids.resize(n);
                std::iota(ids.begin(), ids.end(), static_cast<std::uint64_t>(offered));
                const size_t stored = index.addBatch(n, ids.data(), base.row(offered), threads);
                if (stored == n) {
                    offered += n;
                    progress.update(offered);
                    continue;
                }
                // Row offered + stored found no slot: it is left out, the rest go on.
                if (built.failures++ == 0) built.first_failure = static_cast<int64_t>(offered + stored);
                offered += stored + 1;
                if (options.stop_at_failure) break;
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
            settings.push_back({"vorn-search", vorn::SearchParams{.probes = probes, .max_candidates = options.max_candidates}});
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
            }
            rows->push_back(std::move(row));
        }
    } catch (const vorn::Error& error) {
        return error.what();
    }
    return {};
}
