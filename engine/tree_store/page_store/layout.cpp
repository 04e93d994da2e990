#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

std::uint64_t page_number_to_u64(PageNumber page) {
  return (static_cast<std::uint64_t>(page.page_index) & 0xFFFFF) |
         (static_cast<std::uint64_t>(page.region) & 0xFFFFF) << 20 |
         static_cast<std::uint64_t>(page.page_order) << 59;
}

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
  return static_cast<std::uint64_t>(page_size) << page.page_order;
}

std::uint64_t page_offset_precomputed(PageNumber page, std::uint32_t page_size,
                                      std::uint64_t region_bytes,
                                      std::uint64_t region_header_bytes) {
  return page_size + page.region * region_bytes + region_header_bytes +
         page.page_index * page_length(page, page_size);
}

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

}  // namespace zorv
