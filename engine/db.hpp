#pragma once

// The engine's entry point: one `Database` per open data file. `Database::open` creates a new
// file, or validates an existing one and repairs it after an unclean close, then marks it in
// use. Transactions begin on it. The database closes when the last copy of its handle goes:
// one last commit stores the allocator state, and the file is marked cleanly closed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "engine/error.hpp"
#include "engine/file_backend.hpp"
#include "engine/transaction_tracker.hpp"
#include "engine/transactions.hpp"
#include "engine/tree_store/page_store/page_manager.hpp"

namespace zorv {

// Handed to the repair callback: how far the repair is, and a way to ask for an abort.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};
using RepairCallback = std::function<void(RepairSession&)>;

struct DatabaseOptions {
  std::uint64_t page_size = 4096;
  std::optional<std::uint64_t> region_size;  // none: 4 GiB
  std::uint64_t read_cache_limit = 0x39999996;
  std::uint64_t write_buffer_limit = 0x6666666;
  RepairCallback repair_callback;
  bool create_version3 = false;
  // For a reopen of a file whose last writes may never reach the disk (a write or sync of this
  // run failed after the commit with this id was synced): a commit slot of a later transaction
  // is not taken, and no header written by the open names it; the file is repaired from the
  // slot of this commit. None: the newest valid slot, as always.
  std::optional<std::uint64_t> newest_synced_transaction;
};

class Database {
 public:
  static std::expected<Database, DatabaseError> open(std::unique_ptr<Backend> backend,
                                                     bool create_if_empty,
                                                     DatabaseOptions options = {});

  // Blocks while another write transaction lives. Fails with `PreviousIo` after an I/O failure
  // or a failed commit, until the database is reopened.
  std::expected<WriteTransaction, TransactionError> begin_write() const;
  // Never waits for a writer; sees the last commit.
  std::expected<ReadTransaction, TransactionError> begin_read() const;
  // True once begin_write would fail with `PreviousIo`: only a reopen takes writes again.
  bool refuses_writes() const;
  // The last commit that reached the disk (its header sync succeeded); what a reopen after a
  // failed write gives as `DatabaseOptions::newest_synced_transaction`.
  std::uint64_t newest_synced_transaction() const;

  const SharedPageManager& page_manager() const;
  const std::shared_ptr<TransactionRegistry>& registry() const;

  struct Inner;

 private:
  explicit Database(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace zorv
