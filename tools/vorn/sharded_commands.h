// sharded_commands.h: vorn build and vorn search on a vorn::ShardedIndex
// when mpirun started the command line with more than one rank.
#pragma once

#include <optional>

#include "commands.h"

namespace vorn_cli {

// The command the command line was given: build and search point at their
// options, add and info are flags.
struct Chosen {
    const BuildOptions* build = nullptr;
    const SearchOptions* search = nullptr;
    bool add = false;
    bool info = false;
};

// Started by mpirun (OpenMPI or a PMI launcher).
bool launchedByMpirun();

// Runs the chosen command sharded over MPI_COMM_WORLD and gives its exit
// status (the same on every rank), or nothing when the world has one rank
// and the command runs in this process as without mpirun.
std::optional<int> runUnderMpirun(int* argc, char*** argv, const Chosen& chosen);

}  // namespace vorn_cli
