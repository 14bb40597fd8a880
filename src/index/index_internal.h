// index_internal.h: internal to the library. The checks and sentences that
// every position family of vorn::Index shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace vorn {

// Whether every one of the n floats at vector is finite.
bool allFinite(const float* vector, std::size_t n);

// Throws Error naming what when vector does not have dimension components
// or one of them is not finite.
void checkVector(std::span<const float> vector, std::int32_t dimension, const char* what);

// Throws Error naming the first of n rows of dimension floats at data with
// a component that is not finite ("vector in row i").
void checkRows(std::size_t n, const float* data, std::int32_t dimension);

// Throws Error saying that memory ran out while doing what.
[[noreturn]] void outOfMemory(const char* what);

// Room for `needed` elements in v before a batch adds its rows: exactly
// that when v has none yet, otherwise at least half as much again as v holds,
// so that batch after batch copies each element a bounded number of times
// instead of once per batch.
template <typename T, typename A>
void reserveForBatch(std::vector<T, A>& v, std::size_t needed) {
    if (needed <= v.capacity()) return;
    v.reserve(v.capacity() == 0 ? needed : std::max(needed, v.capacity() + v.capacity() / 2));
}

// An allocator whose resize leaves new elements of a plain type as they
// come: the rows a batch is about to write are neither zeroed first nor
// touched by the thread that grows the storage.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace vorn
