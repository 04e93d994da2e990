#pragma once

// Write and read transactions, and the typed table handles opened in them.
//
// `WriteTransaction` is the single writer's working state: the two writable catalogues (the
// program's tables and the engine's system tables), the lists of pages it frees, and its flags.
// It ends exactly once: by `commit`, by `abort`, or by its destruction, which aborts it unless
// it was completed. `ReadTransaction` is a registered snapshot of the last commit.
//
// Handles: `Table<K, V>` (write side) and `TableReader<K, V>` (read side). A `Table` must be
// destroyed before its transaction commits; its destruction stages its root for the commit.
// Value guards returned by `Table::remove` are complete at once: the pair is out of the tree
// when `remove` returns.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/error.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/btree_mutable.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/table_tree.hpp"
#include "engine/tree_store/value_guard.hpp"
#include "engine/types.hpp"

namespace zorv {

// State shared by a database and its transactions.
struct DatabaseShared {
  // Thread of the live write transaction, so that the close never waits for its own thread.
  std::atomic<std::thread::id> writer_thread{};
};

// The working state of one write transaction, shared with its table handles.
struct WriteTransactionState {
  SharedPageManager mem;
  std::shared_ptr<TransactionRegistry> registry;
  std::shared_ptr<TransactionGuard> guard;
  std::shared_ptr<DatabaseShared> shared;
  TransactionId transaction_id = 0;

  // `tables`: the program's namespace.
  std::mutex tables_mutex;
  std::map<std::string, SourceLocation, std::less<>> open_tables;
  // Per table, the count of changes made to it in this transaction (ranges over it watch it).
  std::map<std::string, std::shared_ptr<std::uint64_t>, std::less<>> table_changes;
  std::optional<TableCatalog> tables;
  SharedPageList freed_pages;
  SharedPageTracker user_tracker;
  bool table_poisoned = false;  // a table change failed half-way (under tables_mutex)

  // `system_tables`: the engine's namespace.
  std::mutex system_mutex;
  std::optional<TableCatalog> system_tables;
  SharedPageList system_freed_pages;
  SharedPageTracker system_tracker;

  // The legacy freed tree (version 2): its pages freed by its own changes go to
  // `post_commit_frees`.
  std::mutex freed_tree_mutex;
  std::optional<TreeRoot> freed_tree_root;
  bool freed_tree_poisoned = false;
  SharedPageTracker freed_tracker;

  SharedPageList legacy_freed_pages;
  SharedPageList post_commit_frees;

  std::mutex savepoints_mutex;
  std::set<SavepointId> created_persistent_savepoints;
  std::mutex deleted_savepoints_mutex;
  std::vector<std::pair<SavepointId, TransactionId>> deleted_persistent_savepoints;

  std::uint8_t durability = 2;  // 0 non-durable, 1 durable eventual, 2 durable
  bool completed = false;
  bool two_phase_commit = false;
  bool quick_repair = false;

  ~WriteTransactionState();
};

// Thrown away after a failed abort: the outcome of the abort body.
std::expected<void, StorageError> abort_inner(WriteTransactionState& state);
// The commit body; the state must be marked completed first.
std::expected<void, CommitError> commit_inner(WriteTransactionState& state);

template <class K, class V>
class Table;
template <class K, class V>
class TableReader;

class WriteTransaction {
 public:
  explicit WriteTransaction(std::shared_ptr<WriteTransactionState> state)
      : state_(std::move(state)) {}
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) noexcept;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Aborts the transaction unless it was completed.
  ~WriteTransaction();

  TransactionId id() const { return state_->transaction_id; }

  // Opens (creating when missing) the program's table `name` with key type K and value type V.
  template <class K, class V>
  std::expected<Table<K, V>, TableError> open_table(
      std::string_view name, std::source_location location = std::source_location::current());

  // Makes the changes durable; the transaction is gone afterwards, whatever the result.
  std::expected<void, CommitError> commit() &&;
  // Throws every change away.
  std::expected<void, StorageError> abort() &&;

  // For the database's own internal transactions (close, open).
  WriteTransactionState& state() { return *state_; }

 private:
  void finish();
  std::shared_ptr<WriteTransactionState> state_;
};

class ReadTransaction {
 public:
  ReadTransaction(std::shared_ptr<TransactionGuard> guard, SharedPageManager mem,
                  CatalogView catalog)
      : guard_(std::move(guard)), mem_(std::move(mem)), catalog_(std::move(catalog)) {}

  TransactionId id() const { return guard_->id().value_or(0); }

  // Opens an existing table; a missing one is `TableDoesNotExist`.
  template <class K, class V>
  std::expected<TableReader<K, V>, TableError> open_table(std::string_view name) const;

 private:
  std::shared_ptr<TransactionGuard> guard_;
  SharedPageManager mem_;
  CatalogView catalog_;
};

// A table opened in a write transaction.
template <class K, class V>
class Table {
 public:
  Table(std::shared_ptr<WriteTransactionState> tx, std::string name, std::optional<TreeRoot> root,
        std::shared_ptr<std::uint64_t> changes)
      : tx_(std::move(tx)),
        name_(std::move(name)),
        tree_(std::make_unique<MutableBtree<K, V>>(root, tx_->mem, tx_->freed_pages,
                                                   tx_->user_tracker)),
        changes_(std::move(changes)) {}
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    if (!tx_) return;
    std::lock_guard lock(tx_->tables_mutex);
    tx_->open_tables.erase(name_);
    if (tree_->poisoned()) tx_->table_poisoned = true;
    if (tx_->tables) tx_->tables->stage_update(name_, tree_->root());
  }

  const std::string& name() const { return name_; }
  std::uint64_t len() const { return tree_->length(); }

  std::expected<std::optional<ValueGuard<V>>, StorageError> get(
      const typename K::value_type& key) const {
    const auto bytes = byte_form<K>(key);
    auto view = Btree<K, V>::open(tree_->root(), false, tx_->guard, tx_->mem);
    if (!view) return std::unexpected(view.error());
    return view->get(bytes);
  }

  // Returns the value the key held before, if any.
  std::expected<std::optional<ValueGuard<V>>, StorageError> insert(
      const typename K::value_type& key, const typename V::value_type& value) {
    if (auto bad = invalid_text<K>(key, "key")) return std::unexpected(std::move(*bad));
    if (auto bad = invalid_text<V>(value, "value")) return std::unexpected(std::move(*bad));
    const auto k = byte_form<K>(key);
    const auto v = byte_form<V>(value);
    ++*changes_;
    return tree_->insert_checked(k, v);
  }

  // As insert, for a caller that does not want the old value: true when one was replaced. A
  // long value that is replaced is not read.
  std::expected<bool, StorageError> store(const typename K::value_type& key,
                                          const typename V::value_type& value) {
    if (auto bad = invalid_text<K>(key, "key")) return std::unexpected(std::move(*bad));
    if (auto bad = invalid_text<V>(value, "value")) return std::unexpected(std::move(*bad));
    const auto k = byte_form<K>(key);
    const auto v = byte_form<V>(value);
    ++*changes_;
    return tree_->store_checked(k, v);
  }

  // Returns the removed value, if any; the pair is already out of the tree.
  std::expected<std::optional<ValueGuard<V>>, StorageError> remove(
      const typename K::value_type& key) {
    if (auto bad = invalid_text<K>(key, "key")) return std::unexpected(std::move(*bad));
    const auto k = byte_form<K>(key);
    auto removed = tree_->remove(k);
    // Removing an absent key changes nothing.
    if (!removed || *removed) ++*changes_;
    if (!removed || !*removed || !(*removed)->access().has_pending_removal()) return removed;
    // Finish the removal now: keep a copy of the bytes and let the pending guard go.
    Bytes b = (*removed)->bytes();
    auto owned = ValueGuard<V>::with_owned(std::vector<std::uint8_t>(b.begin(), b.end()));
    removed->reset();
    return std::optional<ValueGuard<V>>(std::move(owned));
  }

  // Key-ordered range over the table's current contents (unbounded, or from/up to a key). Once
  // the table changes (through this handle or a later one of this transaction), the range's
  // steps fail with `InvalidArgument`; collect first, then change.
  std::expected<RangeIterator<K, V>, StorageError> range(RangeStart start, RangeEnd end) const {
    auto it = RangeIterator<K, V>::create(tree_->root(), std::move(start), std::move(end), tx_->mem,
                                          tx_->guard);
    if (it) it->watch_changes(changes_, name_);
    return it;
  }
  std::expected<RangeIterator<K, V>, StorageError> iter() const {
    return range(RangeStart::unbounded(), RangeEnd::unbounded());
  }

 private:
  std::shared_ptr<WriteTransactionState> tx_;
  std::string name_;
  std::unique_ptr<MutableBtree<K, V>> tree_;
  std::shared_ptr<std::uint64_t> changes_;
};

// A table opened in a read transaction: the snapshot's contents.
template <class K, class V>
class TableReader {
 public:
  TableReader(Btree<K, V> tree, std::string name, std::shared_ptr<TransactionGuard> guard)
      : tree_(std::move(tree)), name_(std::move(name)), guard_(std::move(guard)) {}

  const std::string& name() const { return name_; }
  std::uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }

  std::expected<std::optional<ValueGuard<V>>, StorageError> get(
      const typename K::value_type& key) const {
    const auto bytes = byte_form<K>(key);
    return tree_.get(bytes);
  }

  std::expected<RangeIterator<K, V>, StorageError> range(RangeStart start, RangeEnd end) const {
    return RangeIterator<K, V>::create(tree_.root(), std::move(start), std::move(end), tree_.mem(),
                                       guard_, true);
  }
  std::expected<RangeIterator<K, V>, StorageError> iter() const {
    return range(RangeStart::unbounded(), RangeEnd::unbounded());
  }

 private:
  Btree<K, V> tree_;
  std::string name_;
  std::shared_ptr<TransactionGuard> guard_;
};

// ---- Templates --------------------------------------------------------------------------------

void mark_dirty(WriteTransactionState& state);

template <class K, class V>
std::expected<Table<K, V>, TableError> WriteTransaction::open_table(std::string_view name,
                                                                    std::source_location location) {
  // The name is a key of the catalogue: one that is not UTF-8 would damage it.
  if (auto bad = invalid_text<StrType>(name, "table name")) {
    return std::unexpected(TableError(std::move(*bad)));
  }
  WriteTransactionState& st = *state_;
  std::lock_guard lock(st.tables_mutex);
  if (auto it = st.open_tables.find(name); it != st.open_tables.end()) {
    return std::unexpected(TableError(TableError::TableAlreadyOpen{std::string(name), it->second}));
  }
  auto def = st.tables->get_or_create<K, V>(name);
  if (!def) return std::unexpected(def.error());
  st.open_tables.emplace(std::string(name), SourceLocation::current(location));
  mark_dirty(st);
  auto& changes = st.table_changes[std::string(name)];
  if (!changes) changes = std::make_shared<std::uint64_t>(0);
  return Table<K, V>(state_, std::string(name), def->table_root, changes);
}

template <class K, class V>
std::expected<TableReader<K, V>, TableError> ReadTransaction::open_table(
    std::string_view name) const {
  auto def = catalog_get_checked<K, V>(catalog_, name);
  if (!def) return std::unexpected(def.error());
  if (!*def) return std::unexpected(TableError(TableError::TableDoesNotExist{std::string(name)}));
  auto tree = Btree<K, V>::open((*def)->table_root, true, guard_, mem_);
  if (!tree) return std::unexpected(TableError(tree.error()));
  return TableReader<K, V>(std::move(*tree), std::string(name), guard_);
}

}  // namespace zorv
