// sharded_rows.cpp: vorn::ShardedIndex measured under mpirun, as vorn_eval rows.
#include "sharded_rows.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

#if defined(VORN_EVAL_WITH_MPI)
// X_OK also holds for a folder that may be entered, which is why onPath asks for a regular file as
// well. The empty path is refused, and findShardTools relies on that when it can't resolve its own
// path.
bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// The first executable file called name in a folder of PATH, or "".
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    const std::string folders = path;
    size_t start = 0;
    for (;;) {
        const size_t colon = folders.find(':', start);
        // An empty element of PATH stands for the current folder: "/a::/b" is searched as /a, then
        // ".", then /b.
        const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (executable(candidate) && std::filesystem::is_regular_file(candidate)) return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}
#endif

// Runs argv[0] with argv, its standard output into *out and its standard
// error left to ours. The exit status, or -1 when it could not be started.
int runCapturing(const std::vector<std::string>& argv, std::string* out) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    // Both streams are flushed before the fork, so that the child starts with empty buffers and
    // our earlier text comes out ahead of the worker's messages.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return -1;
    }
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        // execv wants an array of pointers that ends in a null one. The pointers refer to the
        // strings of argv, which live until the new program replaces this one. execv doesn't
        // search PATH, so argv[0] has to be a path already.
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails, which the parent sees as exit status 127. _exit skips the exit
        // handlers and buffers copied from the parent.
        _exit(127);
    }
    // While the parent holds the write end open, read can't report the end of the output, and the
    // loop below would wait forever.
    close(pipe_ends[1]);
    char buffer[4096];
    for (;;) {
        // The output is drained before waitpid: a child that fills the pipe blocks until someone
        // reads, so waiting for it first could lock both. A read interrupted by a signal is tried
        // again.
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        if (got > 0) {
            out->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by a signal gives 128 plus its number, as shells do: signal 9 becomes 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The number after "key": in one of the worker's JSON lines, or NaN.
double numberIn(const std::string& line, const char* key) {
    // The search includes both quotes, the colon and one space, exactly as the worker prints them.
    // The closing quote keeps "candidates" from matching "candidates_p99".
    const std::string wanted = std::string("\"") + key + "\": ";
    const size_t at = line.find(wanted);
    if (at == std::string::npos) return std::nan("");
    const char* start = line.c_str() + at + wanted.size();
    char* stop = nullptr;
    const double value = std::strtod(start, &stop);
    // strtod leaves stop at start when no number follows, which tells a missing value from a real
    // 0.
    return stop == start ? std::nan("") : value;
}

std::string joined(const std::vector<int32_t>& values) {
    std::string text;
    for (const int32_t value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
}

std::string writeBinary(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the last buffered bytes, so the stream is tested after it; a full disk may
    // show up only then.
    out.close();
    if (!out) return "cannot write " + path + " for the sharded runs.";
    return {};
}

// Rows as .fvecs or .ivecs records: per row its width, then its values.
template <typename T>
std::string records(const T* values, size_t rows, int32_t width) {
    std::string data;
    // A row takes 4 bytes for its width plus its values: 128 floats make 4 + 512 = 516 bytes.
    data.reserve(rows * (4 + static_cast<size_t>(width) * sizeof(T)));
    for (size_t i = 0; i < rows; ++i) {
        data.append(reinterpret_cast<const char*>(&width), 4);
        data.append(reinterpret_cast<const char*>(values + i * static_cast<size_t>(width)),
                    static_cast<size_t>(width) * sizeof(T));
    }
    return data;
}

}  // namespace

std::string findShardTools(const std::string& self_path, ShardTools* tools) {
#if !defined(VORN_EVAL_WITH_MPI)
    static_cast<void>(self_path);
    static_cast<void>(tools);
    return "option --shards needs MPI, and this vorn_eval was built without it (Debian: libopenmpi-dev, then "
           "configure again).";
#else
    tools->mpirun = onPath("mpirun");
    if (tools->mpirun.empty()) return "option --shards needs mpirun, which is not on PATH (Debian: openmpi-bin).";
    std::error_code error;
    // Links are resolved, so the worker is looked for beside the real program and not beside a
    // link to it. On failure the worker's path stays empty and the test below reports it.
    const std::filesystem::path self = std::filesystem::canonical(self_path, error);
    tools->worker = error ? std::string() : (self.parent_path() / "vorn_eval_shards").string();
    if (!executable(tools->worker)) {
        return "option --shards needs vorn_eval_shards beside vorn_eval, and there is none"
               " (cmake --build --preset default --target vorn_eval_shards).";
    }
    return {};
#endif
}

ShardScratch::ShardScratch() {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) return;
    // mkdtemp fills in the X and makes the folder. A constructor can't return an error, so a
    // failure leaves folder_ empty and write reports it.
    std::string pattern = (temporary / "vorn_eval_shards.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
}

ShardScratch::~ShardScratch() {
    if (folder_.empty()) return;
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

std::string ShardScratch::write(const Dataset& base, const Dataset& queries, const std::vector<int32_t>& truth,
                                int32_t k) {
    if (folder_.empty()) return "cannot make a scratch folder for the sharded runs in the temporary directory.";
    // The files are written one after the other and the first error stops the rest. truth must
    // hold k ids for each query, since records reads that many.
    std::string error = writeBinary(folder_ + "/base.fvecs", records(base.values.data(), base.count(), base.dimension));
    if (error.empty()) {
        error = writeBinary(folder_ + "/queries.fvecs",
                            records(queries.values.data(), queries.count(), queries.dimension));
    }
    if (error.empty()) error = writeBinary(folder_ + "/truth.ivecs", records(truth.data(), queries.count(), k));
    return error;
}

std::string measureSharded(const ShardTools& tools, const ShardScratch& scratch, const std::string& config_text,
                           bool cells, int32_t ranks, size_t base_count, const ShardedMeasureOptions& options,
                           std::vector<Row>* rows) {
    // Written anew by each call, while the three data files beside it must already be there from
    // ShardScratch::write.
    const std::string config = scratch.folder() + "/index.conf";
    std::string error = writeBinary(config, config_text);
    if (!error.empty()) return error;
    // With no setting given, cells are measured at nprobe 1, 4 and 16 and the other family at
    // probes 1.
    const std::vector<int32_t> settings = cells ? (options.nprobes.empty() ? std::vector<int32_t>{1, 4, 16}
                                                                           : options.nprobes)
                                                : (options.probes.empty() ? std::vector<int32_t>{1} : options.probes);
    const bool listed = !cells && !options.probes.empty();  // the cap and own_bucket_only of the vorn-search rows
    // These are options of Open MPI: --oversubscribe allows more ranks than it counts slots, and
    // --bind-to none leaves the ranks free to run on any core.
    std::vector<std::string> argv = {tools.mpirun, "-np", std::to_string(ranks), "--oversubscribe", "--bind-to",
                                     "none"};
    // Open MPI refuses to run as root without this flag.
    if (geteuid() == 0) argv.emplace_back("--allow-run-as-root");
    const std::vector<std::string> worker = {
        tools.worker, "run", "--config", config, "--whole-size", "--base", scratch.folder() + "/base.fvecs",
        "--query-file", scratch.folder() + "/queries.fvecs", "--groundtruth", scratch.folder() + "/truth.ivecs",
        "--k", std::to_string(options.k), "--threads", "1", "--probes", joined(settings)};
    argv.insert(argv.end(), worker.begin(), worker.end());
    if (cells) argv.emplace_back("--train-on-all");
    if (listed && options.own_bucket_only) argv.emplace_back("--own-bucket-only");
    if (listed && options.max_candidates > 0) {
        argv.emplace_back("--max-candidates");
        argv.push_back(std::to_string(options.max_candidates));
    }

    std::string out;
    const int status = runCapturing(argv, &out);
    if (status != 0) {
        return status < 0 ? "cannot start " + tools.mpirun + "."
                          : "the sharded run under mpirun -np " + std::to_string(ranks) + " ended with status " +
                                std::to_string(status) + ".";
    }
    size_t parsed = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        // Other output is skipped. The test relies on the worker printing "ranks" as the first key
        // of its line.
        if (!line.starts_with("{\"ranks\": ")) continue;
        if (parsed >= settings.size()) break;
        const double stored = numberIn(line, "stored");
        const double queries = numberIn(line, "queries");
        // The comparisons are written so that NaN fails them too. The bounds also have to hold
        // before the casts to size_t below, and keep base_count - inserted from wrapping below
        // zero.
        if (!(stored >= 0.0 && stored <= static_cast<double>(base_count)) || !(queries >= 0.0 && queries < 1e15)) {
            return "the sharded run under mpirun -np " + std::to_string(ranks) + " printed a line vorn_eval cannot read: " +
                   line;
        }
        Row row;
        row.method = cells ? "vorn-cells-sharded" : "vorn-search-sharded";
        // The worker prints its lines in the order of --probes, so the line's position tells which
        // setting it belongs to.
        row.settings.push_back({cells ? "nprobe" : "probes", std::to_string(settings[parsed])});
        if (listed && options.max_candidates > 0) {
            row.settings.push_back({"max_candidates", std::to_string(options.max_candidates)});
        }
        if (listed && options.own_bucket_only) row.settings.push_back({"own_bucket_only", "on"});
        row.settings.push_back({"ranks", std::to_string(ranks)});
        row.ranks = ranks;
        row.base_count = base_count;
        row.inserted = static_cast<size_t>(stored);
        row.failures = base_count - row.inserted;
        row.build_seconds = numberIn(line, "build_seconds");
        // A missing build time is NaN, compares false and gives a rate of 0.
        row.inserts_per_second =
            row.build_seconds > 0.0 ? static_cast<double>(row.inserted) / row.build_seconds : 0.0;
        row.query_count = static_cast<size_t>(queries);
        row.queries_per_second = numberIn(line, "qps");
        row.threads = 1;
        row.candidates_mean = numberIn(line, "candidates");
        row.candidates_p99 = numberIn(line, "candidates_p99");
        row.k = options.k;
        row.recall = numberIn(line, "recall");
        row.fanout = numberIn(line, "fanout");
        const double index_bytes = numberIn(line, "index_bytes");
        if (row.inserted > 0) row.bytes_per_vector = index_bytes / static_cast<double>(row.inserted);
        // Recall, rate and fan-out must be numbers; a missing candidate count or build time stays
        // NaN in the row. Rows appended before an unreadable line remain in *rows.
        if (!std::isfinite(row.recall) || !std::isfinite(row.queries_per_second) || !std::isfinite(row.fanout)) {
            return "the sharded run under mpirun -np " + std::to_string(ranks) + " printed a line vorn_eval cannot read: " +
                   line;
        }
        rows->push_back(std::move(row));
        ++parsed;
    }
    if (parsed != settings.size()) {
        return "the sharded run under mpirun -np " + std::to_string(ranks) + " printed " + std::to_string(parsed) +
               " rows instead of " + std::to_string(settings.size()) + ".";
    }
    return {};
}
