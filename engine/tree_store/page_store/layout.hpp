#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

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
