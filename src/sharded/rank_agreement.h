// rank_agreement.h: internal to the library and its programs. How the ranks
// of a communicator agree on a failure, so that none goes on alone into a
// collective the others left: the sharded index and the vorn command line
// both stand on it.
#pragma once

#include <mpi.h>

#include <string>

namespace vorn {

// The lowest rank that failed and its sentence; rank -1 when none did.
struct RankFailure {
    int rank = -1;
    std::string sentence;
};

// Collective: every rank passes the sentence of its own failure (empty
// when it has none) and every rank gets the same answer: the lowest
// failing rank and its sentence (at most 4096 bytes of it).
[[nodiscard]] RankFailure lowestFailure(MPI_Comm comm, const std::string& failure);

}  // namespace vorn
