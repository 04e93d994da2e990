#pragma once

// The table catalogue: a B-tree from table name to `StoredTableDefinition`. Each write
// transaction holds one writable catalogue per namespace (the program's tables and the engine's
// system tables); read transactions look tables up in a read-only view at their snapshot.
//
// A closed table handle does not rewrite its catalogue entry at once: it stages its final root,
// and the commit writes every staged root in one pass (`flush_table_roots`).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_mutable.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/table_tree_base.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

// A list of pages shared between a transaction and the trees that fill it, behind its own lock.
using LockedPageList = LockedFreedPages;
using SharedPageList = SharedFreedPages;
inline SharedPageList make_shared_page_list() {
  return make_shared_freed_pages();
}

using CatalogView = Btree<StrType, StoredDefinitionBytesType>;
using DefinitionGuard = ValueGuard<StoredDefinitionBytesType>;

// A root staged by a closed table handle.
struct StagedRoot {
  std::optional<TreeRoot> root;
  std::uint64_t length = 0;
};

// Lookup of `name` in a read-only catalogue view with the kind and alignment checks.
std::expected<std::optional<StoredTableDefinition>, TableError> catalog_get(
    const CatalogView& view, std::string_view name, TableKind kind, std::size_t key_alignment = 1,
    std::size_t value_alignment = 1);

// The same with the type-name and width checks for K -> V (kind Normal).
template <class K, class V>
std::expected<std::optional<StoredTableDefinition>, TableError> catalog_get_checked(
    const CatalogView& view, std::string_view name) {
  auto found = catalog_get(view, name, TableKind::Normal, K::alignment, V::alignment);
  if (!found || !*found) return found;
  auto ok = check_definition_types(**found, name, K::type_name(), K::fixed_width, V::type_name(),
                                   V::fixed_width);
  if (!ok) return std::unexpected(ok.error());
  return found;
}

class TableCatalog {
 public:
  TableCatalog(std::optional<TreeRoot> root, SharedPageManager mem,
               std::shared_ptr<TransactionGuard> guard, SharedPageList freed_pages,
               SharedPageTracker allocated_pages);
  TableCatalog(const TableCatalog&) = delete;
  TableCatalog& operator=(const TableCatalog&) = delete;
  // A tracker that is still tracking pages at this point is a broken invariant.
  ~TableCatalog();

  const std::optional<TreeRoot>& root() const { return root_; }
  void set_root(std::optional<TreeRoot> root) { root_ = root; }
  const SharedPageManager& mem() const { return mem_; }
  const SharedPageList& freed_pages() const { return freed_pages_; }
  const SharedPageTracker& allocated_pages() const { return allocated_pages_; }
  const std::unordered_map<std::string, StagedRoot>& pending_table_updates() const {
    return pending_;
  }
  // A change of the catalogue tree failed half-way: the transaction may only be aborted.
  bool poisoned() const { return poisoned_; }

  // A read-only view at the catalogue's current root (which holds this transaction's changes).
  std::expected<CatalogView, StorageError> view() const;

  // The plain lookup of a definition's bytes, without checks.
  std::expected<std::optional<DefinitionGuard>, StorageError> get_definition(
      std::string_view name) const;

  // The write-side lookup: checked like `catalog_get_checked`, with a root staged earlier in this
  // transaction taking the place of the stored one.
  template <class K, class V>
  std::expected<std::optional<StoredTableDefinition>, TableError> lookup(std::string_view name) {
    auto v = view();
    if (!v) return std::unexpected(TableError(v.error()));
    auto found = catalog_get_checked<K, V>(*v, name);
    if (!found || !*found) return found;
    apply_staged(name, **found);
    return found;
  }

  // Opens the definition of `name`, creating an empty table K -> V when it is missing.
  template <class K, class V>
  std::expected<StoredTableDefinition, TableError> get_or_create(std::string_view name) {
    auto found = lookup<K, V>(name);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    StoredTableDefinition def = new_definition<K, V>(TableKind::Normal);
    auto inserted = insert_definition(name, def);
    if (!inserted) return std::unexpected(TableError(inserted.error()));
    return def;
  }

  // Stores name -> definition, replacing any definition of that name.
  std::expected<std::optional<DefinitionGuard>, StorageError> insert_definition(
      std::string_view name, const StoredTableDefinition& definition);
  // Rewrites the stored definition inside this transaction's pages; allocates and frees nothing.
  std::expected<void, StorageError> update_definition_in_place(
      std::string_view name, const StoredTableDefinition& definition);
  // Removes the definition of `name` (used to drop `allocator_state`).
  std::expected<bool, StorageError> delete_definition(std::string_view name);

  void stage_update(std::string_view name, std::optional<TreeRoot> root);
  // Forgets a staged root without writing it.
  void unstage(std::string_view name) { pending_.erase(std::string(name)); }
  // Writes every staged root into the catalogue, finishing the checksums of trees written in
  // this transaction. The staged map is empty afterwards, whatever happens.
  std::expected<void, StorageError> flush_table_roots();
  // Throws the staged roots away and closes the page tracker (abort).
  void discard_pending_updates();

 private:
  void apply_staged(std::string_view name, StoredTableDefinition& def) const;

  std::optional<TreeRoot> root_;
  SharedPageManager mem_;
  std::shared_ptr<TransactionGuard> guard_;
  SharedPageList freed_pages_;
  SharedPageTracker allocated_pages_;
  std::unordered_map<std::string, StagedRoot> pending_;
  bool poisoned_ = false;
};

// The root and length a closed handle stages: the root's length, or 0 without a root.
inline std::uint64_t staged_length(const std::optional<TreeRoot>& root) {
  return root ? root->length : 0;
}

}  // namespace zorv
