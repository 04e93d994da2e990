#include "engine/tree_store/btree_mutator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "engine/tree_store/table_tree_base.hpp"

namespace zorv {

namespace {

// ---- Small helpers ----------------------------------------------------------------------------

StorageError damaged_page(PageNumber page, std::string_view what) {
  return StorageError::corrupted(fmt::format("B-tree page {} is damaged: {}", page, what));
}

// Offsets of a page that passed `well_formed` are always there; a miss is a bug here.
template <class T>
T must(std::optional<T> value, std::string_view what) {
  engine_assert(value.has_value(), what);
  return *value;
}

// Lets go of a page handle now instead of at the end of the scope.
void release(PageRef page) {
  (void)page;
}

std::vector<std::uint8_t> copy_bytes(Bytes bytes) {
  return {bytes.begin(), bytes.end()};
}

using Pair = std::pair<Bytes, Bytes>;

std::uint64_t leaf_size(std::span<const Pair> pairs, Width kw, Width vw) {
  std::uint64_t key_bytes = 0, value_bytes = 0;
  for (const auto& [k, v] : pairs) {
    key_bytes += k.size();
    value_bytes += v.size();
  }
  return leaf_required_bytes(pairs.size(), key_bytes, value_bytes, kw, vw);
}

// A leaf needing more than a page is split when it has two pairs or more; a single pair gets a
// larger page instead.
bool leaf_needs_split(std::span<const Pair> pairs, std::uint32_t page_size, Width kw, Width vw) {
  return pairs.size() >= 2 && leaf_size(pairs, kw, vw) > page_size;
}

// Pages are allocated and recorded under the tracker's lock, then written.
std::expected<WritablePage, StorageError> build_leaf(PageManager& mem, LockedPageTracker& tracker,
                                                     std::span<const Pair> pairs, Width kw,
                                                     Width vw) {
  engine_assert(!pairs.empty(), "a leaf needs at least one pair");
  std::lock_guard lock(tracker.mutex);
  auto page = mem.allocate(leaf_size(pairs, kw, vw), true);
  if (!page) return std::unexpected(page.error());
  tracker.tracker.record_allocation(page->page_number());
  write_leaf(page->memory_mut(), pairs, kw, vw);
  return page;
}

struct LeafSplit {
  WritablePage left;
  std::vector<std::uint8_t> separator;  // the left leaf's last key
  WritablePage right;
  std::size_t left_pairs;
};

// The left leaf takes the first pairs whose bytes reach half of all (at least one pair, and at
// least one pair is left for the right leaf); each half gets a page of its own size.
std::expected<LeafSplit, StorageError> build_leaf_split(PageManager& mem,
                                                        LockedPageTracker& tracker,
                                                        std::span<const Pair> pairs, Width kw,
                                                        Width vw) {
  const std::size_t d = leaf_split_point(pairs);
  engine_assert(d >= 1 && d < pairs.size(), "a leaf split leaves a half empty");
  auto left = build_leaf(mem, tracker, pairs.first(d), kw, vw);
  if (!left) return std::unexpected(left.error());
  auto right = build_leaf(mem, tracker, pairs.subspan(d), kw, vw);
  if (!right) return std::unexpected(right.error());
  return LeafSplit{std::move(*left), copy_bytes(pairs[d - 1].first), std::move(*right), d};
}

// Children and separator keys gathered for a new branch. Keys are slices of pages (or owned
// separators) that stay alive until the branch is built.
struct BranchParts {
  std::vector<BranchChild> children;
  std::vector<Bytes> keys;
  std::uint64_t key_bytes = 0;

  void push_child(PageNumber page, u128 checksum) { children.push_back({page, checksum}); }
  void push_key(Bytes key) {
    keys.push_back(key);
    key_bytes += key.size();
  }
  void append(const BranchParts& other) {
    children.insert(children.end(), other.children.begin(), other.children.end());
    for (Bytes key : other.keys) push_key(key);
  }
  std::uint64_t required_bytes(Width kw) const {
    return branch_required_bytes(keys.size(), key_bytes, kw);
  }
  // Only a branch of three keys or more is split; a smaller one gets a larger page.
  bool needs_split(std::uint32_t page_size, Width kw) const {
    return required_bytes(kw) > page_size && keys.size() >= 3;
  }
};

// Every child and key of a branch, in order; false when the page is damaged.
bool push_all(BranchParts& parts, const BranchPageReader& reader) {
  const std::size_t n = reader.num_keys();
  for (std::size_t i = 0; i <= n; ++i) {
    auto page = reader.child_page(i);
    auto checksum = reader.child_checksum(i);
    if (!page || !checksum) return false;
    parts.push_child(*page, *checksum);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto key = reader.key(i);
    if (!key) return false;
    parts.push_key(*key);
  }
  return true;
}

std::expected<WritablePage, StorageError> build_branch(PageManager& mem, LockedPageTracker& tracker,
                                                       std::span<const BranchChild> children,
                                                       std::span<const Bytes> keys, Width kw) {
  std::uint64_t key_bytes = 0;
  for (Bytes key : keys) key_bytes += key.size();
  std::lock_guard lock(tracker.mutex);
  auto page = mem.allocate(branch_required_bytes(keys.size(), key_bytes, kw), true);
  if (!page) return std::unexpected(page.error());
  tracker.tracker.record_allocation(page->page_number());
  write_branch(page->memory_mut(), children, keys, kw);
  return page;
}

std::expected<WritablePage, StorageError> build_branch(PageManager& mem, LockedPageTracker& tracker,
                                                       const BranchParts& parts, Width kw) {
  return build_branch(mem, tracker, parts.children, parts.keys, kw);
}

struct BranchSplit {
  WritablePage left;
  std::vector<std::uint8_t> middle;  // moves up into the parent, stored in neither half
  WritablePage right;
};

// With k keys and h = k / 2: keys 0..h-1 left, key h up, keys h+1..k-1 right.
std::expected<BranchSplit, StorageError> build_branch_split(PageManager& mem,
                                                            LockedPageTracker& tracker,
                                                            const BranchParts& parts, Width kw) {
  const std::size_t k = parts.keys.size();
  engine_assert(k >= 3, "assertion failed: self.keys.len() >= 3");
  engine_assert(parts.children.size() == k + 1, "branch needs one child more than keys");
  const std::size_t h = k / 2;
  std::span<const BranchChild> children(parts.children);
  std::span<const Bytes> keys(parts.keys);
  auto left = build_branch(mem, tracker, children.first(h + 1), keys.first(h), kw);
  if (!left) return std::unexpected(left.error());
  auto right = build_branch(mem, tracker, children.subspan(h + 1), keys.subspan(h + 1), kw);
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(*left), copy_bytes(keys[h]), std::move(*right)};
}

// The pairs of a leaf in order, all but `except`.
bool pairs_except(const LeafPageReader& reader, std::optional<std::size_t> except,
                  std::vector<Pair>& out) {
  for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
    if (except && *except == i) continue;
    auto entry = reader.entry(i);
    if (!entry) return false;
    out.push_back(*entry);
  }
  return true;
}

}  // namespace

// ---- BtreeMutator -----------------------------------------------------------------------------

template <class K, class V>
BtreeMutator<K, V>::BtreeMutator(std::optional<TreeRoot>& root, SharedPageManager mem,
                                 std::vector<PageNumber>& freed, SharedPageTracker allocated,
                                 bool edit_uncommitted)
    : root_(root),
      mem_(std::move(mem)),
      freed_(freed),
      allocated_(std::move(allocated)),
      edit_uncommitted_(edit_uncommitted) {}

template <class K, class V>
std::expected<void, StorageError> BtreeMutator<K, V>::free_page(PageNumber page) {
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

template <class K, class V>
auto BtreeMutator<K, V>::insert_at_root(Bytes key, Bytes value)
    -> std::expected<RootInsert, StorageError> {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  if (kw) engine_assert(key.size() == *kw, "key length differs from its type's width");
  if (vw) engine_assert(value.size() == *vw, "value length differs from its type's width");

  if (!root_) {
    const Pair pair[1] = {{key, value}};
    changed_ = true;
    auto leaf = build_leaf(*mem_, *allocated_, pair, kw, vw);
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start =
        must(LeafPageReader(leaf->memory(), kw, vw).value_start(0), "new leaf without its value");
    root_ = TreeRoot{leaf_page, PENDING_CHECKSUM, 1};
    return RootInsert{WritableValueGuard(std::move(*leaf), start, value.size()), std::nullopt};
  }

  const TreeRoot old = *root_;
  auto page = mem_->get_page(old.root);
  if (!page) return std::unexpected(page.error());
  auto outcome = insert_helper(std::move(*page), old.checksum, key, value);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->previous) {
    // Replacing a value keeps the length.
  } else if (old.length == UINT64_MAX) {
    return std::unexpected(StorageError::corrupted("tree length overflows"));
  }
  const std::uint64_t length = outcome->previous ? old.length : old.length + 1;

  TreeRoot new_root{outcome->page, outcome->checksum, length};
  if (outcome->split) {
    // The top split: a new root branch of one key and two children; the only way the tree
    // grows in height.
    const BranchChild children[2] = {{outcome->page, outcome->checksum},
                                     {outcome->split->right_page, outcome->split->right_checksum}};
    const Bytes keys[1] = {Bytes(outcome->split->separator)};
    auto branch = build_branch(*mem_, *allocated_, children, keys, kw);
    if (!branch) return std::unexpected(branch.error());
    new_root = TreeRoot{branch->page_number(), PENDING_CHECKSUM, length};
  }
  root_ = new_root;
  return RootInsert{std::move(outcome->inserted), std::move(outcome->previous)};
}

template <class K, class V>
std::expected<std::optional<ValueGuard<V>>, StorageError> BtreeMutator<K, V>::insert(Bytes key,
                                                                                     Bytes value) {
  auto result = insert_at_root(key, value);
  if (!result) return std::unexpected(result.error());
  // The new value's page goes back to the write buffer here.
  return std::move(result->previous);
}

template <class K, class V>
std::expected<WritableValueGuard, StorageError> BtreeMutator<K, V>::insert_zero_filled(
    Bytes key, std::uint32_t value_length) {
  const std::vector<std::uint8_t> zeros(value_length, 0);
  auto result = insert_at_root(key, zeros);
  if (!result) return std::unexpected(result.error());
  result->previous.reset();
  return std::move(result->inserted);
}

template <class K, class V>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V>::insert_helper(PageRef page,
                                                                                u128 checksum,
                                                                                Bytes key,
                                                                                Bytes value) {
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

template <class K, class V>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V>::insert_leaf(PageRef page,
                                                                              u128 checksum,
                                                                              Bytes key,
                                                                              Bytes value) {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const LeafPageReader reader(page.memory(), kw, vw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "leaf offsets"));
  const std::size_t n = reader.num_pairs();
  const auto search = reader.template position<K>(key);
  if (!search) return std::unexpected(damaged_page(number, "leaf key does not decode"));
  const std::size_t position = search->index;
  const bool found = search->found;

  // A leaf whose one pair fills a page or more is not copied: the new pair gets a leaf of its
  // own beside it.
  if (!found && n == 1 && must(reader.total_length(), "leaf length") >= page_size) {
    const Pair pair[1] = {{key, value}};
    changed_ = true;
    auto leaf = build_leaf(*mem_, *allocated_, pair, kw, vw);
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start =
        must(LeafPageReader(leaf->memory(), kw, vw).value_start(0), "new leaf without its value");
    WritableValueGuard inserted(std::move(*leaf), start, value.size());
    if (position == 0) {
      return InsertOutcome<V>{leaf_page, PENDING_CHECKSUM,
                              InsertSplit{copy_bytes(key), number, checksum}, std::move(inserted),
                              std::nullopt};
    }
    return InsertOutcome<V>{
        number, checksum,
        InsertSplit{copy_bytes(must(reader.key(0), "leaf key")), leaf_page, PENDING_CHECKSUM},
        std::move(inserted), std::nullopt};
  }

  // In place: a leaf of this transaction with room for the change.
  if (edit_uncommitted_ && mem_->uncommitted(number) &&
      LeafPageEditor::fits_in_place(page.memory(), number.page_order, position, found, kw, vw, key,
                                    value)) {
    std::optional<ValueGuard<V>> previous;
    if (found) {
      // The old bytes are about to be overwritten: the guard keeps a copy.
      previous =
          ValueGuard<V>::with_owned(copy_bytes(must(reader.entry(position), "leaf pair").second));
    }
    release(std::move(page));
    auto writable = mem_->get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    changed_ = true;
    LeafPageEditor(writable->memory_mut(), kw, vw).insert(position, found, key, value);
    const std::size_t start = must(LeafPageReader(writable->memory(), kw, vw).value_start(position),
                                   "edited leaf without its value");
    return InsertOutcome<V>{number, PENDING_CHECKSUM, std::nullopt,
                            WritableValueGuard(std::move(*writable), start, value.size()),
                            std::move(previous)};
  }

  // Rebuild: the old pairs with the new one in its place, on one new leaf or split in two.
  std::vector<Pair> pairs;
  pairs.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == position) {
      pairs.emplace_back(key, value);
      if (found) continue;
    }
    pairs.push_back(must(reader.entry(i), "leaf pair"));
  }
  if (position == n) pairs.emplace_back(key, value);

  changed_ = true;
  std::optional<InsertOutcome<V>> outcome;
  if (leaf_needs_split(pairs, page_size, kw, vw)) {
    auto split = build_leaf_split(*mem_, *allocated_, pairs, kw, vw);
    if (!split) return std::unexpected(split.error());
    const PageNumber left = split->left.page_number(), right = split->right.page_number();
    const std::size_t d = split->left_pairs;
    WritablePage& holder = position < d ? split->left : split->right;
    const std::size_t index = position < d ? position : position - d;
    const std::size_t start = must(LeafPageReader(holder.memory(), kw, vw).value_start(index),
                                   "split leaf without the new value");
    outcome.emplace(InsertOutcome<V>{
        left, PENDING_CHECKSUM, InsertSplit{std::move(split->separator), right, PENDING_CHECKSUM},
        WritableValueGuard(std::move(holder), start, value.size()), std::nullopt});
  } else {
    auto leaf = build_leaf(*mem_, *allocated_, pairs, kw, vw);
    if (!leaf) return std::unexpected(leaf.error());
    const PageNumber leaf_page = leaf->page_number();
    const std::size_t start = must(LeafPageReader(leaf->memory(), kw, vw).value_start(position),
                                   "new leaf without the new value");
    outcome.emplace(InsertOutcome<V>{leaf_page, PENDING_CHECKSUM, std::nullopt,
                                     WritableValueGuard(std::move(*leaf), start, value.size()),
                                     std::nullopt});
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
      std::lock_guard lock(allocated_->mutex);
      auto freed = mem_->free(number, allocated_->tracker);
      if (!freed) return std::unexpected(freed.error());
      outcome->previous = ValueGuard<V>::with_detached(std::move(buffer), start, end - start);
    } else {
      freed_.push_back(number);
      outcome->previous = ValueGuard<V>::with_page(std::move(page), start, end - start);
    }
  } else {
    release(std::move(page));
    auto freed = free_page(number);
    if (!freed) return std::unexpected(freed.error());
  }
  return std::move(*outcome);
}

template <class K, class V>
std::expected<InsertOutcome<V>, StorageError> BtreeMutator<K, V>::insert_branch(PageRef page,
                                                                                u128 checksum,
                                                                                Bytes key,
                                                                                Bytes value) {
  constexpr Width kw = K::fixed_width;
  (void)checksum;
  const PageNumber number = page.page_number();
  const BranchPageReader reader(page.memory(), kw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
  const std::size_t n = reader.num_keys();
  const auto target = reader.template child_for_key<K>(key);
  if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
  const auto [c, child_number] = *target;
  const u128 child_checksum = must(reader.child_checksum(c), "branch child checksum");

  auto child = mem_->get_page(child_number);
  if (!child) return std::unexpected(child.error());
  auto child_outcome = insert_helper(std::move(*child), child_checksum, key, value);
  if (!child_outcome) return std::unexpected(child_outcome.error());
  InsertOutcome<V>& below = *child_outcome;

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

  // Rebuild with the child's new page (and its split-off sibling after it).
  BranchParts parts;
  parts.children.reserve(n + 2);
  parts.keys.reserve(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    if (i > 0) parts.push_key(must(reader.key(i - 1), "branch key"));
    if (i == c) {
      parts.push_child(below.page, below.checksum);
      if (below.split) {
        parts.push_key(below.split->separator);
        parts.push_child(below.split->right_page, below.split->right_checksum);
      }
    } else {
      parts.push_child(must(reader.child_page(i), "branch child"),
                       must(reader.child_checksum(i), "branch child checksum"));
    }
  }

  changed_ = true;
  PageNumber new_page;
  std::optional<InsertSplit> split;
  if (parts.needs_split(mem_->page_size(), kw)) {
    auto built = build_branch_split(*mem_, *allocated_, parts, kw);
    if (!built) return std::unexpected(built.error());
    new_page = built->left.page_number();
    split = InsertSplit{std::move(built->middle), built->right.page_number(), PENDING_CHECKSUM};
  } else {
    auto built = build_branch(*mem_, *allocated_, parts, kw);
    if (!built) return std::unexpected(built.error());
    new_page = built->page_number();
  }
  release(std::move(page));
  auto freed = free_page(number);
  if (!freed) return std::unexpected(freed.error());
  return InsertOutcome<V>{new_page, PENDING_CHECKSUM, std::move(split), std::move(below.inserted),
                          std::move(below.previous)};
}

template <class K, class V>
std::expected<std::optional<ValueGuard<V>>, StorageError> BtreeMutator<K, V>::delete_key(
    Bytes key) {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  if (kw) engine_assert(key.size() == *kw, "key length differs from its type's width");
  if (!root_) return std::nullopt;

  const TreeRoot old = *root_;
  auto page = mem_->get_page(old.root);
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
    std::vector<Pair> pairs;
    pairs.reserve(reader.num_pairs());
    if (!pairs_except(reader, leaf->deleted_pair, pairs)) {
      return std::unexpected(damaged_page(leaf->leaf.page_number(), "leaf pair"));
    }
    if (pairs.size() != length) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("tree length {} does not match its root leaf of {} pairs", old.length,
                      pairs.size() + 1)));
    }
    changed_ = true;
    auto built = build_leaf(*mem_, *allocated_, pairs, kw, vw);
    if (!built) return std::unexpected(built.error());
    new_root = TreeRoot{built->page_number(), PENDING_CHECKSUM, length};
  }
  // DeleteEmptied: the tree has no root any more.
  root_ = new_root;
  return std::move(result->removed);
}

template <class K, class V>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V>::delete_helper(PageRef page,
                                                                               u128 checksum,
                                                                               Bytes key) {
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

template <class K, class V>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V>::delete_leaf(PageRef page,
                                                                             u128 checksum,
                                                                             Bytes key) {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const LeafPageReader reader(page.memory(), kw, vw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "leaf offsets"));
  const std::size_t n = reader.num_pairs();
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
  // keeps a copy of the value, so that the tree and its length agree at once and a later edit
  // of the same page cannot meet a removal that is still pending.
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
    std::vector<Pair> pairs;
    pairs.reserve(n - 1);
    engine_assert(pairs_except(reader, i, pairs), "leaf pair");
    changed_ = true;
    auto built = build_leaf(*mem_, *allocated_, pairs, kw, vw);
    if (!built) return std::unexpected(built.error());
    outcome = DeleteSubtree{built->page_number(), PENDING_CHECKSUM};
  }

  changed_ = true;
  std::optional<ValueGuard<V>> removed;
  if (modifiable) {
    SharedPageBuffer buffer = page.buffer();
    release(std::move(page));
    std::lock_guard lock(allocated_->mutex);
    auto freed = mem_->free(number, allocated_->tracker);
    if (!freed) return std::unexpected(freed.error());
    removed = ValueGuard<V>::with_detached(std::move(buffer), start, end - start);
  } else {
    freed_.push_back(number);
    removed = ValueGuard<V>::with_page(std::move(page), start, end - start);
  }
  return DeleteResult<V>{std::move(outcome), std::move(removed)};
}

template <class K, class V>
std::expected<DeleteResult<V>, StorageError> BtreeMutator<K, V>::delete_branch(PageRef page,
                                                                               u128 checksum,
                                                                               Bytes key) {
  constexpr Width kw = K::fixed_width, vw = V::fixed_width;
  const PageNumber number = page.page_number();
  const std::uint32_t page_size = mem_->page_size();
  const BranchPageReader reader(page.memory(), kw);
  if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
  const std::size_t k = reader.num_keys();
  const auto target = reader.template child_for_key<K>(key);
  if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
  const auto [ci, child_number] = *target;
  const u128 child_checksum = must(reader.child_checksum(ci), "branch child checksum");

  auto child = mem_->get_page(child_number);
  if (!child) return std::unexpected(child.error());
  auto below = delete_helper(std::move(*child), child_checksum, key);
  if (!below) return std::unexpected(below.error());
  if (!below->removed) return DeleteResult<V>{DeleteSubtree{number, checksum}, std::nullopt};

  auto child_entry = [&](std::size_t i) {
    return BranchChild{must(reader.child_page(i), "branch child"),
                       must(reader.child_checksum(i), "branch child checksum")};
  };
  auto key_at = [&](std::size_t i) { return must(reader.key(i), "branch key"); };

  // The child is complete: only its slot changes.
  if (auto* subtree = std::get_if<DeleteSubtree>(&below->outcome)) {
    if (edit_uncommitted_ && mem_->uncommitted(number)) {
      release(std::move(page));
      auto writable = mem_->get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      changed_ = true;
      BranchPageEditor(writable->memory_mut()).set_child(ci, subtree->page, subtree->checksum);
      return DeleteResult<V>{DeleteSubtree{number, PENDING_CHECKSUM}, std::move(below->removed)};
    }
    BranchParts parts;
    engine_assert(push_all(parts, reader), "branch entries");
    parts.children[ci] = BranchChild{subtree->page, subtree->checksum};
    changed_ = true;
    auto built = build_branch(*mem_, *allocated_, parts, kw);
    if (!built) return std::unexpected(built.error());
    const PageNumber new_page = built->page_number();
    release(std::move(page));
    auto freed = free_page(number);
    if (!freed) return std::unexpected(freed.error());
    return DeleteResult<V>{DeleteSubtree{new_page, PENDING_CHECKSUM}, std::move(below->removed)};
  }

  BranchParts parts;                    // the branch that replaces this one
  std::optional<PageRef> partner;       // released after the rebuild (unless kept in place)
  std::optional<PageRef> child_branch;  // an underfull child branch, released after the partner
  std::vector<std::uint8_t> separator;  // of a merged page split in two

  if (std::holds_alternative<DeleteEmptied>(below->outcome)) {
    // The child is gone, and with it the separator after it (before it, for the last child).
    for (std::size_t j = 0; j <= k; ++j) {
      if (j != ci) parts.push_child(child_entry(j).page, child_entry(j).checksum);
    }
    const std::size_t key_limit = k - (ci == k ? 1 : 0);
    for (std::size_t j = 0; j < key_limit; ++j) {
      if (j != ci) parts.push_key(key_at(j));
    }
  } else {
    // Merge with the left neighbour; the first child takes its right neighbour.
    const std::size_t m = ci >= 1 ? ci - 1 : 1;
    auto partner_page = mem_->get_page(child_entry(m).page);
    if (!partner_page) return std::unexpected(partner_page.error());
    partner.emplace(std::move(*partner_page));
    const PageNumber partner_number = partner->page_number();
    const std::uint8_t partner_type = partner->memory()[0];
    const Bytes between = key_at(std::min(ci, m));

    BranchParts merged;  // what stands in the place of the two children
    bool kept_partner = false;

    if (auto* leaf = std::get_if<DeleteUnderfullLeaf>(&below->outcome)) {
      if (partner_type != LEAF) {
        return std::unexpected(damaged_page(partner_number, "sibling of a leaf is no leaf"));
      }
      const LeafPageReader underfull(leaf->leaf.memory(), kw, vw);
      const LeafPageReader sibling(partner->memory(), kw, vw);
      if (!sibling.well_formed()) {
        return std::unexpected(damaged_page(partner_number, "leaf offsets"));
      }
      std::vector<Pair> pairs;
      pairs.reserve(underfull.num_pairs() + sibling.num_pairs());
      if (sibling.num_pairs() == 1 && must(sibling.total_length(), "leaf length") >= page_size) {
        // A sibling whose one pair fills a page is never merged: the underfull leaf is rebuilt
        // alone and the sibling stays where it is.
        engine_assert(pairs_except(underfull, leaf->deleted_pair, pairs), "leaf pair");
        changed_ = true;
        auto built = build_leaf(*mem_, *allocated_, pairs, kw, vw);
        if (!built) return std::unexpected(built.error());
        engine_assert(push_all(parts, reader), "branch entries");
        parts.children[ci] = BranchChild{built->page_number(), PENDING_CHECKSUM};
        kept_partner = true;
      } else {
        bool ok = ci < m ? pairs_except(underfull, leaf->deleted_pair, pairs) &&
                               pairs_except(sibling, std::nullopt, pairs)
                         : pairs_except(sibling, std::nullopt, pairs) &&
                               pairs_except(underfull, leaf->deleted_pair, pairs);
        engine_assert(ok, "leaf pair");
        changed_ = true;
        if (leaf_needs_split(pairs, page_size, kw, vw)) {
          auto built = build_leaf_split(*mem_, *allocated_, pairs, kw, vw);
          if (!built) return std::unexpected(built.error());
          separator = std::move(built->separator);
          merged.push_child(built->left.page_number(), PENDING_CHECKSUM);
          merged.push_key(separator);
          merged.push_child(built->right.page_number(), PENDING_CHECKSUM);
        } else {
          auto built = build_leaf(*mem_, *allocated_, pairs, kw, vw);
          if (!built) return std::unexpected(built.error());
          merged.push_child(built->page_number(), PENDING_CHECKSUM);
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
      // The separator between the two moves down into the merged branch.
      BranchParts combined;
      if (auto* branch = std::get_if<DeleteUnderfullBranch>(&below->outcome)) {
        auto p = mem_->get_page(branch->page);
        if (!p) return std::unexpected(p.error());
        child_branch.emplace(std::move(*p));
        const BranchPageReader underfull(child_branch->memory(), kw);
        engine_assert(underfull.well_formed(), "a branch built by this delete is damaged");
        bool ok = ci < m ? push_all(combined, underfull) && (combined.push_key(between), true) &&
                               push_all(combined, sibling)
                         : push_all(combined, sibling) && (combined.push_key(between), true) &&
                               push_all(combined, underfull);
        engine_assert(ok, "branch entries");
      } else if (auto* only = std::get_if<DeleteOnlyChild>(&below->outcome)) {
        if (ci < m) {
          combined.push_child(only->page, only->checksum);
          combined.push_key(between);
          push_all(combined, sibling);
        } else {
          push_all(combined, sibling);
          combined.push_key(between);
          combined.push_child(only->page, only->checksum);
        }
      } else {
        internal_error("a complete subtree reached the merge step");
      }
      changed_ = true;
      if (combined.needs_split(page_size, kw)) {
        auto built = build_branch_split(*mem_, *allocated_, combined, kw);
        if (!built) return std::unexpected(built.error());
        separator = std::move(built->middle);
        merged.push_child(built->left.page_number(), PENDING_CHECKSUM);
        merged.push_key(separator);
        merged.push_child(built->right.page_number(), PENDING_CHECKSUM);
      } else {
        auto built = build_branch(*mem_, *allocated_, combined, kw);
        if (!built) return std::unexpected(built.error());
        merged.push_child(built->page_number(), PENDING_CHECKSUM);
      }
    }

    if (kept_partner) {
      partner.reset();
    } else {
      // The two children become the merged page(s); the key that separated them is gone (or
      // moved down), the one after the pair stays.
      for (std::size_t i = 0; i <= k; ++i) {
        if (i == ci) continue;
        if (i != m) {
          parts.push_child(child_entry(i).page, child_entry(i).checksum);
          if (i < k) parts.push_key(key_at(i));
        } else {
          parts.append(merged);
          const std::size_t after = std::max(ci, m);
          if (after < k) parts.push_key(key_at(after));
        }
      }
    }
  }

  // Rebuild: one child left means the branch disappears; otherwise a new branch, underfull when
  // it uses less than a third of a page.
  changed_ = true;
  engine_assert(!parts.children.empty(), "branch rebuild without children");
  DeleteOutcome outcome;
  if (parts.children.size() == 1) {
    outcome = DeleteOnlyChild{parts.children[0].page, parts.children[0].checksum};
  } else {
    auto built = build_branch(*mem_, *allocated_, parts, kw);
    if (!built) return std::unexpected(built.error());
    const PageNumber new_page = built->page_number();
    if (parts.required_bytes(kw) < page_size / 3) {
      outcome = DeleteUnderfullBranch{new_page, PENDING_CHECKSUM};
    } else {
      outcome = DeleteSubtree{new_page, PENDING_CHECKSUM};
    }
  }
  (void)vw;

  // Release the partner, then the underfull child branch, then this branch.
  if (partner) {
    const PageNumber p = partner->page_number();
    partner.reset();
    auto freed = free_page(p);
    if (!freed) return std::unexpected(freed.error());
  }
  if (child_branch) {
    const PageNumber p = child_branch->page_number();
    child_branch.reset();
    auto freed = free_page(p);
    if (!freed) return std::unexpected(freed.error());
  }
  release(std::move(page));
  auto freed = free_page(number);
  if (!freed) return std::unexpected(freed.error());
  return DeleteResult<V>{std::move(outcome), std::move(below->removed)};
}

template <class K, class V>
std::expected<void, StorageError> BtreeMutator<K, V>::update_in_place(Bytes key, Bytes value) {
  if (!root_) internal_error("Key not found (tree is empty)");
  const PageNumber root = root_->root;
  engine_assert(mem_->uncommitted(root),
                "assertion failed: self.mem.uncommitted(page.get_page_number())");
  auto page = mem_->get_page_mut(root);
  if (!page) return std::unexpected(page.error());
  auto result = update_in_place_helper(std::move(*page), key, value);
  if (!result) return result;
  // The page number and the length stay; the checksum is computed at commit.
  root_->checksum = PENDING_CHECKSUM;
  return {};
}

template <class K, class V>
std::expected<void, StorageError> BtreeMutator<K, V>::update_in_place_helper(WritablePage page,
                                                                             Bytes key,
                                                                             Bytes value) {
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
      engine_assert(search->found, "assertion failed: found");
      const std::size_t i = search->index;
      const std::size_t old_len = must(reader.value_end(i), "leaf value end") -
                                  must(reader.value_start(i), "leaf value start");
      engine_assert(value.size() <= old_len, "assertion failed: value.len() <= old_len");
      LeafPageEditor(page.memory_mut(), kw, vw).insert(i, true, key, value);
      return {};
    }
    case BRANCH: {
      const BranchPageReader reader(page.memory(), kw);
      if (!reader.well_formed()) return std::unexpected(damaged_page(number, "branch offsets"));
      const auto target = reader.template child_for_key<K>(key);
      if (!target) return std::unexpected(damaged_page(number, "branch key does not decode"));
      const auto [i, child_number] = *target;
      engine_assert(mem_->uncommitted(child_number),
                    "assertion failed: self.mem.uncommitted(page.get_page_number())");
      auto child = mem_->get_page_mut(child_number);
      if (!child) return std::unexpected(child.error());
      auto result = update_in_place_helper(std::move(*child), key, value);
      if (!result) return result;
      // The child's bytes changed, so its stored checksum is stale until the commit.
      BranchPageEditor(page.memory_mut()).set_child(i, child_number, PENDING_CHECKSUM);
      return {};
    }
    default:
      internal_error("internal error: entered unreachable code");
  }
}

// Every key and value type pair the engine and the store keep in a tree.
template class BtreeMutator<U64Type, StrType>;                    // outbox, sync_log
template class BtreeMutator<StrType, StrType>;                    // cache, ids_locais
template class BtreeMutator<StrType, U64Type>;                    // meta
template class BtreeMutator<StrType, StoredDefinitionBytesType>;  // table catalogues
template class BtreeMutator<AllocatorStateKeyType, BytesType>;    // allocator_state
template class BtreeMutator<TransactionIdWithPaginationType,
                            PageListType>;                              // page lists, freed tree
template class BtreeMutator<SavepointIdType, SerializedSavepointType>;  // persistent_savepoints
template class BtreeMutator<UnitType, SavepointIdType>;                 // next_savepoint_id

}  // namespace zorv
