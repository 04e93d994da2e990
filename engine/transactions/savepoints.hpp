#pragma once

// The savepoint operations of a write transaction: the open restores the counter and registers
// the stored savepoints; an abort deletes those its transaction created.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/transactions.hpp"
#include "engine/tree_store/page_store/savepoint.hpp"

namespace zorv {

struct SavepointError {
  struct InvalidSavepoint {};
  struct Storage {
    StorageError error;
  };
  std::variant<InvalidSavepoint, Storage> kind;
};

std::expected<std::optional<SavepointId>, StorageError> savepoint_counter_load(
    WriteTransactionState& st);
std::expected<std::vector<SavepointId>, StorageError> persistent_savepoints_list(
    WriteTransactionState& st);
std::expected<Savepoint, SavepointError> persistent_savepoint_read(WriteTransactionState& st,
                                                                   SavepointId id);
// Deletes a stored savepoint; true when one was deleted.
std::expected<bool, SavepointError> savepoint_rollback(WriteTransactionState& st, SavepointId id);

// The open's restore: counter, then every stored savepoint registered with the registry.
std::expected<void, StorageError> restore_savepoints(WriteTransactionState& st);

}  // namespace zorv
