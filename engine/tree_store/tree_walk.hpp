#pragma once

// Depth-first walks over every page of a B-tree: a page, then its children left to right. The
// repair marks the pages it meets; the durable commit collects them; the system tables and the
// stored allocator state read every leaf entry. Damaged pages are reported as Corrupted, never
// followed blindly.

#include <cstdint>
#include <expected>
#include <functional>

#include "engine/error.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"

namespace zorv {

using PageVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;
using EntryVisitor = std::function<std::expected<void, StorageError>(Bytes key, Bytes value)>;

// Calls `on_page` for every page of the tree (before fetching it) and `on_entry` for every leaf
// entry in key order. Either may be empty.
std::expected<void, StorageError> walk_tree(PageManager& mem, PageNumber root, Width key_width,
                                            Width value_width, const PageVisitor& on_page,
                                            const EntryVisitor& on_entry);

// Every page of a multimap tree, with the sub-trees its leaves point to (values of kind 3).
std::expected<void, StorageError> walk_multimap_tree(PageManager& mem, PageNumber root,
                                                     Width key_width, Width value_width,
                                                     const PageVisitor& on_page);

}  // namespace zorv
