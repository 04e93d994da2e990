/*
 * Converts allocator state keys to their five stored bytes and back; region 258, for example,
 * becomes the bytes 0, 2, 1, 0, 0.
 */
#include "engine/transactions/allocator_state_key.hpp"

#include <fmt/format.h>

namespace zorv {

std::array<std::uint8_t, AllocatorStateKey::SIZE> AllocatorStateKey::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  out[0] = static_cast<std::uint8_t>(tag);
  if (tag == Tag::Region) bytes::store_u32(out.data() + 1, region);
  return out;
}

std::expected<AllocatorStateKey, StorageError> AllocatorStateKey::from_bytes(Bytes b) {
  if (b.empty() || b[0] > 2) {
    return std::unexpected(StorageError::corrupted("Invalid allocator state key"));
  }
  // For tags 1 and 2 the length is not checked and the region stays 0, so the decoded key equals
  // the one from region_tracker() or transaction_id().
  AllocatorStateKey key{static_cast<Tag>(b[0]), 0};
  if (key.tag == Tag::Region) {
    if (b.size() != SIZE) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Allocator state region key is {} bytes long, expected {}", b.size(), SIZE)));
    }
    key.region = bytes::load_u32(b.data() + 1);
  }
  return key;
}

}  // namespace zorv
