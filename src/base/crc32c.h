// crc32c.h: the CRC-32C (Castagnoli) checksum that guards each section of a
// saved index: reflected polynomial 0x82F63B78, initial value and final xor
// 0xFFFFFFFF, so crc32c("123456789") is 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// The checksum of size bytes at data, continuing from crc, the checksum of
// the bytes before them (0 to start): crc32c(b, crc32c(a)) == crc32c(a + b).
[[nodiscard]] std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t crc = 0) noexcept;

}  // namespace vorn
