// The commit of a write transaction: staged table roots written into the catalogues, checksums
// finished, freed pages recorded and released, and the new roots handed to the page manager.

#include <fmt/format.h>

#include "engine/transactions.hpp"
#include "engine/transactions/allocator_state.hpp"
#include "engine/transactions/system_tables.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/tree_walk.hpp"

namespace zorv {
namespace {

using FreedTreeMutator = BtreeMutator<TransactionIdWithPaginationType, PageListType>;

// Finishes the checksums of a tree whose root was written in this transaction.
std::expected<std::optional<TreeRoot>, StorageError> finalize_root_checksum(
    PageManager& mem, std::optional<TreeRoot> root, Width key_width, Width value_width) {
  // A root page not written in this transaction keeps the checksum it has, and an empty tree
  // passes through unchanged.
  if (!root || !mem.uncommitted(root->root)) return root;
  auto sum = finalize_dirty_checksums(mem, root->root, key_width, value_width);
  if (!sum) return std::unexpected(sum.error());
  root->checksum = *sum;
  return root;
}

// The finished root is both stored in the catalogue and returned. It must run after the last
// change to the catalogue; on failure the catalogue keeps its old root.
std::expected<std::optional<TreeRoot>, StorageError> finalize_catalog(TableCatalog& catalog) {
  auto root = finalize_root_checksum(*catalog.mem(), catalog.root(), StrType::fixed_width,
                                     StoredDefinitionBytesType::fixed_width);
  if (root) catalog.set_root(*root);
  return root;
}

// Moves every page of `from` to the end of `to`.
void move_pages(std::vector<PageNumber>& from, std::vector<PageNumber>& to) {
  // The two lists must be different vectors, since a vector cannot insert a range of itself.
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

// The release bound: entries of transactions below it list pages no snapshot can reach.
std::uint64_t release_bound(WriteTransactionState& st) {
  // A snapshot at transaction 7 does not use pages that 7 itself freed, so with 7 as the oldest
  // reader the bound is 8 and entries up to 7 can go. With no reader, transaction 12 releases
  // entries up to 11.
  auto oldest = st.registry->oldest_live_read_transaction();
  return oldest ? *oldest + 1 : st.transaction_id;
}

// Releases the legacy freed tree's entries below the bound: their pages go back to the
// allocator and the entries leave the tree.
std::expected<void, StorageError> release_legacy_freed_tree(WriteTransactionState& st,
                                                            std::uint64_t bound) {
  // Works in two passes over entries collected up front: first the listed pages go to the
  // allocator, then the entries are deleted. Pages of the freed tree that the deletions give up go
  // to post_commit_frees, to be dealt with later in the commit.
  std::lock_guard lock(st.freed_tree_mutex);
  auto entries = page_list_entries_below(*st.mem, st.freed_tree_root, bound);
  if (!entries) return std::unexpected(entries.error());
  {
    // The tracker lock ends with this block, because the mutators below are handed the shared
    // tracker itself.
    std::lock_guard tracker_lock(st.freed_tracker->mutex);
    for (const auto& entry : *entries) {
      for (PageNumber page : entry.pages) {
        auto freed = st.mem->free(page, st.freed_tracker->tracker);
        if (!freed) return std::unexpected(freed.error());
      }
    }
  }
  std::lock_guard post_lock(st.post_commit_frees->mutex);
  for (const auto& entry : *entries) {
    auto key = entry.key.to_bytes();
    FreedTreeMutator mutator(st.freed_tree_root, st.mem, st.post_commit_frees->pages,
                             st.freed_tracker, true);
    auto removed = mutator.delete_key(key);
    if (!removed) {
      // A deletion that failed after changing the tree leaves it half edited, and the flag makes
      // commit_body refuse to go on with it. If nothing changed, the tree is still whole.
      if (mutator.changed()) st.freed_tree_poisoned = true;
      return std::unexpected(removed.error());
    }
  }
  return {};
}

// Drops a stored allocator state: its pages are freed with the system tree's pages and its
// definition leaves the system catalogue. Caller holds `system_mutex`.
std::expected<void, StorageError> drop_allocator_state_table(WriteTransactionState& st) {
  // A stored snapshot describes the allocators of an earlier commit and would be outdated after
  // this one. It goes in every durable commit, even one that then writes a new snapshot. Having no
  // table is not an error.
  auto view = st.system_tables->view();
  if (!view) return std::unexpected(view.error());
  auto found = catalog_get(*view, ALLOCATOR_STATE_TABLE, TableKind::Normal);
  if (!found) return std::unexpected(allocator_state_error(found.error()));
  if (!*found) return {};
  std::optional<TreeRoot> root = (*found)->table_root;
  // A staged root is newer than the one in the definition, so its pages are the ones to free.
  auto staged = st.system_tables->pending_table_updates().find(std::string(ALLOCATOR_STATE_TABLE));
  if (staged != st.system_tables->pending_table_updates().end()) root = staged->second.root;
  if (root) {
    // Pages are gathered in a local list first, so a walk that fails midway adds nothing to the
    // shared list.
    std::vector<PageNumber> pages;
    auto walked =
        walk_tree(*st.mem, root->root, AllocatorStateKeyType::fixed_width, BytesType::fixed_width,
                  [&](PageNumber page) -> std::expected<void, StorageError> {
                    pages.push_back(page);
                    return {};
                  },
                  {});
    if (!walked) return std::unexpected(walked.error());
    std::lock_guard lock(st.system_freed_pages->mutex);
    move_pages(pages, st.system_freed_pages->pages);
  }
  // The staged root must go as well, or a later flush would try to write a root for a definition
  // that no longer exists.
  st.system_tables->unstage(ALLOCATOR_STATE_TABLE);
  auto deleted = st.system_tables->delete_definition(ALLOCATOR_STATE_TABLE);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace

// Recording a page list writes to a tree, and that can free further pages, so both branches loop
// until their list is empty. Version 3 files use a system table, other formats the legacy freed
// tree. Without folding, the remaining pages are left in post_commit_frees for durable_commit to
// free.
std::expected<void, StorageError> store_freed_pages(WriteTransactionState& st,
                                                    std::uint64_t& legacy_counter,
                                                    std::uint64_t& system_counter, bool fold) {
  if (st.mem->file_format() != FILE_FORMAT_VERSION3) {
    // These formats keep one list for user and system pages, so the system pages are merged in
    // first.
    std::lock_guard legacy_lock(st.legacy_freed_pages->mutex);
    {
      std::lock_guard system_lock(st.system_freed_pages->mutex);
      move_pages(st.system_freed_pages->pages, st.legacy_freed_pages->pages);
    }
    std::lock_guard tree_lock(st.freed_tree_mutex);
    std::lock_guard post_lock(st.post_commit_frees->mutex);
    // With folding, the pages freed by the tree writes join the list being recorded, here and
    // after each chunk, and the loop ends once a write frees nothing more. Without it they wait in
    // post_commit_frees.
    if (fold) move_pages(st.post_commit_frees->pages, st.legacy_freed_pages->pages);
    while (!st.legacy_freed_pages->pages.empty()) {
      std::vector<PageNumber> chunk =
          take_page_list_chunk(st.legacy_freed_pages->pages, LEGACY_FREED_PAGES_PER_ENTRY);
      auto recorded =
          record_page_list(st, st.freed_tree_root, chunk, LEGACY_FREED_PAGES_PER_ENTRY,
                           legacy_counter, st.post_commit_frees->pages, st.freed_tracker);
      if (!recorded) {
        // The chunk has already left the list and the tree may be partly changed, so the tree must
        // not be used again.
        st.freed_tree_poisoned = true;
        return recorded;
      }
      if (fold) move_pages(st.post_commit_frees->pages, st.legacy_freed_pages->pages);
    }
    return {};
  }
  // Nothing is recorded in this case: the pages wait until the commit has succeeded and are then
  // freed directly.
  if (!fold) {
    std::lock_guard system_lock(st.system_freed_pages->mutex);
    std::lock_guard post_lock(st.post_commit_frees->mutex);
    move_pages(st.system_freed_pages->pages, st.post_commit_frees->pages);
    return {};
  }
  engine_assert(st.system_tables->pending_table_updates().empty(),
                "system catalogue has staged roots while freed pages are stored");
  auto table = open_page_list_table(st, SYSTEM_PAGES_UNREACHABLE_TABLE);
  if (!table) return std::unexpected(table.error());
  std::lock_guard system_lock(st.system_freed_pages->mutex);
  // The list being drained is also where the mutator puts the pages it frees, so those are picked
  // up by a later round.
  while (!st.system_freed_pages->pages.empty()) {
    std::vector<PageNumber> chunk =
        take_page_list_chunk(st.system_freed_pages->pages, SYSTEM_PAGES_PER_ENTRY);
    auto recorded = record_page_list(st, table->root, chunk, SYSTEM_PAGES_PER_ENTRY, system_counter,
                                     st.system_freed_pages->pages, st.system_tracker);
    if (!recorded) return recorded;
  }
  // The definition carries the root together with its checksum, so the checksum has to be finished
  // before the definition is built.
  auto root =
      finalize_root_checksum(*st.mem, table->root, TransactionIdWithPaginationType::fixed_width,
                             PageListType::fixed_width);
  if (!root) return std::unexpected(root.error());
  auto def = new_definition<TransactionIdWithPaginationType, PageListType>(TableKind::Normal, *root,
                                                                           staged_length(*root));
  // In place: the catalogue gains no page, so nothing more is freed.
  return st.system_tables->update_definition_in_place(SYSTEM_PAGES_UNREACHABLE_TABLE, def);
}

namespace {

// The page manager takes no commit while memory and file may disagree (a failed commit or file
// growth of this run); the database must be reopened first, and its open repairs the file.
std::expected<void, StorageError> refuse_while_recovering(const WriteTransactionState& st) {
  if (st.mem->needs_recovery()) return std::unexpected(StorageError::previous_io());
  return {};
}

// The order matters. Old entries are released first, and staged roots are flushed before the freed
// pages are stored, because that step asserts that none are staged. The old snapshot is dropped
// before then too, so that its pages are on the list when it is recorded. Checksums come last,
// just before the page manager takes the roots.
std::expected<void, StorageError> durable_commit(WriteTransactionState& st,
                                                 std::optional<TreeRoot> user_root, bool eventual) {
  const std::uint64_t bound = release_bound(st);
  if (auto r = release_legacy_freed_tree(st, bound); !r) return r;
  {
    std::lock_guard lock(st.system_mutex);
    for (std::string_view name : {DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
      if (auto r = release_page_list_table(st, name, bound); !r) return r;
    }
  }
  std::lock_guard lock(st.system_mutex);
  if (auto r = st.system_tables->flush_table_roots(); !r) return r;
  if (auto r = drop_allocator_state_table(st); !r) return r;
  std::uint64_t legacy_counter = 0, system_counter = 0;
  if (!st.quick_repair) {
    // When savepoints exist, freed system pages are recorded under this transaction; otherwise
    // they are freed right after the commit.
    const bool fold = st.registry->savepoints_exist();
    if (auto r = store_freed_pages(st, legacy_counter, system_counter, fold); !r) return r;
  } else {
    if (auto r = write_allocator_state(st, legacy_counter, system_counter); !r) return r;
  }
  // Every change to the system catalogue, including the in-place definition updates above, must be
  // done by now.
  auto system_root = finalize_catalog(*st.system_tables);
  if (!system_root) return std::unexpected(system_root.error());
  std::optional<TreeRoot> freed_root;
  {
    std::lock_guard tree_lock(st.freed_tree_mutex);
    auto r = finalize_root_checksum(*st.mem, st.freed_tree_root,
                                    TransactionIdWithPaginationType::fixed_width,
                                    PageListType::fixed_width);
    if (!r) return std::unexpected(r.error());
    st.freed_tree_root = *r;
    freed_root = *r;
  }
  // Checked again although commit_body did so at the start, because the steps above can make the
  // file grow, and a failed growth sets the flag.
  if (auto r = refuse_while_recovering(st); !r) return r;
  auto committed = st.mem->commit(user_root, *system_root, freed_root, st.transaction_id, eventual,
                                  st.two_phase_commit);
  if (!committed) return committed;
  // Reached only when the commit succeeded, so a failed one leaves the registered non-durable
  // commits as they were.
  st.registry->take_non_durable_commits();
  std::vector<PageNumber> post;
  {
    // These pages are still part of the previously committed trees, so they may be reused only
    // after the new roots are in place. Swapping the list out empties it, as the check at the end
    // of commit_body requires, and the pages are then freed without holding its lock.
    std::lock_guard post_lock(st.post_commit_frees->mutex);
    post.swap(st.post_commit_frees->pages);
  }
  std::lock_guard tracker_lock(st.freed_tracker->mutex);
  for (PageNumber page : post) {
    auto freed = st.mem->free(page, st.freed_tracker->tracker);
    if (!freed) return freed;
  }
  return {};
}

// Releases no old entries and leaves a stored allocator state alone, unlike the durable commit. It
// always folds, because no step after this commit would free what was left in post_commit_frees.
std::expected<void, StorageError> non_durable_commit(WriteTransactionState& st,
                                                     std::optional<TreeRoot> user_root) {
  std::optional<TreeRoot> system_root;
  {
    std::lock_guard lock(st.system_mutex);
    // store_freed_pages asserts for version 3 files that no root is staged, so the flush comes
    // first.
    if (auto r = st.system_tables->flush_table_roots(); !r) return r;
    std::uint64_t legacy_counter = 0, system_counter = 0;
    if (auto r = store_freed_pages(st, legacy_counter, system_counter, true); !r) return r;
    // Anything staged since the first flush has to reach the catalogue before its checksums are
    // finished.
    if (auto r = st.system_tables->flush_table_roots(); !r) return r;
    auto root = finalize_catalog(*st.system_tables);
    if (!root) return std::unexpected(root.error());
    system_root = *root;
  }
  std::optional<TreeRoot> freed_root;
  {
    std::lock_guard tree_lock(st.freed_tree_mutex);
    auto r = finalize_root_checksum(*st.mem, st.freed_tree_root,
                                    TransactionIdWithPaginationType::fixed_width,
                                    PageListType::fixed_width);
    if (!r) return std::unexpected(r.error());
    st.freed_tree_root = *r;
    freed_root = *r;
  }
  if (auto r = refuse_while_recovering(st); !r) return r;
  auto committed =
      st.mem->non_durable_commit(user_root, system_root, freed_root, st.transaction_id);
  if (!committed) return committed;
  st.registry->register_non_durable_commit(st.transaction_id);
  return {};
}

// Writes every page the user tracker recorded into `data_pages_allocated`, then prunes entries
// older than the oldest savepoint (every entry when there is none).
std::expected<void, StorageError> record_allocated_pages(WriteTransactionState& st,
                                                         std::vector<PageNumber> allocated) {
  // Works in two rounds, each opening and closing the table: one adds this transaction's pages,
  // the other prunes. An empty list adds no entry, but pruning still takes place.
  std::lock_guard lock(st.system_mutex);
  auto table = open_page_list_table(st, DATA_PAGES_ALLOCATED_TABLE);
  if (!table) return std::unexpected(table.error());
  std::expected<void, StorageError> result;
  if (!allocated.empty()) {
    std::uint64_t counter = 0;
    std::lock_guard freed_lock(st.system_freed_pages->mutex);
    result = record_page_list(st, table->root, allocated, DATA_PAGES_PER_ENTRY, counter,
                              st.system_freed_pages->pages, st.system_tracker);
  }
  // The table is closed before the result is looked at, so that a failed write does not leave it
  // open.
  close_system_table(st, std::move(*table));
  if (!result) return result;
  auto oldest = st.registry->oldest_savepoint();
  // The bound is exclusive: with an oldest savepoint at transaction 9, entries up to 8 go. Without
  // a savepoint the maximum value covers every entry, including the one just written.
  const std::uint64_t bound = oldest.value_or(UINT64_MAX);
  // Pruning removes entries without freeing the pages they name.
  auto pruned = open_page_list_table(st, DATA_PAGES_ALLOCATED_TABLE);
  if (!pruned) return std::unexpected(pruned.error());
  auto entries = page_list_entries_below(*st.mem, pruned->root, bound);
  if (!entries) {
    close_system_table(st, std::move(*pruned));
    return std::unexpected(entries.error());
  }
  // Collects pages of the table's own tree that the deletions no longer need, not the data pages
  // named in the entries.
  std::vector<PageNumber> release;
  for (const auto& entry : *entries) {
    auto key = entry.key.to_bytes();
    auto removed = delete_keeping_pages<TransactionIdWithPaginationType, PageListType>(
        pruned->root, st.mem, release, st.system_tracker, key);
    if (!removed) {
      // The loop stops at the first failure, but the pages collected so far are still handled
      // below and the table is still closed.
      result = std::unexpected(removed.error());
      break;
    }
    engine_assert(removed->has_value(), "pruned page list entry is missing");
  }
  {
    std::lock_guard freed_lock(st.system_freed_pages->mutex);
    std::lock_guard tracker_lock(st.system_tracker->mutex);
    // A page written in this transaction can be freed at once, as no committed tree refers to it.
    // Others belong to the last commit and go on the system freed list. After an error the loop
    // carries on with the remaining pages and the first error is kept.
    for (PageNumber page : release) {
      auto now = st.mem->free_if_uncommitted(page, st.system_tracker->tracker);
      if (!now) {
        if (result) result = std::unexpected(now.error());
        continue;
      }
      if (!*now) st.system_freed_pages->pages.push_back(page);
    }
  }
  close_system_table(st, std::move(*pruned));
  return result;
}

// Finishes the user tables first, then records which data pages were freed and allocated, and only
// then runs the durable or non-durable commit. The recording writes to system tables, so it must
// precede the final flush of their roots.
std::expected<void, StorageError> commit_body(WriteTransactionState& st) {
  if (auto r = refuse_while_recovering(st); !r) return r;
  // has_valid_allocator_state ignores a stored snapshot unless the last commit was two-phase, so
  // quick repair needs it.
  if (st.quick_repair) st.two_phase_commit = true;

  std::optional<TreeRoot> user_root;
  std::vector<PageNumber> allocated;
  std::vector<PageNumber> freed;
  {
    // An open table may hold changes that are not staged yet, so a commit with one still open is
    // treated as an internal error.
    std::lock_guard lock(st.tables_mutex);
    if (!st.open_tables.empty()) {
      internal_error(
          fmt::format("table '{}' is still open at commit", st.open_tables.begin()->first));
    }
    std::expected<void, StorageError> flushed;
    if (st.table_poisoned || st.tables->poisoned()) {
      flushed = std::unexpected(poisoned_tree_error());
    } else {
      flushed = st.tables->flush_table_roots();
    }
    // A flush error is carried along instead of returned at once, so that the page tracker below
    // is closed in either case.
    std::expected<std::optional<TreeRoot>, StorageError> root =
        flushed ? finalize_catalog(*st.tables)
                : std::expected<std::optional<TreeRoot>, StorageError>(
                      std::unexpected(flushed.error()));
    {
      std::lock_guard tracker_lock(st.user_tracker->mutex);
      engine_assert(!st.user_tracker->tracker.is_closed(), "Page tracker is closed");
      // Closing the tracker hands over the pages it recorded and ends its use; the assertion above
      // rejects a second close.
      auto set = st.user_tracker->tracker.close();
      allocated.assign(set.begin(), set.end());
    }
    if (!root) return std::unexpected(root.error());
    user_root = *root;
    std::lock_guard freed_lock(st.freed_pages->mutex);
    // Swapped and not copied, because the shared list has to be empty when the commit ends.
    freed.swap(st.freed_pages->pages);
  }
  // The freed tree and the system catalogue are checked before this function writes to them, since
  // an earlier edit that failed midway could otherwise be committed.
  if (st.freed_tree_poisoned || st.system_tables->poisoned()) {
    return std::unexpected(poisoned_tree_error());
  }
  // A set has no order of its own; a sorted list keeps files deterministic.
  std::sort(allocated.begin(), allocated.end());

  // In version 3 the freed data pages get their own system table. Other formats put them on the
  // legacy list, which store_freed_pages later writes to the freed tree.
  if (st.mem->file_format() == FILE_FORMAT_VERSION3) {
    std::lock_guard lock(st.system_mutex);
    auto table = open_page_list_table(st, DATA_PAGES_UNREACHABLE_TABLE);
    if (!table) return std::unexpected(table.error());
    std::uint64_t counter = 0;
    std::expected<void, StorageError> recorded;
    {
      // Held only while recording, because the mutation adds the system pages it frees to this
      // list.
      std::lock_guard freed_lock(st.system_freed_pages->mutex);
      recorded = record_page_list(st, table->root, freed, DATA_PAGES_PER_ENTRY, counter,
                                  st.system_freed_pages->pages, st.system_tracker);
    }
    close_system_table(st, std::move(*table));
    if (!recorded) return recorded;
  } else {
    std::lock_guard lock(st.legacy_freed_pages->mutex);
    move_pages(freed, st.legacy_freed_pages->pages);
  }

  if (auto r = record_allocated_pages(st, std::move(allocated)); !r) return r;

  // Durability 0 is non-durable, 1 is durable with the eventual flag set, and any other value is
  // durable without it.
  std::expected<void, StorageError> committed =
      st.durability == 0 ? non_durable_commit(st, user_root)
                         : durable_commit(st, user_root, st.durability == 1);
  if (!committed) return committed;

  {
    // Savepoints deleted by this transaction leave the registry only after success, so a failed
    // commit keeps them. Until here they still counted when the pruning bound and folding were
    // decided.
    std::lock_guard lock(st.deleted_savepoints_mutex);
    for (auto [savepoint, transaction] : st.deleted_persistent_savepoints) {
      st.registry->remove_savepoint(savepoint, transaction);
    }
  }
  // Each list is locked just for its own check. A page left on one of them would be neither
  // recorded nor freed.
  auto empty = [](const SharedPageList& list) {
    std::lock_guard lock(list->mutex);
    return list->pages.empty();
  };
  engine_assert(empty(st.legacy_freed_pages) && empty(st.system_freed_pages) &&
                    empty(st.freed_pages) && empty(st.post_commit_frees),
                "page lists not empty after a commit");
  return {};
}

}  // namespace

// Every error from commit_body takes the same path, even one found before anything was written,
// such as a poisoned tree.
std::expected<void, CommitError> commit_inner(WriteTransactionState& st) {
  auto result = commit_body(st);
  if (!result) {
    // A failed commit may already have returned pages to the allocator that the file still
    // lists as freed; another commit in this run could free them twice. The database refuses
    // writes until it is reopened, and that open repairs the allocator state.
    st.mem->set_needs_recovery(true);
    return std::unexpected(CommitError(result.error()));
  }
  return {};
}

}  // namespace zorv
