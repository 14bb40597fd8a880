// flat_family.h: internal to the index layer. The flat family
// (family=flat): every stored vector is a candidate of every query, so a
// search is exact, ranked with the bounded kernels and the part-norm skip,
// and a batch of queries runs on all the index's threads. What users reach
// for on small collections and to make ground truth.
#pragma once

#include <memory>

#include "family.h"

namespace vorn {

// An empty family of params (checked buildable, family=flat); the family
// saved in in's sections after the common one.
[[nodiscard]] std::unique_ptr<PositionFamily> makeFlatFamily(const Params& params);
[[nodiscard]] std::unique_ptr<PositionFamily> loadFlatFamily(const Params& params, const persist::Reader& in,
                                                             const SavedCounts& counts, ThreadPool& pool);

}  // namespace vorn
