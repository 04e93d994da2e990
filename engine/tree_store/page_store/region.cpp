/*
 * Keeps one buddy allocator per file region, with an index of bitmaps, one per order, that hints
 * which region may have a free block of that order. The allocators hold the real state; the index
 * may promise a block that is not there. Both are resized together when the file layout changes.
 * They are written as the index into its own page and each allocator into its region's header, and
 * loading checks every length and size before it returns the state.
 */
#include "engine/tree_store/page_store/region.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

// Full bitmaps mean that no region is available: a set bit stands for unavailable, a clear one for
// available. Regions become visible only through mark_available.
RegionFreeIndex RegionFreeIndex::create(std::uint32_t regions) {
  RegionFreeIndex index;
  index.trackers_.assign(REGION_FREE_INDEX_ORDERS, TreeBitmap::new_full(regions));
  return index;
}

std::optional<std::uint32_t> RegionFreeIndex::first_available(std::uint8_t order) const {
  // A stored index with fewer trackers cannot promise anything at the missing orders.
  if (order >= trackers_.size()) return std::nullopt;
  return trackers_[order].find_first();
}

// A free block of one order can be split into smaller ones, so the bit is cleared at that order
// and all below. Order 3 clears trackers 0 to 3. An order past the last tracker is clamped to it;
// there must be at least one tracker, or the subtraction would wrap.
void RegionFreeIndex::mark_available(std::uint32_t region, std::uint8_t order) {
  std::size_t last = std::min<std::size_t>(order, trackers_.size() - 1);
  for (std::size_t k = 0; k <= last; ++k) trackers_[k].clear(region);
}

// The mirror of mark_available: without a block of this order there is none of a higher one
// either. After order 3 was marked available, marking order 2 unavailable leaves only orders 0 and
// 1 clear.
void RegionFreeIndex::mark_unavailable(std::uint32_t region, std::uint8_t order) {
  for (std::size_t k = order; k < trackers_.size(); ++k) trackers_[k].set(region);
}

bool RegionFreeIndex::is_available(std::uint32_t region, std::uint8_t order) const {
  return order < trackers_.size() && !trackers_[order].get(region);
}

// Doubles the capacity by rebuilding each bitmap. Only clear bits need copying, since the new
// bitmaps start full; the added regions therefore stay unavailable until they are marked.
void RegionFreeIndex::grow() {
  std::uint32_t new_len = 2 * capacity();
  for (TreeBitmap& tracker : trackers_) {
    TreeBitmap grown = TreeBitmap::new_full(new_len);
    for (std::uint32_t r = 0; r < tracker.len(); ++r) {
      if (!tracker.get(r)) grown.clear(r);
    }
    tracker = std::move(grown);
  }
}

std::size_t RegionFreeIndex::byte_len() const {
  return 8 + trackers_.size() * trackers_[0].byte_len();
}

// Layout: the tracker count as a u32, the byte length of one tracker as a u32, then the trackers
// back to back in order. A single length serves them all, hence the assertion that they agree.
std::vector<std::uint8_t> RegionFreeIndex::to_bytes() const {
  std::size_t tracker_len = trackers_[0].byte_len();
  engine_assert(tracker_len <= UINT32_MAX, "assertion failed: tracker length fits in u32");
  std::vector<std::uint8_t> out(8);
  out.reserve(byte_len());
  bytes::store_u32(out.data(), static_cast<std::uint32_t>(trackers_.size()));
  bytes::store_u32(out.data() + 4, static_cast<std::uint32_t>(tracker_len));
  for (const TreeBitmap& tracker : trackers_) {
    engine_assert(tracker.byte_len() == tracker_len,
                  "assertion failed: all trackers have the same length");
    tracker.write_bytes(out);
  }
  return out;
}

std::optional<RegionFreeIndex> RegionFreeIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t count = bytes::load_u32(bytes.data());
  std::uint64_t tracker_len = bytes::load_u32(bytes.data() + 4);
  // Both factors come from u32 fields and are multiplied as 64 bits, so neither product nor sum
  // can wrap. Bytes left over after the trackers are accepted, because the index is read back from
  // a whole page that it need not fill.
  if (count == 0 || 8 + count * tracker_len > bytes.size()) return std::nullopt;
  RegionFreeIndex index;
  for (std::uint64_t k = 0; k < count; ++k) {
    auto tracker = TreeBitmap::from_bytes(bytes.subspan(8 + k * tracker_len, tracker_len));
    if (!tracker) return std::nullopt;
    // Every region must be addressable in every tracker.
    if (k > 0 && tracker->len() != index.trackers_[0].len()) return std::nullopt;
    index.trackers_.push_back(std::move(*tracker));
  }
  return index;
}

// Builds a bitmap just to measure it, which gives the serialized size of an index made by create()
// for this many regions.
std::size_t region_free_index_byte_len(std::uint32_t regions) {
  return 8 + REGION_FREE_INDEX_ORDERS * TreeBitmap::new_full(regions).byte_len();
}

namespace {

std::uint32_t region_pages(const FileLayout& layout, std::uint32_t region) {
  return layout.region_layout(region).num_pages;
}

}  // namespace

RegionAllocators RegionAllocators::create(const FileLayout& layout) {
  RegionAllocators state{
      .free_index =
          RegionFreeIndex::create(std::max(layout.num_regions(), MIN_REGION_FREE_INDEX_CAPACITY)),
      .allocators = {},
  };
  // Every allocator gets the page capacity of a full region, even a shorter last one, so that it
  // can grow in place later; checked_resize_to and loading insist on this same capacity.
  std::uint32_t capacity = layout.full_region_layout.num_pages;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    BuddyAllocator allocator = BuddyAllocator::create(region_pages(layout, r), capacity);
    state.free_index.mark_available(r, allocator.max_order());
    state.allocators.push_back(std::move(allocator));
  }
  return state;
}

// Precondition: the allocators already fit the layout, as the assertions here stop the engine
// otherwise. State that was read from a file goes through checked_resize_to instead.
void RegionAllocators::resize_to(const FileLayout& layout) {
  auto n_old = static_cast<std::uint32_t>(allocators.size());
  std::uint32_t n_new = layout.num_regions();
  engine_assert(n_old >= 1 && n_new >= 1, "assertion failed: at least one region");

  bool grow;
  // With an unchanged region count only the last region can differ in size, so its page count
  // alone decides between growing, shrinking and nothing to do.
  if (n_new == n_old) {
    std::uint32_t last_pages = region_pages(layout, n_old - 1);
    if (last_pages == allocators.back().len()) return;
    grow = last_pages > allocators.back().len();
  } else {
    grow = n_new > n_old;
  }

  if (grow) {
    std::uint32_t capacity = layout.full_region_layout.num_pages;
    for (std::uint32_t r = 0; r < n_new; ++r) {
      std::uint32_t pages = region_pages(layout, r);
      if (r < n_old) {
        BuddyAllocator& allocator = allocators[r];
        engine_assert(pages >= allocator.len(), "assertion failed: new_size >= old_size");
        // An untouched region keeps its index bits; only regions that gained pages are marked
        // again.
        if (pages == allocator.len()) continue;
        allocator.resize(pages);
        auto order = allocator.highest_free_order();
        engine_assert(order.has_value(), "assertion failed: resized region has a free block");
        free_index.mark_available(r, *order);
      } else {
        // The index must be able to address the new region before it is marked, so it is doubled
        // as often as needed first.
        BuddyAllocator allocator = BuddyAllocator::create(pages, capacity);
        auto order = allocator.highest_free_order();
        engine_assert(order.has_value(), "assertion failed: new region has a free block");
        while (r >= free_index.len()) free_index.grow();
        free_index.mark_available(r, *order);
        allocators.push_back(std::move(allocator));
      }
    }
    return;
  }

  // Order 0 sets the bit in every tracker. The index itself does not get shorter, so without this
  // it would go on offering regions whose allocators are dropped next.
  for (std::uint32_t r = n_new; r < n_old; ++r) free_index.mark_unavailable(r, 0);
  allocators.resize(n_new);
  std::uint32_t last_pages = region_pages(layout, n_new - 1);
  // The index keeps its bits for the shrunk region: a hint may over-promise.
  if (last_pages < allocators.back().len()) allocators.back().resize(last_pages);
}

// Tests beforehand, without changing anything, the conditions that resize_to relies on, so that
// stored state that does not match the layout comes back as a corruption error and leaves the
// allocators as they were.
std::expected<void, StorageError> RegionAllocators::checked_resize_to(const FileLayout& layout) {
  auto n_old = static_cast<std::uint32_t>(allocators.size());
  std::uint32_t n_new = layout.num_regions();
  bool fits = n_old >= 1 && n_new >= 1 && free_index.len() >= n_old;
  for (std::uint32_t r = 0; fits && r < n_old; ++r) {
    const BuddyAllocator& allocator = allocators[r];
    fits = allocator.page_capacity() == layout.full_region_layout.num_pages;
    if (!fits || r >= n_new) continue;
    std::uint32_t pages = region_pages(layout, r);
    // Growing never shrinks a region; only the last remaining one may shrink.
    bool may_shrink = n_new <= n_old && r == n_new - 1;
    // Going from 4 regions to 2, region 1 may shrink, region 0 must keep at least its length, and
    // regions 2 and 3 were checked for capacity only, since they are dropped.
    fits = (pages >= allocator.len() || may_shrink) && allocator.can_resize(pages);
  }
  if (!fits) {
    return std::unexpected(
        StorageError::corrupted("Stored allocator state does not fit the file layout"));
  }
  resize_to(layout);
  return {};
}

// Writes the index first, then the region headers in order. An error returns at once, with the
// earlier pages already changed in the cache.
std::expected<void, StorageError> RegionAllocators::write_to_pages(PageNumber tracker_page,
                                                                   const FileLayout& layout,
                                                                   CachedFile& cache) const {
  const RegionLayout& full = layout.full_region_layout;
  const std::uint32_t page_size = full.page_size;
  {
    auto page = cache.write(page_offset(tracker_page, page_size, full.header_pages, full.num_pages),
                            page_length(tracker_page, page_size), false);
    if (!page) return std::unexpected(std::move(page.error()));
    std::vector<std::uint8_t> index = free_index.to_bytes();
    engine_assert(index.size() <= page->size(),
                  "assertion failed: region free index fits its page");
    std::copy(index.begin(), index.end(), page->data());
  }

  engine_assert(allocators.size() == layout.num_regions(),
                "assertion failed: self.region_allocators.len() == layout.num_regions()");
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto page = cache.write(layout.region_base_address(r), full.data_section_offset(), false);
    if (!page) return std::unexpected(std::move(page.error()));
    std::vector<std::uint8_t> state = allocators[r].to_bytes();
    engine_assert(state.size() <= UINT32_MAX && REGION_HEADER_FIELDS + state.size() <= page->size(),
                  "assertion failed: allocator state fits the region header pages");
    // Bytes 1-3 and everything past the state keep what they held.
    page->data()[0] = REGION_HEADER_VERSION;
    // The stored length tells the loader where the state ends, as older bytes may follow it in the
    // header pages.
    bytes::store_u32(page->data() + 4, static_cast<std::uint32_t>(state.size()));
    std::copy(state.begin(), state.end(), page->data() + REGION_HEADER_FIELDS);
  }
  return {};
}

std::expected<RegionAllocators, StorageError> build_region_allocators(const FileHeader& header,
                                                                      CachedFile& cache,
                                                                      std::uint8_t version) {
  FileLayout layout = header.layout();
  // Here nothing stored is read: the allocators are built afresh from the layout alone.
  if (version == FILE_FORMAT_VERSION3 || header.recovery_required) {
    return RegionAllocators::create(layout);
  }

  const RegionLayout& full = layout.full_region_layout;
  const std::uint32_t page_size = full.page_size;

  // The tracker page must be a real page of region 0's data: a damaged number could point
  // anywhere or ask for a page of many gigabytes.
  PageNumber tracker = header.region_tracker;
  // The order of the tests matters: the order bound keeps the shift small, and the region bound
  // comes before the region's size is looked up. A page of index 3 and order 2 ends at (3 + 1) <<
  // 2 = 16, so the region needs at least 16 pages. Widening to 64 bits keeps the largest index
  // from wrapping.
  if (tracker.page_order > MAX_PAGE_ORDER || tracker.region >= layout.num_regions() ||
      (std::uint64_t{tracker.page_index} + 1) << tracker.page_order >
          region_pages(layout, tracker.region)) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Region free index page {} lies outside the file", to_string(tracker))));
  }
  auto index_bytes =
      cache.read_uncached(page_offset(tracker, page_size, full.header_pages, full.num_pages),
                          page_length(tracker, page_size));
  if (!index_bytes) return std::unexpected(std::move(index_bytes.error()));

  RegionAllocators state;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto header_bytes =
        cache.read_uncached(layout.region_base_address(r), full.data_section_offset());
    if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
    const std::vector<std::uint8_t>& h = *header_bytes;
    if (h.size() < REGION_HEADER_FIELDS || h[0] != REGION_HEADER_VERSION) {
      return std::unexpected(
          StorageError::corrupted(fmt::format("Region {} header has version {}, expected {}", r,
                                              h.empty() ? 0 : h[0], REGION_HEADER_VERSION)));
    }
    // Held in 64 bits so that adding the header fields to a damaged length cannot wrap past the
    // check.
    std::uint64_t len = bytes::load_u32(h.data() + 4);
    if (REGION_HEADER_FIELDS + len > h.size()) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Region {} allocator state of {} bytes runs past its {} header bytes", r, len,
                      h.size())));
    }
    auto allocator = BuddyAllocator::from_bytes(std::span(h).subspan(REGION_HEADER_FIELDS, len));
    // The allocator must manage exactly the region's pages, or later resizing would trip.
    if (!allocator || allocator->page_capacity() != full.num_pages ||
        allocator->len() != region_pages(layout, r)) {
      return std::unexpected(
          StorageError::corrupted(fmt::format("Region {} allocator state is malformed", r)));
    }
    state.allocators.push_back(std::move(*allocator));
  }

  auto index = RegionFreeIndex::from_bytes(*index_bytes);
  // An index longer than the region count is normal, since it has a minimum capacity and grows by
  // doubling; a shorter one could not address every region.
  if (!index || index->len() < layout.num_regions()) {
    return std::unexpected(StorageError::corrupted("Region free index is malformed"));
  }
  state.free_index = std::move(*index);
  return state;
}

}  // namespace zorv
