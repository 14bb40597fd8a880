// index_internal.cpp: the checks and sentences every position family shares.
#include "index_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/error.h"

namespace vorn {

[[noreturn]] void outOfMemory(const char* what) {
    throw Error(std::string("out of memory while ") + what + ".");
}

bool allFinite(const float* vector, std::size_t n) {
    // A float is infinite or not a number when its exponent bits are all
    // set; then adding one to the exponent carries into the sign bit. Eight
    // lanes at a time, so that the compiler can keep them in vector registers.
    constexpr std::size_t kLanes = 8;
    constexpr std::uint32_t kExponent = 0x7F800000U;
    constexpr std::uint32_t kOne = 0x00800000U;
    std::uint32_t lanes[kLanes] = {};
    std::size_t e = 0;
    for (; e + kLanes <= n; e += kLanes) {
        std::uint32_t bits[kLanes];
        std::memcpy(bits, vector + e, sizeof bits);
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] |= (bits[j] & kExponent) + kOne;
    }
    std::uint32_t bad = 0;
    for (const std::uint32_t lane : lanes) bad |= lane;
    for (; e < n; ++e) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, vector + e, sizeof bits);
        bad |= (bits & kExponent) + kOne;
    }
    return (bad & 0x80000000U) == 0;
}

void checkVector(std::span<const float> vector, std::int32_t dimension, const char* what) {
    if (vector.size() != static_cast<std::size_t>(dimension)) {
        char text[160];
        std::snprintf(text, sizeof text, "the %s has %zu components; the index holds vectors of %d.", what,
                      vector.size(), dimension);
        throw Error(text);
    }
    for (std::size_t e = 0; e < vector.size(); ++e) {
        if (!std::isfinite(vector[e])) {
            char text[160];
            std::snprintf(text, sizeof text, "component %zu of the %s is %s: every component must be finite.",
                          e, what, std::isnan(vector[e]) ? "not a number" : "infinite");
            throw Error(text);
        }
    }
}

void checkRows(std::size_t n, const float* data, std::int32_t dimension) {
    const auto width = static_cast<std::size_t>(dimension);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = data + i * width;
        if (allFinite(row, width)) continue;
        // The row's message, named only for a row that has one.
        const std::string what = "vector in row " + std::to_string(i);
        checkVector(std::span<const float>(row, width), dimension, what.c_str());
    }
}

}  // namespace vorn
