// index_internal.h: internal to the library. The checks and sentences that
// every position family of vorn::Index shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

// Throws Error naming what when vector does not have dimension components
// or one of them is not finite.
void checkVector(std::span<const float> vector, std::int32_t dimension, const char* what);

// Throws Error saying that memory ran out while doing what.
[[noreturn]] void outOfMemory(const char* what);

// Room for `needed` elements in v before a batch adds its rows: exactly
// that when v has none yet, otherwise at least half as much again as v holds,
// so that batch after batch copies each element a bounded number of times
// instead of once per batch.
template <typename T>
void reserveForBatch(std::vector<T>& v, std::size_t needed) {
    if (needed <= v.capacity()) return;
    v.reserve(v.capacity() == 0 ? needed : std::max(needed, v.capacity() + v.capacity() / 2));
}

}  // namespace vorn
