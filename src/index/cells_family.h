// cells_family.h: internal to the index layer. The cells family
// (family=cells): k-means centroids, each cell owning a contiguous run of
// one slot array, a vector stored in the run of its nearest or
// second-nearest cell (cuckoo style), queries scanning the runs of their
// nprobe nearest centroids.
#pragma once

#include <memory>

#include "family.h"

namespace vorn {

// An empty, untrained family of params (checked buildable, family=cells);
// the family saved in in's sections after the common one.
[[nodiscard]] std::unique_ptr<PositionFamily> makeCellsFamily(const Params& params);
// The family's keys as its parameter section holds them (docs/index-format.md).
inline constexpr std::uint32_t kCellsParamsTag = persist::tag("CELP");
void writeCellsParams(const Params& params, persist::Writer* out);
void readCellsParams(persist::Section* in, Params* params);
[[nodiscard]] std::unique_ptr<PositionFamily> loadCellsFamily(const Params& params, const persist::Reader& in,
                                                              const SavedCounts& counts, ThreadPool& pool);

}  // namespace vorn
