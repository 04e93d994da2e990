/*
 * Walks a B-tree by recursion, giving page numbers to one callback and leaf pairs to another. One
 * recursive routine serves both entry points: the plain walk passes the caller's callbacks
 * through, while the multimap walk supplies its own entry callback, which gathers sub-tree roots
 * to be walked afterwards. An error from a callback or a failed check ends the whole walk and is
 * returned to the caller.
 */
#include "engine/tree_store/tree_walk.hpp"

#include <fmt/format.h>

namespace zorv {
namespace {

std::expected<void, StorageError> walk(PageManager& mem, PageNumber number, Width key_width,
                                       Width value_width, const PageVisitor& on_page,
                                       const EntryVisitor& on_entry, std::size_t depth) {
  // The root is depth 0. The limit also ends the recursion when a damaged branch points back to
  // one of its ancestors.
  if (depth > MAX_TREE_DEPTH) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Tree deeper than {} levels at page {}", MAX_TREE_DEPTH, number)));
  }
  // Checked first, so that neither the callback nor the page manager is given an order out of
  // range.
  if (number.page_order > MAX_PAGE_ORDER) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("Invalid page number {} in a tree", number)));
  }
  // The callback runs before the fetch, so it may be given a page that then fails to load or to
  // pass its check.
  if (on_page) {
    auto r = on_page(number);
    if (!r) return r;
  }
  auto page = mem.get_page(number, false);
  if (!page) return std::unexpected(page.error());
  if (auto err = detail::check_page(*page)) return std::unexpected(*err);
  Bytes bytes = page->memory();
  if (bytes[0] == LEAF) {
    // Without an entry callback the leaf's pairs are not decoded, so a bad pair offset is not
    // reported by this loop.
    if (!on_entry) return {};
    LeafPageReader reader(bytes, key_width, value_width);
    for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
      auto entry = reader.entry(i);
      if (!entry) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Leaf page {} corrupted. Bad offsets of pair {}", number, i)));
      }
      auto r = on_entry(entry->first, entry->second);
      if (!r) return r;
    }
    return {};
  }
  BranchPageReader reader(bytes, key_width);
  // N keys separate N + 1 children, hence the <=: two keys give children 0, 1 and 2. The page
  // stays held during the recursion because the reader views its bytes.
  for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
    auto child = reader.child_page(i);
    if (!child) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Can't find child {}", number, i)));
    }
    if (auto err = detail::check_child_number(number, *child)) return std::unexpected(*err);
    auto r = walk(mem, *child, key_width, value_width, on_page, on_entry, depth + 1);
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> walk_tree(PageManager& mem, PageNumber root, Width key_width,
                                            Width value_width, const PageVisitor& on_page,
                                            const EntryVisitor& on_entry) {
  return walk(mem, root, key_width, value_width, on_page, on_entry, 0);
}

std::expected<void, StorageError> walk_multimap_tree(PageManager& mem, PageNumber root,
                                                     Width key_width, Width value_width,
                                                     const PageVisitor& on_page) {
  // Roots are copied out and walked only after the main tree, so the callback sees all main-tree
  // pages before the first sub-tree page.
  std::vector<TreeRoot> subtrees;
  auto r = walk(
      mem, root, key_width, value_width, on_page,
      [&](Bytes, Bytes value) -> std::expected<void, StorageError> {
        if (value.empty()) {
          return std::unexpected(StorageError::corrupted("Empty multimap value"));
        }
        // An inline value leads to no further page. Any other tag goes to the header decoder,
        // which accepts only the sub-tree tag, so a tag of 2 ends the walk as Corrupted.
        if (value[0] == SUBTREE_TAG_INLINE) return {};
        auto sub = subtree_header_from_bytes(value);
        if (!sub) return std::unexpected(sub.error());
        subtrees.push_back(*sub);
        return {};
      },
      0);
  if (!r) return r;
  // Sub-trees of a multimap value hold the values as keys and nothing as values.
  for (const TreeRoot& sub : subtrees) {
    // Depth starts again at 0, so each sub-tree has the full depth allowance. The empty entry
    // callback makes this a walk over pages only.
    auto s = walk(mem, sub.root, value_width, std::size_t{0}, on_page, {}, 0);
    if (!s) return s;
  }
  return {};
}

}  // namespace zorv
