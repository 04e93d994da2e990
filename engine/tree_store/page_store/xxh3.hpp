#pragma once

#include <cstdint>
#include <span>

namespace zorv {

// 128-bit values (checksums) are plain unsigned __int128: cheap to copy, compare and hash.
using u128 = unsigned __int128;

// XXH3 128-bit hash with seed 0 and the default secret.
u128 xxh3_128(std::span<const std::uint8_t> bytes);

// Little-endian loads and stores of file integers. A u128 is stored low 64 bits first.
namespace bytes {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4))
                                                       << 32;
}

inline u128 load_u128(const std::uint8_t* p) {
  return static_cast<u128>(load_u64(p)) | static_cast<u128>(load_u64(p + 8)) << 64;
}

inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_u128(std::uint8_t* p, u128 v) {
  store_u64(p, static_cast<std::uint64_t>(v));
  store_u64(p + 8, static_cast<std::uint64_t>(v >> 64));
}

}  // namespace bytes
}  // namespace zorv
