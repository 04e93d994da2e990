#pragma once

// Savepoints: the stored byte form (`SerializedSavepoint`) and the in-memory `Savepoint`.
// This program never creates savepoints; it reads the stored ones at open so that their
// snapshots stay protected, and deletes those an aborted transaction created.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/types.hpp"

namespace zorv {

// The fields of a stored savepoint.
struct SavepointData {
  std::uint8_t version = 2;
  SavepointId id = 0;
  std::uint64_t transaction_id = 0;
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;                         // version 2 only
  std::optional<TreeRoot> freed_root;                          // version 2 only
  std::vector<std::vector<std::uint8_t>> regional_allocators;  // version 2 only

  friend bool operator==(const SavepointData&, const SavepointData&) = default;
};

struct SerializedSavepoint {
  // Version 3 is 50 bytes; version 2 is 124 + n * s bytes. Any other form is Corrupted.
  static std::expected<SavepointData, StorageError> parse(Bytes bytes);
  // The inverse of parse; every region state must have the same length.
  static std::vector<std::uint8_t> to_bytes(const SavepointData& data);
};

// A savepoint with its share of the registry. Dropping an ephemeral savepoint removes it from
// the registry; savepoints made from stored bytes are not ephemeral.
struct Savepoint {
  SavepointData data;
  std::shared_ptr<TransactionRegistry> registry;
  bool ephemeral = false;

  Savepoint() = default;
  Savepoint(SavepointData d, std::shared_ptr<TransactionRegistry> r)
      : data(std::move(d)), registry(std::move(r)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint(Savepoint&&) = default;
  Savepoint& operator=(Savepoint&&) = default;
  ~Savepoint();
};

}  // namespace zorv
