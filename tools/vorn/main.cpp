// main.cpp: the vorn command line. Builds an index from a configuration and
// a data file, adds to a saved index, searches it and describes it:
//   vorn build [--config FILE] --data BASE [--ids FILE] --out INDEX
//   vorn add INDEX DATA [--ids FILE]
//   vorn search INDEX QUERIES --k 10 [--probes N | --nprobe N] [--threads N] [--allowed FILE] [--out FILE]
//   vorn info INDEX
// Built with MPI and started by mpirun with more than one rank, build and
// search run on a vorn::ShardedIndex (sharded_commands.cpp); otherwise in
// this process (commands.cpp).
// Exit status 0 on success, 1 for bad input (one sentence saying what and
// where), 2 for a command line it cannot read.
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include <CLI/CLI.hpp>
#include <vorn/index.h>

#include "commands.h"
#ifdef VORN_CLI_MPI
#include "sharded_commands.h"
#endif

using namespace vorn_cli;

namespace {

// Handed to CLI::App below, so it is part of the --help text. Its last line repeats the statuses
// main returns, so a change to either must be made in both.
constexpr const char* kDescription =
    "Builds, grows, searches and describes saved vorn indexes. Data files: text traces, .fvecs,\n"
    ".ivecs, .bvecs, MNIST IDX (gzipped or not) and ann-benchmarks HDF5 (train for build and add,\n"
    "test for search). The ids of a data file are its row numbers from 0 unless --ids gives them.\n"
    "Exit status: 0 done, 1 bad input, 2 a command line it cannot read.";

}  // namespace

// Declares the options of all four subcommands, lets one parse fill the struct of the chosen one,
// then hands that struct to the sharded run or to the run in this process. Errors thrown by the
// latter become one line on stderr and status 1.
int main(int argc, char** argv) {
    CLI::App app(kDescription, "vorn");
    // Exactly one subcommand must be given; none at all is a parse error and ends with status 2.
    // The parsed() tests further down rely on this.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(vorn::version()));

    // CLI11 keeps references to these fields and writes them during app.parse, so the struct must
    // outlive the parse. An option left out keeps the field's initial value from commands.h.
    BuildOptions build;
    CLI::App* build_command = app.add_subcommand("build", "Build an index from a configuration and a data file and save it.");
    build_command->add_option("--config", build.config,
                              "Configuration file of key=value lines (the library's defaults when absent); a "
                              "configuration without dimension takes the data's");
    build_command->add_option("--data", build.data, "The vectors to store")->required();
    build_command->add_option("--ids", build.ids, "Their ids: decimal numbers, one per vector, or an .ivecs file");
    build_command->add_option("--out", build.out, "Where to save the index")->required();
    // The check looks at a given value only, so metric stays empty without --metric and the
    // configuration's metric holds. Any other word fails in the parse, before a file is opened.
    build_command->add_option("--metric", build.metric,
                              "What the index ranks by, over the configuration's metric: l2 (squared distance), ip "
                              "(largest inner product first) or cosine (vectors normalised on the way in)")
        ->check(CLI::IsMember({"l2", "ip", "cosine"}));
    build_command->add_option("--threads", build.threads, "Threads for training and hashing (0: every processor)")
        ->check(CLI::Range(0, 4096));
    build_command->add_flag("--skip-unplaced", build.skip_unplaced,
                            "Store the rest when a vector finds no slot, instead of failing");

    AddOptions add;
    CLI::App* add_command = app.add_subcommand("add", "Add the vectors of a data file to a saved index, in place.");
    add_command->add_option("INDEX", add.index, "The saved index")->required();
    add_command->add_option("DATA", add.data, "The vectors to add")->required();
    add_command->add_option("--ids", add.ids, "Their ids: decimal numbers, one per vector, or an .ivecs file");
    add_command->add_option("--threads", add.threads, "Threads for training and hashing (0: every processor)")
        ->check(CLI::Range(0, 4096));
    add_command->add_flag("--skip-unplaced", add.skip_unplaced,
                          "Store the rest when a vector finds no slot, instead of failing");

    SearchOptions search;
    CLI::App* search_command = app.add_subcommand(
        "search", "The k nearest stored vectors of every query; -1 and inf where fewer were found.");
    search_command->add_option("INDEX", search.index, "The saved index")->required();
    search_command->add_option("QUERIES", search.queries, "The query vectors")->required();
    // This range is only the outer limit. The number of stored vectors is unknown until the index
    // is loaded, and cappedK then cuts k to it: --k 10 on 4 stored vectors gives 4.
    search_command->add_option("--k", search.k, "Neighbours per query")->check(CLI::Range(1, 100000));
    // The option pointer is kept for two uses: --nprobe excludes it, and its count tells after the
    // parse whether it was given.
    CLI::Option* probes =
        search_command->add_option("--probes", search.probes, "family=lsh: buckets scanned per table")
            ->check(CLI::Range(1, 1 << 20));
    // Giving both --probes and --nprobe is a parse error. Whether the one given suits the index's
    // family can only be checked once the index is loaded, which is the work of
    // checkSearchSettings.
    CLI::Option* nprobe = search_command->add_option("--nprobe", search.nprobe, "family=cells: nearest cells whose runs are scanned")
        ->check(CLI::Range(1, 65535))
        ->excludes(probes);
    search_command->add_option("--max-candidates", search.max_candidates, "Candidates ranked at most (0: all)")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    search_command->add_option("--rerank", search.rerank,
                               "family=cells with codes=sq8: keep this many candidates by code distance and rank "
                               "them exactly (0: every candidate exactly)")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    search_command->add_flag("--own-bucket-only", search.own_bucket_only,
                             "family=lsh: list only the items placed for a probed bucket, not its whole window");
    search_command->add_option("--threads", search.threads, "Threads (0: every processor)")->check(CLI::Range(0, 4096));
    search_command->add_option("--allowed", search.allowed,
                               "A file of the ids the answers may hold, one per line; only these are searched");
    search_command->add_option("--out", search.out,
                               "Answers file: .ivecs (k ids per query), .json/.jsonl (JSON lines), otherwise "
                               "text lines id:distance; standard output when absent");

    std::string info_index;
    CLI::App* info_command = app.add_subcommand("info", "Describe a saved index.");
    info_command->add_option("INDEX", info_index, "The saved index")->required();

    // Help and version requests arrive as exceptions derived from CLI::ParseError, so their
    // handlers must come before the general one. In the other order --help would end with status 2
    // instead of 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the message, but its return value is CLI11's own code for the kind of
        // error. It is dropped so that every unreadable command line gives 2.
        static_cast<void>(app.exit(e));
        return 2;
    }

    // The values alone can't show this, since --probes may be given with its default value. The
    // counts are valid only after the parse, and both flags must be set before search is passed on
    // below.
    search.probes_given = probes->count() > 0;
    search.nprobe_given = nprobe->count() > 0;

#ifdef VORN_CLI_MPI
    if (launchedByMpirun()) {
        // A null pointer means that command was not chosen. Add and info need only a flag, because
        // a run with several ranks refuses them.
        const Chosen chosen{build_command->parsed() ? &build : nullptr, search_command->parsed() ? &search : nullptr,
                            add_command->parsed(), info_command->parsed()};
        // A status means the run with several ranks is over, so main must return it rather than
        // run the command again in each process. No status means there was a single rank, and the
        // command runs below as usual.
        if (const std::optional<int> status = runUnderMpirun(&argc, &argv, chosen)) return *status;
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
        // The text is a fixed string, so reporting the failure needs no new std::string when
        // memory has run out.
        std::fprintf(stderr, "vorn: out of memory.\n");
        return 1;
    }
    return 0;
}
