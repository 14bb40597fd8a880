// index_internal.h: internal to the library. The checks and sentences that
// every position family of vorn::Index shares.
#pragma once

#include <cstdint>
#include <span>

namespace vorn {

// Throws Error naming what when vector does not have dimension components
// or one of them is not finite.
void checkVector(std::span<const float> vector, std::int32_t dimension, const char* what);

// Throws Error saying that memory ran out while doing what.
[[noreturn]] void outOfMemory(const char* what);

}  // namespace vorn
