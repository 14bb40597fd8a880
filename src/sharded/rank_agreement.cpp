// rank_agreement.cpp: the failure agreement of rank_agreement.h.
#include "rank_agreement.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace vorn {

// Reduces the ranks' failures to the lowest failing rank, which then broadcasts its sentence,
// length first and bytes second.
RankFailure lowestFailure(MPI_Comm comm, const std::string& failure) {
    constexpr int kNoFailure = INT_MAX;
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    // If ranks 1 and 3 of four fail, the minimum of INT_MAX, 1, INT_MAX and 3 is 1.
    const int mine = failure.empty() ? kNoFailure : rank;
    int lowest = kNoFailure;
    MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, comm);
    if (lowest == kNoFailure) return {};
    int length = rank == lowest ? static_cast<int>(std::min<std::size_t>(failure.size(), 4096)) : 0;
    // The other ranks hold 0 until this arrives; they need the length to size text before
    // receiving into it.
    MPI_Bcast(&length, 1, MPI_INT, lowest, comm);
    std::string text(static_cast<std::size_t>(length), '\0');
    if (rank == lowest) std::memcpy(text.data(), failure.data(), text.size());
    MPI_Bcast(text.data(), length, MPI_CHAR, lowest, comm);
    return RankFailure{.rank = lowest, .sentence = std::move(text)};
}

}  // namespace vorn
