// vorn_eval.cpp: measures the vorn on a real data set. It builds the index
// from a configuration file (with overrides and sweeps), loads a base set,
// answers a query set, ranks each query's candidates by exact distance and
// reports, per configuration, the load, the build and query rates, the
// candidates per query, recall@k against brute-force ground truth and the
// memory per vector, beside a classic LSH on the same hash families and the
// FAISS and hnswlib indexes built in.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "run_configs.h"
#include "datasets.h"
#include "groundtruth.h"
#include "distance.h"
#include "index_methods.h"
#include "lsh_methods.h"
#include "params_internal.h"
#include "peers.h"
#include "report.h"
#include "report_page.h"
#include "plots.h"
#include "safe_io.h"
#include "sharded_rows.h"
#include "synthetic.h"
#include "vorn.h"
#include "vorn/error.h"
#include "vorn/index.h"
#include "vorn/params.h"

namespace {

constexpr const char* kUsageLine = "Usage: vorn_eval --base FILE --queries FILE [options]";
constexpr const char* kDescription =
    "Builds a vorn index from a configuration file, loads the base vectors into it, answers the\n"
    "queries and reports per configuration: vectors inserted and the first failed insertion,\n"
    "table load, kick-outs, build time and inserts per second, queries per second, candidates\n"
    "per query (mean and 99th percentile), recall@k against the exact k nearest neighbours and\n"
    "memory per vector. Data files: text traces, .fvecs/.ivecs/.bvecs, MNIST IDX, gzipped or not, and\n"
    "ann-benchmarks HDF5 (train as the base, test as the queries). Outputs never replace an input.";

// Rows first to first + count - 1 of a set; count 0 for all of them.
struct Range {
    uint64_t first = 0;
    uint64_t count = 0;
};

// "FIRST:COUNT", both whole numbers, COUNT of 1 or more.
bool parseRange(const std::string& text, Range* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const auto whole = [](const std::string& part, uint64_t minimum, uint64_t* value) {
        if (part.empty() || part.size() > 10 || !std::all_of(part.begin(), part.end(), [](char c) {
                return c >= '0' && c <= '9';
            })) {
            return false;
        }
        *value = std::stoull(part);
        return *value >= minimum && *value <= 2147483647ULL;
    };
    Range range;
    if (!whole(text.substr(0, colon), 0, &range.first) || !whole(text.substr(colon + 1), 1, &range.count)) return false;
    if (range.first + range.count > 2147483647ULL) return false;
    *out = range;
    return true;
}

struct Options {
    std::string config = "vorn.conf";
    std::string base;
    std::string queries;
    std::vector<Setting> sets;
    std::vector<Sweep> sweeps;
    std::vector<PeerRequest> peers;
    std::vector<int32_t> probes;   // a vorn-search row for each, in every configuration
    int32_t max_candidates = 0;    // the cap of the vorn-search rows
    std::vector<int32_t> cells;    // a family=cells configuration for each
    std::vector<int32_t> nprobes;  // a vorn-cells row for each, in every cells configuration
    std::vector<int32_t> reranks;  // and for each of these shortlists (codes=sq8); none: rerank 0
    bool stream = false;           // vorn-cells-stream rows beside the batch ones
    double delete_fraction = 0.0;  // vorn-cells-delete and vorn-cells-without rows when above 0
    std::vector<int32_t> shards;   // sharded rows of every vorn configuration on each of these rank counts
    bool own_bucket_only = false;  // and whether their probes list only the items of the probed buckets
    bool vorn = true;
    int32_t k = 10;
    std::string ground_truth;
    size_t base_limit = 0;
    size_t query_limit = 0;
    Range base_range;    // --base-range FIRST:COUNT
    Range query_range;   // --query-range FIRST:COUNT
    std::string synthetic_text;  // --synthetic, as given
    SyntheticSet synthetic;      // drawn instead of --base and --queries when kind is set
    int32_t threads = 0;
    bool stop_at_failure = false;
    std::string json;
    std::string plot;
    std::string report;  // the report folder
    std::string name;    // the data set's name in the report; from the data when empty
    std::string command; // the command line, quoted
    uint64_t max_memory = 0;  // bytes the data may take; 0 for the default share of the memory available
    Metric metric = Metric::kL2;
    std::string help;  // the help text, when --help was given
};

bool parseCount(const std::string& text, long minimum, long maximum, long* out) {
    if (text.empty() || text.size() > 12) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < minimum || value > maximum) return false;
    *out = value;
    return true;
}

// "N1,N2,..." with every N a whole number from minimum to maximum, appended
// to out; false at the first that is not.
bool parseCountList(const std::string& text, long minimum, long maximum, std::vector<int32_t>* out) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        long number = 0;
        if (!parseCount(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), minimum,
                        maximum, &number)) {
            return false;
        }
        out->push_back(static_cast<int32_t>(number));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// The search settings of the vorn-search and vorn-cells rows: "probes=N",
// "nprobe=N" or "max_candidates=N" for --set, "probes=N1,N2,..." or
// "nprobe=N1,N2,..." for --sweep, "rerank=N" or "rerank=N1,N2,..." for
// either. False when text sets none of them;
// otherwise *error holds an empty string or the error.
bool parseSearchSetting(const std::string& text, bool sweep, Options* options, std::string* error) {
    if (text.starts_with("rerank=")) {
        const std::string list = text.substr(text.find('=') + 1);
        std::vector<int32_t> values;
        if (!parseCountList(list, 0, 1000000, &values) || (!sweep && values.size() != 1)) {
            *error = std::string("rerank needs ") + (sweep ? "whole numbers" : "a whole number") +
                     " of 0 or more (at most 1000000), not '" + list + "'.";
            return true;
        }
        options->reranks = values;
        error->clear();
        return true;
    }
    const bool nprobe = text.starts_with("nprobe=");
    const bool probes = nprobe || text.starts_with("probes=");
    const bool cap = !sweep && text.starts_with("max_candidates=");
    if (!sweep && text.starts_with("own_bucket_only=")) {
        const std::string value = text.substr(text.find('=') + 1);
        if (value != "on" && value != "off") {
            *error = "own_bucket_only needs on or off, not '" + value + "'.";
            return true;
        }
        options->own_bucket_only = value == "on";
        error->clear();
        return true;
    }
    if (!probes && !cap) return false;
    std::string list = text.substr(text.find('=') + 1);
    std::vector<int32_t> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string value = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long number = 0;
        // nprobe 0 is the index's own nprobe.
        const bool from_one = probes && !nprobe;
        if (!parseCount(value, from_one ? 1 : 0, 1000000, &number) || (comma != std::string::npos && !sweep)) {
            *error = std::string(nprobe ? "nprobe" : probes ? "probes" : "max_candidates") + " needs " +
                     (sweep ? "whole numbers" : "a whole number") + (from_one ? " of 1 or more" : " of 0 or more") +
                     " (at most 1000000), not '" + list + "'.";
            return true;
        }
        values.push_back(static_cast<int32_t>(number));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (nprobe) options->nprobes = values;
    else if (probes) options->probes = values;
    else options->max_candidates = values.front();
    error->clear();
    return true;
}

// The help text: the usage line and the description, then the options.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() { column_width(27); }
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return std::string(kUsageLine) + "\n" + app->get_description() + "\n";
    }
};

// A value that the option's own parser refused, as the parse error.
void refuse(const std::string& error) {
    if (!error.empty()) throw CLI::ValidationError(error);
}

// The two errors that CLI11 words itself, in the words of the others.
std::string commandLineError(const CLI::App& app, const CLI::ParseError& error) {
    const std::string what = error.what();
    if (error.get_name() == "ArgumentMismatch") {
        for (const CLI::Option* option : app.get_options()) {
            const std::string name = option->get_name();
            if (what.starts_with(name + ": ")) return "option " + name + " needs a value.";
            if (what == name.substr(2) + " was given a disallowed flag override") {
                return "option " + name + " takes no value.";
            }
        }
    }
    return what;
}

// Reads the command line into options. An empty string, or the error.
std::string parseArguments(int argc, char** argv, Options* options) {
    CLI::App app(kDescription, "vorn_eval");
    app.formatter(std::make_shared<HelpFormatter>());
    app.allow_extras();  // reported below, in the words of the other errors
    const auto take_last = CLI::MultiOptionPolicy::TakeLast;

    // An option with one value, the last one given standing.
    const auto text = [&](const char* name, std::string* target, const char* value_name, const char* about) {
        app.add_option(name, *target, about)->type_name(value_name)->multi_option_policy(take_last);
    };
    // A whole number from minimum to maximum; range says so in the error.
    const auto count = [&](const std::string& name, long minimum, long maximum, const std::string& range,
                           auto* target, const char* about) {
        app.add_option_function<std::string>(
               name,
               [=](const std::string& value) {
                   long number = 0;
                   if (!parseCount(value, minimum, maximum, &number)) {
                       refuse("option " + name + " needs a whole number " + range + ", not '" + value + "'.");
                   }
                   *target = static_cast<std::remove_pointer_t<decltype(target)>>(number);
               },
               about)
            ->type_name("N")
            ->multi_option_policy(take_last);
    };
    // A repeatable option, each value read as it comes.
    const auto each = [&](const char* name, const char* value_name, const char* about, auto read) {
        app.add_option_function<std::string>(name, read, about)->type_name(value_name)->trigger_on_parse();
    };
    const auto flag = [&](const char* name, const char* about, std::function<void()> set) {
        app.add_flag_callback(name, std::move(set), about)->disable_flag_override();
    };

    text("--base", &options->base, "FILE", "base vectors, indexed (required)");
    text("--queries", &options->queries, "FILE", "query vectors, answered (required)");
    text("--config", &options->config, "FILE",
         "configuration file (default vorn.conf); dimension may be left out");
    each("--set", "KEY=VALUE",
         "override a configuration key; repeatable, the last one stands;\n"
         "probes=N, max_candidates=N and own_bucket_only=on|off set the\n"
         "vorn-search rows",
         [options](const std::string& value) {
             std::string error;
             if (parseSearchSetting(value, false, options, &error)) return refuse(error);
             Setting setting;
             refuse(parseSetting(value, &setting));
             options->sets.push_back(std::move(setting));
         });
    each("--sweep", "KEY=V1,V2,...",
         "one configuration per value; several sweeps run their product;\n"
         "probes=N1,N2,... adds a vorn-search row per value to each",
         [options](const std::string& value) {
             std::string error;
             if (parseSearchSetting(value, true, options, &error)) return refuse(error);
             Sweep sweep;
             refuse(parseSweep(value, &sweep));
             options->sweeps.push_back(std::move(sweep));
         });
    each("--peer", "NAME[:OPT=V,...]",
         "a row beside the vorn's: classic-lsh[:key=mod|full,KEY=V...],\n"
         "faiss-flat, faiss-lsh[:bits=,rotate=,train_thresholds=],\n"
         "faiss-hnsw[:M=,efConstruction=,efSearch=], faiss-ivf[:nlist=,nprobe=],\n"
         "hnswlib[:M=,efConstruction=,ef=]; ef and nprobe may be lists\n"
         "N1/N2/...: one build, a row per value; repeatable",
         [options](const std::string& value) {
             PeerRequest peer;
             refuse(parsePeer(value, &peer));
             options->peers.push_back(std::move(peer));
         });
    each("--cells", "C1,C2,...",
         "a vorn-cells configuration (family=cells, cells=C) per value, searched\n"
         "at each nprobe of --sweep nprobe=N1,N2,... (default 1,4,16)",
         [options](const std::string& value) {
             if (!parseCountList(value, 1, 65535, &options->cells)) {
                 refuse("option --cells needs whole numbers from 1 to 65535, not '" + value + "'.");
             }
         });
    each("--shards", "P1,P2,...",
         "vorn-search-sharded and vorn-cells-sharded rows: every vorn\n"
         "configuration built and searched by vorn_eval_shards under\n"
         "mpirun -np P, one shard per rank, for each P",
         [options](const std::string& value) {
             if (!parseCountList(value, 1, 1024, &options->shards)) {
                 refuse("option --shards needs whole numbers from 1 to 1024, not '" + value + "'.");
             }
         });
    flag("--stream", "vorn-cells-stream rows too: trained on the first sixth of the base,\nevery vector then added on its own",
         [options] { options->stream = true; });
    app.add_option_function<std::string>(
           "--delete-fraction",
           [options](const std::string& value) {
               char* stop = nullptr;
               const double fraction = value.empty() ? -1.0 : std::strtod(value.c_str(), &stop);
               if (value.empty() || *stop != '\0' || !(fraction > 0.0 && fraction < 1.0)) {
                   refuse("option --delete-fraction needs a number above 0 and below 1, not '" + value + "'.");
               }
               options->delete_fraction = fraction;
           },
           "vorn-cells-delete rows too: that share of the base removed from the\n"
           "batch index, beside vorn-cells-without, built without them")
        ->type_name("F")
        ->multi_option_policy(take_last);
    app.add_option_function<std::string>(
           "--metric",
           [options](const std::string& value) {
               if (!parseMetric(value, &options->metric)) {
                   refuse("option --metric needs l2, ip or cosine, not '" + value + "'.");
               }
           },
           "what neighbours are ranked by, in the ground truth, the vorn rows\n"
           "and the peers: l2 (squared Euclidean, the default), ip (largest\n"
           "inner product first) or cosine (every vector normalised as it is read)")
        ->type_name("METRIC")
        ->multi_option_policy(take_last);
    flag("--no-vorn", "leave out the vorn rows", [options] { options->vorn = false; });
    count("--k", 1, 100000, "from 1 to 100000", &options->k, "neighbours scored by recall@k (default 10)");
    text("--gt", &options->ground_truth, "FILE",
         "ground truth in .ivecs: read when it matches, else computed and written;\n"
         "or the HDF5 file of --base and --queries: its neighbors, checked");
    count("--base-limit", 1, 2147483647L, "of 1 or more", &options->base_limit, "only the first N base vectors");
    count("--query-limit", 1, 2147483647L, "of 1 or more", &options->query_limit, "only the first N queries");
    const auto range = [&](const std::string& name, Range* target, const char* about) {
        app.add_option_function<std::string>(
               name,
               [=](const std::string& value) {
                   if (!parseRange(value, target)) {
                       refuse("option " + name + " needs FIRST:COUNT, whole numbers with COUNT 1 or more and "
                              "FIRST + COUNT at most 2147483647, not '" + value + "'.");
                   }
               },
               about)
            ->type_name("FIRST:COUNT")
            ->multi_option_policy(take_last);
    };
    range("--base-range", &options->base_range,
          "only base vectors FIRST to FIRST + COUNT - 1 (the first is 0)");
    range("--query-range", &options->query_range,
          "only queries FIRST to FIRST + COUNT - 1, so that settings chosen\n"
          "on one range can be scored on another");
    app.add_option_function<std::string>(
           "--synthetic",
           [options](const std::string& value) {
               refuse(parseSynthetic(value, &options->synthetic));
               options->synthetic_text = value;
           },
           "draw the base and queries from a seed instead of --base and --queries:\n"
           "mixture[:n=,d=,queries=,seed=,clusters=] (Gaussian clusters of\n"
           "log-normal sizes, default 1000000 x 128, 1000 clusters) or\n"
           "uniform[:n=,d=,queries=,seed=] (the unit cube, default 200000 x 32);\n"
           "10000 queries and seed 1 by default")
        ->type_name("KIND[:OPT=V,...]")
        ->multi_option_policy(take_last);
    count("--threads", 1, 4096, "from 1 to 4096", &options->threads,
          "threads of the ground truth and of the vorn index's batch build and\n"
          "all-threads search (default: every processor this process may use)");
    flag("--stop-at-failure", "stop loading at the first failed insertion, as vorn_test does",
         [options] { options->stop_at_failure = true; });
    text("--json", &options->json, "FILE", "write every row as JSON");
    text("--plot", &options->plot, "FILE", "write an SVG plot of recall@k against queries per second");
    text("--report", &options->report, "DIR",
         "write the data set's JSON, plots and part of the report page into DIR\n"
         "(made if missing), and DIR/index.html from every part DIR holds");
    text("--name", &options->name, "NAME",
         "the data set's name in the report and its file names (default: from\n"
         "the base file or the synthetic set); letters, digits, '.', '_', '-'");
    app.add_option_function<std::string>(
           "--max-memory",
           [options](const std::string& value) {
               if (!parseByteSize(value, &options->max_memory)) {
                   refuse("option --max-memory needs a size such as 4G, 512M or 1048576, not '" + value + "'.");
               }
           },
           "memory the base and query vectors may take (default: three\n"
           "quarters of the memory available at start)")
        ->type_name("SIZE")
        ->multi_option_policy(take_last);
    app.set_help_flag("--help", "print this text");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        options->help = app.help();
        return {};
    } catch (const CLI::ParseError& error) {
        return commandLineError(app, error);
    }
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) return "unknown option '" + extras.front() + "'.";
    if (!options->synthetic.kind.empty()) {
        if (!options->base.empty()) return "options --synthetic and --base can't be given together.";
        if (!options->queries.empty()) return "options --synthetic and --queries can't be given together.";
    } else {
        if (options->base.empty()) return "option --base is required.";
        if (options->queries.empty()) return "option --queries is required.";
    }
    if (!options->name.empty() && !isReportName(options->name)) {
        return "option --name needs letters, digits, '.', '_' and '-' (not first '.'), at most 100, not '" +
               options->name + "'.";
    }
    if (options->base_limit > 0 && options->base_range.count > 0) {
        return "options --base-range and --base-limit can't be given together.";
    }
    if (options->query_limit > 0 && options->query_range.count > 0) {
        return "options --query-range and --query-limit can't be given together.";
    }
    if (options->base_limit > 0) options->base_range = Range{0, options->base_limit};
    if (options->query_limit > 0) options->query_range = Range{0, options->query_limit};
    return sweepError(options->sweeps);
}

bool readWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return !in.bad();
}

// One parameter set to build: the overrides on top of the base file, and
// what its rows show.
struct Configuration {
    std::vector<Setting> overrides;  // --set, then the sweep's or the peer's own settings
    std::vector<Setting> shown;      // the settings that tell this configuration apart
    bool vorn = true;                // measure the vorn on it
    std::vector<const PeerRequest*> classics;  // classic-lsh peers on its families
};

// Loads a configuration quietly and checks the keys the index needs. When
// the result lacks dimension, *needs_dimension is set. Errors go to stderr.
bool checkConfiguration(const std::string& config_path, const std::string& base_text,
                        const Configuration& configuration, LshConf* conf) {
    ConfigFile file;
    const std::string error = file.write(composeConfig(base_text, configuration.overrides));
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // "vorn.conf", or "vorn.conf with l=8 offset=2".
    const std::string described =
        config_path + (configuration.overrides.empty() ? "" : " with " + describeSettings(configuration.overrides));
    // The index reads the settings strictly.
    vorn::Params params;
    try {
        params = vorn::parseParams(composeParams(base_text, configuration.overrides), described.c_str());
    } catch (const vorn::Error& bad) {
        std::fprintf(stderr, "%s\n", bad.what());
        return false;
    }
    // family=cells needs none of the keys of the hash families, unless a
    // classic LSH is to stand on them.
    // Nor does sign hashing (lsh_type=s), whose classic LSH stands on the
    // index's own hyperplanes.
    if ((params.family == vorn::Family::kCells && configuration.classics.empty()) ||
        (params.family == vorn::Family::kLsh && params.lsh_type == vorn::LshType::kSign)) {
        *conf = LshConf{};
        conf->dimension = params.dimension;
        return true;
    }
    if (loadConfigQuietly(file.path().c_str(), conf) < 0) {
        std::fprintf(stderr, "configuration %s is invalid.\n", described.c_str());
        return false;
    }
    bool complete = true;
    const auto missing = [&](const char* key, const char* need) {
        std::fprintf(stderr, "param %s is missing from %s: %s.\n", key, described.c_str(), need);
        complete = false;
    };
    if (conf->l < 1) missing("l", "it must be 1 or more");
    if (conf->size < 1) missing("size", "it must be 1 or more");
    if (conf->lsh_type == 1 && conf->k < 1) missing("k", "Hamming LSH needs 1 or more");
    return complete;
}

// "--query-range 1000:9000" as the user wrote it, for the messages.
std::string rangeText(const char* option, const Range& range) {
    return std::string(option) + " " + std::to_string(range.first) + ":" + std::to_string(range.count);
}

// The vectors of a range read with limit first + count: the first rows
// dropped, or the error when the file holds too few.
std::string keepRange(const std::string& path, const char* option, const Range& range, Dataset* set) {
    if (range.count == 0) return {};
    if (set->count() < range.first + range.count) {
        return path + " holds " + std::to_string(set->count()) + " vectors, but " + rangeText(option, range) +
               " needs " + std::to_string(range.first + range.count) + ".";
    }
    set->values.erase(set->values.begin(),
                      set->values.begin() + static_cast<std::ptrdiff_t>(range.first * static_cast<uint64_t>(set->dimension)));
    return {};
}

// The base and query files, their headers read and checked before the bulk
// of either. An empty string, or the error.
std::string readData(const Options& options, int32_t config_dimension, Dataset* base, Dataset* queries,
                     VectorFormat* base_format) {
    VectorInput base_input;
    VectorInput query_input;
    const auto limit = [](const Range& range) { return static_cast<size_t>(range.count > 0 ? range.first + range.count : 0); };
    std::string error =
        base_input.open(options.base, LoadOptions{config_dimension, limit(options.base_range), "loading base", "train"});
    const int32_t base_dimension = config_dimension > 0 ? config_dimension : base_input.dimension();
    if (error.empty()) {
        error = query_input.open(options.queries,
                                 LoadOptions{base_dimension, limit(options.query_range), "loading queries", "test"});
    }
    if (!error.empty()) return error;
    if (config_dimension > 0 && base_input.dimension() != config_dimension) {
        return options.base + " holds vectors of " + std::to_string(base_input.dimension()) +
               ", but the configuration sets dimension=" + std::to_string(config_dimension) + ".";
    }
    if (base_input.dimension() > 0 && query_input.dimension() != base_input.dimension()) {
        return options.queries + " holds vectors of " + std::to_string(query_input.dimension()) +
               ", but the base vectors have " + std::to_string(base_input.dimension()) + ".";
    }
    MemoryBudget budget{options.max_memory > 0 ? options.max_memory : defaultMemoryBudget(), 0};
    error = checkDeclaredSizes({&base_input, &query_input}, {options.base, options.queries}, budget);
    if (error.empty()) error = base_input.read(&budget, base);
    if (error.empty()) error = query_input.read(&budget, queries);
    *base_format = base_input.format();
    if (error.empty()) error = keepRange(options.base, "--base-range", options.base_range, base);
    if (error.empty()) error = keepRange(options.queries, "--query-range", options.query_range, queries);
    return error;
}

// The synthetic set's ranges, drawn on threads threads. An empty string, or
// the error.
std::string drawData(const Options& options, int32_t config_dimension, int32_t threads, Dataset* base,
                     Dataset* queries) {
    const SyntheticSet& set = options.synthetic;
    if (config_dimension > 0 && set.dimension != config_dimension) {
        return "synthetic set " + set.describe() + " has vectors of " + std::to_string(set.dimension) +
               ", but the configuration sets dimension=" + std::to_string(config_dimension) + ".";
    }
    const struct {
        const char* option;
        const Range& range;
        uint64_t rows;
        const char* what;
    } parts[] = {{"--base-range", options.base_range, set.rows, "base vectors"},
                 {"--query-range", options.query_range, set.queries, "queries"}};
    uint64_t bytes = 0;
    for (const auto& part : parts) {
        if (part.range.count > 0 && part.range.first + part.range.count > part.rows) {
            return "synthetic set " + set.describe() + " has " + std::to_string(part.rows) + " " + part.what +
                   ", but " + rangeText(part.option, part.range) + " needs " +
                   std::to_string(part.range.first + part.range.count) + ".";
        }
        bytes += (part.range.count > 0 ? part.range.count : part.rows) * static_cast<uint64_t>(set.dimension) * 4;
    }
    const uint64_t budget = options.max_memory > 0 ? options.max_memory : defaultMemoryBudget();
    if (bytes > budget) {
        return "synthetic set " + set.describe() + " needs " + std::to_string(bytes) + " bytes, more than the " +
               std::to_string(budget) + " that --max-memory allows.";
    }
    const Range& b = options.base_range;
    const Range& q = options.query_range;
    drawSynthetic(set, false, b.first, b.count > 0 ? b.count : set.rows, threads, base);
    drawSynthetic(set, true, q.first, q.count > 0 ? q.count : set.queries, threads, queries);
    return {};
}

// The command line as a shell reads it back: each word quoted where it
// needs to be.
std::string commandLine(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+@%^", c) != nullptr;
        });
        if (i > 0) text += ' ';
        if (plain) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

// The first line of a file that starts with key, after the key and the
// separators; empty when there is none.
std::string fieldOf(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        const size_t start = line.find_first_not_of(" \t:", key.size());
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// The processor, the processors this process may use, the memory, the
// system and the load at the start of the run, one line.
std::string machineLine() {
    std::string text = fieldOf("/proc/cpuinfo", "model name");
    if (text.empty()) text = "unknown processor";
    text += ", " + std::to_string(vorn::availableThreads()) + " processors for this process";
    const std::string memory = fieldOf("/proc/meminfo", "MemTotal");
    if (!memory.empty()) {
        text += ", " + std::to_string(std::strtoull(memory.c_str(), nullptr, 10) / (1024 * 1024)) + " GiB";
    }
    struct utsname system{};
    if (uname(&system) == 0) text += std::string(", ") + system.sysname + " " + system.release + " " + system.machine;
    std::ifstream load("/proc/loadavg");
    double one = 0.0;
    double five = 0.0;
    if (load >> one >> five) {
        char figures[64];
        std::snprintf(figures, sizeof figures, ", load average %.2f / %.2f at the start", one, five);
        text += figures;
    }
    return text;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The data set's name: the base file's without folders and extensions
// (Fashion-MNIST's "train-images-idx3-ubyte.gz" gives "train-images-idx3-ubyte"),
// or the synthetic set's kind; characters a name can't hold become '-'.
std::string defaultName(const Options& options) {
    std::string name = options.synthetic.kind;
    if (name.empty()) {
        name = std::filesystem::path(options.base).filename().string();
        if (name.ends_with(".gz")) name.resize(name.size() - 3);
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name.resize(dot);
    }
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '-';
    }
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    if (name.size() > 100) name.resize(100);
    return name.empty() ? std::string("data") : name;
}

// How the vorn was compiled; each peer's row says how it was.
std::vector<Setting> buildLines() {
    return {{"vorn", std::string("the library as built here (") + VORN_EVAL_BUILD_TYPE +
                         "), its distance kernels chosen at run time: " + vorn::distanceKernel().name}};
}

// Builds the parameter set of one configuration and measures its rows.
// Each row is printed and kept. An empty string, or the error.
std::string measureConfiguration(const std::string& base_text, const Configuration& configuration,
                                 const std::vector<Setting>& dimension_line, const Dataset& base,
                                 const Dataset& queries, const std::vector<int32_t>& truth,
                                 const MeasureOptions& measure, const IndexMeasureOptions& index_measure,
                                 std::vector<Row>* rows) {
    std::vector<Setting> overrides = configuration.overrides;
    overrides.insert(overrides.end(), dimension_line.begin(), dimension_line.end());
    ConfigFile file;
    std::string error = file.write(composeConfig(base_text, overrides));
    if (!error.empty()) return error;
    // Each configuration draws its hash families from the start of its
    // seed's sequence, as vorn::Index does: the classic LSH of a row stands
    // on the families of the index rows beside it, whatever ran before.
    vorn::Params params;
    try {
        params = vorn::Params::fromString(composeParams(base_text, overrides));
    } catch (const vorn::Error& failure) {
        return failure.what();
    }
    const bool cells = params.family == vorn::Family::kCells;
    const bool sign = params.family == vorn::Family::kLsh && params.lsh_type == vorn::LshType::kSign;
    srandom(params.seed);
    // The hash families of the engine serve the classic LSH rows only.
    if (!sign && (!cells || !configuration.classics.empty()) && initVornParamQuietly(file.path().c_str()) < 0) {
        return "the parameter set of " + describeSettings(configuration.overrides) + " can't be built.";
    }
    if (configuration.vorn || !index_measure.probes.empty()) {
        IndexMeasureOptions index_options = index_measure;
        index_options.plain_row = configuration.vorn;
        std::vector<Row> index_rows;
        error = measureIndex(composeParams(base_text, overrides), base, queries, truth, index_options, &index_rows);
        for (Row& row : index_rows) {
            row.settings.insert(row.settings.begin(), configuration.shown.begin(), configuration.shown.end());
            printRow(stdout, row);
            rows->push_back(std::move(row));
        }
    }
    for (const PeerRequest* peer : configuration.classics) {
        if (!error.empty()) break;
        if (sign) {
            std::vector<Row> sign_rows;
            error = measureClassicSign(params, base, queries, truth, measure, index_measure.probes, &sign_rows);
            for (Row& row : sign_rows) {
                row.settings.insert(row.settings.begin(), configuration.shown.begin(), configuration.shown.end());
                printRow(stdout, row);
                rows->push_back(std::move(row));
            }
            continue;
        }
        const ClassicKey key = peerOption(*peer, "key") == "full" ? ClassicKey::kFull : ClassicKey::kModSize;
        Row row;
        error = measureClassic(base, queries, truth, measure, key, &row);
        row.settings = configuration.shown;
        row.settings.insert(row.settings.end(), peer->options.begin(), peer->options.end());
        if (error.empty()) {
            printRow(stdout, row);
            rows->push_back(std::move(row));
        }
    }
    // The release leaves the global pointer as it was; nothing may read the
    // set from here on.
    freeVornParam();
    global_lsh_param = nullptr;
    return error;
}

// Whether --gt names the base file itself: an ann-benchmarks file whose
// neighbors are to be the ground truth, read and never written.
bool groundTruthIsTheBase(const Options& options) {
    std::error_code ignored;
    return !options.ground_truth.empty() &&
           (options.ground_truth == options.base ||
            std::filesystem::equivalent(options.ground_truth, options.base, ignored));
}

// The queries whose listed neighbours are checked against exact ones.
constexpr size_t kCheckedQueries = 20;

// The ground truth an ann-benchmarks file lists (its neighbors dataset),
// when base and queries are its train and test, the whole base set is
// read and its distance attribute, if any, names the metric of the run,
// and the listed neighbours of kCheckedQueries queries spread over the
// run's agree with exact ones (checkListedTruth's tie rule): the
// description of where the truth came from, with *truth filled. An empty
// string when there is no such list; stderr says why a list was passed over.
std::string listedNeighbours(const Options& options, VectorFormat format, const Dataset& base,
                             const Dataset& queries, int32_t threads, std::vector<int32_t>* truth) {
    const bool asked = groundTruthIsTheBase(options);
    if (format != VectorFormat::kHdf5 || options.queries != options.base || options.base_range.count != 0 ||
        options.query_range.first != 0) {
        if (asked) {
            std::fprintf(stderr, "--gt %s: its neighbors are the ground truth only of an HDF5 file given as both "
                         "--base and --queries, read from their first rows: computing the ground truth.\n",
                         options.ground_truth.c_str());
        }
        return {};
    }
    std::string distance;
    const std::string error =
        readHdf5Neighbours(options.base, queries.count(), options.k, base.count(), truth, &distance);
    const char* metric = metricName(options.metric);
    const bool fits = distance.empty() || (distance == "euclidean" && options.metric == Metric::kL2) ||
                      (distance == "angular" && options.metric == Metric::kCosine) ||
                      (distance == "dot" && options.metric == Metric::kIp);
    if (error.empty() && fits) {
        const std::string disagreement =
            checkListedTruth(base, queries, *truth, options.k, options.metric, kCheckedQueries, threads);
        if (disagreement.empty()) {
            return "the neighbors of " + options.base + (distance.empty() ? "" : " (" + distance + ")") + ", " +
                   std::to_string(std::min(kCheckedQueries, queries.count())) + " queries checked";
        }
        std::fprintf(stderr, "%s lists neighbours that are not the exact ones (%s): computing the ground truth.\n",
                     options.base.c_str(), disagreement.c_str());
        truth->clear();
        return {};
    }
    truth->clear();
    if (error.empty()) {
        std::fprintf(stderr, "%s lists neighbours by the %s distance, not by %s: computing the ground truth.\n",
                     options.base.c_str(), distance.c_str(), metric);
    } else {
        std::fprintf(stderr, "%s Computing the ground truth.\n", error.c_str());
    }
    return {};
}

int run(const Options& options) {
    const std::string started = utcNow();
    const std::string machine = machineLine();
    // No output may replace an input: checked before anything is read.
    std::vector<NamedPath> outputs = {{"--json", options.json}, {"--plot", options.plot}};
    if (!options.ground_truth.empty() && !groundTruthIsTheBase(options)) {
        outputs.push_back({"--gt", options.ground_truth});
        outputs.push_back({"--gt (its key file)", groundTruthKeyPath(options.ground_truth)});
    }
    const std::string clash = checkOutputsApart(
        {{"--config", options.config}, {"--base", options.base}, {"--queries", options.queries}}, outputs);
    if (!clash.empty()) {
        std::fprintf(stderr, "%s\n", clash.c_str());
        return -1;
    }

    if (!options.report.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(options.report, failure);
        if (failure || !std::filesystem::is_directory(options.report)) {
            std::fprintf(stderr, "%s: can't make the report folder: %s.\n", options.report.c_str(),
                         failure ? failure.message().c_str() : "it is not a folder");
            return -1;
        }
    }

    // The base file on its own first, so that the loader's errors name it.
    LshConf conf{};
    if (loadConfigQuietly(options.config.c_str(), &conf) < 0) return -1;
    std::string base_text;
    if (!readWholeFile(options.config, &base_text)) {
        std::fprintf(stderr, "%s: can't read the configuration file.\n", options.config.c_str());
        return -1;
    }

    // Every configuration is checked before any data is read.
    ShardTools shard_tools;
    if (!options.shards.empty()) {
        const std::string missing = findShardTools("/proc/self/exe", &shard_tools);
        if (!missing.empty()) {
            std::fprintf(stderr, "%s\n", missing.c_str());
            return -1;
        }
    }
    std::vector<Configuration> configurations;
    std::vector<const PeerRequest*> shared_classics;
    for (const PeerRequest& peer : options.peers) {
        if (peer.name == "classic-lsh" && peer.config.empty()) shared_classics.push_back(&peer);
    }
    if (options.vorn || !options.probes.empty() || !shared_classics.empty()) {
        for (std::vector<Setting>& swept : sweepRows(options.sweeps)) {
            Configuration configuration;
            configuration.overrides = options.sets;
            configuration.overrides.insert(configuration.overrides.end(), swept.begin(), swept.end());
            configuration.shown = std::move(swept);
            configuration.vorn = options.vorn;
            configuration.classics = shared_classics;
            configurations.push_back(std::move(configuration));
        }
    }
    for (const int32_t cells : options.cells) {
        Configuration configuration;
        configuration.overrides = options.sets;
        configuration.overrides.push_back({"family", "cells"});
        configuration.overrides.push_back({"cells", std::to_string(cells)});
        configuration.shown = {{"cells", std::to_string(cells)}};
        configurations.push_back(std::move(configuration));
    }
    for (const PeerRequest& peer : options.peers) {
        if (peer.name != "classic-lsh" || peer.config.empty()) continue;
        Configuration configuration;
        configuration.overrides = options.sets;
        configuration.overrides.insert(configuration.overrides.end(), peer.config.begin(), peer.config.end());
        configuration.shown = peer.config;
        configuration.vorn = false;
        configuration.classics = {&peer};
        configurations.push_back(std::move(configuration));
    }
    std::vector<const PeerRequest*> external;
    for (const PeerRequest& peer : options.peers) {
        if (peer.name == "classic-lsh") continue;
        if (peerBuilt(peer.name)) {
            external.push_back(&peer);
        } else {
            std::fprintf(stderr, "peer %s left out: this vorn_eval was built without %s.\n", peer.name.c_str(),
                         peer.name == "hnswlib" ? "hnswlib" : "FAISS");
        }
    }
    if (configurations.empty() && external.empty()) {
        std::fputs("nothing to measure: --no-vorn leaves no row without a --peer.\n", stderr);
        return -1;
    }
    int32_t config_dimension = 0;
    for (const Configuration& configuration : configurations) {
        if (!checkConfiguration(options.config, base_text, configuration, &conf)) return -1;
        config_dimension = conf.dimension;  // the same in all: dimension is neither swept nor a peer's
    }
    if (configurations.empty()) {
        if (!checkConfiguration(options.config, base_text, Configuration{options.sets, {}, false, {}}, &conf)) {
            return -1;
        }
        config_dimension = conf.dimension;
    }

    const int32_t threads = options.threads > 0
                                ? options.threads
                                : static_cast<int32_t>(vorn::availableThreads());  // the affinity mask, as taskset sets it
    Dataset base;
    Dataset queries;
    VectorFormat base_format = VectorFormat::kText;  // of a synthetic set too: it lists no neighbours
    std::string error = options.synthetic.kind.empty()
                            ? readData(options, config_dimension, &base, &queries, &base_format)
                            : drawData(options, config_dimension, threads, &base, &queries);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    if (static_cast<size_t>(options.k) > base.count()) {
        std::fprintf(stderr, "k %d is more than the %zu base vectors.\n", options.k, base.count());
        return -1;
    }
    if (base.count() > 2147483647U) {
        std::fprintf(stderr, "%s holds more vectors than a 32-bit id can number.\n", options.base.c_str());
        return -1;
    }

    if (options.metric == Metric::kCosine) {
        error = normaliseRows(&base, options.base);
        if (error.empty()) error = normaliseRows(&queries, options.queries);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return -1;
        }
    }

    std::vector<int32_t> truth;
    GroundTruthSource source;
    const std::string listed = listedNeighbours(options, base_format, base, queries, threads, &truth);
    if (listed.empty()) {
        // An HDF5 file named by --gt is never written to.
        error = loadOrComputeGroundTruth(groundTruthIsTheBase(options) ? std::string() : options.ground_truth, base,
                                         queries, options.k, threads, &truth, &source, options.metric);
        if (!source.note.empty()) std::fprintf(stderr, "%s\n", source.note.c_str());
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return -1;
        }
    }
    const std::string synthetic_name =
        options.synthetic.kind.empty() ? std::string() : "synthetic " + options.synthetic.describe();
    RunInfo info;
    info.base_path = options.synthetic.kind.empty() ? options.base : synthetic_name + " (base)";
    info.query_path = options.synthetic.kind.empty() ? options.queries : synthetic_name + " (queries)";
    info.base_count = base.count();
    info.query_count = queries.count();
    info.dimension = base.dimension;
    info.k = options.k;
    info.name = options.name.empty() ? defaultName(options) : options.name;
    info.base_first = options.base_range.first;
    info.query_first = options.query_range.first;
    info.command = options.command;
    info.date = started;
    info.machine = machine;
    info.builds = buildLines();
    char how[512];
    if (!listed.empty()) {
        std::snprintf(how, sizeof how, "%s", listed.c_str());
    } else if (source.read_from_file) {
        std::snprintf(how, sizeof how, "read from %s", options.ground_truth.c_str());
    } else {
        std::snprintf(how, sizeof how, "computed in %.1f s on %d threads%s%s", source.seconds, threads,
                      source.written ? ", written to " : "", source.written ? options.ground_truth.c_str() : "");
    }
    info.ground_truth = how;
    if (options.metric != Metric::kL2) info.ground_truth += std::string("; metric ") + metricName(options.metric);
    info.ground_truth += "; configuration " + options.config +
                         (options.sets.empty() ? std::string() : " with " + describeSettings(options.sets));

    printHeader(stdout, info);
    std::printf("# vorn's LSH and distance kernels: %s, chosen at run time; each peer's compilation is printed before its rows\n",
                vorn::distanceKernel().name);
    std::vector<Row> rows;
    // The lines every configuration gets: the data's dimension when the
    // configuration has none, and the metric of the run.
    std::vector<Setting> dimension_line =
        config_dimension > 0 ? std::vector<Setting>{} : std::vector<Setting>{{"dimension", std::to_string(base.dimension)}};
    if (options.metric != Metric::kL2) dimension_line.push_back({"metric", metricName(options.metric)});
    const MeasureOptions measure{options.k, options.stop_at_failure, options.metric};
    IndexMeasureOptions index_measure;
    index_measure.k = options.k;
    index_measure.metric = options.metric;
    index_measure.probes = options.probes;
    index_measure.max_candidates = options.max_candidates;
    index_measure.own_bucket_only = options.own_bucket_only;
    index_measure.threads = options.threads;
    index_measure.stop_at_failure = options.stop_at_failure;
    index_measure.nprobes = options.nprobes;
    index_measure.reranks = options.reranks;
    index_measure.stream = options.stream;
    index_measure.delete_fraction = options.delete_fraction;
    ShardedMeasureOptions sharded_measure;
    sharded_measure.k = options.k;
    sharded_measure.probes = options.probes;
    sharded_measure.max_candidates = options.max_candidates;
    sharded_measure.own_bucket_only = options.own_bucket_only;
    sharded_measure.nprobes = options.nprobes;
    std::unique_ptr<ShardScratch> scratch;  // written for the first sharded run
    for (const Configuration& configuration : configurations) {
        error = measureConfiguration(base_text, configuration, dimension_line, base, queries, truth, measure,
                                     index_measure, &rows);
        if (!error.empty()) break;
        if (options.shards.empty() || (!configuration.vorn && index_measure.probes.empty())) continue;
        // The same configuration on every shard, sharded over each rank count.
        std::vector<Setting> overrides = configuration.overrides;
        overrides.insert(overrides.end(), dimension_line.begin(), dimension_line.end());
        const std::string config_text = composeParams(base_text, overrides);
        bool cells = false;
        try {
            cells = vorn::Params::fromString(config_text).family == vorn::Family::kCells;
        } catch (const vorn::Error& bad) {
            error = bad.what();
            break;
        }
        if (scratch == nullptr) {
            scratch = std::make_unique<ShardScratch>();
            error = scratch->write(base, queries, truth, options.k);
            if (!error.empty()) break;
        }
        for (const int32_t ranks : options.shards) {
            std::vector<Row> sharded;
            error = measureSharded(shard_tools, *scratch, config_text, cells, ranks, base.count(), sharded_measure,
                                   &sharded);
            for (Row& row : sharded) {
                row.settings.insert(row.settings.begin(), configuration.shown.begin(), configuration.shown.end());
                printRow(stdout, row);
                rows.push_back(std::move(row));
            }
            if (!error.empty()) break;
        }
        if (!error.empty()) break;
    }
    scratch.reset();
    for (const PeerRequest* peer : external) {
        if (!error.empty()) break;
        std::vector<Row> peer_rows;
        error = measurePeerRows(*peer, base, queries, truth, options.k, threads, &peer_rows, options.metric);
        if (!peer_rows.empty() && !peer_rows.front().compiled.empty()) {
            std::printf("# %s: %s\n", peer->name.c_str(), peer_rows.front().compiled.c_str());
        }
        for (Row& row : peer_rows) {
            printRow(stdout, row);
            rows.push_back(std::move(row));
        }
    }
    // What was measured is written even when a later row failed.
    const std::string failure = error;
    if (failure.empty() || !rows.empty()) {
        if (!options.json.empty()) error = writeText(options.json, renderJson(info, rows));
        if (error.empty() && !options.plot.empty()) error = writeText(options.plot, renderPlot(info, rows));
        if (error.empty() && !options.report.empty()) error = writeReport(options.report, info, rows);
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    }
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    return failure.empty() && error.empty() ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.command = commandLine(argc, argv);
    const std::string error = parseArguments(argc, argv, &options);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\nTry 'vorn_eval --help'.\n", error.c_str());
        return 2;
    }
    if (!options.help.empty()) {
        std::fputs(options.help.c_str(), stdout);
        return 0;
    }
    // As the vorn command line: 0 done, 1 bad input or a failed run, 2 a
    // command line it cannot read.
    return run(options) == 0 ? 0 : 1;
}
