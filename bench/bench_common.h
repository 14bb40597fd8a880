// bench_common.h: what the benchmarks share: a parameter set built from a
// configuration text, with the configuration echo kept off their output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "lsh.h"

// Writes text to a temporary configuration file named after tag, builds and
// publishes the parameter set from it, and removes the file. Null on failure.
inline LshParam* buildQuietSet(const std::string& text, const std::string& tag) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(getpid()) + ".conf");
    {
        std::ofstream out(file);
        out << text;
    }
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    LshParam* param = initLshParam(file.c_str());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
    std::filesystem::remove(file);
    return param;
}
