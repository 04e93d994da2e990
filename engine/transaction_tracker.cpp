/*
 * Keeps the counts and ids that decide when a writer may start and which snapshots are still in
 * use. One mutex guards the whole state; writers queue on a condition variable until the live
 * writer's slot is empty. Readers, non-durable commits and persistent savepoints share one map of
 * counts per transaction id, so its first key is the oldest snapshot still needed. A guard takes
 * over an id that was already registered and gives it back in its destructor.
 */
#include "engine/transaction_tracker.hpp"

namespace zorv {

TransactionRegistry::TransactionRegistry(TransactionId last_committed) {
  state_.next_transaction_id = last_committed + 1;
}

TransactionId TransactionRegistry::start_write_transaction() {
  std::unique_lock lock(mutex_);
  // The loop re-checks after every wake: a spurious one, or one whose slot another waiter took.
  state_.waiting_writers += 1;
  // The wait releases the mutex while blocked, so the live writer can end and `waiting_writers`
  // can be read meanwhile.
  writer_available_.wait(lock, [&] { return !state_.live_write_transaction.has_value(); });
  state_.waiting_writers -= 1;
  // Counts up before handing out: opened with last commit 7, the counter starts at 8 and the first
  // writer gets 9. An aborted writer's id is not given out again.
  state_.next_transaction_id += 1;
  state_.live_write_transaction = state_.next_transaction_id;
  return state_.next_transaction_id;
}

std::size_t TransactionRegistry::waiting_writers() const {
  std::lock_guard lock(mutex_);
  return state_.waiting_writers;
}

void TransactionRegistry::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    engine_assert(state_.live_write_transaction == id,
                  "end_write_transaction: not the live write transaction");
    state_.live_write_transaction.reset();
  }
  // Notified after the inner block has released the mutex, so the woken writer need not wait for
  // it again.
  writer_available_.notify_one();
}

void TransactionRegistry::add_reader(State& state, TransactionId id) {
  state.live_read_transactions[id] += 1;
}

void TransactionRegistry::remove_reader(State& state, TransactionId id) {
  auto it = state.live_read_transactions.find(id);
  engine_assert(it != state.live_read_transactions.end(),
                "no live read transaction for the released id");
  // An entry must vanish at zero, because `oldest_live_read_transaction` looks only at keys. With
  // counts {5: 2, 8: 1}, the second release of 5 makes 8 the oldest.
  if (--it->second == 0) state.live_read_transactions.erase(it);
}

void TransactionRegistry::deregister_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  remove_reader(state_, id);
}

void TransactionRegistry::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  // The state before a non-durable commit is the one that survives a crash: keep it readable.
  if (id > 0) add_reader(state_, id - 1);
  state_.pending_non_durable_commits.push_back(id);
}

void TransactionRegistry::take_non_durable_commits() {
  std::lock_guard lock(mutex_);
  std::vector<TransactionId> pending = std::move(state_.pending_non_durable_commits);
  // A moved-from vector has unspecified contents, so it is emptied explicitly before reuse.
  state_.pending_non_durable_commits.clear();
  for (TransactionId id : pending) {
    // Mirrors the registration exactly, including the skip for id 0, which took no count. The
    // mutex is already held, so this calls `remove_reader` and not the locking
    // `deregister_read_transaction`.
    if (id > 0) remove_reader(state_, id - 1);
  }
}

void TransactionRegistry::restore_savepoint_counter(SavepointId next) {
  std::lock_guard lock(mutex_);
  engine_assert(state_.valid_savepoints.empty(),
                "savepoint counter restored while savepoints are registered");
  state_.next_savepoint_id = next;
}

void TransactionRegistry::register_persistent_savepoint(SavepointId savepoint,
                                                        TransactionId transaction) {
  std::lock_guard lock(mutex_);
  add_reader(state_, transaction);
  state_.valid_savepoints[savepoint] = transaction;
}

bool TransactionRegistry::savepoints_exist() const {
  std::lock_guard lock(mutex_);
  return !state_.valid_savepoints.empty();
}

void TransactionRegistry::remove_savepoint(SavepointId savepoint, TransactionId transaction) {
  {
    std::lock_guard lock(mutex_);
    state_.valid_savepoints.erase(savepoint);
  }
  // Drops the count taken at registration. It runs outside the block above because it locks the
  // same non-recursive mutex.
  deregister_read_transaction(transaction);
}

std::optional<TransactionId> TransactionRegistry::oldest_savepoint() const {
  std::lock_guard lock(mutex_);
  if (state_.valid_savepoints.empty()) return std::nullopt;
  // The map is ordered by savepoint id, so this is the transaction of the lowest savepoint id.
  return state_.valid_savepoints.begin()->second;
}

std::optional<TransactionId> TransactionRegistry::oldest_live_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (state_.live_read_transactions.empty()) return std::nullopt;
  return state_.live_read_transactions.begin()->first;
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_write(
    std::shared_ptr<TransactionRegistry> registry, TransactionId id) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(registry), id, true));
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_read(
    std::shared_ptr<TransactionRegistry> registry, TransactionId id) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(registry), id, false));
}

std::shared_ptr<TransactionGuard> TransactionGuard::fake() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(nullptr, std::nullopt, false));
}

TransactionGuard::~TransactionGuard() {
  // A fake guard has neither id nor registry and releases nothing.
  if (!transaction_id_ || !registry_) return;
  if (is_write_) {
    registry_->end_write_transaction(*transaction_id_);
  } else {
    registry_->deregister_read_transaction(*transaction_id_);
  }
}

}  // namespace zorv
