/*
 * Stores a snapshot of the region allocators and the region free index in a system table, and
 * loads it back. Writing the snapshot itself takes pages, so write_allocator_state first inserts
 * zero-filled entries of the right size, then has the freed pages recorded, and only then
 * overwrites the entries in place with the real bytes. If the region count changed in between, it
 * empties the tree and begins again. On the reading side, has_valid_allocator_state and
 * restore_allocators both accept a snapshot only if its stored transaction id equals the last
 * committed one.
 */
#include "engine/transactions/allocator_state.hpp"

#include <fmt/format.h>

#include "engine/transactions/allocator_state_key.hpp"
#include "engine/transactions/system_tables.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/region.hpp"
#include "engine/tree_store/tree_walk.hpp"

namespace zorv {
namespace {

using StateMutator = BtreeMutator<AllocatorStateKeyType, BytesType>;
using StateView = Btree<AllocatorStateKeyType, BytesType>;

// Storage failures come back as the error, a missing key as an empty optional. The value is copied
// into a vector, so the result does not depend on the view, which ends with this call.
std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> load_entry(
    const SharedPageManager& mem, const std::optional<TreeRoot>& root, AllocatorStateKey key) {
  auto view = StateView::open(root, false, TransactionGuard::fake(), mem);
  if (!view) return std::unexpected(view.error());
  auto bytes = key.to_bytes();
  auto found = view->get(bytes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  Bytes b = (*found)->bytes();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// The id ties the snapshot to one commit: a state stored by transaction 41 is refused once 42 is
// the last committed transaction, because the allocators may have changed since. A missing id or
// one of the wrong length gives false, not an error.
std::expected<bool, StorageError> is_valid_allocator_state(const SharedPageManager& mem,
                                                           const std::optional<TreeRoot>& root) {
  auto entry = load_entry(mem, root, AllocatorStateKey::transaction_id());
  if (!entry) return std::unexpected(entry.error());
  // A state without its transaction id (no file this engine wrote has one) is simply unusable.
  if (!*entry || (*entry)->size() != 8) return false;
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(last.error());
  return bytes::load_u64((*entry)->data()) == *last;
}

// Lengths in bytes of the serialised allocators and index. The allocator list may be longer than
// the region count of the layout, but not shorter; presize_allocator_state asserts this.
struct RegionSizes {
  std::uint32_t count = 0;
  std::vector<std::size_t> allocators;
  std::size_t free_index = 0;
};

// All sizes are read under one state lock and so describe one moment. The lock ends on return, so
// the inserts that follow can make them outdated; write_allocator_state therefore compares the
// region count again.
RegionSizes region_sizes(PageManager& mem) {
  auto locked = mem.lock_state();
  RegionSizes sizes;
  sizes.count = locked.state.header.layout().num_regions();
  for (const auto& a : locked.state.allocators.allocators) sizes.allocators.push_back(a.byte_len());
  sizes.free_index = locked.state.allocators.free_index.byte_len();
  return sizes;
}

// The root is passed by reference and follows the tree as it grows. The list mutex is held because
// the mutator gets the bare page vector as the place for the pages it frees.
std::expected<void, StorageError> insert_entry(WriteTransactionState& st,
                                               std::optional<TreeRoot>& root, AllocatorStateKey key,
                                               Bytes value) {
  std::lock_guard lock(st.system_freed_pages->mutex);
  StateMutator mutator(root, st.mem, st.system_freed_pages->pages, st.system_tracker, true);
  auto bytes = key.to_bytes();
  auto r = mutator.insert(bytes, value);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Needs an entry that presize_allocator_state has already inserted. The tree tracks its own root,
// which is copied back on success; after a failure the caller's root is unchanged.
std::expected<void, StorageError> update_entry(WriteTransactionState& st,
                                               std::optional<TreeRoot>& root, AllocatorStateKey key,
                                               Bytes value) {
  MutableBtree<AllocatorStateKeyType, BytesType> tree(root, st.mem, st.system_freed_pages,
                                                      st.system_tracker);
  auto bytes = key.to_bytes();
  auto r = tree.update_in_place(bytes, value);
  if (r) root = tree.root();
  return r;
}

// Inserts the placeholders and returns the region count they were made for: 3 regions give 5
// entries, namely three allocators, the free index and the transaction id.
std::expected<std::uint32_t, StorageError> presize_allocator_state(WriteTransactionState& st,
                                                                   std::optional<TreeRoot>& root) {
  RegionSizes sizes = region_sizes(*st.mem);
  engine_assert(sizes.count <= sizes.allocators.size(), "region count above the allocator count");
  for (std::uint32_t r = 0; r < sizes.count; ++r) {
    std::vector<std::uint8_t> zeros(sizes.allocators[r], 0);
    if (auto ok = insert_entry(st, root, AllocatorStateKey::for_region(r), zeros); !ok) {
      return std::unexpected(ok.error());
    }
  }
  std::vector<std::uint8_t> zeros(sizes.free_index, 0);
  if (auto ok = insert_entry(st, root, AllocatorStateKey::region_tracker(), zeros); !ok) {
    return std::unexpected(ok.error());
  }
  // The id is already known, so it is written with its final value here and store_regions does not
  // touch it.
  std::array<std::uint8_t, 8> id{};
  bytes::store_u64(id.data(), st.transaction_id);
  if (auto ok = insert_entry(st, root, AllocatorStateKey::transaction_id(), id); !ok) {
    return std::unexpected(ok.error());
  }
  return sizes.count;
}

// Replaces the placeholders of regions 0 to n-1 and of the index. The state lock covers just the
// serialising and is released before update_entry works through the same page manager.
std::expected<void, StorageError> store_regions(WriteTransactionState& st,
                                                std::optional<TreeRoot>& root, std::uint32_t n) {
  for (std::uint32_t r = 0; r < n; ++r) {
    std::vector<std::uint8_t> state;
    {
      auto locked = st.mem->lock_state();
      engine_assert(r < locked.state.allocators.allocators.size(), "region without allocator");
      state = locked.state.allocators.allocators[r].to_bytes();
    }
    if (auto ok = update_entry(st, root, AllocatorStateKey::for_region(r), state); !ok) return ok;
  }
  std::vector<std::uint8_t> index;
  {
    auto locked = st.mem->lock_state();
    index = locked.state.allocators.free_index.to_bytes();
  }
  return update_entry(st, root, AllocatorStateKey::region_tracker(), index);
}

}  // namespace

std::expected<void, StorageError> write_allocator_state(WriteTransactionState& st,
                                                        std::uint64_t& legacy_counter,
                                                        std::uint64_t& system_counter) {
  engine_assert(st.system_tables->pending_table_updates().empty(),
                "system catalogue has staged roots before the allocator state");
  // The definition goes in without a root before the snapshot is taken, because adding it can take
  // catalogue pages. The root is filled in at the end by an in-place update.
  auto def = new_definition<AllocatorStateKeyType, BytesType>(TableKind::Normal);
  if (auto r = st.system_tables->insert_definition(ALLOCATOR_STATE_TABLE, def); !r) {
    return std::unexpected(r.error());
  }
  std::optional<TreeRoot> root;
  const bool v3 = st.mem->file_format() == FILE_FORMAT_VERSION3;
  // Inserting placeholders and recording freed pages can both add a region. If 4 regions were
  // counted and a fifth appears, the snapshot would lack an allocator, so the loop runs again. The
  // two counters belong to the caller and keep their values between passes.
  while (true) {
    auto n = presize_allocator_state(st, root);
    if (!n) return std::unexpected(n.error());
    // Folding matters for formats other than version 3: pages left in post_commit_frees would be
    // freed after the commit, when the snapshot already shows them as allocated.
    if (auto r = store_freed_pages(st, legacy_counter, system_counter, true); !r) return r;
    std::optional<PageNumber> tracker_page;
    bool same_count = false;
    {
      // The count and the tracker page are read under one lock, so they belong to the same layout.
      auto locked = st.mem->lock_state();
      same_count = *n == locked.state.header.layout().num_regions();
      if (!v3) tracker_page = locked.state.header.region_tracker;
    }
    if (same_count) {
      if (v3) {
        if (auto r = store_regions(st, root, *n); !r) return r;
      } else {
        // The stored index page shows as free; the load reserves it again.
        {
          std::lock_guard lock(st.freed_tracker->mutex);
          if (auto r = st.mem->free(*tracker_page, st.freed_tracker->tracker); !r) return r;
        }
        // Both calls run before either result is checked, so the tracker page is marked allocated
        // again even when storing the regions failed.
        auto stored = store_regions(st, root, *n);
        auto marked = st.mem->mark_page_allocated(*tracker_page);
        if (!stored) return stored;
        if (!marked) return marked;
      }
      break;
    }
    // A region was added while the lists were written: start over with the new count.
    while (root) {
      // Deletes the last key in each round until the tree is empty. The view is reopened each time
      // because every deletion changes the root.
      auto view = StateView::open(root, false, st.guard, st.mem);
      if (!view) return std::unexpected(view.error());
      auto last = view->last();
      if (!last) return std::unexpected(last.error());
      if (!*last) break;
      Bytes k = (*last)->first.bytes();
      // The key is copied so that the entry can be released before the mutator changes the tree it
      // was read from.
      std::vector<std::uint8_t> key(k.begin(), k.end());
      last->reset();
      std::lock_guard lock(st.system_freed_pages->mutex);
      StateMutator mutator(root, st.mem, st.system_freed_pages->pages, st.system_tracker, true);
      auto removed = mutator.delete_key(key);
      if (!removed) return std::unexpected(removed.error());
    }
  }
  // Checksums are finished after the last in-place write, as a later write would make them wrong.
  if (root && st.mem->uncommitted(root->root)) {
    auto sum = finalize_dirty_checksums(*st.mem, root->root, AllocatorStateKeyType::fixed_width,
                                        BytesType::fixed_width);
    if (!sum) return std::unexpected(sum.error());
    root->checksum = *sum;
  }
  // Updated in place because a page taken now would be missing from the snapshot just stored.
  auto final_def = new_definition<AllocatorStateKeyType, BytesType>(TableKind::Normal, root,
                                                                    staged_length(root));
  return st.system_tables->update_definition_in_place(ALLOCATOR_STATE_TABLE, final_def);
}

// The outer optional is empty when there is no usable state; the inner one is the table's root, in
// the form restore_allocators takes.
std::expected<std::optional<std::optional<TreeRoot>>, StorageError> has_valid_allocator_state(
    const SharedPageManager& mem) {
  using Result = std::optional<std::optional<TreeRoot>>;
  // commit_body turns on two-phase commit for every quick-repair commit, so without the flag the
  // last commit stored no snapshot.
  if (!mem->two_phase_commit_flag()) return Result();
  auto view = CatalogView::open(mem->get_system_root(), false, TransactionGuard::fake(), mem);
  if (!view) return std::unexpected(view.error());
  auto def = catalog_get_checked<AllocatorStateKeyType, BytesType>(*view, ALLOCATOR_STATE_TABLE);
  if (!def) return std::unexpected(allocator_state_error(def.error()));
  if (!*def) return Result();
  auto valid = is_valid_allocator_state(mem, (*def)->table_root);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return Result();
  return Result((*def)->table_root);
}

// The caller must have established validity first, since a stale state fails the assertion instead
// of returning an error. Everything is built in local variables and moved in at the end.
std::expected<void, StorageError> restore_allocators(const SharedPageManager& mem,
                                                     std::optional<TreeRoot> table_root) {
  auto valid = is_valid_allocator_state(mem, table_root);
  if (!valid) return std::unexpected(valid.error());
  engine_assert(*valid, "stored allocator state is no longer valid");
  std::vector<BuddyAllocator> allocators;
  std::optional<RegionFreeIndex> index;
  std::expected<void, StorageError> walked;
  if (table_root) {
    walked = walk_tree(*mem, table_root->root, AllocatorStateKeyType::fixed_width,
                       BytesType::fixed_width, {},
                       [&](Bytes key, Bytes value) -> std::expected<void, StorageError> {
                         auto k = AllocatorStateKey::from_bytes(key);
                         if (!k) return std::unexpected(k.error());
                         if (k->tag == AllocatorStateKey::Tag::Region) {
                           auto a = BuddyAllocator::from_bytes(value);
                           if (!a) {
                             return std::unexpected(StorageError::corrupted(fmt::format(
                                 "Stored allocator of region {} is damaged", k->region)));
                           }
                           // The position in the vector comes from the order of the walk, so this
                           // relies on regions being visited in ascending number.
                           allocators.push_back(std::move(*a));
                         } else if (k->tag == AllocatorStateKey::Tag::RegionTracker) {
                           index = RegionFreeIndex::from_bytes(value);
                           if (!index) {
                             return std::unexpected(
                                 StorageError::corrupted("Stored region free index is damaged"));
                           }
                         }
                         return {};
                       });
  }
  if (!walked) return walked;
  if (!index) {
    return std::unexpected(StorageError::corrupted("Stored allocator state has no region index"));
  }
  // The stored state comes from the file: one that does not fit the layout is damage, not a
  // broken invariant, and leaves the page manager's allocators as they were.
  RegionAllocators restored{std::move(*index), std::move(allocators)};
  // The lock is held from the fit check through layout_changed, so the layout cannot change
  // between the check and the swap.
  auto locked = mem->lock_state();
  auto fitted = restored.checked_resize_to(locked.state.header.layout());
  if (!fitted) return std::unexpected(fitted.error());
  locked.state.allocators = std::move(restored);
  mem->layout_changed(locked.state);
  return {};
}

}  // namespace zorv
