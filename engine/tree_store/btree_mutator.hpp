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
// Damaged pages met on the way (bad offsets, a bad type byte, keys that do not decode, a leaf
// without pairs, a branch without keys, a child that names the page itself or one above it, a
// descent deeper than MAX_TREE_DEPTH) are reported as `StorageError` Corrupted, with the same
// guards the readers apply, so that a cycle in a damaged file never recurses without end. Broken
// invariants of the caller (a fixed-width key of the wrong length, an in-place update that breaks
// its preconditions) stop the engine.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  std::optional<ValueGuard<V>> previous;  // the replaced value (`store` may leave it out)
  // Whether the key was present. No default: every level that builds an outcome says it.
  bool replaced;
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

// The context of one insert, delete or in-place update of a tree of K -> V. `Mem` is the page
// source: the engine's PageManager, or a test double with the same `page_size`, `allocate`,
// `get_page`, `get_page_mut`, `uncommitted` and `free_if_uncommitted`.
template <class K, class V, class Mem = PageManager>
class BtreeMutator {
 public:
  // `root` is the tree's root field, which a successful insert or delete replaces as a whole.
  // `freed` receives the replaced pages that cannot be freed at once; the caller holds its lock
  // (or owns it) for the mutator's whole life.
  BtreeMutator(std::optional<TreeRoot>& root, std::shared_ptr<Mem> mem,
               std::vector<PageNumber>& freed, SharedPageTracker allocated, bool edit_uncommitted)
      : root_(root),
        mem_(std::move(mem)),
        freed_(freed),
        allocated_(std::move(allocated)),
        edit_uncommitted_(edit_uncommitted) {}

  // Stores key -> value, replacing the value of an equal key; returns the replaced value.
  std::expected<std::optional<ValueGuard<V>>, StorageError> insert(Bytes key, Bytes value);
  // The same without handing back the replaced value; true when there was one. A committed leaf
  // holding only the replaced pair is then not read past its key, so that replacing a long value
  // does not bring the old one into memory.
  std::expected<bool, StorageError> store(Bytes key, Bytes value);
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
    bool replaced;
  };
  std::expected<RootInsert, StorageError> insert_at_root(Bytes key, Bytes value);

  // Fetches the page on the insert's path and goes on with insert_helper.
  std::expected<InsertOutcome<V>, StorageError> descend(PageNumber number, u128 checksum, Bytes key,
                                                        Bytes value);
  // `store`'s replacement of the lone pair of a committed leaf from the leaf's first bytes; none
  // when `head` is not such a leaf with the key (the caller then reads the whole page).
  std::optional<std::expected<InsertOutcome<V>, StorageError>> replace_lone_pair(
      const PageRef& head, std::uint64_t page_len, Bytes key, Bytes value);
  std::expected<InsertOutcome<V>, StorageError> insert_leaf(PageRef page, u128 checksum, Bytes key,
                                                            Bytes value);
  std::expected<InsertOutcome<V>, StorageError> insert_branch(PageRef page, u128 checksum,
                                                              Bytes key, Bytes value);
  std::expected<DeleteResult<V>, StorageError> delete_leaf(PageRef page, u128 checksum, Bytes key);
  std::expected<DeleteResult<V>, StorageError> delete_branch(PageRef page, u128 checksum,
                                                             Bytes key);

  // Frees a page known to be uncommitted at once.
  std::expected<void, StorageError> free_now(PageNumber page);

  // Refuses a child (or merge partner) of branch `parent` that no sound tree can have: a page
  // order no allocation makes, the branch itself or one of the branches above it, or one level
  // more than MAX_TREE_DEPTH. `path_` holds the branches above `parent`.
  std::optional<StorageError> bad_descent(PageNumber parent, PageNumber child) const;
  // The branches above the page being visited, root first; kept on the mutator, not the heap,
  // as every insert and delete walks it.
  struct Path {
    std::array<PageNumber, MAX_TREE_DEPTH + 1> pages;
    std::size_t size = 0;
    bool contains(PageNumber p) const {
      return std::find(pages.begin(), pages.begin() + size, p) != pages.begin() + size;
    }
  };
  // Keeps `parent` on the path while the descent below it runs (bad_descent checked the room).
  struct Descent {
    Path& path;
    Descent(Path& p, PageNumber parent) : path(p) { path.pages[path.size++] = parent; }
    ~Descent() { --path.size; }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
  };

  // Whether the subtree keeps its keys strictly ascending and inside the separators above it
  // (`lower` < key <= `upper`); false for a page that does not decode. Tells damage from a
  // broken caller promise when an in-place update does not find what it was promised.
  std::expected<bool, StorageError> keys_in_order(PageNumber page, std::optional<Bytes> lower,
                                                  std::optional<Bytes> upper, int depth) const;

  std::optional<TreeRoot>& root_;
  std::shared_ptr<Mem> mem_;
  std::vector<PageNumber>& freed_;
  SharedPageTracker allocated_;
  bool edit_uncommitted_;
  bool changed_ = false;
  bool keep_previous_ = true;  // false in `store`
  // Set by update_in_place_helper when a promise of its caller does not hold on the pages.
  std::optional<std::string> broken_update_promise_;
  Path path_;
};

// The commit's direct delete on a page-list table: in-place editing off, every replaced page
// (uncommitted or not) appended to `freed`, which the caller owns.
template <class K, class V, class Mem = PageManager>
std::expected<std::optional<ValueGuard<V>>, StorageError> delete_keeping_pages(
    std::optional<TreeRoot>& root, std::shared_ptr<Mem> mem, std::vector<PageNumber>& freed,
    SharedPageTracker allocated, Bytes key) {
  BtreeMutator<K, V, Mem> mutator(root, std::move(mem), freed, std::move(allocated), false);
  return mutator.delete_key(key);
}

// ---------------------------------------------------------------------------------------------
// Implementation

namespace mutator_detail {

inline StorageError damaged_page(PageNumber page, std::string_view what) {
  return StorageError::corrupted(fmt::format("B-tree page {} is damaged: {}", page, what));
}

// Offsets of a page that passed `well_formed` are always there; a miss is a bug here.
template <class T>
T must(std::optional<T> value, std::string_view what) {
  engine_assert(value.has_value(), what);
  return *value;
}

// Lets go of a page handle now instead of at the end of the scope.
inline void release(PageRef page) {
  (void)page;
}

inline std::vector<std::uint8_t> copy_bytes(Bytes bytes) {
  return {bytes.begin(), bytes.end()};
}

// Where a value lies in a leaf that was just written.
inline std::size_t value_offset(const WritablePage& leaf, std::size_t index, Width kw, Width vw) {
  return must(LeafPageReader(leaf.memory(), kw, vw).value_start(index), "new leaf value");
}

// The children and separator keys that take the place of two merged children.
struct MergedChildren {
  std::vector<BranchChild> children;  // one or two
  std::optional<Bytes> key;           // between the two
};

}  // namespace mutator_detail

template <class K, class V, class Mem>
std::expected<void, StorageError> BtreeMutator<K, V, Mem>::free_now(PageNumber page) {
  changed_ = true;
  std::lock_guard lock(allocated_->mutex);
  auto freed = mem_->free_if_uncommitted(page, allocated_->tracker);
  if (!freed) return std::unexpected(freed.error());
  engine_assert(*freed, "an uncommitted page could not be freed");
  return {};
}

template <class K, class V, class Mem>
std::optional<StorageError> BtreeMutator<K, V, Mem>::bad_descent(PageNumber parent,
                                                                 PageNumber child) const {
  using namespace mutator_detail;
  if (child.page_order > MAX_PAGE_ORDER || child == parent || path_.contains(child)) {
    return damaged_page(parent, fmt::format("child page {} cannot be right", child));
  }
  if (path_.size + 1 > MAX_TREE_DEPTH) {
    return damaged_page(parent, fmt::format("tree deeper than {} levels", MAX_TREE_DEPTH));
  }
  return std::nullopt;
}

template <class K, class V, class Mem>
std::expected<void, StorageError> BtreeMutator<K, V, Mem>::free_page(PageNumber page) {
  changed_ = true;
  if (!edit_uncommitted_) {
    freed_.push_back(page);
    return {};
  }
  std::lock_guard lock(allocated_->mutex);
  auto freed_now = mem_->free_if_uncommitted(page, allocated_->tracker);
  if (!freed_now) return std::unexpected(freed_now.error());
  // A committed page may still be read by readers of the last commit: it is released only
  // after the commit.
  if (!*freed_now) freed_.push_back(page);
  return {};
}

template <class K, class V, class Mem>
auto BtreeMutator<K, V, Mem>::insert_at_root(Bytes key, Bytes value)
    -> std::expected<RootInsert, StorageError> {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  if (kw) engine_assert(key.size() == *kw, "key length differs from its type's width");
  if (vw) engine_assert(value.size() == *vw, "value length differs from its type's width");

  if (!root_) {
    LeafPageBuilder<Mem> builder(*mem_, allocated_, 1, kw, vw);
    builder.push(key, value);
    changed_ = true;
    auto leaf = std::move(builder).build();
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start = value_offset(*leaf, 0, kw, vw);
    root_ = TreeRoot{leaf_page, PENDING_CHECKSUM, 1};
    return RootInsert{WritableValueGuard(std::move(*leaf), start, value.size()), std::nullopt,
                      false};
  }

  const TreeRoot old = *root_;
  auto outcome = descend(old.root, old.checksum, key, value);
  if (!outcome) return std::unexpected(outcome.error());
  const std::uint64_t length = outcome->replaced ? old.length : old.length + 1;

  TreeRoot new_root{outcome->page, outcome->checksum, length};
  if (outcome->split) {
    // The top split: a new root branch of one key and two children. This is the only way the
    // tree grows in height.
    BranchPageBuilder<Mem> builder(*mem_, allocated_, 2, kw);
    builder.push_child(outcome->page, outcome->checksum);
    builder.push_key(outcome->split->separator);
    builder.push_child(outcome->split->right_page, outcome->split->right_checksum);
    auto branch = std::move(builder).build();
    if (!branch) return std::unexpected(branch.error());
    new_root = TreeRoot{branch->page_number(), PENDING_CHECKSUM, length};
  }
  root_ = new_root;
  return RootInsert{std::move(outcome->inserted), std::move(outcome->previous), outcome->replaced};
}

template <class K, class V, class Mem>
std::expected<std::optional<ValueGuard<V>>, StorageError> BtreeMutator<K, V, Mem>::insert(
    Bytes key, Bytes value) {
  auto result = insert_at_root(key, value);
  if (!result) return std::unexpected(result.error());
  // The new value's page goes back to the write buffer here.
  return std::move(result->previous);
}

template <class K, class V, class Mem>
std::expected<bool, StorageError> BtreeMutator<K, V, Mem>::store(Bytes key, Bytes value) {
  keep_previous_ = false;
  auto result = insert_at_root(key, value);
  keep_previous_ = true;
  if (!result) return std::unexpected(result.error());
  return result->replaced;
}

template <class K, class V, class Mem>
auto BtreeMutator<K, V, Mem>::descend(PageNumber number, u128 checksum, Bytes key, Bytes value)
    -> std::expected<InsertOutcome<V>, StorageError> {
  if constexpr (requires(Mem & m) { m.get_page_head(number, std::uint64_t{}); }) {
    // Only a committed page: it is replaced whole, never edited in place.
    const std::uint64_t page_len = std::uint64_t{mem_->page_size()} << number.page_order;
    if (!keep_previous_ && page_len > mem_->page_size() && !mem_->uncommitted(number)) {
      auto head = mem_->get_page_head(number, mem_->page_size());
      if (!head) return std::unexpected(head.error());
      if (head->memory().size() < page_len) {
        if (auto done = replace_lone_pair(*head, page_len, key, value)) return std::move(*done);
      } else {
        return insert_helper(std::move(*head), checksum, key, value);
      }
    }
  }
  auto page = mem_->get_page(number, false);
  if (!page) return std::unexpected(page.error());
  return insert_helper(std::move(*page), checksum, key, value);
}

template <class K, class V, class Mem>
auto BtreeMutator<K, V, Mem>::replace_lone_pair(const PageRef& head, std::uint64_t page_len,
                                                Bytes key, Bytes value)
    -> std::optional<std::expected<InsertOutcome<V>, StorageError>> {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const Bytes bytes = head.memory();
  if (bytes.size() < 4 || bytes[0] != LEAF) return std::nullopt;
  const LeafPageReader reader(bytes, kw, vw);
  if (reader.num_pairs() != 1) return std::nullopt;
  // The pair's offsets in order and inside the page, its key inside the bytes read.
  const auto ks = reader.key_start(0), ke = reader.key_end(0);
  const auto vs = reader.value_start(0), ve = reader.value_end(0);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  if (*ks > *ke || *ke > *vs || *vs > *ve || *ke > bytes.size() || *ve > page_len) {
    return std::nullopt;
  }
  const auto search = reader.template position<K>(key);
  if (!search || !search->found) return std::nullopt;

  LeafPageBuilder<Mem> builder(*mem_, allocated_, 1, kw, vw);
  builder.push(key, value);
  changed_ = true;
  auto leaf = std::move(builder).build();
  if (!leaf) return std::unexpected(leaf.error());
  const PageNumber leaf_page = leaf->page_number();
  const std::size_t start = value_offset(*leaf, 0, kw, vw);
  // The old leaf may still be read by readers of the last commit: released after the commit.
  freed_.push_back(head.page_number());
  return InsertOutcome<V>{leaf_page,    PENDING_CHECKSUM,
                          std::nullopt, WritableValueGuard(std::move(*leaf), start, value.size()),
                          std::nullopt, true};
}

template <class K, class V, class Mem>
std::expected<WritableValueGuard, StorageError> BtreeMutator<K, V, Mem>::insert_zero_filled(
    Bytes key, std::uint32_t value_length) {
  const std::vector<std::uint8_t> zeros(value_length, 0);
  auto result = insert_at_root(key, zeros);
  if (!result) return std::unexpected(result.error());
  result->previous.reset();
  return std::move(result->inserted);
}

template <class K, class V, class Mem>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V, Mem>::insert_helper(PageRef page,
                                                                                     u128 checksum,
                                                                                     Bytes key,
                                                                                     Bytes value) {
  using namespace mutator_detail;
  const Bytes bytes = page.memory();
  if (bytes.size() < 4) return std::unexpected(damaged_page(page.page_number(), "too short"));
  switch (bytes[0]) {
    case LEAF:
      return insert_leaf(std::move(page), checksum, key, value);
    case BRANCH:
      return insert_branch(std::move(page), checksum, key, value);
    default:
      return std::unexpected(damaged_page(page.page_number(), "unknown page type"));
  }
}

template <class K, class V, class Mem>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V, Mem>::insert_leaf(PageRef page,
                                                                                   u128 checksum,
                                                                                   Bytes key,
                                                                                   Bytes value) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const LeafPageReader reader(page.memory(), kw, vw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "leaf offsets"));
  const std::size_t n = reader.num_pairs();
  if (n == 0) return std::unexpected(damaged_page(number, "leaf without pairs"));
  const auto search = reader.template position<K>(key);
  if (!search) return std::unexpected(damaged_page(number, "leaf key does not decode"));
  const std::size_t position = search->index;
  const bool found = search->found;

  // A leaf whose one pair fills a page or more is not copied: the new pair gets a leaf of its
  // own beside it.
  if (!found && n == 1 && must(reader.total_length(), "leaf length") >= page_size) {
    LeafPageBuilder<Mem> builder(*mem_, allocated_, 1, kw, vw);
    builder.push(key, value);
    changed_ = true;
    auto leaf = std::move(builder).build();
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start = value_offset(*leaf, 0, kw, vw);
    WritableValueGuard inserted(std::move(*leaf), start, value.size());
    if (position == 0) {
      return InsertOutcome<V>{
          leaf_page,           PENDING_CHECKSUM, InsertSplit{copy_bytes(key), number, checksum},
          std::move(inserted), std::nullopt,     false};
    }
    return InsertOutcome<V>{
        number,
        checksum,
        InsertSplit{copy_bytes(must(reader.key(0), "leaf key")), leaf_page, PENDING_CHECKSUM},
        std::move(inserted),
        std::nullopt,
        false};
  }

  // In place: a leaf of this transaction with room for the change.
  if (edit_uncommitted_ && mem_->uncommitted(number) &&
      LeafPageEditor::fits_in_place(page.memory(), number.page_order, position, found, kw, vw, key,
                                    value)) {
    std::optional<ValueGuard<V>> previous;
    if (found && keep_previous_) {
      // The old bytes are about to be overwritten: the guard keeps a copy.
      previous =
          ValueGuard<V>::with_owned(copy_bytes(must(reader.entry(position), "leaf pair").second));
    }
    release(std::move(page));
    auto writable = mem_->get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    changed_ = true;
    LeafPageEditor(writable->memory_mut(), kw, vw).insert(position, found, key, value);
    const std::size_t start = value_offset(*writable, position, kw, vw);
    return InsertOutcome<V>{number,
                            PENDING_CHECKSUM,
                            std::nullopt,
                            WritableValueGuard(std::move(*writable), start, value.size()),
                            std::move(previous),
                            found};
  }

  // Rebuild: the old pairs with the new one in its place, on one new leaf or split in two.
  LeafPageBuilder<Mem> builder(*mem_, allocated_, n + 1, kw, vw);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == position) {
      builder.push(key, value);
      if (found) continue;
    }
    const auto pair = must(reader.entry(i), "leaf pair");
    builder.push(pair.first, pair.second);
  }
  if (position == n) builder.push(key, value);

  changed_ = true;
  std::optional<InsertOutcome<V>> outcome;
  if (builder.should_split()) {
    auto split = std::move(builder).build_split();
    if (!split) return std::unexpected(split.error());
    const PageNumber left = split->left.page_number(), right = split->right.page_number();
    const std::size_t d = LeafPageReader(split->left.memory(), kw, vw).num_pairs();
    engine_assert(d >= 1 && d < n + (found ? 0 : 1), "a leaf split leaves a half empty");
    const bool in_left = position < d;
    WritablePage& holder = in_left ? split->left : split->right;
    const std::size_t start = value_offset(holder, in_left ? position : position - d, kw, vw);
    outcome.emplace(InsertOutcome<V>{
        left, PENDING_CHECKSUM, InsertSplit{copy_bytes(split->separator), right, PENDING_CHECKSUM},
        WritableValueGuard(std::move(holder), start, value.size()), std::nullopt, found});
  } else {
    auto leaf = std::move(builder).build();
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start = value_offset(*leaf, position, kw, vw);
    outcome.emplace(InsertOutcome<V>{leaf_page, PENDING_CHECKSUM, std::nullopt,
                                     WritableValueGuard(std::move(*leaf), start, value.size()),
                                     std::nullopt, found});
  }

  // Only now, with its replacement built, is the old leaf let go.
  if (found) {
    const std::size_t start = must(reader.value_start(position), "leaf value start");
    const std::size_t end = must(reader.value_end(position), "leaf value end");
    if (edit_uncommitted_ && mem_->uncommitted(number)) {
      // Freed at once; its number may be handed out again while the guard still reads the
      // old bytes from the buffer it keeps.
      SharedPageBuffer buffer = page.buffer();
      release(std::move(page));
      if (auto freed = free_now(number); !freed) return std::unexpected(freed.error());
      outcome->previous = ValueGuard<V>::with_detached(std::move(buffer), start, end - start);
    } else {
      changed_ = true;
      freed_.push_back(number);
      outcome->previous = ValueGuard<V>::with_page(std::move(page), start, end - start);
    }
  } else {
    release(std::move(page));
    if (auto freed = free_page(number); !freed) return std::unexpected(freed.error());
  }
  return std::move(*outcome);
}

template <class K, class V, class Mem>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V, Mem>::insert_branch(
    PageRef page, u128 /*checksum*/, Bytes key, Bytes value) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width;
  const PageNumber number = page.page_number();
  const BranchPageReader reader(page.memory(), kw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
  const std::size_t n = reader.num_keys();
  if (n == 0) return std::unexpected(damaged_page(number, "branch without keys"));
  const auto target = reader.template child_for_key<K>(key);
  if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
  const auto [c, child_number] = *target;
  const u128 child_checksum = must(reader.child_checksum(c), "branch child checksum");
  if (auto bad = bad_descent(number, child_number)) return std::unexpected(*bad);

  auto child_outcome = [&]() -> std::expected<InsertOutcome<V>, StorageError> {
    Descent below_here(path_, number);
    return descend(child_number, child_checksum, key, value);
  }();
  if (!child_outcome) return std::unexpected(child_outcome.error());
  InsertOutcome<V>& below = *child_outcome;

  // The child was edited in place and this branch already marks it pending: the branch's bytes
  // stay as they are, so it is not taken for writing at all.
  if (!below.split && below.page == child_number && below.checksum == PENDING_CHECKSUM &&
      child_checksum == PENDING_CHECKSUM && edit_uncommitted_ && mem_->uncommitted(number)) {
    below.page = number;
    return std::move(below);
  }

  // In place: only the child's slot changes.
  if (!below.split && edit_uncommitted_ && mem_->uncommitted(number)) {
    release(std::move(page));
    auto writable = mem_->get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    changed_ = true;
    BranchPageEditor(writable->memory_mut()).set_child(c, below.page, below.checksum);
    below.page = number;
    below.checksum = PENDING_CHECKSUM;
    return std::move(below);
  }

  // Rebuild with the child's new page (and its split-off sibling right after it).
  BranchPageBuilder<Mem> builder(*mem_, allocated_, n + 2, kw);
  for (std::size_t i = 0; i <= n; ++i) {
    if (i > 0) builder.push_key(must(reader.key(i - 1), "branch key"));
    if (i == c) {
      builder.push_child(below.page, below.checksum);
      if (below.split) {
        builder.push_key(below.split->separator);
        builder.push_child(below.split->right_page, below.split->right_checksum);
      }
    } else {
      builder.push_child(must(reader.child_page(i), "branch child"),
                         must(reader.child_checksum(i), "branch child checksum"));
    }
  }

  changed_ = true;
  PageNumber new_page;
  std::optional<InsertSplit> split;
  if (builder.should_split()) {
    auto built = std::move(builder).build_split();
    if (!built) return std::unexpected(built.error());
    new_page = built->left.page_number();
    split = InsertSplit{copy_bytes(built->separator), built->right.page_number(), PENDING_CHECKSUM};
  } else {
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    new_page = built->page_number();
  }
  release(std::move(page));
  if (auto freed = free_page(number); !freed) return std::unexpected(freed.error());
  return InsertOutcome<V>{new_page,
                          PENDING_CHECKSUM,
                          std::move(split),
                          std::move(below.inserted),
                          std::move(below.previous),
                          below.replaced};
}

template <class K, class V, class Mem>
std::expected<std::optional<ValueGuard<V>>, StorageError> BtreeMutator<K, V, Mem>::delete_key(
    Bytes key) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  if (kw) engine_assert(key.size() == *kw, "key length differs from its type's width");
  if (!root_) return std::nullopt;

  const TreeRoot old = *root_;
  auto page = mem_->get_page(old.root, false);
  if (!page) return std::unexpected(page.error());
  auto result = delete_helper(std::move(*page), old.checksum, key);
  if (!result) return std::unexpected(result.error());
  if (!result->removed) return std::nullopt;
  if (old.length == 0) return std::unexpected(StorageError::corrupted("tree length underflows"));
  const std::uint64_t length = old.length - 1;

  std::optional<TreeRoot> new_root;
  if (auto* subtree = std::get_if<DeleteSubtree>(&result->outcome)) {
    new_root = TreeRoot{subtree->page, subtree->checksum, length};
  } else if (auto* branch = std::get_if<DeleteUnderfullBranch>(&result->outcome)) {
    // A root branch may stay less than a third full.
    new_root = TreeRoot{branch->page, branch->checksum, length};
  } else if (auto* only = std::get_if<DeleteOnlyChild>(&result->outcome)) {
    // The tree loses one level.
    new_root = TreeRoot{only->page, only->checksum, length};
  } else if (auto* leaf = std::get_if<DeleteUnderfullLeaf>(&result->outcome)) {
    // A root leaf has no neighbour to merge with: it is rebuilt alone.
    const LeafPageReader reader(leaf->leaf.memory(), kw, vw);
    if (reader.num_pairs() - 1 != length) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("tree length {} does not match its root leaf of {} pairs", old.length,
                      reader.num_pairs())));
    }
    LeafPageBuilder<Mem> builder(*mem_, allocated_, reader.num_pairs() - 1, kw, vw);
    engine_assert(builder.push_all_except(reader, leaf->deleted_pair), "leaf pair");
    changed_ = true;
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    new_root = TreeRoot{built->page_number(), PENDING_CHECKSUM, length};
  }
  // DeleteEmptied: the tree has no root any more.
  root_ = new_root;
  return std::move(result->removed);
}

template <class K, class V, class Mem>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V, Mem>::delete_helper(PageRef page,
                                                                                    u128 checksum,
                                                                                    Bytes key) {
  using namespace mutator_detail;
  const Bytes bytes = page.memory();
  if (bytes.size() < 4) return std::unexpected(damaged_page(page.page_number(), "too short"));
  switch (bytes[0]) {
    case LEAF:
      return delete_leaf(std::move(page), checksum, key);
    case BRANCH:
      return delete_branch(std::move(page), checksum, key);
    default:
      return std::unexpected(damaged_page(page.page_number(), "unknown page type"));
  }
}

template <class K, class V, class Mem>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V, Mem>::delete_leaf(PageRef page,
                                                                                  u128 checksum,
                                                                                  Bytes key) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const LeafPageReader reader(page.memory(), kw, vw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "leaf offsets"));
  const std::size_t n = reader.num_pairs();
  if (n == 0) return std::unexpected(damaged_page(number, "leaf without pairs"));
  const auto search = reader.template position<K>(key);
  if (!search) return std::unexpected(damaged_page(number, "leaf key does not decode"));
  if (!search->found) return DeleteResult<V>{DeleteSubtree{number, checksum}, std::nullopt};
  const std::size_t i = search->index;

  const std::uint64_t kv = must(reader.length_of_pairs(0, n), "leaf pair bytes") -
                           must(reader.length_of_pairs(i, i + 1), "leaf pair bytes");
  const std::uint64_t need = leaf_required_bytes(n - 1, kv, 0, kw, vw);
  const bool modifiable = edit_uncommitted_ && mem_->uncommitted(number);
  const std::size_t start = must(reader.value_start(i), "leaf value start");
  const std::size_t end = must(reader.value_end(i), "leaf value end");

  // In place: the leaf keeps at least half a page. The pair leaves the page now and the guard
  // keeps a copy of the value, so that the tree and its length agree at once and no removal is
  // left pending in a page that later edits may change.
  if (modifiable && n >= 2 && need >= page_size / 2) {
    auto removed = ValueGuard<V>::with_owned(copy_bytes(page.memory().subspan(start, end - start)));
    release(std::move(page));
    auto writable = mem_->get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    changed_ = true;
    LeafPageEditor(writable->memory_mut(), kw, vw).remove(i);
    return DeleteResult<V>{DeleteSubtree{number, PENDING_CHECKSUM}, std::move(removed)};
  }

  DeleteOutcome outcome;
  if (n == 1) {
    outcome = DeleteEmptied{};
  } else if (need < page_size / 3) {
    outcome = DeleteUnderfullLeaf{page, i};
  } else {
    LeafPageBuilder<Mem> builder(*mem_, allocated_, n - 1, kw, vw);
    engine_assert(builder.push_all_except(reader, i), "leaf pair");
    changed_ = true;
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    outcome = DeleteSubtree{built->page_number(), PENDING_CHECKSUM};
  }

  changed_ = true;
  std::optional<ValueGuard<V>> removed;
  if (modifiable) {
    SharedPageBuffer buffer = page.buffer();
    release(std::move(page));
    if (auto freed = free_now(number); !freed) return std::unexpected(freed.error());
    removed = ValueGuard<V>::with_detached(std::move(buffer), start, end - start);
  } else {
    freed_.push_back(number);
    removed = ValueGuard<V>::with_page(std::move(page), start, end - start);
  }
  return DeleteResult<V>{std::move(outcome), std::move(removed)};
}

template <class K, class V, class Mem>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V, Mem>::delete_branch(PageRef page,
                                                                                    u128 checksum,
                                                                                    Bytes key) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const BranchPageReader reader(page.memory(), kw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
  const std::size_t k = reader.num_keys();
  if (k == 0) return std::unexpected(damaged_page(number, "branch without keys"));
  const auto target = reader.template child_for_key<K>(key);
  if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
  const auto [ci, child_number] = *target;
  const u128 child_checksum = must(reader.child_checksum(ci), "branch child checksum");
  if (auto bad = bad_descent(number, child_number)) return std::unexpected(*bad);

  auto below = [&]() -> std::expected<DeleteResult<V>, StorageError> {
    Descent below_here(path_, number);
    auto child = mem_->get_page(child_number, false);
    if (!child) return std::unexpected(child.error());
    return delete_helper(std::move(*child), child_checksum, key);
  }();
  if (!below) return std::unexpected(below.error());
  if (!below->removed) return DeleteResult<V>{DeleteSubtree{number, checksum}, std::nullopt};

  auto child_entry = [&](std::size_t i) {
    return BranchChild{must(reader.child_page(i), "branch child"),
                       must(reader.child_checksum(i), "branch child checksum")};
  };
  auto key_at = [&](std::size_t i) { return must(reader.key(i), "branch key"); };
  // Every child and key of this branch, child ci given as `replacement`.
  auto push_replacing = [&](BranchPageBuilder<Mem>& builder, BranchChild replacement) {
    for (std::size_t i = 0; i <= k; ++i) {
      const BranchChild entry = i == ci ? replacement : child_entry(i);
      builder.push_child(entry.page, entry.checksum);
      if (i < k) builder.push_key(key_at(i));
    }
  };

  // The child is complete: only its slot changes.
  if (auto* subtree = std::get_if<DeleteSubtree>(&below->outcome)) {
    const bool slot_unchanged = subtree->page == child_number &&
                                subtree->checksum == PENDING_CHECKSUM &&
                                child_checksum == PENDING_CHECKSUM;
    if (slot_unchanged && edit_uncommitted_ && mem_->uncommitted(number)) {
      // Edited in place below, already marked pending here: this branch's bytes stay.
      return DeleteResult<V>{DeleteSubtree{number, PENDING_CHECKSUM}, std::move(below->removed)};
    }
    if (edit_uncommitted_ && mem_->uncommitted(number)) {
      release(std::move(page));
      auto writable = mem_->get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      changed_ = true;
      BranchPageEditor(writable->memory_mut()).set_child(ci, subtree->page, subtree->checksum);
      return DeleteResult<V>{DeleteSubtree{number, PENDING_CHECKSUM}, std::move(below->removed)};
    }
    BranchPageBuilder<Mem> builder(*mem_, allocated_, k + 1, kw);
    push_replacing(builder, BranchChild{subtree->page, subtree->checksum});
    changed_ = true;
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    const PageNumber new_page = built->page_number();
    release(std::move(page));
    if (auto freed = free_page(number); !freed) return std::unexpected(freed.error());
    return DeleteResult<V>{DeleteSubtree{new_page, PENDING_CHECKSUM}, std::move(below->removed)};
  }

  BranchPageBuilder<Mem> builder(*mem_, allocated_, k + 1, kw);  // the branch replacing this one
  std::optional<PageRef> partner;       // released after the rebuild, unless it stays in place
  std::optional<PageRef> child_branch;  // an underfull child branch, released after the partner
  std::vector<std::uint8_t> separator;  // of a merged page that was split again

  if (std::holds_alternative<DeleteEmptied>(below->outcome)) {
    // The child is gone, and with it the separator after it (before it, for the last child).
    for (std::size_t j = 0; j <= k; ++j) {
      if (j != ci) builder.push_child(child_entry(j).page, child_entry(j).checksum);
    }
    const std::size_t key_limit = k - (ci == k ? 1 : 0);
    for (std::size_t j = 0; j < key_limit; ++j) {
      if (j != ci) builder.push_key(key_at(j));
    }
  } else {
    // Merge with the left neighbour; the first child takes its right neighbour.
    const std::size_t m = ci >= 1 ? ci - 1 : 1;
    // The partner is merged and freed with the child: it must be a page of its own.
    if (auto bad = bad_descent(number, child_entry(m).page)) return std::unexpected(*bad);
    if (child_entry(m).page == child_number) {
      return std::unexpected(damaged_page(number, "two children name the same page"));
    }
    auto partner_page = mem_->get_page(child_entry(m).page, false);
    if (!partner_page) return std::unexpected(partner_page.error());
    partner.emplace(std::move(*partner_page));
    const PageNumber partner_number = partner->page_number();
    const std::uint8_t partner_type = partner->memory()[0];
    const Bytes between = key_at(std::min(ci, m));

    MergedChildren merged;
    bool partner_stays = false;

    if (auto* leaf = std::get_if<DeleteUnderfullLeaf>(&below->outcome)) {
      if (partner_type != LEAF) {
        return std::unexpected(damaged_page(partner_number, "sibling of a leaf is no leaf"));
      }
      const LeafPageReader underfull(leaf->leaf.memory(), kw, vw);
      const LeafPageReader sibling(partner->memory(), kw, vw);
      if (!sibling.well_formed()) {
        return std::unexpected(damaged_page(partner_number, "leaf offsets"));
      }
      if (sibling.num_pairs() == 1 && must(sibling.total_length(), "leaf length") >= page_size) {
        // A sibling whose one pair fills a page is never merged: the underfull leaf is rebuilt
        // alone and the sibling stays where it is.
        LeafPageBuilder<Mem> rebuilt(*mem_, allocated_, underfull.num_pairs() - 1, kw, vw);
        engine_assert(rebuilt.push_all_except(underfull, leaf->deleted_pair), "leaf pair");
        changed_ = true;
        auto built = std::move(rebuilt).build();
        if (!built) return std::unexpected(built.error());
        push_replacing(builder, BranchChild{built->page_number(), PENDING_CHECKSUM});
        partner_stays = true;
      } else {
        LeafPageBuilder<Mem> combined(*mem_, allocated_,
                                      underfull.num_pairs() + sibling.num_pairs() - 1, kw, vw);
        const bool ok = ci < m ? combined.push_all_except(underfull, leaf->deleted_pair) &&
                                     combined.push_all_except(sibling, std::nullopt)
                               : combined.push_all_except(sibling, std::nullopt) &&
                                     combined.push_all_except(underfull, leaf->deleted_pair);
        engine_assert(ok, "leaf pair");
        changed_ = true;
        if (combined.should_split()) {
          auto built = std::move(combined).build_split();
          if (!built) return std::unexpected(built.error());
          separator = copy_bytes(built->separator);
          merged.children = {{built->left.page_number(), PENDING_CHECKSUM},
                             {built->right.page_number(), PENDING_CHECKSUM}};
          merged.key = Bytes(separator);
        } else {
          auto built = std::move(combined).build();
          if (!built) return std::unexpected(built.error());
          merged.children = {{built->page_number(), PENDING_CHECKSUM}};
        }
      }
    } else {
      if (partner_type != BRANCH) {
        return std::unexpected(damaged_page(partner_number, "sibling of a branch is no branch"));
      }
      const BranchPageReader sibling(partner->memory(), kw);
      if (!sibling.well_formed()) {
        return std::unexpected(damaged_page(partner_number, "branch offsets"));
      }
      // The separator between the two children moves down into the merged branch.
      BranchPageBuilder<Mem> combined(*mem_, allocated_, 2 * k + 4, kw);
      bool ok = true;
      if (auto* branch = std::get_if<DeleteUnderfullBranch>(&below->outcome)) {
        auto p = mem_->get_page(branch->page, false);
        if (!p) return std::unexpected(p.error());
        child_branch.emplace(std::move(*p));
        const BranchPageReader underfull(child_branch->memory(), kw);
        engine_assert(underfull.well_formed(), "a branch built by this delete is damaged");
        if (ci < m) {
          ok = combined.push_all(underfull);
          combined.push_key(between);
          ok = ok && combined.push_all(sibling);
        } else {
          ok = combined.push_all(sibling);
          combined.push_key(between);
          ok = ok && combined.push_all(underfull);
        }
      } else if (auto* only = std::get_if<DeleteOnlyChild>(&below->outcome)) {
        if (ci < m) {
          combined.push_child(only->page, only->checksum);
          combined.push_key(between);
          ok = combined.push_all(sibling);
        } else {
          ok = combined.push_all(sibling);
          combined.push_key(between);
          combined.push_child(only->page, only->checksum);
        }
      } else {
        internal_error("a complete subtree reached the merge step");
      }
      engine_assert(ok, "branch entries");
      changed_ = true;
      if (combined.should_split()) {
        auto built = std::move(combined).build_split();
        if (!built) return std::unexpected(built.error());
        separator = copy_bytes(built->separator);
        merged.children = {{built->left.page_number(), PENDING_CHECKSUM},
                           {built->right.page_number(), PENDING_CHECKSUM}};
        merged.key = Bytes(separator);
      } else {
        auto built = std::move(combined).build();
        if (!built) return std::unexpected(built.error());
        merged.children = {{built->page_number(), PENDING_CHECKSUM}};
      }
    }

    if (partner_stays) {
      partner.reset();
    } else {
      // The two children become the merged page(s); the key that separated them is gone (or
      // moved down), the one after the pair stays.
      const std::size_t after = std::max(ci, m);
      for (std::size_t i = 0; i <= k; ++i) {
        if (i == ci) continue;
        if (i != m) {
          builder.push_child(child_entry(i).page, child_entry(i).checksum);
          if (i < k) builder.push_key(key_at(i));
          continue;
        }
        builder.push_child(merged.children[0].page, merged.children[0].checksum);
        if (merged.key) {
          builder.push_key(*merged.key);
          builder.push_child(merged.children[1].page, merged.children[1].checksum);
        }
        if (after < k) builder.push_key(key_at(after));
      }
    }
  }

  // One child left means the branch disappears; otherwise a new branch, underfull when it uses
  // less than a third of a page.
  changed_ = true;
  auto rebuilt = std::move(builder).rebuild(page_size);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  DeleteOutcome outcome;
  switch (rebuilt->kind) {
    case BranchRebuild::Kind::OnlyChild:
      outcome = DeleteOnlyChild{rebuilt->page, rebuilt->checksum};
      break;
    case BranchRebuild::Kind::Partial:
      outcome = DeleteUnderfullBranch{rebuilt->page, rebuilt->checksum};
      break;
    case BranchRebuild::Kind::Complete:
      outcome = DeleteSubtree{rebuilt->page, rebuilt->checksum};
      break;
  }
  (void)vw;

  // Release the partner, then the underfull child branch, then this branch.
  if (partner) {
    const PageNumber p = partner->page_number();
    partner.reset();
    if (auto freed = free_page(p); !freed) return std::unexpected(freed.error());
  }
  if (child_branch) {
    const PageNumber p = child_branch->page_number();
    child_branch.reset();
    if (auto freed = free_page(p); !freed) return std::unexpected(freed.error());
  }
  release(std::move(page));
  if (auto freed = free_page(number); !freed) return std::unexpected(freed.error());
  return DeleteResult<V>{std::move(outcome), std::move(below->removed)};
}

template <class K, class V, class Mem>
std::expected<void, StorageError> BtreeMutator<K, V, Mem>::update_in_place(Bytes key, Bytes value) {
  if (!root_) internal_error("Key not found (tree is empty)");
  const PageNumber root = root_->root;
  engine_assert(mem_->uncommitted(root),
                "assertion failed: self.mem.uncommitted(page.get_page_number())");
  auto page = mem_->get_page_mut(root);
  if (!page) return std::unexpected(page.error());
  broken_update_promise_.reset();
  auto result = update_in_place_helper(std::move(*page), key, value);
  if (!result && broken_update_promise_) {
    // The pages are released now. A sound tree means the caller broke its promise, a bug that
    // stops the engine; keys out of order mean the file is damaged.
    auto ordered = keys_in_order(root, std::nullopt, std::nullopt, 0);
    if (!ordered) return std::unexpected(ordered.error());
    if (*ordered) internal_error(*broken_update_promise_);
    return result;
  }
  if (!result) return result;
  // The page number and the length stay; the checksum is computed at commit.
  root_->checksum = PENDING_CHECKSUM;
  return {};
}

template <class K, class V, class Mem>
std::expected<void, StorageError> BtreeMutator<K, V, Mem>::update_in_place_helper(WritablePage page,
                                                                                  Bytes key,
                                                                                  Bytes value) {
  using namespace mutator_detail;
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  engine_assert(mem_->uncommitted(number),
                "assertion failed: self.mem.uncommitted(page.get_page_number())");
  switch (page.memory()[0]) {
    case LEAF: {
      const LeafPageReader reader(page.memory(), kw, vw);
      if (!reader.well_formed()) return std::unexpected(damaged_page(number, "leaf offsets"));
      const auto search = reader.template position<K>(key);
      if (!search) return std::unexpected(damaged_page(number, "leaf key does not decode"));
      // The caller promises the key is here with a value at least this long. In a damaged file
      // (keys out of order) the promise can fail without any bug: update_in_place tells which.
      if (!search->found) {
        broken_update_promise_ = "assertion failed: found";
        return std::unexpected(damaged_page(number, "keys out of order"));
      }
      const std::size_t i = search->index;
      const std::size_t old_len = must(reader.value_end(i), "leaf value end") -
                                  must(reader.value_start(i), "leaf value start");
      if (value.size() > old_len) {
        broken_update_promise_ = "assertion failed: value.len() <= old_len";
        return std::unexpected(damaged_page(number, "keys out of order"));
      }
      LeafPageEditor(page.memory_mut(), kw, vw).insert(i, true, key, value);
      return {};
    }
    case BRANCH: {
      const BranchPageReader reader(page.memory(), kw);
      if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
      const auto target = reader.template child_for_key<K>(key);
      if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
      const auto [i, child_number] = *target;
      // A damaged number copied into this transaction's pages may name a page on this path.
      if (auto bad = bad_descent(number, child_number)) return std::unexpected(*bad);
      if (!mem_->uncommitted(child_number)) {
        broken_update_promise_ = "assertion failed: self.mem.uncommitted(page.get_page_number())";
        return std::unexpected(damaged_page(number, "keys out of order"));
      }
      auto result = [&]() -> std::expected<void, StorageError> {
        Descent below_here(path_, number);
        auto child = mem_->get_page_mut(child_number);
        if (!child) return std::unexpected(child.error());
        return update_in_place_helper(std::move(*child), key, value);
      }();
      if (!result) return result;
      // The child's bytes changed, so its stored checksum is stale until the commit.
      BranchPageEditor(page.memory_mut()).set_child(i, child_number, PENDING_CHECKSUM);
      return {};
    }
    default:
      internal_error("internal error: entered unreachable code");
  }
}

template <class K, class V, class Mem>
std::expected<bool, StorageError> BtreeMutator<K, V, Mem>::keys_in_order(PageNumber number,
                                                                         std::optional<Bytes> lower,
                                                                         std::optional<Bytes> upper,
                                                                         int depth) const {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  // Deeper than any tree of this format can be: a cycle of damaged child numbers.
  if (depth > 64) return false;
  auto page = mem_->get_page(number, false);
  if (!page) return std::unexpected(page.error());
  const Bytes bytes = page->memory();
  if (bytes.size() < 4) return false;
  // Every key k must satisfy lower < k <= upper and follow the previous key strictly.
  auto in_bounds = [&](Bytes k, std::optional<Bytes>& previous) -> bool {
    const auto above = previous ? previous : lower;
    if (above) {
      auto order = K::compare(*above, k);
      if (!order || *order != Ordering::Less) return false;
    }
    if (upper) {
      auto order = K::compare(k, *upper);
      if (!order || *order == Ordering::Greater) return false;
    }
    previous = k;
    return true;
  };
  std::optional<Bytes> previous;
  if (bytes[0] == LEAF) {
    const LeafPageReader reader(bytes, kw, vw);
    if (!reader.well_formed()) return false;
    for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
      auto k = reader.key(i);
      if (!k || !in_bounds(*k, previous)) return false;
    }
    return true;
  }
  if (bytes[0] != BRANCH) return false;
  const BranchPageReader reader(bytes, kw);
  if (!reader.well_formed()) return false;
  for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
    auto child = reader.child_page(i);
    if (!child) return false;
    std::optional<Bytes> child_upper = upper;
    if (i < reader.num_keys()) {
      auto k = reader.key(i);
      if (!k) return false;
      child_upper = *k;
    }
    auto ordered = keys_in_order(*child, previous ? previous : lower, child_upper, depth + 1);
    if (!ordered || !*ordered) return ordered;
    if (i < reader.num_keys()) {
      std::optional<Bytes> separator_previous = previous;
      if (!in_bounds(*child_upper, separator_previous)) return false;
      previous = *child_upper;
    }
  }
  return true;
}

// Every key and value type pair the engine and the store keep in a tree, built once over the
// page manager in btree_mutator.cpp.
extern template class BtreeMutator<U64Type, StrType>;
extern template class BtreeMutator<StrType, StrType>;
extern template class BtreeMutator<StrType, U64Type>;
extern template class BtreeMutator<StrType, StoredDefinitionBytesType>;
extern template class BtreeMutator<AllocatorStateKeyType, BytesType>;
extern template class BtreeMutator<TransactionIdWithPaginationType, PageListType>;
extern template class BtreeMutator<SavepointIdType, SerializedSavepointType>;
extern template class BtreeMutator<UnitType, SavepointIdType>;

}  // namespace zorv
