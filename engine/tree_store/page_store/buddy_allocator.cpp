/*
 * Hands out blocks of 2^order pages, aligned to their size, and takes them back. One tree bitmap
 * per order records the free blocks, with a clear bit meaning free, and one flat bitmap per order
 * records the blocks handed out at that order. Taking a small block splits a larger one, and
 * giving it back merges it with its free buddy as far up as that goes. Pages beyond the current
 * length are neither free nor allocated, so resizing just releases or claims them.
 */
#include "engine/tree_store/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <bit>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

namespace {

constexpr std::uint8_t MAX_ORDER_LIMIT = 20;

// Rounds log2 down: capacity 1000 gives order 9, as a block of 512 pages is the largest that fits.
// The capacity must be at least 1.
std::uint8_t max_order_for(std::uint32_t capacity) {
  auto log2 = static_cast<std::uint8_t>(std::bit_width(capacity) - 1);
  return std::min(log2, MAX_ORDER_LIMIT);
}

std::size_t words_for(std::uint64_t bits) {
  return (bits + 63) / 64;
}

// Works out TreeBitmap::byte_len without building the tree, by the same level rule as its
// new_full: 100 bits give 4 + 20 + 12 + 8 = 44 bytes.
std::size_t tree_bitmap_byte_len(std::uint32_t bits) {
  std::size_t levels = 0;
  std::size_t total = 4;
  std::uint64_t n = bits;
  while (true) {
    ++levels;
    total += 4 + 8 * words_for(n);
    if (n <= 64) break;
    n = words_for(n);
  }
  return total + 4 * levels;
}

// Runs step(block, order) over [from, to) cut into aligned blocks: rising through the alignment
// of `from`, then falling from the highest order.
template <class Step>
void for_each_aligned_block(std::uint32_t from, std::uint32_t to, std::uint8_t max_order,
                            Step step) {
  // From 5 to 14 with max_order 4, the rising loop yields page 5, then 6-7. A block of 8 at page 8
  // would pass the end, so the falling loop yields 8-11 and 12-13. The 64-bit position keeps the
  // sums from wrapping.
  std::uint64_t p = from;
  while (true) {
    auto a = static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(p)));
    if (p == 0 || a >= max_order || p + (std::uint64_t{1} << a) > to) break;
    step(static_cast<std::uint32_t>(p >> a), a);
    p += std::uint64_t{1} << a;
  }
  for (int k = max_order; k >= 0; --k) {
    while (p + (std::uint64_t{1} << k) <= to) {
      step(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k));
      p += std::uint64_t{1} << k;
    }
  }
  engine_assert(p == to, "assertion failed: p == end");
}

}  // namespace

// Matches byte_len() of an allocator created with this capacity, whatever its number of pages.
std::size_t buddy_allocator_byte_len(std::uint32_t capacity) {
  std::uint8_t m = max_order_for(capacity);
  std::size_t total = 8 + 8 * (std::size_t{m} + 1);
  for (std::uint8_t k = 0; k <= m; ++k) {
    std::uint32_t bits = capacity >> k;
    total += tree_bitmap_byte_len(bits) + 4 + 8 * words_for(bits);
  }
  return total;
}

// Every block starts as not free, and those that make up num_pages are then cleared. 13 pages of
// capacity 16 become the free blocks 0-7, 8-11 and 12.
BuddyAllocator BuddyAllocator::create(std::uint32_t num_pages, std::uint32_t capacity) {
  engine_assert(capacity >= 1 && num_pages <= capacity,
                "assertion failed: num_pages <= max_page_capacity");
  BuddyAllocator a;
  a.max_order_ = max_order_for(capacity);
  for (std::uint8_t k = 0; k <= a.max_order_; ++k) {
    a.free_blocks_.push_back(TreeBitmap::new_full(capacity >> k));
    a.allocated_blocks_.push_back(FlatBitmap::new_clear(capacity >> k));
  }
  // Greedy: the largest aligned blocks first.
  std::uint64_t p = 0;
  for (int k = a.max_order_; k >= 0; --k) {
    while (p + (std::uint64_t{1} << k) <= num_pages) {
      a.free_blocks_[k].clear(static_cast<std::uint32_t>(p >> k));
      p += std::uint64_t{1} << k;
    }
  }
  a.len_ = num_pages;
  return a;
}

bool BuddyAllocator::is_free(std::uint32_t index, std::uint8_t order) const {
  // Blocks past the bitmap (buddies beyond an odd capacity) are never free.
  if (order > max_order_ || index >= free_blocks_[order].len()) return false;
  return !free_blocks_[order].get(index);
}

// Goes up to the nearest order with a free block and splits on the way back. If only pages 4-7 are
// free, take(0) takes them at order 2, frees 6-7, then 5, and returns page 4. Nothing changes when
// no block is found.
std::optional<std::uint32_t> BuddyAllocator::take(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto i = free_blocks_[order].find_first()) {
    free_blocks_[order].set(*i);
    return i;
  }
  auto parent = take(order + 1);
  if (!parent) return std::nullopt;
  // Split: the upper half becomes free, the lower half is handed out.
  free_blocks_[order].clear(2 * *parent + 1);
  return 2 * *parent;
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  auto i = take(order);
  if (i) allocated_blocks_[order].set(*i);
  return i;
}

bool BuddyAllocator::claimable(std::uint32_t index, std::uint8_t order) const {
  for (std::uint32_t i = index, k = order; k <= max_order_; i /= 2, ++k) {
    if (is_free(i, static_cast<std::uint8_t>(k))) return true;
  }
  return false;
}

// The recursion reaches the free ancestor before any bit changes. Claiming page 5 out of the free
// block 4-7 takes that block at order 2, then frees 6-7 and 4.
void BuddyAllocator::claim(std::uint32_t index, std::uint8_t order) {
  engine_assert(order <= max_order_, "assertion failed: block is inside a free block");
  if (is_free(index, order)) {
    free_blocks_[order].set(index);
    return;
  }
  claim(index / 2, order + 1);
  // The parent was split: the other half stays free.
  free_blocks_[order].clear(index ^ 1);
}

bool BuddyAllocator::record_alloc(std::uint32_t index, std::uint8_t order) {
  if (order > max_order_ || index >= allocated_blocks_[order].len) return false;
  // Tested before any change, since claim asserts when no enclosing block is free.
  if (!claimable(index, order)) return false;
  allocated_blocks_[order].set(index);
  claim(index, order);
  return true;
}

// The two halves of a parent differ in the lowest index bit, so i ^ 1 is the buddy. Giving back
// page 4 while 5 and 6-7 are free merges them into 4-7 and marks just that block free; the bits of
// the merged parts stay set.
void BuddyAllocator::release(std::uint32_t index, std::uint8_t order) {
  std::uint32_t i = index;
  std::uint8_t k = order;
  while (k < max_order_) {
    if (!is_free(i ^ 1, k)) {
      free_blocks_[k].clear(i);
      return;
    }
    free_blocks_[k].set(i ^ 1);  // merged into the parent
    i /= 2;
    ++k;
  }
  free_blocks_[max_order_].clear(i);
}

void BuddyAllocator::free(std::uint32_t index, std::uint8_t order) {
  engine_assert(order <= max_order_, "assertion failed: order <= self.max_order");
  allocated_blocks_[order].clear(index);
  release(index, order);
}

// Growing releases the new pages, which may merge with free blocks before them. Shrinking claims
// the removed pages without marking them allocated, and fails an assertion if one is not free;
// can_resize tells this beforehand.
void BuddyAllocator::resize(std::uint32_t new_len) {
  engine_assert(new_len <= free_blocks_[0].len(), "assertion failed: new_size <= self.capacity()");
  if (new_len > len_) {
    engine_assert(len_ > 0, "assertion failed: growing an empty allocator");
    for_each_aligned_block(len_, new_len, max_order_,
                           [this](std::uint32_t i, std::uint8_t k) { release(i, k); });
  } else {
    for_each_aligned_block(new_len, len_, max_order_,
                           [this](std::uint32_t i, std::uint8_t k) { claim(i, k); });
  }
  len_ = new_len;
}

bool BuddyAllocator::can_resize(std::uint32_t new_len) const {
  if (new_len > page_capacity()) return false;
  if (new_len > len_) return len_ > 0;
  // Claiming one block of a free block leaves the rest of it free, so checking every removed
  // block against the current state is enough.
  bool all_free = true;
  for_each_aligned_block(new_len, len_, max_order_, [&](std::uint32_t i, std::uint8_t k) {
    all_free = all_free && claimable(i, k);
  });
  return all_free;
}

// True just for the order the block was handed out at, not for smaller blocks within it.
bool BuddyAllocator::is_allocated(std::uint32_t index, std::uint8_t order) const {
  engine_assert(order <= max_order_, "assertion failed: order <= self.max_order");
  return allocated_blocks_[order].get(index);
}

// An alloc of this order or a lower one can succeed, since take splits larger blocks on demand.
std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_blocks_[k].any_clear()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

std::size_t BuddyAllocator::byte_len() const {
  std::size_t n = 8 + 8 * free_blocks_.size();
  for (const auto& t : free_blocks_) n += t.byte_len();
  for (const auto& f : allocated_blocks_) n += f.byte_len();
  return n;
}

// The capacity is not stored on its own; from_bytes reads it from the order-0 tree. Capacity 16
// has 5 orders, so the table ends at byte 48 and the first end offset is 48 + 20 = 68.
std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  std::size_t orders = free_blocks_.size();
  std::size_t table = 8 + 8 * orders;
  std::vector<std::uint8_t> out(table, 0);
  out.reserve(byte_len());
  out[0] = max_order_;
  bytes::store_u32(out.data() + 4, len_);
  for (std::size_t k = 0; k < orders; ++k) {
    free_blocks_[k].write_bytes(out);
    engine_assert(out.size() <= UINT32_MAX, "assertion failed: allocator offset fits in u32");
    bytes::store_u32(out.data() + 8 + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  for (std::size_t k = 0; k < orders; ++k) {
    allocated_blocks_[k].write_bytes(out);
    engine_assert(out.size() <= UINT32_MAX, "assertion failed: allocator offset fits in u32");
    bytes::store_u32(out.data() + 8 + 4 * (orders + k), static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

std::optional<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = bytes::load_u32(bytes.data() + 4);
  if (a.max_order_ > MAX_ORDER_LIMIT) return std::nullopt;
  std::size_t orders = std::size_t{a.max_order_} + 1;
  std::size_t start = 8 + 8 * orders;
  if (bytes.size() < start) return std::nullopt;

  auto end_of = [&](std::size_t slot) {
    return std::size_t{bytes::load_u32(bytes.data() + 8 + 4 * slot)};
  };
  for (std::size_t k = 0; k < orders; ++k) {
    std::size_t end = end_of(k);
    if (end < start || end > bytes.size()) return std::nullopt;
    auto t = TreeBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!t) return std::nullopt;
    a.free_blocks_.push_back(std::move(*t));
    start = end;
  }
  for (std::size_t k = 0; k < orders; ++k) {
    std::size_t end = end_of(orders + k);
    if (end < start || end > bytes.size()) return std::nullopt;
    auto f = FlatBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!f) return std::nullopt;
    a.allocated_blocks_.push_back(std::move(*f));
    start = end;
  }

  // The bitmaps must have the sizes that the capacity gives them, or later operations would
  // index past them.
  std::uint32_t capacity = a.free_blocks_[0].len();
  // max_order_for needs a non-zero capacity, and TreeBitmap::from_bytes has already refused an
  // empty tree.
  if (a.max_order_ != max_order_for(capacity) || a.len_ > capacity) return std::nullopt;
  for (std::size_t k = 0; k < orders; ++k) {
    if (a.free_blocks_[k].len() != capacity >> k || a.allocated_blocks_[k].len != capacity >> k) {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace zorv
