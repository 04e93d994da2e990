#pragma once

// Read-only views of B-trees: point lookups and the last entry (`Btree`), and the page
// checksums of trees (finalise at commit, verify before a repair).
//
// Every walk is a template over the key type K, the value type V (stored types of
// engine/types.hpp) and the page source Mem: the engine's PageManager, or a test double with
// `get_page (page, known_clean)`, `get_page_mut (page)`, `uncommitted (page)` and `page_size ()`.
//
// A damaged page met on a walk (a wrong type byte, offsets outside the page, a key that is not
// valid for its type, a child that cannot be right, a tree deeper than MAX_TREE_DEPTH) is reported
// as StorageError::Corrupted naming the page; verification answers false instead.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/error.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

namespace detail {

inline StorageError page_corrupted(const char* kind, PageNumber page, std::string_view what) {
  return StorageError::corrupted(fmt::format("{} page {} corrupted. {}", kind, page, what));
}

// A fetched page that cannot be a B-tree page, or a child number no allocation can make.
inline std::optional<StorageError> check_page(Bytes page, PageNumber number) {
  if (page.size() < 4 || (page[0] != LEAF && page[0] != BRANCH)) {
    return StorageError::corrupted(fmt::format("Page {} is not a B-tree page (type {})", number,
                                               page.size() == 0 ? -1 : int(page[0])));
  }
  return std::nullopt;
}

inline std::optional<StorageError> check_page(const PageRef& page) {
  return check_page(page.memory(), page.page_number());
}

inline std::optional<StorageError> check_child_number(PageNumber parent, PageNumber child) {
  if (child.page_order > MAX_PAGE_ORDER || child == parent) {
    return page_corrupted("Branch", parent, fmt::format("Invalid child page {}", child));
  }
  return std::nullopt;
}

template <typename Mem>
std::expected<PageRef, StorageError> fetch_child(Mem& mem, PageNumber parent, PageNumber child,
                                                 bool known_clean) {
  if (auto err = check_child_number(parent, child)) return std::unexpected(*err);
  auto page = mem.get_page(child, known_clean);
  if (!page) return page;
  if (auto err = check_page(*page)) return std::unexpected(*err);
  return page;
}

inline StorageError too_deep(PageNumber page) {
  return StorageError::corrupted(
      fmt::format("Tree deeper than {} levels at page {}", MAX_TREE_DEPTH, page));
}

// Byte range of pair i of a leaf, checked against the page.
inline std::expected<LeafEntryRanges, StorageError> checked_entry(const LeafPageReader& reader,
                                                                  PageNumber page, std::size_t i) {
  auto r = reader.entry_ranges(i);
  const std::size_t size = reader.page().size();
  if (!r || r->key_start > r->key_end || r->key_end > size || r->value_start > r->value_end ||
      r->value_end > size) {
    return std::unexpected(page_corrupted("Leaf", page, fmt::format("Bad offsets of pair {}", i)));
  }
  return *r;
}

template <typename Mem>
std::expected<u128, StorageError> finalize_checksums(Mem& mem, PageNumber page_number,
                                                     Width fixed_key_width, Width fixed_value_width,
                                                     std::size_t depth) {
  engine_assert(mem.uncommitted(page_number),
                "assertion failed: self.mem.uncommitted(page_number)");
  if (depth > MAX_TREE_DEPTH) return std::unexpected(too_deep(page_number));
  auto page = mem.get_page_mut(page_number);
  if (!page) return std::unexpected(page.error());
  MutBytes bytes = page->memory_mut();
  engine_assert(bytes.size() >= 4, "uncommitted page shorter than 4 bytes");
  const std::uint8_t type = bytes[0];
  if (type == LEAF) {
    LeafPageReader reader(bytes, fixed_key_width, fixed_value_width);
    const std::size_t n = reader.num_pairs();
    if (n == 0) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Leaf page {} corrupted. Number of pairs is zero", page_number)));
    }
    auto total = reader.total_length();
    if (!total) {
      return std::unexpected(StorageError::corrupted(fmt::format(
          "Leaf page {} corrupted. Couldn't find offset for pair {}", page_number, n - 1)));
    }
    if (*total > bytes.size()) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}", page_number,
                      *total, bytes.size())));
    }
    return xxh3_128(Bytes(bytes).first(*total));
  }
  if (type == BRANCH) {
    BranchPageReader reader(bytes, fixed_key_width);
    const std::size_t n = reader.num_keys();
    struct Update {
      std::size_t index;
      PageNumber page;
      u128 checksum;
    };
    std::vector<Update> updates;
    for (std::size_t i = 0; i <= n; ++i) {
      auto child = reader.child_page(i);
      if (!child) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Branch page {} corrupted. Can't find child {}", page_number, i)));
      }
      if (auto err = check_child_number(page_number, *child)) return std::unexpected(*err);
      if (!mem.uncommitted(*child)) continue;  // a committed child keeps its stored checksum
      auto sum = finalize_checksums(mem, *child, fixed_key_width, fixed_value_width, depth + 1);
      if (!sum) return std::unexpected(sum.error());
      updates.push_back({i, *child, *sum});
    }
    BranchPageEditor editor(bytes);
    for (const auto& u : updates) editor.set_child(u.index, u.page, u.checksum);
    if (n == 0) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Number of keys is zero", page_number)));
    }
    auto total = reader.total_length();
    if (!total) {
      return std::unexpected(StorageError::corrupted(fmt::format(
          "Branch page {} corrupted. Can't find offset for key {}", page_number, n - 1)));
    }
    if (*total > bytes.size()) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Last offset {} beyond end of data {}", page_number,
                      *total, bytes.size())));
    }
    return xxh3_128(Bytes(bytes).first(*total));
  }
  internal_error(fmt::format("uncommitted page {} has page type {}", page_number, type));
}

template <typename Mem>
std::expected<bool, StorageError> verify_checksum(Mem& mem, PageNumber page_number, u128 expected,
                                                  Width fixed_key_width, Width fixed_value_width,
                                                  std::size_t depth) {
  if (depth > MAX_TREE_DEPTH || page_number.page_order > MAX_PAGE_ORDER) return false;
  auto page = mem.get_page(page_number, false);
  if (!page) {
    // A page number outside the file is damage like any other; I/O failures are errors.
    if (page.error().template is<StorageError::Corrupted>()) return false;
    return std::unexpected(page.error());
  }
  Bytes bytes = page->memory();
  if (bytes.size() < 4) return false;
  if (bytes[0] == LEAF) {
    LeafPageReader reader(bytes, fixed_key_width, fixed_value_width);
    auto total = reader.total_length();
    if (reader.num_pairs() == 0 || !total || *total > bytes.size()) return false;
    return xxh3_128(bytes.first(*total)) == expected;
  }
  if (bytes[0] == BRANCH) {
    BranchPageReader reader(bytes, fixed_key_width);
    auto total = reader.total_length();
    if (reader.num_keys() == 0 || !total || *total > bytes.size()) return false;
    if (xxh3_128(bytes.first(*total)) != expected) return false;
    for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
      auto child = reader.child_page(i);
      auto sum = reader.child_checksum(i);
      if (!child || !sum) return false;
      auto ok = verify_checksum(mem, *child, *sum, fixed_key_width, fixed_value_width, depth + 1);
      if (!ok || !*ok) return ok;
    }
    return true;
  }
  return false;
}

}  // namespace detail

// Computes, bottom-up, the checksum of every uncommitted page of the tree rooted at `page`
// (which must be uncommitted), stores each in its parent's child entry and returns the root's.
// Committed children keep their stored checksums; nothing committed is rewritten.
template <typename Mem>
std::expected<u128, StorageError> finalize_dirty_checksums(Mem& mem, PageNumber page,
                                                           Width fixed_key_width,
                                                           Width fixed_value_width) {
  return detail::finalize_checksums(mem, page, fixed_key_width, fixed_value_width, 0);
}

// Whether the page and every page below it match their stored checksums. Damage of any kind
// answers false; only I/O failures are errors.
template <typename Mem>
std::expected<bool, StorageError> verify_tree_checksum(Mem& mem, PageNumber page, u128 expected,
                                                       Width fixed_key_width,
                                                       Width fixed_value_width) {
  return detail::verify_checksum(mem, page, expected, fixed_key_width, fixed_value_width, 0);
}

// ---- Multimap leaves ----
// A multimap table's leaf values start with a tag: 1 an inline collection, 3 a sub-tree (the
// 33-byte form of engine/types.hpp). The program opens no multimap table; the commit's
// checksum pass follows sub-trees all the same.

// The sub-tree roots stored in a leaf's values (none for a branch). Inline values are skipped;
// any other tag, or a sub-tree value shorter than 33 bytes, is Corrupted.
std::expected<std::vector<TreeRoot>, StorageError> multimap_subtree_roots(Bytes page,
                                                                          PageNumber page_number,
                                                                          Width fixed_key_width);

// For every sub-tree value of the (writable, uncommitted) leaf whose root is uncommitted:
// finalises the sub-tree's checksums and writes its new sub-tree value back in place. The
// sub-trees are keyed by the outer tree's value type V and hold () values.
template <typename Mem>
std::expected<void, StorageError> multimap_value_walk(Mem& mem, WritablePage& leaf,
                                                      Width fixed_key_width,
                                                      Width subtree_key_width) {
  MutBytes bytes = leaf.memory_mut();
  engine_assert(bytes.size() >= 4 && bytes[0] == LEAF, "multimap value walk on a non-leaf page");
  const std::size_t n = LeafPageReader(bytes, fixed_key_width, std::nullopt).num_pairs();
  for (std::size_t i = 0; i < n; ++i) {
    LeafPageReader reader(bytes, fixed_key_width, std::nullopt);
    auto entry = reader.entry(i);
    if (!entry) {
      return std::unexpected(detail::page_corrupted("Leaf", leaf.page_number(),
                                                    fmt::format("Bad offsets of pair {}", i)));
    }
    auto [key, value] = *entry;
    if (!value.empty() && value[0] == SUBTREE_TAG_INLINE) continue;
    auto root = subtree_header_from_bytes(value);
    if (!root) return std::unexpected(root.error());
    if (!mem.uncommitted(root->root)) continue;
    auto sum = finalize_dirty_checksums(mem, root->root, subtree_key_width, Width(0));
    if (!sum) return std::unexpected(sum.error());
    root->checksum = *sum;
    std::vector<std::uint8_t> key_copy(key.begin(), key.end());  // the edit moves bytes
    auto header = subtree_header_to_bytes(*root);
    LeafPageEditor(bytes, fixed_key_width, std::nullopt).insert(i, true, key_copy, header);
  }
  return {};
}

// The extra checksum pass of a multimap table, run on its uncommitted root before the tree's
// own finalize_dirty_checksums: every uncommitted sub-tree below gets its real checksums.
template <typename Mem>
std::expected<void, StorageError> finalize_dirty_checksums_with_subtrees(Mem& mem,
                                                                         PageNumber page_number,
                                                                         Width fixed_key_width,
                                                                         Width value_width,
                                                                         std::size_t depth = 0) {
  engine_assert(mem.uncommitted(page_number),
                "assertion failed: self.mem.uncommitted(page_number)");
  if (depth > MAX_TREE_DEPTH) return std::unexpected(detail::too_deep(page_number));
  auto page = mem.get_page_mut(page_number);
  if (!page) return std::unexpected(page.error());
  engine_assert(page->size() >= 4, "uncommitted page shorter than 4 bytes");
  const std::uint8_t type = page->memory()[0];
  if (type == LEAF) return multimap_value_walk(mem, *page, fixed_key_width, value_width);
  engine_assert(type == BRANCH, "uncommitted page is neither leaf nor branch");
  BranchPageReader reader(page->memory(), fixed_key_width);
  for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
    auto child = reader.child_page(i);
    if (!child)
      return std::unexpected(detail::page_corrupted("Branch", page_number, "Bad child entry"));
    if (!mem.uncommitted(*child)) continue;
    auto done = finalize_dirty_checksums_with_subtrees(mem, *child, fixed_key_width, value_width,
                                                       depth + 1);
    if (!done) return done;
  }
  return {};
}

// The read-only view of one B-tree as of one TreeRoot.
template <typename K, typename V, typename Mem = PageManager>
class Btree {
 public:
  // With a root, fetches the root page at once. `known_clean`: true in read transactions (every
  // page is committed, the write buffer is not searched), false inside a write transaction.
  static std::expected<Btree, StorageError> open(std::optional<TreeRoot> root, bool known_clean,
                                                 std::shared_ptr<TransactionGuard> guard,
                                                 std::shared_ptr<Mem> mem) {
    std::optional<PageRef> root_page;
    if (root) {
      auto page = mem->get_page(root->root, known_clean);
      if (!page) return std::unexpected(page.error());
      root_page = std::move(*page);
    }
    return Btree(root, std::move(root_page), std::move(mem), std::move(guard), known_clean);
  }

  const std::optional<TreeRoot>& root() const { return root_; }
  const std::shared_ptr<Mem>& mem() const { return mem_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const { return guard_; }

  // The value stored under `key`, or none. The guard keeps the leaf alive; its bytes never
  // change while it lives.
  std::expected<std::optional<ValueGuard<V>>, StorageError> get(Bytes key) const {
    if (!root_page_) return std::nullopt;
    // A query that is no valid key of the type (a &str that is not UTF-8, a u64 of another
    // length) equals no stored key; checking it here keeps the blame off the pages.
    if (!key_is_valid<K>(key)) return std::nullopt;
    if constexpr (requires(Mem & m) { m.pin_reads(); }) {
      if (known_clean_) {
        if (auto pin = mem_->pin_reads()) return get_pinned(key, pin);
      }
    }
    // The view holds the root page: the walk borrows it and owns only the pages it fetches, so
    // the root's shared count, which every reader of the tree touches, is left alone.
    const PageRef* page = &*root_page_;
    std::optional<PageRef> fetched;
    if (auto err = detail::check_page(*page)) return std::unexpected(*err);
    for (std::size_t depth = 0; depth <= MAX_TREE_DEPTH; ++depth) {
      const PageNumber number = page->page_number();
      if (page->data()[0] == LEAF) {
        auto r = find_in_leaf(page->memory(), number, key);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::nullopt;
        return ValueGuard<V>::with_page(owned(*page, fetched), (*r)->value_start,
                                        (*r)->value_end - (*r)->value_start);
      }
      auto child = child_for(page->memory(), number, key);
      if (!child) return std::unexpected(child.error());
      auto next = detail::fetch_child(*mem_, number, *child, known_clean_);
      if (!next) return std::unexpected(next.error());
      fetched = std::move(*next);
      page = &*fetched;
    }
    return std::unexpected(detail::too_deep(page->page_number()));
  }

  // The (key, value) guards of the greatest key, or none for an empty tree. Both guards hold
  // the same leaf.
  std::expected<std::optional<std::pair<ValueGuard<K>, ValueGuard<V>>>, StorageError> last() const {
    if (!root_page_) return std::nullopt;
    const PageRef* page = &*root_page_;  // borrowed as in get()
    std::optional<PageRef> fetched;
    if (auto err = detail::check_page(*page)) return std::unexpected(*err);
    for (std::size_t depth = 0; depth <= MAX_TREE_DEPTH; ++depth) {
      const PageNumber number = page->page_number();
      if (page->data()[0] == LEAF) {
        LeafPageReader reader(page->memory(), K::fixed_width, V::fixed_width);
        if (reader.num_pairs() == 0) {
          return std::unexpected(detail::page_corrupted("Leaf", number, "Number of pairs is zero"));
        }
        auto r = detail::checked_entry(reader, number, reader.num_pairs() - 1);
        if (!r) return std::unexpected(r.error());
        auto key = ValueGuard<K>::with_page(*page, r->key_start, r->key_end - r->key_start);
        auto value = ValueGuard<V>::with_page(owned(*page, fetched), r->value_start,
                                              r->value_end - r->value_start);
        return std::pair{std::move(key), std::move(value)};
      }
      BranchPageReader reader(page->memory(), K::fixed_width);
      auto child = reader.child_page(reader.num_keys());
      if (!child) {
        return std::unexpected(detail::page_corrupted("Branch", number, "Bad last child entry"));
      }
      auto next = detail::fetch_child(*mem_, number, *child, known_clean_);
      if (!next) return std::unexpected(next.error());
      fetched = std::move(*next);
      page = &*fetched;
    }
    return std::unexpected(detail::too_deep(page->page_number()));
  }

  // Whether the whole tree matches its root checksum; an empty tree does.
  std::expected<bool, StorageError> verify_checksum() const {
    if (!root_) return true;
    return verify_tree_checksum(*mem_, root_->root, root_->checksum, K::fixed_width,
                                V::fixed_width);
  }

 private:
  Btree(std::optional<TreeRoot> root, std::optional<PageRef> root_page, std::shared_ptr<Mem> mem,
        std::shared_ptr<TransactionGuard> guard, bool known_clean)
      : root_(root),
        root_page_(std::move(root_page)),
        mem_(std::move(mem)),
        guard_(std::move(guard)),
        known_clean_(known_clean) {}

  // get() over committed pages: under the pin, the pages on the way down are borrowed from the
  // read cache without a reference each (the hot upper pages are shared by every reader, and
  // counting on them makes threads contend); only the leaf that a guard keeps is counted. Pages
  // not borrowed that way are fetched as in get(). The checks are get()'s, in the same order.
  std::expected<std::optional<ValueGuard<V>>, StorageError> get_pinned(
      Bytes key, const PageTable::Pin& pin) const {
    PageNumber number = root_page_->page_number();
    Bytes memory = root_page_->memory();
    PageBuffer* borrowed = nullptr;  // the current page's buffer when borrowed
    std::optional<PageRef> fetched;  // the current page when fetched
    if (auto err = detail::check_page(memory, number)) return std::unexpected(*err);
    for (std::size_t depth = 0; depth <= MAX_TREE_DEPTH; ++depth) {
      if (memory[0] == LEAF) {
        auto r = find_in_leaf(memory, number, key);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::nullopt;
        PageRef leaf = borrowed != nullptr ? PageRef(SharedPageBuffer(borrowed), number)
                                           : owned(*root_page_, fetched);
        return ValueGuard<V>::with_page(std::move(leaf), (*r)->value_start,
                                        (*r)->value_end - (*r)->value_start);
      }
      auto child = child_for(memory, number, key);
      if (!child) return std::unexpected(child.error());
      const PageNumber next_number = *child;
      if (auto err = detail::check_child_number(number, next_number)) return std::unexpected(*err);
      auto lent = mem_->borrow_page(next_number, pin);
      if (!lent) return std::unexpected(lent.error());
      if (*lent != nullptr) {
        if (auto err = detail::check_page((*lent)->bytes, next_number)) {
          return std::unexpected(*err);
        }
        borrowed = *lent;
        fetched.reset();
        memory = borrowed->bytes;
      } else {
        auto next = detail::fetch_child(*mem_, number, next_number, known_clean_);
        if (!next) return std::unexpected(next.error());
        borrowed = nullptr;
        fetched = std::move(*next);
        memory = fetched->memory();
      }
      number = next_number;
    }
    return std::unexpected(detail::too_deep(number));
  }

  // The leaf step of get() and get_pinned(): the byte ranges of `key`'s pair in the leaf, or
  // none when the leaf does not hold it.
  static std::expected<std::optional<LeafEntryRanges>, StorageError> find_in_leaf(Bytes memory,
                                                                                  PageNumber number,
                                                                                  Bytes key) {
    LeafPageReader reader(memory, K::fixed_width, V::fixed_width);
    if (reader.num_pairs() == 0) {
      return std::unexpected(detail::page_corrupted("Leaf", number, "Number of pairs is zero"));
    }
    auto pos = reader.template position_of_valid_query<K>(key);
    if (!pos) return std::unexpected(detail::page_corrupted("Leaf", number, "Invalid key"));
    if (!pos->found) return std::nullopt;
    auto r = detail::checked_entry(reader, number, pos->index);
    if (!r) return std::unexpected(r.error());
    return *r;
  }

  // Their branch step: the child to descend into for `key`.
  static std::expected<PageNumber, StorageError> child_for(Bytes memory, PageNumber number,
                                                           Bytes key) {
    auto child = BranchPageReader(memory, K::fixed_width).template child_for_valid_query<K>(key);
    if (!child) return std::unexpected(detail::page_corrupted("Branch", number, "Invalid key"));
    return child->second;
  }

  // The page a walk ended on, for a guard: the fetched one moved out, or a copy of the root.
  static PageRef owned(const PageRef& page, std::optional<PageRef>& fetched) {
    if (fetched) return std::move(*fetched);
    return page;
  }

  std::optional<TreeRoot> root_;
  std::optional<PageRef> root_page_;
  std::shared_ptr<Mem> mem_;
  std::shared_ptr<TransactionGuard> guard_;
  bool known_clean_ = false;
};

}  // namespace zorv
