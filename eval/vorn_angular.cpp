// vorn_angular: writes the angular benchmark of angular.h as .fvecs files,
// the base vectors and the queries drawn apart from them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "angular.h"

namespace {

// Writes data as .fvecs to path through a temporary file in the same folder,
// flushed and renamed into place, so that path never holds part of a file.
// An empty string, or the error naming path.
std::string writeFvecs(const std::string& path, const Dataset& data) {
    const size_t slash = path.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                            ".vorn_angular-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return path + ": can't create a file beside it: " + std::strerror(errno) + ".";
    const mode_t mask = umask(0);  // mkstemp makes the file 0600: give it what a new file gets
    umask(mask);
    static_cast<void>(fchmod(fd, 0666 & ~mask));
    FILE* out = fdopen(fd, "wb");
    bool ok = out != nullptr;
    const auto d = static_cast<int32_t>(data.dimension);
    for (size_t i = 0; ok && i < data.count(); ++i) {
        ok = std::fwrite(&d, sizeof d, 1, out) == 1 &&
             std::fwrite(data.row(i), sizeof(float), static_cast<size_t>(d), out) == static_cast<size_t>(d);
    }
    ok = ok && std::fflush(out) == 0 && fsync(fd) == 0;
    const int saved = errno;
    if (out != nullptr) {
        ok = std::fclose(out) == 0 && ok;
    } else {
        close(fd);
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
    const std::string reason = std::strerror(ok ? errno : saved);
    std::remove(temporary.c_str());
    return path + ": can't be written: " + reason + ".";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Writes the angular benchmark of vorn_eval: unit vectors (or, with --norm-spread,\n"
                 "vectors of varied norms) from a mixture of von Mises-Fisher-like clusters, the\n"
                 "base set and queries drawn apart from it, as .fvecs files. The same arguments\n"
                 "write the same bytes on every run.",
                 "vorn_angular");
    AngularSpec spec;
    size_t queries = 1000;
    std::string base_path;
    std::string query_path;
    app.add_option("--dimension", spec.dimension, "floats per vector (default 100)")->check(CLI::Range(1, 65536));
    app.add_option("--count", spec.count, "base vectors (default 100000)")->check(CLI::Range(1UL, 100000000UL));
    app.add_option("--queries", queries, "queries (default 1000)")->check(CLI::Range(1UL, 10000000UL));
    app.add_option("--clusters", spec.clusters, "clusters of the mixture (default 1000)")->check(CLI::Range(1, 1000000));
    app.add_option("--sub", spec.sub, "sub-centres per cluster (default 8)")->check(CLI::Range(1, 1024));
    app.add_option("--spread", spec.spread, "a cluster's typical spread about its centre (default 1.2)")
        ->check(CLI::Range(0.0, 100.0));
    app.add_option("--norm-spread", spec.norm_spread,
                   "deviation of the log of the norms; 0 (the default) writes unit vectors")
        ->check(CLI::Range(0.0, 10.0));
    app.add_option("--seed", spec.seed, "seed of the mixture and the base vectors (default 1)");
    app.add_option("--base-out", base_path, "the base vectors' .fvecs file")->required();
    app.add_option("--queries-out", query_path, "the queries' .fvecs file")->required();
    // The exit statuses of the vorn command line: 2 for a command line it
    // cannot read, 1 for bad input.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        static_cast<void>(app.exit(e));
        return 2;
    }
    if (base_path == query_path) {
        std::fprintf(stderr, "--base-out and --queries-out name the same file %s.\n", base_path.c_str());
        return 1;
    }
    const Dataset base = angularMixture(spec, false);
    std::string error = writeFvecs(base_path, base);
    if (error.empty()) {
        AngularSpec query_spec = spec;
        query_spec.count = queries;
        error = writeFvecs(query_path, angularMixture(query_spec, true));
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%zu base vectors and %zu queries of %d written to %s and %s.\n", base.count(), queries,
                spec.dimension, base_path.c_str(), query_path.c_str());
    return 0;
}
