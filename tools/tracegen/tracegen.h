// tracegen.h: the vector trace generator, which writes random vectors or
// clusters of ten similar ones, one vector per line.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

// Prints the help text for the program invoked as name.
void usage(const char* name);

// Longest text appendFixed4 writes: a sign, the 309 integer digits of the
// largest double, the point and four decimals.
inline constexpr int kMaxFixed4Length = 1 + 309 + 1 + 4;

// Writes value as printf("%.4f") does, byte for byte, into [first, last) and
// returns the end of the text, or null when it does not fit. Both round the
// exact binary value to four decimals, ties to even. Below 2^50 in magnitude
// the rounding is done here in integers: value = m * 2^e with m below 2^53,
// so value * 10^4 = (m * 625) * 2^(e + 4), and m * 625 fits in 64 bits.
// Larger values, infinities and NaN go through std::to_chars.
inline char* appendFixed4(char* first, char* last, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased >= 1023 + 50) {
        const std::to_chars_result result =
            std::to_chars(first, last, value, std::chars_format::fixed, 4);
        return result.ec == std::errc{} ? result.ptr : nullptr;
    }
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent = -1074;
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    const uint64_t scaled = mantissa * 625;
    const int shift = -(exponent + 4);  // at least -1 here
    uint64_t units = 0;                 // value * 10^4, rounded
    if (shift <= 0) {
        units = scaled << -shift;
    } else if (shift < 64) {
        units = scaled >> shift;
        const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (units & 1) != 0)) ++units;
    }  // else below 2^-64 of a unit: rounds to 0

    char text[32];
    char* end = text;
    if (negative) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, units / 10000).ptr;
    const auto fraction = static_cast<uint32_t>(units % 10000);
    end[0] = '.';
    end[1] = static_cast<char>('0' + fraction / 1000);
    end[2] = static_cast<char>('0' + fraction / 100 % 10);
    end[3] = static_cast<char>('0' + fraction / 10 % 10);
    end[4] = static_cast<char>('0' + fraction % 10);
    end += 5;
    const auto length = static_cast<size_t>(end - text);
    if (static_cast<size_t>(last - first) < length) return nullptr;
    std::memcpy(first, text, length);
    return first + length;
}
