/*
 * Ends write transactions: by commit, by explicit abort, or by dropping the handle. Each path
 * moves the shared state out of the handle and marks it completed before doing any work, so the
 * destructor cannot end it a second time. Rollback runs only while the page manager does not need
 * recovery; otherwise just the staged table roots are dropped.
 */
#include "engine/transactions.hpp"

#include "engine/transactions/savepoints.hpp"

namespace zorv {

WriteTransactionState::~WriteTransactionState() {
  // Runs before the members are destroyed, so the thread id is cleared while this state still
  // holds its guard on the writer slot.
  if (shared) shared->writer_thread.store(std::thread::id{});
}

void mark_dirty(WriteTransactionState& st) {
  if (st.registry->savepoints_exist()) return;
  // With no savepoint there is nothing to restore to: allocations need not be recorded.
  std::lock_guard lock(st.user_tracker->mutex);
  st.user_tracker->tracker.set_ignoring();
}

std::expected<void, StorageError> abort_inner(WriteTransactionState& st) {
  {
    std::lock_guard lock(st.tables_mutex);
    st.tables->discard_pending_updates();
  }
  {
    std::lock_guard lock(st.savepoints_mutex);
    for (SavepointId id : st.created_persistent_savepoints) {
      auto deleted = savepoint_rollback(st, id);
      if (!deleted) {
        if (auto* storage = std::get_if<SavepointError::Storage>(&deleted.error().kind)) {
          return std::unexpected(storage->error);
        }
        // The ids come from this transaction's own set, so any error other than storage means
        // broken bookkeeping.
        internal_error("savepoint of an aborted transaction is invalid");
      }
    }
  }
  engine_assert(!st.mem->needs_recovery(), "rollback while the file needs recovery");
  st.mem->rollback_uncommitted_writes();
  return {};
}

WriteTransaction& WriteTransaction::operator=(WriteTransaction&& other) noexcept {
  if (this != &other) {
    // Ends the transaction held so far before its state is replaced. Without the self-check,
    // assigning a handle to itself would abort it.
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteTransaction::~WriteTransaction() {
  finish();
}

void WriteTransaction::finish() {
  if (!state_) return;
  std::shared_ptr<WriteTransactionState> st = std::move(state_);
  if (st->completed) return;
  st->completed = true;
  if (!st->mem->needs_recovery()) {
    (void)abort_inner(*st);
  } else {
    // Memory and file may disagree: no rollback, the next open repairs the allocator state.
    std::lock_guard lock(st->tables_mutex);
    st->tables->discard_pending_updates();
  }
}

std::expected<void, CommitError> WriteTransaction::commit() && {
  std::shared_ptr<WriteTransactionState> st = std::move(state_);
  st->completed = true;
  // A failed commit is not followed by an abort from the destructor, since `state_` is already
  // empty.
  return commit_inner(*st);
}

std::expected<void, StorageError> WriteTransaction::abort() && {
  std::shared_ptr<WriteTransactionState> st = std::move(state_);
  st->completed = true;
  if (st->mem->needs_recovery()) {
    // Nothing can be rolled back while memory and file may disagree; the staged roots go.
    std::lock_guard lock(st->tables_mutex);
    st->tables->discard_pending_updates();
    return std::unexpected(StorageError::previous_io());
  }
  return abort_inner(*st);
}

}  // namespace zorv
