// test_crc32c: the section checksum against published check values and a
// bit-at-a-time reference, over every split point and alignment.
#include "crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

// The definition, one bit at a time.
std::uint32_t referenceCrc32c(const std::vector<unsigned char>& bytes) {
    // The register starts as all ones and is inverted at the end. With no bytes the two cancel,
    // ~0xFFFFFFFF = 0, which is the result the "empty" case expects.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // Bits go in from the low end: the bit shifted out decides whether the reflected
        // polynomial is folded into the rest.
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
        }
    }
    return ~crc;
}

// The same length and seed give the same bytes on every run, so a failure can be repeated.
std::vector<unsigned char> patternBytes(std::size_t n, std::uint32_t seed) {
    std::vector<unsigned char> bytes(n);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245U + 12345U;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods. Seed 7 gives x = 3429651764 and a first byte of 108.
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

TEST(Crc32c, PublishedCheckValues) {
    // The catalogue's check value and the iSCSI test patterns (RFC 3720, B.4).
    std::vector<unsigned char> zeros(32, 0x00);
    std::vector<unsigned char> ones(32, 0xFF);
    std::vector<unsigned char> up(32);
    std::iota(up.begin(), up.end(), static_cast<unsigned char>(0));
    std::vector<unsigned char> down(up.rbegin(), up.rend());
    const std::string check = "123456789";
    struct Case {
        const char* name;
        const void* data;
        std::size_t size;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"123456789", check.data(), check.size(), 0xE3069283U},
        {"32 zeros", zeros.data(), zeros.size(), 0x8A9136AAU},
        {"32 x 0xFF", ones.data(), ones.size(), 0x62A8AB43U},
        {"0 to 31", up.data(), up.size(), 0x46DD794EU},
        {"31 to 0", down.data(), down.size(), 0x113FDB5CU},
        {"empty", check.data(), 0, 0x00000000U},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::crc32c(c.data, c.size), c.want) << c.name;
    }
}

TEST(Crc32c, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
    const std::vector<unsigned char> bytes = patternBytes(100, 7);
    // Nine consecutive offsets take the start address through every remainder modulo 8, wherever
    // the vector itself begins.
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t n = 0; offset + n <= bytes.size(); ++n) {
            const std::vector<unsigned char> part(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                  bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
            ASSERT_EQ(vorn::crc32c(bytes.data() + offset, n), referenceCrc32c(part))
                << "offset " << offset << " length " << n;
        }
    }
}

TEST(Crc32c, ContinuesAcrossEverySplit) {
    const std::vector<unsigned char> bytes = patternBytes(67, 3);
    const std::uint32_t whole = vorn::crc32c(bytes.data(), bytes.size());
    // Both ends are included: at cut 0 the head is the checksum of nothing, and at the full size
    // an empty tail has to return the head unchanged.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const std::uint32_t head = vorn::crc32c(bytes.data(), cut);
        EXPECT_EQ(vorn::crc32c(bytes.data() + cut, bytes.size() - cut, head), whole) << "cut at " << cut;
    }
}

TEST(Crc32c, EveryFlippedBitChangesTheChecksum) {
    std::vector<unsigned char> bytes = patternBytes(40, 11);
    const std::uint32_t clean = vorn::crc32c(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
        // Bit i is bit i % 8 of byte i / 8, so i = 10 flips bit 2 of byte 1.
        bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] ^ (1U << (i % 8)));
        EXPECT_NE(vorn::crc32c(bytes.data(), bytes.size()), clean) << "bit " << i;
        // The same XOR again restores the byte, so one bit at a time differs from the original.
        bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] ^ (1U << (i % 8)));
    }
}

}  // namespace
