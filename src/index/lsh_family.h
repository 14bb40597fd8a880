// lsh_family.h: internal to the index layer. The LSH family (family=lsh):
// L slot tables keyed by locality-sensitive hash families, a vector in one
// slot near its bucket in one of them, queries reading the windows of their
// buckets and of the buckets nearby.
#pragma once

#include <memory>

#include "family.h"

namespace vorn {

// An empty family of params (checked buildable, family=lsh); the family
// saved in in's sections after the common one.
[[nodiscard]] std::unique_ptr<PositionFamily> makeLshFamily(const Params& params);
// The family's keys as its parameter section holds them (docs/index-format.md).
inline constexpr std::uint32_t kLshParamsTag = persist::tag("LSHP");
void writeLshParams(const Params& params, persist::Writer* out);
void readLshParams(persist::Section* in, Params* params);
[[nodiscard]] std::unique_ptr<PositionFamily> loadLshFamily(const Params& params, const persist::Reader& in,
                                                            const SavedCounts& counts, ThreadPool& pool);

}  // namespace vorn
