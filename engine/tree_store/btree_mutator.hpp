#pragma once

// Writing side of the engine's copy-on-write B-trees: the context of one insert, delete or
// in-place update (`BtreeMutator`), the recursive insert and delete, and the rule by which every
// page a mutation stops using is freed at once or queued until the commit.
//
// A page of the last committed state is never written: a mutation builds a replacement and the
// replaced page goes through `free_page`. A page allocated by the running write transaction
// ("uncommitted") belongs to nobody else: with `edit_uncommitted` on it is edited in place when it
// has room, and freed at once when it is replaced. Every page written here carries
// `PENDING_CHECKSUM` in its parent (or in the tree's root) until the commit computes the real
// checksums (`finalize_dirty_checksums`).
//
// The code is written once over a key type K and a value type V (stored types of
// engine/types.hpp) and instantiated in btree_mutator.cpp for every pair the engine and the
// store keep in a tree. Callers normally go through `MutableBtree` (btree_mutable.hpp); the
// commit drives `BtreeMutator` directly for its page-list tables (delete with in-place editing
// off, a freed list of its own) and for the legacy freed tree.
//
// Lock order: the tree's freed-page list (held by the caller for the whole operation, which is
// why the mutator gets the list itself), then the page tracker (taken around each page build and
// each immediate free), then the page manager's own locks.
//
// Damaged pages met on the way (bad offsets, a bad type byte, keys that do not decode) are
// reported as `StorageError` Corrupted. Broken invariants of the caller (a fixed-width key of the
// wrong length, an in-place update that breaks its preconditions) stop the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

// A writable handle on one stored value inside an uncommitted leaf: the leaf's page, the value's
// offset in it and its length. The caller writes the value through it and drops it before the
// next operation on the same tree (the page is handed out while the guard lives).
class WritableValueGuard {
 public:
  WritableValueGuard(WritablePage page, std::size_t offset, std::size_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}

  Bytes value() const { return page_.memory().subspan(offset_, length_); }
  MutBytes value_mut() { return page_.memory_mut().subspan(offset_, length_); }
  std::size_t offset() const { return offset_; }
  std::size_t length() const { return length_; }
  PageNumber page_number() const { return page_.page_number(); }

 private:
  WritablePage page_;
  std::size_t offset_;
  std::size_t length_;
};

// Present when a level of an insert now needs two children.
struct InsertSplit {
  std::vector<std::uint8_t> separator;  // owned copy of the largest key under the left page
  PageNumber right_page;
  u128 right_checksum = 0;
};

// What one level of an insert hands to the level above.
template <class V>
struct InsertOutcome {
  PageNumber page;    // the page that now stands where the visited page stood
  u128 checksum = 0;  // PENDING_CHECKSUM, or the incoming checksum of an untouched page
  std::optional<InsertSplit> split;
  WritableValueGuard inserted;            // the new value where it now lies
  std::optional<ValueGuard<V>> previous;  // the replaced value, when the key was present
};

// What one level of a delete hands to the level above.
struct DeleteSubtree {  // the subtree is complete and rooted at `page`
  PageNumber page;
  u128 checksum = 0;
};
struct DeleteEmptied {};      // a leaf lost its only pair; the subtree is gone
struct DeleteUnderfullLeaf {  // the leaf would fall below a third of a page without the pair
  PageRef leaf;               // the old leaf's bytes (the page itself is already released)
  std::size_t deleted_pair = 0;
};
struct DeleteUnderfullBranch {  // a new branch below a third of a page, at least two children
  PageNumber page;
  u128 checksum = 0;
};
struct DeleteOnlyChild {  // the branch was left with one child: this one
  PageNumber page;
  u128 checksum = 0;
};
using DeleteOutcome = std::variant<DeleteSubtree, DeleteEmptied, DeleteUnderfullLeaf,
                                   DeleteUnderfullBranch, DeleteOnlyChild>;

template <class V>
struct DeleteResult {
  DeleteOutcome outcome;
  std::optional<ValueGuard<V>> removed;  // none: the key is not in the subtree
};

// The context of one insert, delete or in-place update of a tree of K -> V.
template <class K, class V>
class BtreeMutator {
 public:
  // `root` is the tree's root field, which a successful insert or delete replaces as a whole.
  // `freed` receives the replaced pages that cannot be freed at once; the caller holds its lock
  // (or owns it) for the mutator's whole life.
  BtreeMutator(std::optional<TreeRoot>& root, SharedPageManager mem, std::vector<PageNumber>& freed,
               SharedPageTracker allocated, bool edit_uncommitted);

  // Stores key -> value, replacing the value of an equal key; returns the replaced value.
  std::expected<std::optional<ValueGuard<V>>, StorageError> insert(Bytes key, Bytes value);
  // Stores key with `value_length` zero bytes and returns a writable handle on them.
  std::expected<WritableValueGuard, StorageError> insert_zero_filled(Bytes key,
                                                                     std::uint32_t value_length);
  // Removes key; returns the removed value, or none when the key is absent.
  std::expected<std::optional<ValueGuard<V>>, StorageError> delete_key(Bytes key);
  // Overwrites the value of a present key, inside pages of this transaction only; allocates and
  // frees nothing. Preconditions (broken ones stop the engine): the tree has a root, the key is
  // present, every page on its path is uncommitted, the new value is no longer than the old.
  std::expected<void, StorageError> update_in_place(Bytes key, Bytes value);

  // The recursive steps, on the root page of a subtree and the checksum its parent stores.
  std::expected<InsertOutcome<V>, StorageError> insert_helper(PageRef page, u128 checksum,
                                                              Bytes key, Bytes value);
  std::expected<DeleteResult<V>, StorageError> delete_helper(PageRef page, u128 checksum,
                                                             Bytes key);
  std::expected<void, StorageError> update_in_place_helper(WritablePage page, Bytes key,
                                                           Bytes value);

  // Disposes of a page the running mutation no longer uses: freed at once when it is
  // uncommitted and in-place editing is on, else appended to the freed list.
  std::expected<void, StorageError> free_page(PageNumber page);

  // Whether the mutation changed anything in the file's pages (built, edited or freed a page).
  // A failed operation that changed something leaves the tree unusable for the transaction.
  bool changed() const { return changed_; }

 private:
  struct RootInsert {
    WritableValueGuard inserted;
    std::optional<ValueGuard<V>> previous;
  };
  std::expected<RootInsert, StorageError> insert_at_root(Bytes key, Bytes value);

  std::expected<InsertOutcome<V>, StorageError> insert_leaf(PageRef page, u128 checksum, Bytes key,
                                                            Bytes value);
  std::expected<InsertOutcome<V>, StorageError> insert_branch(PageRef page, u128 checksum,
                                                              Bytes key, Bytes value);
  std::expected<DeleteResult<V>, StorageError> delete_leaf(PageRef page, u128 checksum, Bytes key);
  std::expected<DeleteResult<V>, StorageError> delete_branch(PageRef page, u128 checksum,
                                                             Bytes key);

  std::optional<TreeRoot>& root_;
  SharedPageManager mem_;
  std::vector<PageNumber>& freed_;
  SharedPageTracker allocated_;
  bool edit_uncommitted_;
  bool changed_ = false;
};

// The commit's direct delete on a page-list table: in-place editing off, every replaced page
// (uncommitted or not) appended to `freed`, which the caller owns.
template <class K, class V>
std::expected<std::optional<ValueGuard<V>>, StorageError> delete_keeping_pages(
    std::optional<TreeRoot>& root, SharedPageManager mem, std::vector<PageNumber>& freed,
    SharedPageTracker allocated, Bytes key) {
  BtreeMutator<K, V> mutator(root, std::move(mem), freed, std::move(allocated), false);
  return mutator.delete_key(key);
}

}  // namespace zorv
