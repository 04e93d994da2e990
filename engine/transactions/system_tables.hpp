#pragma once

// The engine's own tables, in the system catalogue: the page lists, the stored allocator state
// and the savepoint tables. Every function here runs inside the write transaction with its
// `system_mutex` held by the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/transactions.hpp"
#include "engine/transactions/page_list.hpp"

namespace zorv {

inline constexpr std::string_view ALLOCATOR_STATE_TABLE = "allocator_state";
inline constexpr std::string_view DATA_PAGES_ALLOCATED_TABLE = "data_pages_allocated";
inline constexpr std::string_view DATA_PAGES_UNREACHABLE_TABLE = "data_pages_unreachable";
inline constexpr std::string_view SYSTEM_PAGES_UNREACHABLE_TABLE = "system_pages_unreachable";
inline constexpr std::string_view PERSISTENT_SAVEPOINTS_TABLE = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_ID_TABLE = "next_savepoint_id";

// An opened system table: its name and current root. `close_system_table` stages the root.
struct SystemTable {
  std::string name;
  std::optional<TreeRoot> root;
};

// Opens (creating when missing) a system table of types K -> V. A stored definition of other
// types is Corrupted "Internal error. System table is corrupted: ...".
template <class K, class V>
std::expected<SystemTable, StorageError> open_system_table(WriteTransactionState& st,
                                                           std::string_view name) {
  auto def = st.system_tables->get_or_create<K, V>(name);
  if (!def) return std::unexpected(system_table_error(def.error()));
  return SystemTable{std::string(name), def->table_root};
}

std::expected<SystemTable, StorageError> open_page_list_table(WriteTransactionState& st,
                                                              std::string_view name);
void close_system_table(WriteTransactionState& st, SystemTable table);

// One entry of a page list read out of a tree (owned copies).
struct PageListEntry {
  TransactionIdWithPagination key;
  std::vector<PageNumber> pages;
};

// The entries of a page-list tree whose transaction id is below `bound`, in key order.
std::expected<std::vector<PageListEntry>, StorageError> page_list_entries_below(
    PageManager& mem, const std::optional<TreeRoot>& root, std::uint64_t bound);

// Records `list` (emptied) as entries (transaction id, counter++) of `per_entry` pages each,
// cut from the end of the list, into the tree at `root`. Pages the inserts replace go to
// `freed` (locked by the caller).
std::expected<void, StorageError> record_page_list(WriteTransactionState& st,
                                                   std::optional<TreeRoot>& root,
                                                   std::vector<PageNumber>& list,
                                                   std::size_t per_entry, std::uint64_t& counter,
                                                   std::vector<PageNumber>& freed,
                                                   const SharedPageTracker& tracker);

// The release of page-list entries below `bound` in one version-3 table: each entry's pages are
// freed and the entry removed; pages the removals replace are freed when uncommitted, else
// listed in the system freed list.
std::expected<void, StorageError> release_page_list_table(WriteTransactionState& st,
                                                          std::string_view name,
                                                          std::uint64_t bound);

// The check at open that the file holds only its own version's page-list bookkeeping.
std::expected<void, StorageError> verify_page_list_version(WriteTransactionState& st);

}  // namespace zorv
