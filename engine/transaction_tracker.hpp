#pragma once

// The transaction registry of one open database: one writer at a time, transaction ids, the
// snapshots that live readers (and pending non-durable commits and persistent savepoints) still
// need, and the savepoint bookkeeping. It holds no file data and does no I/O.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/error.hpp"

namespace zorv {

using TransactionId = std::uint64_t;
using SavepointId = std::uint64_t;

class TransactionRegistry {
 public:
  // `last_committed` is the id of the file's latest commit; the next writer gets one more than
  // the counter, so ids are never reused.
  explicit TransactionRegistry(TransactionId last_committed);

  // Blocks while another writer lives; returns the new writer's id.
  TransactionId start_write_transaction();
  // How many callers of start_write_transaction are waiting for the writer slot now.
  std::size_t waiting_writers() const;
  // The live writer must be `id`; wakes one waiting writer.
  void end_write_transaction(TransactionId id);

  // Registers a reader on the latest commit without waiting for a writer. `mem` is the page
  // manager (or anything with `get_last_committed_transaction_id()` returning
  // std::expected<TransactionId, StorageError>); it is read under the registry lock so that the
  // durable commit sees either no reader or one already counted.
  template <typename Mem>
  std::expected<TransactionId, StorageError> register_read_transaction(Mem& mem);
  void deregister_read_transaction(TransactionId id);

  void register_non_durable_commit(TransactionId id);
  void take_non_durable_commits();

  void restore_savepoint_counter(SavepointId next);
  void register_persistent_savepoint(SavepointId savepoint, TransactionId transaction);
  bool savepoints_exist() const;
  void remove_savepoint(SavepointId savepoint, TransactionId transaction);
  std::optional<TransactionId> oldest_savepoint() const;
  std::optional<TransactionId> oldest_live_read_transaction() const;

 private:
  struct State {
    std::optional<TransactionId> live_write_transaction;
    std::size_t waiting_writers = 0;
    TransactionId next_transaction_id = 0;
    std::map<TransactionId, std::uint64_t> live_read_transactions;
    std::vector<TransactionId> pending_non_durable_commits;
    SavepointId next_savepoint_id = 0;
    std::map<SavepointId, TransactionId> valid_savepoints;
  };
  // Both under the registry lock.
  static void add_reader(State& state, TransactionId id);
  static void remove_reader(State& state, TransactionId id);

  mutable std::mutex mutex_;
  std::condition_variable writer_available_;
  State state_;
};

// One transaction's registration, shared (std::shared_ptr) between the transaction and every
// tree, table, range and guard opened in it; the last holder's release ends the registration:
// a write guard frees the writer slot, a read guard drops its snapshot count.
class TransactionGuard {
 public:
  static std::shared_ptr<TransactionGuard> new_write(std::shared_ptr<TransactionRegistry> registry,
                                                     TransactionId id);
  static std::shared_ptr<TransactionGuard> new_read(std::shared_ptr<TransactionRegistry> registry,
                                                    TransactionId id);
  // A guard that registers nothing (engine-internal walks outside any transaction).
  static std::shared_ptr<TransactionGuard> fake();

  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  std::optional<TransactionId> id() const { return transaction_id_; }
  bool is_write() const { return is_write_; }

 private:
  TransactionGuard(std::shared_ptr<TransactionRegistry> registry, std::optional<TransactionId> id,
                   bool is_write)
      : transaction_id_(id), registry_(std::move(registry)), is_write_(is_write) {}

  std::optional<TransactionId> transaction_id_;
  std::shared_ptr<TransactionRegistry> registry_;
  bool is_write_ = false;
};

template <typename Mem>
std::expected<TransactionId, StorageError> TransactionRegistry::register_read_transaction(
    Mem& mem) {
  std::lock_guard lock(mutex_);
  std::expected<TransactionId, StorageError> id = mem.get_last_committed_transaction_id();
  if (!id) return std::unexpected(id.error());
  add_reader(state_, *id);
  return *id;
}

}  // namespace zorv
