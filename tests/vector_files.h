// vector_files.h: the bytes of small vector files for tests that write
// their own inputs: .fvecs/.ivecs/.bvecs records, big-endian IDX fields and
// gzip members.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline std::string bytesOf(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

inline std::string int32Bytes(int32_t value) { return bytesOf(&value, 4); }

inline std::string bigEndian(uint32_t value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return bytesOf(bytes, 4);
}

// One record per row: the row's length as int32, then its values.
template <typename T>
std::string vecsRecords(const std::vector<std::vector<T>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        out += int32Bytes(static_cast<int32_t>(row.size())) + bytesOf(row.data(), row.size() * sizeof(T));
    }
    return out;
}

inline std::string fvecs(const std::vector<std::vector<float>>& rows) { return vecsRecords(rows); }
inline std::string ivecs(const std::vector<std::vector<int32_t>>& rows) { return vecsRecords(rows); }
inline std::string bvecs(const std::vector<std::vector<uint8_t>>& rows) { return vecsRecords(rows); }

// count vectors of dimension whole numbers 0..255 from a linear
// congruential sequence started at seed, as .fvecs.
inline std::string fvecs(size_t count, int32_t dimension, uint32_t seed) {
    std::string out;
    uint32_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        out += int32Bytes(dimension);
        for (int32_t j = 0; j < dimension; ++j) {
            state = state * 1664525U + 1013904223U;
            const auto value = static_cast<float>(state >> 24);
            out += bytesOf(&value, 4);
        }
    }
    return out;
}

// data as one gzip member, deflated at level (9 packs long runs of zeros
// into a few bytes).
inline std::string gzipped(const std::string& data, int level = 6) {
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream stream{};
    // windowBits 15 + 16 writes a gzip header and trailer.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}
