#pragma once

// Keys of the `allocator_state` system table: a tag byte and, for a region's allocator, the
// region number. Tag 0 entries hold region allocators, tag 1 the region free index and tag 2
// the id of the transaction that stored the state.

#include <array>
#include <cstdint>
#include <expected>

#include "engine/error.hpp"
#include "engine/types.hpp"

namespace zorv {

struct AllocatorStateKey {
  enum class Tag : std::uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };

  Tag tag = Tag::Region;
  std::uint32_t region = 0;  // only for Tag::Region

  static constexpr std::size_t SIZE = 5;

  static AllocatorStateKey for_region(std::uint32_t region) { return {Tag::Region, region}; }
  static AllocatorStateKey region_tracker() { return {Tag::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Tag::TransactionId, 0}; }

  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;

  // Tag, then the region as u32 little-endian (zero for tags 1 and 2).
  std::array<std::uint8_t, SIZE> to_bytes() const;
  // A tag above 2, or a tag-0 key that is not 5 bytes long, is Corrupted.
  static std::expected<AllocatorStateKey, StorageError> from_bytes(Bytes bytes);
};

}  // namespace zorv
