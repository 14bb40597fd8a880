// tracegen.h: the vector trace generator, which writes random vectors or
// clusters of ten similar ones, one vector per line.
#pragma once

#include <charconv>

// Prints the help text for the program invoked as name.
void usage(const char* name);

// Longest text appendFixed4 writes: a sign, the 309 integer digits of the
// largest double, the point and four decimals.
inline constexpr int kMaxFixed4Length = 1 + 309 + 1 + 4;

// Writes value as printf("%.4f") does, byte for byte, into [first, last) and
// returns the end of the text, or null when it does not fit. Both round the
// exact binary value to four decimals, ties to even.
inline char* appendFixed4(char* first, char* last, double value) {
    const std::to_chars_result result = std::to_chars(first, last, value, std::chars_format::fixed, 4);
    return result.ec == std::errc{} ? result.ptr : nullptr;
}
