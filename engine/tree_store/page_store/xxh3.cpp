#include "engine/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>

namespace zorv {

u128 xxh3_128(std::span<const std::uint8_t> bytes) {
  // The library hands back {low64, high64}; the canonical (big-endian) form is not used.
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return static_cast<u128>(h.high64) << 64 | h.low64;
}

}  // namespace zorv
