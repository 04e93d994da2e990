#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/tree_store/page_store/bitmap.hpp"

namespace zorv {

// Allocator of the data pages of one region. A block of order k is 2^k pages aligned to 2^k; its
// buddy is block index ^ 1 and its parent block index / 2 of order k + 1.
class BuddyAllocator {
 public:
  // Pages [0, num_pages) free, bitmaps sized for `capacity` pages (1 <= capacity,
  // num_pages <= capacity).
  static BuddyAllocator create(std::uint32_t num_pages, std::uint32_t capacity);

  // Lowest-indexed free block of that order, splitting larger blocks; none when nothing fits.
  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Marks a block as allocated, splitting the free block that holds it. Returns false, changing
  // nothing, when the block is not wholly inside one free block (a page referenced twice in a
  // damaged file) or lies outside the allocator.
  bool record_alloc(std::uint32_t index, std::uint8_t order);
  // Returns an allocated block to the free space, merging with free buddies.
  void free(std::uint32_t index, std::uint8_t order);
  // Grows (freeing the new pages) or shrinks (taking the removed, free, pages out of the free
  // space) the managed range.
  void resize(std::uint32_t new_len);
  // Whether resize(new_len) keeps its preconditions: within the capacity, not growing an empty
  // allocator, and every removed page free. For allocators decoded from the file.
  bool can_resize(std::uint32_t new_len) const;
  bool is_allocated(std::uint32_t index, std::uint8_t order) const;
  // Whether block index of that order is free as a whole.
  bool is_free(std::uint32_t index, std::uint8_t order) const;
  // Highest order with any free block, or none when nothing is free.
  std::optional<std::uint8_t> highest_free_order() const;

  std::uint32_t len() const { return len_; }
  // Bit capacity of the order-0 free bitmap: the created capacity rounded up to 64.
  std::uint32_t capacity() const { return free_blocks_[0].capacity(); }
  // The page count the allocator was created for.
  std::uint32_t page_capacity() const { return free_blocks_[0].len(); }
  std::uint8_t max_order() const { return max_order_; }

  // Byte form: max_order, 3 zero bytes, len, end offsets of the free bitmaps and of the
  // allocated bitmaps, then the bitmaps. Its length depends only on the capacity.
  std::size_t byte_len() const;
  std::vector<std::uint8_t> to_bytes() const;
  // None when the bytes are malformed or describe an inconsistent allocator.
  static std::optional<BuddyAllocator> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  // Per order 0..=max_order: bit i clear when block i is free as a whole.
  std::vector<TreeBitmap> free_blocks_;
  // Per order 0..=max_order: bit i set when block i was handed out (or recorded) as one block.
  std::vector<FlatBitmap> allocated_blocks_;
  // Pages managed, from page 0; pages at or beyond it are never free.
  std::uint32_t len_ = 0;
  std::uint8_t max_order_ = 0;

  std::optional<std::uint32_t> take(std::uint8_t order);
  bool claimable(std::uint32_t index, std::uint8_t order) const;
  void claim(std::uint32_t index, std::uint8_t order);
  void release(std::uint32_t index, std::uint8_t order);
};

// Byte length of the byte form of an allocator created with that capacity.
std::size_t buddy_allocator_byte_len(std::uint32_t capacity);

}  // namespace zorv
