/*
 * Does the address arithmetic of the database file: page numbers to and from 64 bits, page numbers
 * to file offsets, and byte counts to regions. FileLayout::calculate goes from wanted data bytes
 * to a layout, while FileLayout::recalculate goes from an existing file length and reports
 * unusable geometry as an error. Both yield full regions followed by at most one trailing region,
 * and the address methods rely on that order.
 */
#include "engine/tree_store/page_store/layout.hpp"

#include <fmt/format.h>

#include "engine/tree_store/page_store/buddy_allocator.hpp"

namespace zorv {

// Region and index are cut to 20 bits each and the order takes the top five. Region 2, index 5,
// order 3 gives 0x1800000000200005.
std::uint64_t page_number_to_u64(PageNumber page) {
  return (static_cast<std::uint64_t>(page.page_index) & 0xFFFFF) |
         (static_cast<std::uint64_t>(page.region) & 0xFFFFF) << 20 |
         static_cast<std::uint64_t>(page.page_order) << 59;
}

// Undoes page_number_to_u64 as long as the index was below 2^(20 - order). At order 3 the mask is
// 0x1FFFF, and higher index bits are dropped.
PageNumber page_number_from_u64(std::uint64_t value) {
  auto order = static_cast<std::uint8_t>(value >> 59);
  // At order k only the low 20 - k index bits count (order is at most 31 here).
  std::uint64_t mask = 0xFFFFFull >> order;
  return PageNumber{
      .region = static_cast<std::uint32_t>((value >> 20) & 0xFFFFF),
      .page_index = static_cast<std::uint32_t>(value & mask),
      .page_order = order,
  };
}

std::string to_string(PageNumber page) {
  return "r" + std::to_string(page.region) + "." + std::to_string(page.page_index) + "/" +
         std::to_string(page.page_order);
}

std::uint64_t page_length(PageNumber page, std::uint32_t page_size) {
  // Widened before the shift because a large page does not fit 32 bits: 4096 bytes at order 20 is
  // 2^32.
  return static_cast<std::uint64_t>(page_size) << page.page_order;
}

std::uint64_t page_offset_precomputed(PageNumber page, std::uint32_t page_size,
                                      std::uint64_t region_bytes,
                                      std::uint64_t region_header_bytes) {
  return page_size + page.region * region_bytes + region_header_bytes +
         page.page_index * page_length(page, page_size);
}

// With 4096-byte pages, 1 header page and 8 data pages per region, a region is 36864 bytes. Region
// 1, index 2, order 1 then lies at 4096 + 36864 + 4096 + 2 x 8192 = 61440: the index counts blocks
// of the page's own size, not single data pages.
std::uint64_t page_offset(PageNumber page, std::uint32_t page_size,
                          std::uint32_t region_header_pages, std::uint32_t region_max_data_pages) {
  std::uint64_t region_bytes =
      (static_cast<std::uint64_t>(region_max_data_pages) + region_header_pages) * page_size;
  std::uint64_t header_bytes = static_cast<std::uint64_t>(region_header_pages) * page_size;
  return page_offset_precomputed(page, page_size, region_bytes, header_bytes);
}

void write_tree_root(const TreeRoot& root, std::uint8_t* out) {
  bytes::store_u64(out, page_number_to_u64(root.root));
  bytes::store_u128(out + 8, root.checksum);
  bytes::store_u64(out + 24, root.length);
}

std::array<std::uint8_t, TREE_ROOT_SIZE> tree_root_to_bytes(const TreeRoot& root) {
  std::array<std::uint8_t, TREE_ROOT_SIZE> out{};
  write_tree_root(root, out.data());
  return out;
}

TreeRoot tree_root_from_bytes(const std::uint8_t* in) {
  return TreeRoot{
      .root = page_number_from_u64(bytes::load_u64(in)),
      .checksum = bytes::load_u128(in + 8),
      .length = bytes::load_u64(in + 24),
  };
}

RegionLayout RegionLayout::make(std::uint32_t num_pages, std::uint32_t header_pages,
                                std::uint32_t page_size) {
  engine_assert(num_pages > 0, "assertion failed: num_pages > 0");
  return RegionLayout{.num_pages = num_pages, .header_pages = header_pages, .page_size = page_size};
}

std::string debug_string(const RegionLayout& layout) {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}",
                     layout.num_pages, layout.header_pages, layout.page_size);
}

std::uint32_t region_header_pages_for(std::uint32_t page_size,
                                      std::uint32_t region_max_data_pages) {
  engine_assert(page_size > 0 && region_max_data_pages > 0,
                "assertion failed: page_size > 0 && region_max_data_pages > 0");
  std::uint64_t bytes = buddy_allocator_byte_len(region_max_data_pages) + 8;
  // Rounds up, so 5008 bytes in 4096-byte pages take 2 pages.
  std::uint64_t pages = (bytes + page_size - 1) / page_size;
  engine_assert(pages <= UINT32_MAX, "assertion failed: header pages fit in u32");
  return static_cast<std::uint32_t>(pages);
}

FileLayout FileLayout::calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                 std::uint32_t page_size) {
  std::uint32_t header_pages = region_header_pages_for(page_size, page_capacity);
  std::uint64_t capacity_bytes = std::uint64_t{page_capacity} * page_size;
  auto pages_for = [&](std::uint64_t bytes) {
    std::uint64_t pages = (bytes + page_size - 1) / page_size;
    engine_assert(pages <= UINT32_MAX, "assertion failed: pages fit in u32");
    return static_cast<std::uint32_t>(pages);
  };
  FileLayout layout;
  layout.full_region_layout = RegionLayout::make(page_capacity, header_pages, page_size);
  // The wanted size must be above 0, since 0 rounds to no pages and make asserts. Exactly one
  // region's capacity still gives a trailing region and num_full_regions 0, whereas recalculate
  // reads the resulting file length as one full region.
  if (desired_usable_bytes <= capacity_bytes) {
    layout.trailing_region =
        RegionLayout::make(pages_for(desired_usable_bytes), header_pages, page_size);
    return layout;
  }
  std::uint64_t full = desired_usable_bytes / capacity_bytes;
  engine_assert(full <= UINT32_MAX, "assertion failed: full regions fit in u32");
  layout.num_full_regions = static_cast<std::uint32_t>(full);
  std::uint64_t rem = desired_usable_bytes % capacity_bytes;
  // With 8 data pages of 4096 bytes, 70000 wanted bytes give 2 full regions and 4464 bytes left
  // over, rounded up to 2 trailing pages. 65536 gives 2 full regions and no trailing one.
  if (rem > 0) layout.trailing_region = RegionLayout::make(pages_for(rem), header_pages, page_size);
  return layout;
}

std::expected<FileLayout, StorageError> FileLayout::recalculate(std::uint64_t file_len,
                                                                std::uint32_t region_header_pages,
                                                                std::uint32_t region_max_data_pages,
                                                                std::uint32_t page_size) {
  if (page_size == 0 || region_max_data_pages == 0) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Invalid region geometry: page size {}, {} data pages per region", page_size,
                    region_max_data_pages)));
  }
  // Without this check the subtraction of the header page below would wrap around to a huge body.
  if (file_len < page_size) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "File length {} is shorter than its header page of {} bytes", file_len, page_size)));
  }
  std::uint64_t region_bytes =
      std::uint64_t{page_size} * (std::uint64_t{region_header_pages} + region_max_data_pages);
  std::uint64_t body = file_len - page_size;
  std::uint64_t full = body / region_bytes;
  if (full > UINT32_MAX) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("File length {} holds more than {} regions", file_len, UINT32_MAX)));
  }
  std::uint64_t rem = body % region_bytes;
  FileLayout layout;
  layout.num_full_regions = static_cast<std::uint32_t>(full);
  layout.full_region_layout =
      RegionLayout::make(region_max_data_pages, region_header_pages, page_size);
  std::uint64_t header_bytes = std::uint64_t{region_header_pages} * page_size;
  // A trailing region needs its header and at least one whole data page, because make refuses 0
  // pages. With 1 header page and 8 data pages of 4096 bytes, a file of 61440 bytes has one full
  // region and 20480 bytes left, so 4 data pages.
  if (rem >= header_bytes + page_size) {
    std::uint64_t data_pages = (rem - header_bytes) / page_size;
    // Holds because rem is less than a whole region, header included.
    engine_assert(data_pages < region_max_data_pages,
                  "assertion failed: data_pages < region_max_data_pages_u32");
    layout.trailing_region =
        RegionLayout::make(static_cast<std::uint32_t>(data_pages), region_header_pages, page_size);
  }
  return layout;
}

RegionLayout FileLayout::region_layout(std::uint32_t region) const {
  engine_assert(region < num_regions(), "assertion failed: region < self.num_regions()");
  // The assertion lets this index through only when a trailing region exists, so the optional is
  // set here.
  if (region == num_full_regions) return *trailing_region;
  return full_region_layout;
}

std::uint64_t FileLayout::region_base_address(std::uint32_t region) const {
  engine_assert(region < num_regions(), "assertion failed: region < self.num_regions()");
  // Right for the trailing region too, as only full regions lie before it.
  return std::uint64_t{page_size()} + std::uint64_t{region} * full_region_layout.len();
}

std::uint64_t FileLayout::len() const {
  std::uint64_t n = page_size() + std::uint64_t{num_full_regions} * full_region_layout.len();
  if (trailing_region) n += trailing_region->len();
  return n;
}

std::uint64_t FileLayout::usable_bytes() const {
  // Header pages are left out here, unlike in len().
  std::uint64_t pages = std::uint64_t{num_full_regions} * full_region_layout.num_pages;
  if (trailing_region) pages += trailing_region->num_pages;
  return pages * page_size();
}

}  // namespace zorv
