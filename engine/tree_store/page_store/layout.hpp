#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

// Highest order of a page: a block of 2^20 data pages, a whole region of the default geometry.
inline constexpr std::uint8_t MAX_PAGE_ORDER = 20;

// A block of 2^page_order data pages of one region, starting at data page page_index << page_order.
struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t page_index = 0;
  std::uint8_t page_order = 0;

  friend bool operator==(const PageNumber&, const PageNumber&) = default;
  friend auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

// Stored form: index in bits 0-19, region in bits 20-39, order in bits 59-63.
std::uint64_t page_number_to_u64(PageNumber page);
// The index mask narrows with the order; bits 40-58 are ignored.
PageNumber page_number_from_u64(std::uint64_t value);

// "r{region}.{index}/{order}", the form used in corruption messages.
std::string to_string(PageNumber page);

// Bytes of the page: page_size << page_order.
std::uint64_t page_length(PageNumber page, std::uint32_t page_size);

// File offset of the page, for a file whose full regions hold region_max_data_pages data pages
// after region_header_pages header pages, all behind the header page.
std::uint64_t page_offset(PageNumber page, std::uint32_t page_size,
                          std::uint32_t region_header_pages, std::uint32_t region_max_data_pages);

// Same, with the two products precomputed: full region bytes and region header bytes.
std::uint64_t page_offset_precomputed(PageNumber page, std::uint32_t page_size,
                                      std::uint64_t region_bytes,
                                      std::uint64_t region_header_bytes);

// Root of one B-tree: its page, the page's checksum and the number of entries of the tree.
struct TreeRoot {
  PageNumber root;
  u128 checksum = 0;
  std::uint64_t length = 0;

  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

inline constexpr std::size_t TREE_ROOT_SIZE = 32;

// 32 bytes: page u64, checksum u128 (low half first), length u64; all little-endian.
std::array<std::uint8_t, TREE_ROOT_SIZE> tree_root_to_bytes(const TreeRoot& root);
void write_tree_root(const TreeRoot& root, std::uint8_t* out);
TreeRoot tree_root_from_bytes(const std::uint8_t* in);

// One region: header pages (its stored allocator) followed by data pages.
struct RegionLayout {
  std::uint32_t num_pages = 0;  // data pages, never 0
  std::uint32_t header_pages = 0;
  std::uint32_t page_size = 0;

  static RegionLayout make(std::uint32_t num_pages, std::uint32_t header_pages,
                           std::uint32_t page_size);

  std::uint64_t len() const { return (std::uint64_t{num_pages} + header_pages) * page_size; }
  std::uint64_t data_section_offset() const { return std::uint64_t{header_pages} * page_size; }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// "RegionLayout { num_pages: .., header_pages: .., page_size: .. }"
std::string debug_string(const RegionLayout& layout);

// The header page, then full regions, then at most one smaller trailing region. Every region
// has the header pages of a full one, so region r starts at page_size + r x full region bytes.
struct FileLayout {
  std::uint32_t num_full_regions = 0;
  RegionLayout full_region_layout;
  std::optional<RegionLayout> trailing_region;

  // Smallest layout whose data pages hold desired_usable_bytes, for regions of page_capacity
  // data pages. A layout that fits one region is always a single trailing region.
  static FileLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                              std::uint32_t page_size);
  // The layout of a file of that length. Bytes past the last whole page of the trailing region,
  // or too few for a trailing region, are not part of it. Geometry that cannot come from a valid
  // header (zero sizes, a file shorter than its header page) is reported as corruption.
  static std::expected<FileLayout, StorageError> recalculate(std::uint64_t file_len,
                                                             std::uint32_t region_header_pages,
                                                             std::uint32_t region_max_data_pages,
                                                             std::uint32_t page_size);

  std::uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
  // The trailing layout for the last region when there is one, else the full one.
  RegionLayout region_layout(std::uint32_t region) const;
  // File offset of the first header page of region r.
  std::uint64_t region_base_address(std::uint32_t region) const;
  // Total file length.
  std::uint64_t len() const;
  // Data bytes of all regions.
  std::uint64_t usable_bytes() const;
  std::uint32_t page_size() const { return full_region_layout.page_size; }

  friend bool operator==(const FileLayout&, const FileLayout&) = default;
};

// Header pages of every region of a file with that geometry: the byte form of a full region's
// allocator plus the region header's own 8 bytes, in whole pages.
std::uint32_t region_header_pages_for(std::uint32_t page_size, std::uint32_t region_max_data_pages);

}  // namespace zorv

template <>
struct std::hash<zorv::PageNumber> {
  std::size_t operator()(const zorv::PageNumber& p) const noexcept {
    return std::hash<std::uint64_t>{}(zorv::page_number_to_u64(p));
  }
};

template <>
struct fmt::formatter<zorv::PageNumber> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const zorv::PageNumber& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "r{}.{}/{}", p.region, p.page_index, p.page_order);
  }
};
