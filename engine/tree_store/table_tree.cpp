/*
 * Looks up, stores and removes table definitions in the catalogue tree, and holds back root
 * changes until they are flushed. Lookups open a view at root_, so they see the definitions this
 * transaction has already written. Staged roots live in pending_ by table name and reach the tree
 * only through flush_table_roots, which completes a table's checksums before storing its root.
 * Inserts and deletes run under the freed-page lock and are refused once an earlier one has failed
 * after changing the tree.
 */
#include "engine/tree_store/table_tree.hpp"

#include <fmt/format.h>

namespace zorv {
namespace {

using CatalogMutator = BtreeMutator<StrType, StoredDefinitionBytesType>;

// Turns a raw lookup into a decoded definition; an absent key stays an empty optional, while a
// storage or decoding failure becomes a TableError.
std::expected<std::optional<StoredTableDefinition>, TableError> decode_found(
    std::expected<std::optional<DefinitionGuard>, StorageError> found) {
  if (!found) return std::unexpected(TableError(found.error()));
  if (!*found) return std::nullopt;
  auto def = StoredTableDefinition::from_bytes((*found)->bytes());
  if (!def) return std::unexpected(TableError(def.error()));
  return std::move(*def);
}

}  // namespace

std::expected<std::optional<StoredTableDefinition>, TableError> catalog_get(
    const CatalogView& view, std::string_view name, TableKind kind, std::size_t key_alignment,
    std::size_t value_alignment) {
  // A catalogue without a root has no tables, so the name is reported as absent and not as an
  // error.
  if (!view.root()) return std::nullopt;
  auto found = decode_found(view.get(as_bytes(name)));
  if (!found || !*found) return found;
  auto ok = check_definition(**found, kind, name, key_alignment, value_alignment);
  if (!ok) return std::unexpected(ok.error());
  return found;
}

TableCatalog::TableCatalog(std::optional<TreeRoot> root, SharedPageManager mem,
                           std::shared_ptr<TransactionGuard> guard, SharedPageList freed_pages,
                           SharedPageTracker allocated_pages)
    : root_(root),
      mem_(std::move(mem)),
      guard_(std::move(guard)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

TableCatalog::~TableCatalog() {
  // The check is skipped during stack unwinding, where a failed assertion would hide the original
  // error, and when there is no tracker.
  if (std::uncaught_exceptions() > 0 || !allocated_pages_) return;
  std::lock_guard lock(allocated_pages_->mutex);
  engine_assert(
      !allocated_pages_->tracker.is_tracking() || allocated_pages_->tracker.pages().empty(),
      "table catalogue dropped while its page tracker still holds pages");
}

std::expected<CatalogView, StorageError> TableCatalog::view() const {
  return CatalogView::open(root_, false, guard_, mem_);
}

std::expected<std::optional<DefinitionGuard>, StorageError> TableCatalog::get_definition(
    std::string_view name) const {
  auto v = view();
  if (!v) return std::unexpected(v.error());
  return v->get(as_bytes(name));
}

// Only root and length are replaced; types, widths and alignments stay as stored. A staged empty
// root makes the table look empty even if the stored entry has a root.
void TableCatalog::apply_staged(std::string_view name, StoredTableDefinition& def) const {
  auto it = pending_.find(std::string(name));
  if (it == pending_.end()) return;
  def.table_root = it->second.root;
  def.table_length = it->second.length;
}

std::expected<std::optional<DefinitionGuard>, StorageError> TableCatalog::insert_definition(
    std::string_view name, const StoredTableDefinition& definition) {
  std::vector<std::uint8_t> bytes = definition.to_bytes();
  // The mutator works on the bare page list, so the lock must be held for as long as the mutator
  // is in use.
  std::lock_guard lock(freed_pages_->mutex);
  if (poisoned_) return std::unexpected(poisoned_tree_error());
  CatalogMutator mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true);
  auto result = mutator.insert(as_bytes(name), bytes);
  // A failure before any change leaves the tree usable; one after a change may leave it
  // half-written, so later inserts and deletes are refused.
  if (!result && mutator.changed()) poisoned_ = true;
  return result;
}

std::expected<void, StorageError> TableCatalog::update_definition_in_place(
    std::string_view name, const StoredTableDefinition& definition) {
  std::vector<std::uint8_t> bytes = definition.to_bytes();
  MutableBtree<StrType, StoredDefinitionBytesType> tree(root_, mem_, freed_pages_,
                                                        allocated_pages_);
  auto result = tree.update_in_place(as_bytes(name), bytes);
  // The tree worked on its own root, so the result is copied back, and only on success.
  if (result) root_ = tree.root();
  return result;
}

std::expected<bool, StorageError> TableCatalog::delete_definition(std::string_view name) {
  std::lock_guard lock(freed_pages_->mutex);
  if (poisoned_) return std::unexpected(poisoned_tree_error());
  CatalogMutator mutator(root_, mem_, freed_pages_->pages, allocated_pages_, true);
  auto removed = mutator.delete_key(as_bytes(name));
  if (!removed) {
    if (mutator.changed()) poisoned_ = true;
    return std::unexpected(removed.error());
  }
  // False means the name was not in the catalogue, which is not an error.
  return removed->has_value();
}

void TableCatalog::stage_update(std::string_view name, std::optional<TreeRoot> root) {
  // Staging the same name again replaces the earlier root, so a flush writes just the last one.
  pending_[std::string(name)] = StagedRoot{root, staged_length(root)};
}

std::expected<void, StorageError> TableCatalog::flush_table_roots() {
  // The map is emptied before the first step that can fail, so an early return leaves nothing
  // staged. Entries written before the failure stay in the catalogue tree.
  std::unordered_map<std::string, StagedRoot> staged = std::move(pending_);
  pending_.clear();
  for (auto& [name, update] : staged) {
    auto stored = get_definition(name);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->has_value())
      return std::unexpected(
          StorageError::corrupted(fmt::format("Table {} is missing from its catalogue", name)));
    auto def = StoredTableDefinition::from_bytes((*stored)->bytes());
    // Lets go of the guard before insert_definition changes the tree it was read from; from here
    // on only the decoded copy is used.
    stored->reset();
    if (!def) return std::unexpected(def.error());
    // An unchanged root needs no catalogue write.
    if (def->table_root == update.root) continue;

    std::optional<TreeRoot> root = update.root;
    // A root page that is already committed keeps the checksum it came with. For an uncommitted
    // one the checksum must be computed first, because it is stored inside the definition written
    // below.
    if (root && mem_->uncommitted(root->root)) {
      // This program writes no multimap table, so no sub-tree of a multimap value is ever
      // uncommitted here: finishing the outer tree is all a flush needs.
      auto sum =
          finalize_dirty_checksums(*mem_, root->root, def->fixed_key_width, def->fixed_value_width);
      if (!sum) return std::unexpected(sum.error());
      root->checksum = *sum;
    }
    def->table_root = root;
    def->table_length = update.length;
    auto inserted = insert_definition(name, *def);
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

void TableCatalog::discard_pending_updates() {
  pending_.clear();
  std::lock_guard lock(allocated_pages_->mutex);
  // The tracker may be closed just once, so this must not run on one that is already closed.
  engine_assert(!allocated_pages_->tracker.is_closed(), "Page tracker is closed");
  allocated_pages_->tracker.close();
}

}  // namespace zorv
