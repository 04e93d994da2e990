/*
 * Packs page-list keys and values into flat bytes and unpacks them again. Both decoders check the
 * length before loading a number, so damaged input becomes a Corrupted error, while the writer
 * asserts instead, since its caller reserved the space. The chunk helper cuts a long list into
 * pieces that fit one value each.
 */
#include "engine/transactions/page_list.hpp"

#include <fmt/format.h>

namespace zorv {

std::array<std::uint8_t, TransactionIdWithPagination::SIZE> TransactionIdWithPagination::to_bytes()
    const {
  std::array<std::uint8_t, SIZE> out{};
  bytes::store_u64(out.data(), transaction_id);
  bytes::store_u64(out.data() + 8, pagination);
  return out;
}

std::expected<TransactionIdWithPagination, StorageError> TransactionIdWithPagination::from_bytes(
    Bytes b) {
  if (b.size() != SIZE) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page list key is {} bytes long, expected {}", b.size(), SIZE)));
  }
  return TransactionIdWithPagination{bytes::load_u64(b.data()), bytes::load_u64(b.data() + 8)};
}

void PageList::write(MutBytes value, std::span<const PageNumber> pages) {
  // The count is stored in 16 bits, so the cast below would silently drop the high bits of a
  // longer list's size.
  engine_assert(pages.size() <= 0xFFFF && value.size() >= 2 + 8 * pages.size(),
                "page list does not fit its reserved value");
  bytes::store_u16(value.data(), static_cast<std::uint16_t>(pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    bytes::store_u64(value.data() + 2 + 8 * i, page_number_to_u64(pages[i]));
  }
}

std::expected<std::vector<PageNumber>, StorageError> PageList::read(Bytes value) {
  if (value.size() < 2) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page list value is {} bytes long, too short for its count", value.size())));
  }
  const std::size_t n = bytes::load_u16(value.data());
  // Surplus bytes are accepted: a value reserved for 400 pages is 3202 bytes long, and with a
  // count of 3 only its first 26 are read.
  if (value.size() < 2 + 8 * n) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page list value of {} bytes is too short for its {} pages", value.size(), n)));
  }
  std::vector<PageNumber> pages;
  pages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pages.push_back(page_number_from_u64(bytes::load_u64(value.data() + 2 + 8 * i)));
  }
  return pages;
}

std::vector<PageNumber> take_page_list_chunk(std::vector<PageNumber>& list, std::size_t per_entry) {
  // With 950 pages and 400 per entry, successive calls leave 550, 150 and 0 pages and return
  // chunks of 400, 400 and 150.
  const std::size_t m = list.size() > per_entry ? list.size() - per_entry : 0;
  std::vector<PageNumber> chunk(list.begin() + static_cast<std::ptrdiff_t>(m), list.end());
  list.resize(m);
  return chunk;
}

}  // namespace zorv
