#pragma once

// `MutableBtree`: the writable view of one B-tree inside a write transaction. A `Table` opened in
// a write transaction holds one; the engine's catalogues and system tables use it while a
// transaction changes them.
//
// Every operation locks the tree's freed-page list for its whole course, builds a
// `BtreeMutator` with in-place editing on and runs it (btree_mutator.hpp). On success the root
// (page, checksum, length) is replaced as a whole.
//
// A failed insert or remove may already have rebuilt, edited or freed pages that the old root
// still refers to, and the tree cannot be trusted any more: it is then poisoned. Every later
// change fails with `poisoned_tree_error()`, `poisoned()` says so, and the transaction that owns
// the tree must not be committed, only aborted (the abort discards every page change). A failure
// that changed nothing (a refused length, a failed read of the root page) does not poison.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

// The freed-page list of one catalogue: the committed pages its trees stopped using in the
// running transaction, released after the commit once no reader can see them.
struct LockedFreedPages {
  std::mutex mutex;
  std::vector<PageNumber> pages;
};
using SharedFreedPages = std::shared_ptr<LockedFreedPages>;

inline SharedFreedPages make_shared_freed_pages() {
  return std::make_shared<LockedFreedPages>();
}

// Longest key and longest value a table insert accepts (3 GiB), and the longest pair (3.75 GiB).
inline constexpr std::uint64_t VALUE_LENGTH_LIMIT = 0xC0000000;
inline constexpr std::uint64_t PAIR_LENGTH_LIMIT = 0xF0000000;

// The length limits of a table insert, in order: the value, the key, then both together; a
// refusal is `ValueTooLarge` with the offending length. The engine's own inserts skip them.
std::expected<void, StorageError> check_table_insert_lengths(std::uint64_t key_length,
                                                             std::uint64_t value_length);

// What every change of a poisoned tree answers.
StorageError poisoned_tree_error();

// A tree of K -> V over the page source Mem (the engine's PageManager; tests may use a double,
// see BtreeMutator).
template <class K, class V, class Mem = PageManager>
class MutableBtree {
 public:
  MutableBtree(std::optional<TreeRoot> root, std::shared_ptr<Mem> mem, SharedFreedPages freed_pages,
               SharedPageTracker allocated_pages)
      : root_(root),
        mem_(std::move(mem)),
        freed_pages_(std::move(freed_pages)),
        allocated_pages_(std::move(allocated_pages)) {}

  const std::optional<TreeRoot>& root() const { return root_; }
  std::uint64_t length() const { return root_ ? root_->length : 0; }
  // True after a change failed half-way; see the top of this file.
  bool poisoned() const { return poisoned_; }

  const std::shared_ptr<Mem>& mem() const { return mem_; }
  const SharedFreedPages& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& allocated_pages() const { return allocated_pages_; }

  // Stores key -> value (stored forms), replacing the value of an equal key. Returns the
  // replaced value, none for a new key. No length limit (see `insert_checked`).
  std::expected<std::optional<ValueGuard<V>>, StorageError> insert(Bytes key, Bytes value) {
    return mutate([&](BtreeMutator<K, V, Mem>& m) { return m.insert(key, value); });
  }

  // A table's insert: the length limits, then `insert`.
  std::expected<std::optional<ValueGuard<V>>, StorageError> insert_checked(Bytes key, Bytes value) {
    if (auto ok = check_table_insert_lengths(key.size(), value.size()); !ok) {
      return std::unexpected(ok.error());
    }
    return insert(key, value);
  }

  // A table's insert that hands back only whether a value was replaced (BtreeMutator::store).
  std::expected<bool, StorageError> store_checked(Bytes key, Bytes value) {
    if (auto ok = check_table_insert_lengths(key.size(), value.size()); !ok) {
      return std::unexpected(ok.error());
    }
    return mutate([&](BtreeMutator<K, V, Mem>& m) { return m.store(key, value); });
  }

  // Stores key with `value_length` zero bytes (replacing the value of an equal key) and returns
  // a writable handle on them. Drop the handle before the next operation on this tree.
  std::expected<WritableValueGuard, StorageError> insert_zero_filled(Bytes key,
                                                                     std::uint32_t value_length) {
    return mutate(
        [&](BtreeMutator<K, V, Mem>& m) { return m.insert_zero_filled(key, value_length); });
  }

  // Removes key and returns its value, none when it was absent.
  std::expected<std::optional<ValueGuard<V>>, StorageError> remove(Bytes key) {
    return mutate([&](BtreeMutator<K, V, Mem>& m) { return m.delete_key(key); });
  }

  // Overwrites the value of a key inserted earlier in this transaction with a value no longer
  // than the stored one. Allocates and frees no page; the checksums on the path (and the root's)
  // become PENDING_CHECKSUM. Broken preconditions stop the engine.
  std::expected<void, StorageError> update_in_place(Bytes key, Bytes value) {
    if (poisoned_) return std::unexpected(poisoned_tree_error());
    // Nothing may be allocated or freed: a list of its own that must stay empty, and a closed
    // tracker that stops the engine on any allocation or free.
    std::vector<PageNumber> fake_freed_pages;
    PageTracker closed = PageTracker::tracking();
    closed.close();
    BtreeMutator<K, V, Mem> mutator(root_, mem_, fake_freed_pages,
                                    make_shared_page_tracker(std::move(closed)), true);
    auto result = mutator.update_in_place(key, value);
    if (!result) return result;
    engine_assert(fake_freed_pages.empty(), "assertion failed: fake_freed_pages.is_empty()");
    return {};
  }

 private:
  template <class F>
  auto mutate(F&& operation) -> decltype(operation(std::declval<BtreeMutator<K, V, Mem>&>())) {
    if (poisoned_) return std::unexpected(poisoned_tree_error());
    std::lock_guard lock(freed_pages_->mutex);
    BtreeMutator<K, V, Mem> mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true);
    auto result = operation(mutator);
    if (!result && mutator.changed()) poisoned_ = true;
    return result;
  }

  std::optional<TreeRoot> root_;
  std::shared_ptr<Mem> mem_;
  SharedFreedPages freed_pages_;
  SharedPageTracker allocated_pages_;
  bool poisoned_ = false;
};

}  // namespace zorv
