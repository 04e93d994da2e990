/*
 * Loads, lists, reads and deletes the savepoints kept in the system tables, and re-registers them
 * at open. Each table operation takes `system_mutex` itself, opens its table, and once that
 * succeeds closes it again on success and failure alike, which stages the root. The restore holds
 * no lock of its own and calls the others in turn: counter, list of ids, then one read per id.
 */
#include "engine/transactions/savepoints.hpp"

#include "engine/transactions/system_tables.hpp"
#include "engine/tree_store/tree_walk.hpp"

namespace zorv {
namespace {

std::expected<SystemTable, StorageError> open_savepoints_table(WriteTransactionState& st) {
  return open_system_table<SavepointIdType, SerializedSavepointType>(st,
                                                                     PERSISTENT_SAVEPOINTS_TABLE);
}

}  // namespace

std::expected<std::optional<SavepointId>, StorageError> savepoint_counter_load(
    WriteTransactionState& st) {
  std::lock_guard lock(st.system_mutex);
  auto table = open_system_table<UnitType, SavepointIdType>(st, NEXT_SAVEPOINT_ID_TABLE);
  if (!table) return std::unexpected(table.error());
  // None is the answer for a table that holds no counter. Failures below overwrite this variable
  // instead of returning, so that the table is closed on each path.
  std::expected<std::optional<SavepointId>, StorageError> result = std::nullopt;
  // `known_clean` is false because a write transaction may hold uncommitted pages of this table,
  // which are found only when the write buffer is searched.
  auto view = Btree<UnitType, SavepointIdType>::open(table->root, false, st.guard, st.mem);
  if (!view) {
    result = std::unexpected(view.error());
  } else {
    auto found = view->get(Bytes{});
    if (!found) {
      result = std::unexpected(found.error());
    } else if (*found) {
      auto id = (*found)->value();
      if (!id) {
        result = std::unexpected(id.error());
      } else {
        result = std::optional<SavepointId>(*id);
      }
    }
  }
  close_system_table(st, std::move(*table));
  return result;
}

std::expected<std::vector<SavepointId>, StorageError> persistent_savepoints_list(
    WriteTransactionState& st) {
  std::lock_guard lock(st.system_mutex);
  auto table = open_savepoints_table(st);
  if (!table) return std::unexpected(table.error());
  std::vector<SavepointId> ids;
  std::expected<void, StorageError> walked;
  // A table without a root has no entries. The walk is then skipped, `walked` keeps its default of
  // success and the list comes back empty.
  if (table->root) {
    walked = walk_tree(*st.mem, table->root->root, SavepointIdType::fixed_width,
                       SerializedSavepointType::fixed_width, {},
                       [&](Bytes key, Bytes) -> std::expected<void, StorageError> {
                         auto id = SavepointIdType::from_bytes(key);
                         if (!id) return std::unexpected(id.error());
                         ids.push_back(*id);
                         return {};
                       });
  }
  // The close comes before the outcome of the walk is checked, so a key that fails to decode does
  // not leave the table unstaged.
  close_system_table(st, std::move(*table));
  if (!walked) return std::unexpected(walked.error());
  return ids;
}

std::expected<Savepoint, SavepointError> persistent_savepoint_read(WriteTransactionState& st,
                                                                   SavepointId id) {
  auto fail = [](StorageError e) {
    return std::unexpected(SavepointError{SavepointError::Storage{std::move(e)}});
  };
  std::lock_guard lock(st.system_mutex);
  auto table = open_savepoints_table(st);
  if (!table) return fail(table.error());
  // InvalidSavepoint stays the answer when no entry has this id. Failures to open, look up or
  // parse replace it with Storage, and restore_savepoints depends on that difference.
  std::expected<Savepoint, SavepointError> result =
      std::unexpected(SavepointError{SavepointError::InvalidSavepoint{}});
  auto view =
      Btree<SavepointIdType, SerializedSavepointType>::open(table->root, false, st.guard, st.mem);
  if (!view) {
    result = fail(view.error());
  } else {
    auto key = SavepointIdType::to_bytes(id);
    auto found = view->get(key);
    if (!found) {
      result = fail(found.error());
    } else if (*found) {
      auto data = SerializedSavepoint::parse((*found)->bytes());
      if (!data) {
        result = fail(data.error());
      } else {
        result = Savepoint(std::move(*data), st.registry);
      }
    }
  }
  close_system_table(st, std::move(*table));
  return result;
}

std::expected<bool, SavepointError> savepoint_rollback(WriteTransactionState& st, SavepointId id) {
  auto fail = [](StorageError e) {
    return std::unexpected(SavepointError{SavepointError::Storage{std::move(e)}});
  };
  // The refusal comes before any lock is taken or table opened, so nothing is staged for it.
  if (st.durability != 2)
    return std::unexpected(SavepointError{SavepointError::InvalidSavepoint{}});
  std::lock_guard lock(st.system_mutex);
  auto table = open_savepoints_table(st);
  if (!table) return fail(table.error());
  // An unknown id gives false and is no error here, unlike in persistent_savepoint_read.
  std::expected<bool, SavepointError> result = false;
  {
    // The mutator adds the pages it replaces to the shared freed list, so that list stays locked
    // for as long as the mutator lives. The order is `system_mutex`, then this lock, then
    // `deleted_savepoints_mutex`; code that takes several of them must keep it to avoid a
    // deadlock.
    std::lock_guard freed_lock(st.system_freed_pages->mutex);
    BtreeMutator<SavepointIdType, SerializedSavepointType> mutator(
        table->root, st.mem, st.system_freed_pages->pages, st.system_tracker, true);
    auto key = SavepointIdType::to_bytes(id);
    auto removed = mutator.delete_key(key);
    if (!removed) {
      result = fail(removed.error());
    } else if (*removed) {
      auto data = SerializedSavepoint::parse((*removed)->bytes());
      if (!data) {
        result = fail(data.error());
      } else {
        std::lock_guard deleted_lock(st.deleted_savepoints_mutex);
        // The transaction id is known only from the stored bytes, which is why the removed value
        // is parsed. The pair is noted in the transaction, and the registry is not touched here.
        st.deleted_persistent_savepoints.emplace_back(data->id, data->transaction_id);
        result = true;
      }
    }
  }
  close_system_table(st, std::move(*table));
  return result;
}

std::expected<void, StorageError> restore_savepoints(WriteTransactionState& st) {
  auto counter = savepoint_counter_load(st);
  if (!counter) return std::unexpected(counter.error());
  // `counter` wraps an optional: without a stored counter the registry's own is left as it is.
  if (*counter) st.registry->restore_savepoint_counter(**counter);
  // The ids are copied out and the table closed before the loop starts, so each read below can
  // lock and open the table for itself.
  auto ids = persistent_savepoints_list(st);
  if (!ids) return std::unexpected(ids.error());
  for (SavepointId id : *ids) {
    auto savepoint = persistent_savepoint_read(st, id);
    if (!savepoint) {
      // A Storage failure is passed on to the caller. InvalidSavepoint would mean that an id
      // listed a moment ago has no entry, which breaks an internal rule and is not reported as
      // file damage.
      if (auto* storage = std::get_if<SavepointError::Storage>(&savepoint.error().kind)) {
        return std::unexpected(storage->error);
      }
      internal_error("a listed savepoint cannot be read");
    }
    st.registry->register_persistent_savepoint(savepoint->data.id, savepoint->data.transaction_id);
  }
  return {};
}

}  // namespace zorv
