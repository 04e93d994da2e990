/*
 * Records lists of page numbers in system tables, releases the old ones and checks at open that
 * the bookkeeping matches the file format. An opened table is a name with a copy of its root;
 * changes to that root reach the catalogue only when the table is closed, which stages it.
 * Recording works on a root supplied by the caller and leaves staging to the caller. Releasing
 * collects the matching entries first, then removes them one by one and frees the pages they list,
 * and deals with replaced tree pages last.
 */
#include "engine/transactions/system_tables.hpp"

#include <fmt/format.h>

#include "engine/tree_store/tree_walk.hpp"

namespace zorv {

using PageListMutator = BtreeMutator<TransactionIdWithPaginationType, PageListType>;

std::expected<SystemTable, StorageError> open_page_list_table(WriteTransactionState& st,
                                                              std::string_view name) {
  return open_system_table<TransactionIdWithPaginationType, PageListType>(st, name);
}

void close_system_table(WriteTransactionState& st, SystemTable table) {
  st.system_tables->stage_update(table.name, table.root);
}

std::expected<std::vector<PageListEntry>, StorageError> page_list_entries_below(
    PageManager& mem, const std::optional<TreeRoot>& root, std::uint64_t bound) {
  std::vector<PageListEntry> entries;
  if (!root) return entries;
  auto walked = walk_tree(mem, root->root, TransactionIdWithPaginationType::fixed_width,
                          PageListType::fixed_width, {},
                          [&](Bytes key, Bytes value) -> std::expected<void, StorageError> {
                            auto k = TransactionIdWithPagination::from_bytes(key);
                            if (!k) return std::unexpected(k.error());
                            // The bound is exclusive: with a bound of 7, entries of transactions 5
                            // and 6 are collected and those of 7 are not. An entry at or above it
                            // is passed over before its value is decoded, and the walk goes on.
                            if (k->transaction_id >= bound) return {};
                            auto pages = PageList::read(value);
                            if (!pages) return std::unexpected(pages.error());
                            entries.push_back({*k, std::move(*pages)});
                            return {};
                          });
  if (!walked) return std::unexpected(walked.error());
  return entries;
}

std::expected<void, StorageError> record_page_list(WriteTransactionState& st,
                                                   std::optional<TreeRoot>& root,
                                                   std::vector<PageNumber>& list,
                                                   std::size_t per_entry, std::uint64_t& counter,
                                                   std::vector<PageNumber>& freed,
                                                   const SharedPageTracker& tracker) {
  // `per_entry` must be above zero, since otherwise no chunk would shorten the list and the loop
  // would not end.
  while (!list.empty()) {
    // `counter` belongs to the caller and grows with each entry, so a later call given the same
    // counter continues the numbering and does not overwrite earlier entries of this transaction.
    TransactionIdWithPagination key{st.transaction_id, counter};
    auto key_bytes = key.to_bytes();
    PageListMutator mutator(root, st.mem, freed, tracker, true);
    // The insert precedes the cut, so a failed insert leaves the remaining pages in `list`, and if
    // `list` and `freed` are one vector, pages replaced by this insert can still go into the
    // chunk. A short last chunk reserves full length too: 3 pages at 200 per entry take 1602
    // bytes.
    auto slot = mutator.insert_zero_filled(
        key_bytes, static_cast<std::uint32_t>(page_list_value_length(per_entry)));
    if (!slot) return std::unexpected(slot.error());
    std::vector<PageNumber> chunk = take_page_list_chunk(list, per_entry);
    PageList::write(slot->value_mut(), chunk);
    ++counter;
  }
  return {};
}

std::expected<void, StorageError> release_page_list_table(WriteTransactionState& st,
                                                          std::string_view name,
                                                          std::uint64_t bound) {
  auto table = open_page_list_table(st, name);
  if (!table) return std::unexpected(table.error());
  auto entries = page_list_entries_below(*st.mem, table->root, bound);
  if (!entries) {
    close_system_table(st, std::move(*table));
    return std::unexpected(entries.error());
  }
  std::vector<PageNumber> release;
  std::expected<void, StorageError> result;
  for (const auto& entry : *entries) {
    auto key = entry.key.to_bytes();
    // No page the walk read is edited in place or freed while entries are removed: every page
    // the removals replace waits in `release` until the end.
    auto removed = delete_keeping_pages<TransactionIdWithPaginationType, PageListType>(
        table->root, st.mem, release, st.system_tracker, key);
    if (!removed) {
      result = std::unexpected(removed.error());
      break;
    }
    engine_assert(removed->has_value(), "page list entry vanished while it was released");
    // The returned guard refers to the removed value's page, so it is dropped before pages are
    // freed.
    removed->reset();
    std::lock_guard tracker_lock(st.system_tracker->mutex);
    for (PageNumber page : entry.pages) {
      auto freed = st.mem->free(page, st.system_tracker->tracker);
      if (!freed) {
        result = std::unexpected(freed.error());
        break;
      }
    }
    // The break above leaves only the page loop; this one stops the removal of further entries.
    if (!result) break;
  }
  {
    // This also runs after a failure, because `release` may already hold pages replaced by earlier
    // removals.
    std::lock_guard freed_lock(st.system_freed_pages->mutex);
    std::lock_guard tracker_lock(st.system_tracker->mutex);
    for (PageNumber page : release) {
      auto now = st.mem->free_if_uncommitted(page, st.system_tracker->tracker);
      if (!now) {
        // The first error is the one reported, and the remaining pages are still handled.
        if (result) result = std::unexpected(now.error());
        continue;
      }
      if (!*now) st.system_freed_pages->pages.push_back(page);
    }
  }
  close_system_table(st, std::move(*table));
  return result;
}

std::expected<void, StorageError> verify_page_list_version(WriteTransactionState& st) {
  // The two formats exclude each other's bookkeeping: a version-3 file may have only an empty
  // freed tree, while otherwise the three page-list tables must be empty.
  if (st.mem->file_format() == FILE_FORMAT_VERSION3) {
    std::lock_guard lock(st.freed_tree_mutex);
    if (st.freed_tree_root && st.freed_tree_root->length != 0) {
      return std::unexpected(
          StorageError::corrupted("Freed-page tree of a version-2 file found in a version-3 file"));
    }
    return {};
  }
  for (std::string_view name :
       {DATA_PAGES_ALLOCATED_TABLE, DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
    std::lock_guard lock(st.system_mutex);
    auto table = open_page_list_table(st, name);
    if (!table) return std::unexpected(table.error());
    // Emptiness is worked out before the close, which moves the table away. A table just created
    // by the open counts as empty.
    const bool empty = !table->root || table->root->length == 0;
    close_system_table(st, std::move(*table));
    if (!empty) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Version-3 page list {} found in a version-2 file", name)));
    }
  }
  return {};
}

}  // namespace zorv
