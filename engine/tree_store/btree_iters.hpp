#pragma once

// Range iterators over one B-tree: entries in key order over a key range, from the front
// (`next`), from the back (`next_back`) or both, until the two ends meet. An iterator only
// reads: it holds the pages it stands on (shared `PageRef`s) and copies no page bytes.
//
// Each end is a `RangePosition`: the page it stands on (a leaf with an entry index, or a branch
// with the child to descend into next) and the stack of pending branches above it. A branch
// leaves the stack, and its page is released, as soon as its last child in the direction of
// travel has been entered.
//
// Over committed pages (read transactions on the page manager) the walks between leaves borrow
// the branch pages from the read cache under a pin taken for that one walk, and the pending
// branches keep only their page numbers: a committed page of the snapshot is fetched again when
// an end climbs back to it. Only the leaves an end stands on are counted, since the iterator
// keeps them between calls and entries handed out keep them further. No pin outlives a call, so
// an iterator held for long holds back no reclamation. An unbounded end of such a range is
// sought only when that end is first stepped.
//
// Damaged trees never crash or hang a walk: a wrong type byte, offsets outside a page, a leaf
// without pairs, a key that does not decode, a walk deeper than MAX_TREE_DEPTH, or keys that do
// not come in strict order (a damaged child pointing back into the tree) give Corrupted.
//
// A range whose start lies after its end yields nothing.
//
// A range over a table of a write transaction stands on pages that a change of that table may
// free and hand out again: once the table changed, every later step of the range fails with
// `InvalidArgument` ("Table '{}' changed while a range over it was open") instead of reading
// pages that no longer belong to it (`watch_changes`).

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/btree_mutable.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

// Start bound of a range: unbounded, or an included key (the bytes are copied).
struct RangeStart {
  std::optional<std::vector<std::uint8_t>> key;

  static RangeStart unbounded() { return {}; }
  static RangeStart included(Bytes key) {
    return {std::vector<std::uint8_t>(key.begin(), key.end())};
  }
};

// End bound of a range: unbounded, an included key or an excluded key.
struct RangeEnd {
  std::optional<std::vector<std::uint8_t>> key;
  bool inclusive = true;

  static RangeEnd unbounded() { return {}; }
  static RangeEnd included(Bytes key) {
    return {std::vector<std::uint8_t>(key.begin(), key.end()), true};
  }
  static RangeEnd excluded(Bytes key) {
    return {std::vector<std::uint8_t>(key.begin(), key.end()), false};
  }
};

// One entry of an engine range: the leaf and the byte ranges of the key and the value in it.
struct RangeEntry {
  PageRef page;
  LeafEntryRanges ranges;

  Bytes key() const {
    return page.memory().subspan(ranges.key_start, ranges.key_end - ranges.key_start);
  }
  Bytes value() const {
    return page.memory().subspan(ranges.value_start, ranges.value_end - ranges.value_start);
  }
};

// The place of one end in the tree.
struct RangePosition {
  struct PendingBranch {
    PageNumber number;
    std::size_t child;            // the child to descend into the next time this branch is stepped
    std::optional<PageRef> page;  // none: a committed page, fetched again by number
  };
  PageRef page;
  bool is_leaf = true;
  std::size_t index = 0;               // leaf: the entry; branch: the child to descend into
  std::vector<PendingBranch> parents;  // nearest ancestor last
  Width fixed_key_width;
  Width fixed_value_width;
};

namespace detail {

inline std::optional<StorageError> check_depth(const RangePosition& pos) {
  if (pos.parents.size() > MAX_TREE_DEPTH) return too_deep(pos.page.page_number());
  return std::nullopt;
}

inline std::size_t page_count(const PageRef& page) {  // num_pairs or num_keys
  return bytes::load_u16(page.data() + 2);
}

}  // namespace detail

template <typename K, typename V, typename Mem = PageManager>
class RangeIterator {
 public:
  using Entry = std::pair<ValueGuard<K>, ValueGuard<V>>;

  // The range [start, end] of the tree with the given root (none: empty, nothing is fetched).
  // `known_clean` may be true when every page of the tree is committed (read transactions).
  static std::expected<RangeIterator, StorageError> create(const std::optional<TreeRoot>& root,
                                                           RangeStart start, RangeEnd end,
                                                           std::shared_ptr<Mem> mem,
                                                           std::shared_ptr<TransactionGuard> guard,
                                                           bool known_clean = false) {
    RangeIterator it(std::move(mem), std::move(guard), known_clean);
    // Bounds are checked here once; the seeks below then check only the stored keys. A bad
    // bound is the caller's mistake, not damage, and is refused whatever the table holds.
    for (const auto* bound : {&start.key, &end.key}) {
      if (*bound && !key_is_valid<K>(**bound)) {
        return std::unexpected(StorageError::invalid_argument("Invalid range bound key"));
      }
    }
    if (!root) return it;
    if (start.key && end.key) {
      auto order = compare_to_stored<K>(*start.key, *end.key);
      if (!order) return std::unexpected(StorageError::corrupted("Invalid range bound key"));
      if (*order == Ordering::Greater || (*order == Ordering::Equal && !end.inclusive)) return it;
    }
    if constexpr (can_borrow) {
      if (it.known_clean_) {
        if (auto pin = it.mem_->pin_reads()) {
          if (auto done = it.create_pinned(pin, root->root, start, end); !done) {
            return std::unexpected(done.error());
          }
          return it;
        }
      }
    }
    Mem& m = *it.mem_;
    auto left_root = it.fetch_root(root->root);
    if (!left_root) return std::unexpected(left_root.error());
    if (start.key) {
      auto seek = seek_start(m, std::move(*left_root), {}, *start.key, it.known_clean_);
      if (!seek) return std::unexpected(seek.error());
      it.include_left_ = seek->first;
      it.left_ = std::move(seek->second);
    } else {
      auto seek = seek_edge(m, std::move(*left_root), {}, false, it.known_clean_);
      if (!seek) return std::unexpected(seek.error());
      it.include_left_ = true;
      it.left_ = std::move(*seek);
    }
    auto right_root = it.fetch_root(root->root);
    if (!right_root) return std::unexpected(right_root.error());
    if (end.key) {
      auto seek = seek_end(m, std::move(*right_root), {}, *end.key, end.inclusive, it.known_clean_);
      if (!seek) return std::unexpected(seek.error());
      it.include_right_ = seek->first;
      it.right_ = std::move(seek->second);
    } else {
      auto seek = seek_edge(m, std::move(*right_root), {}, true, it.known_clean_);
      if (!seek) return std::unexpected(seek.error());
      it.include_right_ = true;
      it.right_ = std::move(*seek);
    }
    return it;
  }

  // The next entry from the front, in ascending key order; none once the range is exhausted.
  // An error is returned once; the front end is then empty and later calls return none.
  std::expected<std::optional<Entry>, StorageError> next() { return as_guards(next_entry()); }
  std::expected<std::optional<Entry>, StorageError> next_back() {
    return as_guards(next_back_entry());
  }

  // The same, as the engine's own entries.
  std::expected<std::optional<RangeEntry>, StorageError> next_entry() { return advance(false); }
  std::expected<std::optional<RangeEntry>, StorageError> next_back_entry() { return advance(true); }

  // From now on a step fails once `changes`, the change count of the table `table`, moves on.
  void watch_changes(std::shared_ptr<const std::uint64_t> changes, std::string table) {
    const std::uint64_t seen = *changes;
    watch_ = ChangeWatch{std::move(changes), seen, std::move(table)};
  }

  // ---- The walk, for the engine's own whole-tree and range walks ----

  // Descends from `page` to its first (reverse: last) entry.
  static std::expected<RangePosition, StorageError> seek_edge(
      Mem& mem, PageRef page, std::vector<RangePosition::PendingBranch> parents, bool reverse,
      bool known_clean = false) {
    while (true) {
      if (parents.size() > MAX_TREE_DEPTH)
        return std::unexpected(detail::too_deep(page.page_number()));
      const std::size_t n = detail::page_count(page);
      if (page.data()[0] == LEAF) {
        if (n == 0) return std::unexpected(empty_leaf(page));
        return RangePosition{std::move(page),    true,           reverse ? n - 1 : 0,
                             std::move(parents), K::fixed_width, V::fixed_width};
      }
      BranchPageReader reader(page.memory(), K::fixed_width);
      auto child = reader.child_page(reverse ? n : 0);
      if (!child || n == 0) return std::unexpected(bad_branch(page));
      auto next = detail::fetch_child(mem, page.page_number(), *child, known_clean);
      if (!next) return std::unexpected(next.error());
      const PageNumber number = page.page_number();
      parents.push_back({number, reverse ? n - 1 : 1, std::move(page)});
      page = std::move(*next);
    }
  }

  // Descends to the first entry at or after `key` (which must pass key_is_valid<K>); include is
  // false when the position stands on the last entry before it.
  static std::expected<std::pair<bool, RangePosition>, StorageError> seek_start(
      Mem& mem, PageRef page, std::vector<RangePosition::PendingBranch> parents, Bytes key,
      bool known_clean = false) {
    // Only branches with a child left are stacked, so the depth is counted on its own: a damaged
    // branch whose last child leads back up would otherwise be walked for ever.
    for (std::size_t depth = 0;; ++depth) {
      if (parents.size() > MAX_TREE_DEPTH || depth > MAX_TREE_DEPTH)
        return std::unexpected(detail::too_deep(page.page_number()));
      if (page.data()[0] == LEAF) {
        LeafPageReader reader(page.memory(), K::fixed_width, V::fixed_width);
        const std::size_t n = reader.num_pairs();
        if (n == 0) return std::unexpected(empty_leaf(page));
        auto p = reader.template position_of_valid_query<K>(key);
        if (!p)
          return std::unexpected(detail::page_corrupted("Leaf", page.page_number(), "Invalid key"));
        const bool include = p->index < n;
        return std::pair{include,
                         RangePosition{std::move(page), true, include ? p->index : n - 1,
                                       std::move(parents), K::fixed_width, V::fixed_width}};
      }
      BranchPageReader reader(page.memory(), K::fixed_width);
      auto child = reader.template child_for_valid_query<K>(key);
      if (!child) return std::unexpected(bad_branch(page));
      auto next = detail::fetch_child(mem, page.page_number(), child->second, known_clean);
      if (!next) return std::unexpected(next.error());
      if (child->first < reader.num_keys()) {
        const PageNumber number = page.page_number();
        parents.push_back({number, child->first + 1, std::move(page)});
      }
      page = std::move(*next);
    }
  }

  // Descends to the last entry at or before `key` (inclusive) or before it (exclusive); `key`
  // must pass key_is_valid<K>. include is false when the position stands on a key beyond the
  // bound.
  static std::expected<std::pair<bool, RangePosition>, StorageError> seek_end(
      Mem& mem, PageRef page, std::vector<RangePosition::PendingBranch> parents, Bytes key,
      bool inclusive, bool known_clean = false) {
    for (std::size_t depth = 0;; ++depth) {  // counted as in seek_start
      if (parents.size() > MAX_TREE_DEPTH || depth > MAX_TREE_DEPTH)
        return std::unexpected(detail::too_deep(page.page_number()));
      if (page.data()[0] == LEAF) {
        LeafPageReader reader(page.memory(), K::fixed_width, V::fixed_width);
        const std::size_t n = reader.num_pairs();
        if (n == 0) return std::unexpected(empty_leaf(page));
        auto p = reader.template position_of_valid_query<K>(key);
        if (!p)
          return std::unexpected(detail::page_corrupted("Leaf", page.page_number(), "Invalid key"));
        const bool include = p->index >= n || (inclusive && p->found);
        return std::pair{include,
                         RangePosition{std::move(page), true, p->index < n ? p->index : n - 1,
                                       std::move(parents), K::fixed_width, V::fixed_width}};
      }
      BranchPageReader reader(page.memory(), K::fixed_width);
      auto child = reader.template child_for_valid_query<K>(key);
      if (!child) return std::unexpected(bad_branch(page));
      auto next = detail::fetch_child(mem, page.page_number(), child->second, known_clean);
      if (!next) return std::unexpected(next.error());
      if (child->first > 0) {
        const PageNumber number = page.page_number();
        parents.push_back({number, child->first - 1, std::move(page)});
      }
      page = std::move(*next);
    }
  }

  // One step of an end: the next entry of its leaf, the pending branch above a finished leaf,
  // or the first (reverse: last) position below a branch's next child. None when the end runs
  // off the tree.
  static std::expected<std::optional<RangePosition>, StorageError> step(Mem& mem, RangePosition pos,
                                                                        bool reverse,
                                                                        bool known_clean = false) {
    if (pos.is_leaf) {
      if (within_leaf(pos, reverse)) {
        reverse ? --pos.index : ++pos.index;
        return pos;
      }
      if (pos.parents.empty()) return std::nullopt;
      auto parent = std::move(pos.parents.back());
      pos.parents.pop_back();
      if (!parent.page) {
        auto page = mem.get_page(parent.number, known_clean);
        if (!page) return std::unexpected(page.error());
        if (auto err = detail::check_page(*page)) return std::unexpected(*err);
        parent.page = std::move(*page);
      }
      return RangePosition{
          std::move(*parent.page), false, parent.child, std::move(pos.parents), pos.fixed_key_width,
          pos.fixed_value_width};
    }
    BranchPageReader reader(pos.page.memory(), K::fixed_width);
    const std::size_t k = reader.num_keys();
    auto child = reader.child_page(pos.index);
    if (!child) return std::unexpected(bad_branch(pos.page));
    auto next = detail::fetch_child(mem, pos.page.page_number(), *child, known_clean);
    if (!next) return std::unexpected(next.error());
    // The branch stays pending while it has a child left in the direction of travel.
    const PageNumber number = pos.page.page_number();
    if (!reverse && pos.index + 1 <= k)
      pos.parents.push_back({number, pos.index + 1, std::move(pos.page)});
    if (reverse && pos.index > 0)
      pos.parents.push_back({number, pos.index - 1, std::move(pos.page)});
    RangePosition out{std::move(*next),     true, 0, std::move(pos.parents), pos.fixed_key_width,
                      pos.fixed_value_width};
    if (auto err = detail::check_depth(out)) return std::unexpected(*err);
    const std::size_t n = detail::page_count(out.page);
    if (out.page.data()[0] == LEAF) {
      if (n == 0) return std::unexpected(empty_leaf(out.page));
      out.index = reverse ? n - 1 : 0;
    } else {
      if (n == 0) return std::unexpected(bad_branch(out.page));
      out.is_leaf = false;
      out.index = reverse ? n : 0;
    }
    return out;
  }

  // A position at the root of the tree for a whole-tree walk: the caller takes the entry of
  // every leaf position it meets and steps forward until the end.
  static std::expected<RangePosition, StorageError> start_at_root(Mem& mem, PageNumber root,
                                                                  bool known_clean = false) {
    auto page = mem.get_page(root, known_clean);
    if (!page) return std::unexpected(page.error());
    if (auto err = detail::check_page(*page)) return std::unexpected(*err);
    const bool leaf = page->data()[0] == LEAF;
    return RangePosition{std::move(*page), leaf, 0, {}, K::fixed_width, V::fixed_width};
  }

 private:
  RangeIterator(std::shared_ptr<Mem> mem, std::shared_ptr<TransactionGuard> guard, bool known_clean)
      : mem_(std::move(mem)), guard_(std::move(guard)), known_clean_(known_clean) {}

  static StorageError empty_leaf(const PageRef& page) {
    return detail::page_corrupted("Leaf", page.page_number(), "Number of pairs is zero");
  }
  static StorageError bad_branch(const PageRef& page) {
    return detail::page_corrupted("Branch", page.page_number(), "Bad child entry");
  }

  std::expected<PageRef, StorageError> fetch_root(PageNumber root) {
    auto page = mem_->get_page(root, known_clean_);
    if (!page) return page;
    if (auto err = detail::check_page(*page)) return std::unexpected(*err);
    return page;
  }

  // Whether committed pages of Mem can be borrowed under a pin (the page manager; not test
  // doubles).
  static constexpr bool can_borrow = requires(Mem & m, PageNumber p, const PageTable::Pin& pin) {
    m.pin_reads();
    m.borrow_page(p, pin);
  };

  // A committed page visited under a pin: borrowed from the read cache, or fetched and held when
  // the cache does not lend it.
  struct Visited {
    PageNumber number;
    Bytes memory;
    PageBuffer* borrowed = nullptr;
    std::optional<PageRef> held;

    const std::uint8_t* data() const { return memory.data(); }
    // A counted handle, for a position that outlives the pin.
    PageRef to_ref() && {
      if (borrowed != nullptr) return PageRef(SharedPageBuffer(borrowed), number);
      return std::move(*held);
    }
  };

  // The page `number` under `pin`, checked as get_page's callers check it; `parent` (when given)
  // is the branch it was reached from, whose child number is checked first.
  std::expected<Visited, StorageError> visit(const PageTable::Pin& pin,
                                             std::optional<PageNumber> parent, PageNumber number) {
    if (parent) {
      if (auto err = detail::check_child_number(*parent, number)) return std::unexpected(*err);
    }
    auto lent = mem_->borrow_page(number, pin);
    if (!lent) return std::unexpected(lent.error());
    Visited v{number, {}, *lent, std::nullopt};
    if (v.borrowed != nullptr) {
      v.memory = v.borrowed->bytes;
    } else {
      auto page = mem_->get_page(number, true);
      if (!page) return std::unexpected(page.error());
      v.held = std::move(*page);
      v.memory = v.held->memory();
    }
    if (auto err = detail::check_page(v.memory, number)) return std::unexpected(*err);
    return v;
  }

  static StorageError empty_leaf(PageNumber page) {
    return detail::page_corrupted("Leaf", page, "Number of pairs is zero");
  }
  static StorageError bad_branch(PageNumber page) {
    return detail::page_corrupted("Branch", page, "Bad child entry");
  }

  // The seeks of create() over committed pages, with the checks and errors of seek_start,
  // seek_end and seek_edge. `bound`: the start key (from the front) or the end key (from the
  // back); none for the edge of the tree.
  std::expected<std::pair<bool, RangePosition>, StorageError> seek_pinned(
      const PageTable::Pin& pin, PageNumber root,
      const std::optional<std::vector<std::uint8_t>>& bound, bool reverse, bool inclusive) {
    std::vector<RangePosition::PendingBranch> parents;
    parents.reserve(8);  // deeper trees are rare
    auto page = visit(pin, std::nullopt, root);
    if (!page) return std::unexpected(page.error());
    for (std::size_t depth = 0;; ++depth) {
      if (parents.size() > MAX_TREE_DEPTH || depth > MAX_TREE_DEPTH)
        return std::unexpected(detail::too_deep(page->number));
      const PageNumber number = page->number;
      const std::size_t n = bytes::load_u16(page->data() + 2);
      if (page->data()[0] == LEAF) {
        if (n == 0) return std::unexpected(empty_leaf(number));
        bool include = true;
        std::size_t index = reverse ? n - 1 : 0;
        if (bound) {
          LeafPageReader reader(page->memory, K::fixed_width, V::fixed_width);
          auto p = reader.template position_of_valid_query<K>(*bound);
          if (!p) return std::unexpected(detail::page_corrupted("Leaf", number, "Invalid key"));
          if (!reverse) {
            include = p->index < n;
            index = include ? p->index : n - 1;
          } else {
            include = p->index >= n || (inclusive && p->found);
            index = p->index < n ? p->index : n - 1;
          }
        }
        return std::pair{include,
                         RangePosition{std::move(*page).to_ref(), true, index, std::move(parents),
                                       K::fixed_width, V::fixed_width}};
      }
      BranchPageReader reader(page->memory, K::fixed_width);
      std::size_t child_index = reverse ? n : 0;
      std::optional<PageNumber> child;
      if (bound) {
        auto found = reader.template child_for_valid_query<K>(*bound);
        if (!found) return std::unexpected(bad_branch(number));
        child_index = found->first;
        child = found->second;
      } else {
        child = reader.child_page(child_index);
        if (!child || n == 0) return std::unexpected(bad_branch(number));
      }
      auto next = visit(pin, number, *child);
      if (!next) return std::unexpected(next.error());
      // Stacked while it has a child left in the direction of travel (seek_edge's branches
      // always do, as their pages hold at least one key).
      if (!reverse && child_index < reader.num_keys())
        parents.push_back({number, child_index + 1, {}});
      if (reverse && child_index > 0) parents.push_back({number, child_index - 1, {}});
      page = std::move(next);
    }
  }

  std::expected<void, StorageError> create_pinned(const PageTable::Pin& pin, PageNumber root,
                                                  const RangeStart& start, const RangeEnd& end) {
    auto left = seek_pinned(pin, root, start.key, false, true);
    if (!left) return std::unexpected(left.error());
    include_left_ = left->first;
    left_ = std::move(left->second);
    if (!end.key) {
      root_ = root;  // sought on the first step from the back
      return {};
    }
    auto right = seek_pinned(pin, root, end.key, true, end.inclusive);
    if (!right) return std::unexpected(right.error());
    include_right_ = right->first;
    right_ = std::move(right->second);
    return {};
  }

  // One step of an end over committed pages: within its leaf as step() does; from the edge of a
  // leaf, up to the nearest pending branch and down to the next leaf under one pin.
  std::expected<std::optional<RangePosition>, StorageError> step_pinned(RangePosition pos,
                                                                        bool reverse) {
    if (!pos.is_leaf || within_leaf(pos, reverse) || pos.parents.empty()) {
      return step(*mem_, std::move(pos), reverse, true);
    }
    auto pin = mem_->pin_reads();
    if (!pin) return step(*mem_, std::move(pos), reverse, true);
    auto parent = std::move(pos.parents.back());
    pos.parents.pop_back();
    pos.page = PageRef(SharedPageBuffer(), parent.number);  // the leaf is done with
    std::optional<Visited> branch;
    if (parent.page) {
      branch = Visited{parent.number, parent.page->memory(), nullptr, std::move(parent.page)};
    } else {
      auto page = visit(pin, std::nullopt, parent.number);
      if (!page) return std::unexpected(page.error());
      branch = std::move(*page);
    }
    std::size_t index = parent.child;
    while (true) {
      const PageNumber number = branch->number;
      BranchPageReader reader(branch->memory, K::fixed_width);
      const std::size_t k = reader.num_keys();
      auto child = reader.child_page(index);
      if (!child) return std::unexpected(bad_branch(number));
      auto next = visit(pin, number, *child);
      if (!next) return std::unexpected(next.error());
      if (!reverse && index + 1 <= k) pos.parents.push_back({number, index + 1, {}});
      if (reverse && index > 0) pos.parents.push_back({number, index - 1, {}});
      if (pos.parents.size() > MAX_TREE_DEPTH)
        return std::unexpected(detail::too_deep(next->number));
      const std::size_t n = bytes::load_u16(next->data() + 2);
      if (next->data()[0] == LEAF) {
        if (n == 0) return std::unexpected(empty_leaf(next->number));
        return RangePosition{std::move(*next).to_ref(), true,
                             reverse ? n - 1 : 0,       std::move(pos.parents),
                             pos.fixed_key_width,       pos.fixed_value_width};
      }
      if (n == 0) return std::unexpected(bad_branch(next->number));
      branch = std::move(*next);
      index = reverse ? n : 0;
    }
  }

  // Seeks the unbounded end of a range from the back, once.
  std::expected<void, StorageError> seek_back_end() {
    const PageNumber root = *root_;
    root_.reset();
    // A front that ran off the tree has taken every entry, the last one included.
    if (front_done_) return {};
    auto pin = mem_->pin_reads();
    if (!pin) {
      auto page = fetch_root(root);
      if (!page) return std::unexpected(page.error());
      auto seek = seek_edge(*mem_, std::move(*page), {}, true, true);
      if (!seek) return std::unexpected(seek.error());
      include_right_ = true;
      right_ = std::move(*seek);
      return {};
    }
    auto seek = seek_pinned(pin, root, std::nullopt, true, true);
    if (!seek) return std::unexpected(seek.error());
    include_right_ = true;
    right_ = std::move(seek->second);
    return {};
  }

  // Whether a leaf position has a next entry (reverse: a previous one) in its own leaf.
  static bool within_leaf(const RangePosition& pos, bool reverse) {
    const std::size_t n = detail::page_count(pos.page);
    return reverse ? pos.index > 0 && pos.index - 1 < n : pos.index + 1 < n;
  }

  static bool same_leaf(const std::optional<RangePosition>& a,
                        const std::optional<RangePosition>& b) {
    return a && b && a->is_leaf && b->is_leaf && a->page.page_number() == b->page.page_number();
  }

  // The ends have met: nothing is left between them.
  bool met(bool reverse) const {
    if (!same_leaf(left_, right_)) return false;
    if (left_->index > right_->index) return true;
    return left_->index == right_->index && !(reverse ? include_left_ : include_right_);
  }

  std::expected<std::optional<RangeEntry>, StorageError> advance(bool reverse) {
    if (watch_ && *watch_->changes != watch_->seen) {
      return std::unexpected(StorageError::invalid_argument(
          fmt::format("Table '{}' changed while a range over it was open", watch_->table)));
    }
    if constexpr (can_borrow) {
      if (reverse && root_) {
        if (auto sought = seek_back_end(); !sought) return std::unexpected(sought.error());
      }
    }
    std::optional<RangePosition>& end = reverse ? right_ : left_;
    bool& include = reverse ? include_right_ : include_left_;
    if (same_leaf(left_, right_)) {
      if (left_->index > right_->index) return std::nullopt;
      if (left_->index == right_->index && !(include_left_ && include_right_)) return std::nullopt;
    }
    while (true) {
      if (!include && end && end->is_leaf && within_leaf(*end, reverse)) {
        // The common step, made in place: the next entry of the same leaf.
        reverse ? --end->index : ++end->index;
      } else if (!include) {
        if (!end) return std::nullopt;
        RangePosition pos = std::move(*end);
        end.reset();
        std::expected<std::optional<RangePosition>, StorageError> stepped;
        if constexpr (can_borrow) {
          stepped = known_clean_ ? step_pinned(std::move(pos), reverse)
                                 : step(*mem_, std::move(pos), reverse, false);
        } else {
          stepped = step(*mem_, std::move(pos), reverse, known_clean_);
        }
        if (!stepped) return std::unexpected(stepped.error());
        end = std::move(*stepped);
        if (!end && !reverse) front_done_ = true;
      }
      if (!end) return std::nullopt;
      if (met(reverse)) return std::nullopt;
      include = false;
      if (!end->is_leaf) continue;
      LeafPageReader reader(end->page.memory(), K::fixed_width, V::fixed_width);
      auto ranges = detail::checked_entry(reader, end->page.page_number(), end->index);
      if (!ranges) {
        end.reset();
        return std::unexpected(ranges.error());
      }
      RangeEntry entry{end->page, *ranges};
      // Keys must come in strict order; a damaged child pointing back into the tree would
      // otherwise repeat entries.
      auto& last = reverse ? last_back_ : last_front_;
      if (last) {
        // The previous key was checked as the stored side of the last comparison, except for the
        // first key of this end, which is checked here once.
        bool& checked = reverse ? last_back_checked_ : last_front_checked_;
        std::optional<Ordering> order;
        if (checked || key_is_valid<K>(last->key())) {
          order = compare_to_stored<K>(last->key(), entry.key());
        }
        if (!order || *order != (reverse ? Ordering::Greater : Ordering::Less)) {
          end.reset();
          return std::unexpected(
              detail::page_corrupted("Leaf", entry.page.page_number(), "Keys out of order"));
        }
        checked = true;
      }
      last = entry;
      return entry;
    }
  }

  static std::expected<std::optional<Entry>, StorageError> as_guards(
      std::expected<std::optional<RangeEntry>, StorageError> entry) {
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    const LeafEntryRanges& r = (*entry)->ranges;
    auto key = ValueGuard<K>::with_page((*entry)->page, r.key_start, r.key_end - r.key_start);
    auto value = ValueGuard<V>::with_page(std::move((*entry)->page), r.value_start,
                                          r.value_end - r.value_start);
    return Entry{std::move(key), std::move(value)};
  }

  std::optional<RangePosition> left_;
  std::optional<RangePosition> right_;
  std::shared_ptr<Mem> mem_;
  bool include_left_ = false;
  bool include_right_ = false;
  std::shared_ptr<TransactionGuard> guard_;
  bool known_clean_ = false;
  std::optional<RangeEntry> last_front_;
  std::optional<RangeEntry> last_back_;
  bool last_front_checked_ = false;  // whether last_front_'s key is known to be valid
  bool last_back_checked_ = false;
  std::optional<PageNumber> root_;  // the tree's root while the unbounded back end is unsought
  bool front_done_ = false;         // the front end ran off the tree
  struct ChangeWatch {
    std::shared_ptr<const std::uint64_t> changes;
    std::uint64_t seen;
    std::string table;
  };
  std::optional<ChangeWatch> watch_;
};

// Commit's range over a page-list system table: beside the range it gathers the page numbers
// that removals made while it lives could not release at once; its drop frees those that are
// uncommitted and appends the others to the transaction's freed-page list.
template <typename K, typename V, typename Mem = PageManager>
class PageReleasingRange {
 public:
  PageReleasingRange(RangeIterator<K, V, Mem> inner, std::shared_ptr<Mem> mem,
                     SharedFreedPages freed_pages, SharedPageTracker tracker)
      : inner_(std::move(inner)),
        mem_(std::move(mem)),
        freed_pages_(std::move(freed_pages)),
        tracker_(std::move(tracker)) {}
  PageReleasingRange(PageReleasingRange&&) = default;
  PageReleasingRange& operator=(PageReleasingRange&&) = delete;
  PageReleasingRange(const PageReleasingRange&) = delete;

  ~PageReleasingRange() {
    if (!mem_) return;  // moved from
    std::lock_guard freed_lock(freed_pages_->mutex);
    std::lock_guard tracker_lock(tracker_->mutex);
    for (PageNumber page : release_) {
      auto freed = mem_->free_if_uncommitted(page, tracker_->tracker);
      // A page that cannot be freed now waits for the freed-page bookkeeping like any other.
      if (!freed || !*freed) freed_pages_->pages.push_back(page);
    }
    release_.clear();
  }

  RangeIterator<K, V, Mem>& inner() { return inner_; }
  // Pages replaced while the range lives; released when it is dropped.
  std::vector<PageNumber>& release_list() { return release_; }

 private:
  RangeIterator<K, V, Mem> inner_;
  std::shared_ptr<Mem> mem_;
  SharedFreedPages freed_pages_;
  SharedPageTracker tracker_;
  std::vector<PageNumber> release_;
};

}  // namespace zorv
