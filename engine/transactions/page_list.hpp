#pragma once

// Byte forms of the persistent page lists: the key (transaction id, pagination) and the value
// (a count and up to N packed page numbers), used by the legacy freed tree and the page-list
// system tables.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/types.hpp"

namespace zorv {

struct TransactionIdWithPagination {
  std::uint64_t transaction_id = 0;
  std::uint64_t pagination = 0;

  static constexpr std::size_t SIZE = 16;

  friend bool operator==(const TransactionIdWithPagination&,
                         const TransactionIdWithPagination&) = default;
  friend auto operator<=>(const TransactionIdWithPagination&,
                          const TransactionIdWithPagination&) = default;

  std::array<std::uint8_t, SIZE> to_bytes() const;
  // Exactly 16 bytes; anything else is Corrupted.
  static std::expected<TransactionIdWithPagination, StorageError> from_bytes(Bytes bytes);
};

// Pages per entry and value length of each store.
inline constexpr std::size_t LEGACY_FREED_PAGES_PER_ENTRY = 100;
inline constexpr std::size_t DATA_PAGES_PER_ENTRY = 400;
inline constexpr std::size_t SYSTEM_PAGES_PER_ENTRY = 200;
inline constexpr std::size_t page_list_value_length(std::size_t pages_per_entry) {
  return 2 + 8 * pages_per_entry;
}

struct PageList {
  // Writes the count and the pages into a reserved, zero-filled value. The value must hold them.
  static void write(MutBytes value, std::span<const PageNumber> pages);
  // Reads the first n slots; a value too short for its count is Corrupted.
  static std::expected<std::vector<PageNumber>, StorageError> read(Bytes value);
};

// The recording rule's cut: moves the last up-to-`per_entry` pages of `list` out, in list order.
std::vector<PageNumber> take_page_list_chunk(std::vector<PageNumber>& list, std::size_t per_entry);

}  // namespace zorv
