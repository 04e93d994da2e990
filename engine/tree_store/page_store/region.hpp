#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/bitmap.hpp"
#include "engine/tree_store/page_store/buddy_allocator.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

// Orders 0..=20: one tracker each in the indexes the engine creates.
inline constexpr std::uint32_t REGION_FREE_INDEX_ORDERS = 21;
// An index always tracks at least this many regions.
inline constexpr std::uint32_t MIN_REGION_FREE_INDEX_CAPACITY = 1000;
inline constexpr std::uint8_t REGION_HEADER_VERSION = 1;
// Version byte, 3 reserved bytes, u32 length of the allocator state.
inline constexpr std::size_t REGION_HEADER_FIELDS = 8;

// Per order, which regions are worth asking for a block of that order. A hint in both
// directions: an available region may fail, and a region may hold a free block of an order at
// which it is marked unavailable (buddy merges are not followed).
class RegionFreeIndex {
 public:
  // `regions` bits per tracker, every region unavailable at every order.
  static RegionFreeIndex create(std::uint32_t regions);

  // Lowest-numbered available region for the order.
  std::optional<std::uint32_t> first_available(std::uint8_t order) const;
  // Available at every order up to `order`: a region that serves order k serves all below.
  void mark_available(std::uint32_t region, std::uint8_t order);
  // Unavailable at `order` and every order above.
  void mark_unavailable(std::uint32_t region, std::uint8_t order);
  bool is_available(std::uint32_t region, std::uint8_t order) const;

  // Bit capacity of tracker 0's bottom level.
  std::uint32_t capacity() const { return trackers_[0].capacity(); }
  // Regions tracked (bits per tracker).
  std::uint32_t len() const { return trackers_[0].len(); }
  std::size_t tracker_count() const { return trackers_.size(); }
  // Regions at and beyond len() become trackable: every tracker grows to twice its capacity,
  // keeping its available bits.
  void grow();

  // u32 tracker count, u32 tracker byte length, then the trackers, order 0 first.
  std::size_t byte_len() const;
  std::vector<std::uint8_t> to_bytes() const;
  // None for malformed bytes: no tracker, a tracker past the bytes, malformed trackers or
  // trackers of different sizes.
  static std::optional<RegionFreeIndex> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

 private:
  std::vector<TreeBitmap> trackers_;
};

// Byte length of the stored index of 21 trackers over that many regions.
std::size_t region_free_index_byte_len(std::uint32_t regions);

// The allocator state of the whole file: the region free index and one buddy allocator per
// region, in region order. Lives under the page manager's state lock.
struct RegionAllocators {
  RegionFreeIndex free_index;
  std::vector<BuddyAllocator> allocators;

  // Every page of every region free; each region available up to its highest order. The index
  // tracks max(regions, 1000) regions.
  static RegionAllocators create(const FileLayout& layout);

  // Adapts the allocators and the index to a grown or shrunk layout.
  void resize_to(const FileLayout& layout);
  // resize_to for allocators decoded from the file (the allocator_state table): a state that
  // does not fit the layout (another region size, a region longer than the layout gives it,
  // allocated pages in a removed tail, an index too small) is `Corrupted` and nothing changes.
  std::expected<void, StorageError> checked_resize_to(const FileLayout& layout);

  // Stores the index into the tracker page and every region's allocator into its header pages,
  // through the page cache's write buffer (nothing is flushed). Bytes of those pages that the
  // stored forms do not cover keep their content.
  std::expected<void, StorageError> write_to_pages(PageNumber tracker_page,
                                                   const FileLayout& layout,
                                                   CachedFile& cache) const;

  friend bool operator==(const RegionAllocators&, const RegionAllocators&) = default;
};

// The allocators at open. Fresh from the header's layout for a version-3 file or one that was
// not closed cleanly; otherwise read from the region headers and the tracker page straight from
// the backend. Damaged stored state (a region header version other than 1, a length past the
// header pages, malformed bitmaps, an allocator or index that does not fit the layout, a tracker
// page outside the file) is `Corrupted`.
std::expected<RegionAllocators, StorageError> build_region_allocators(const FileHeader& header,
                                                                      CachedFile& cache,
                                                                      std::uint8_t version);

}  // namespace zorv
