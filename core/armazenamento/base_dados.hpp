#pragma once

// The store's open database, opened again over the same file after a failed write.
//
// After a write to the file fails (a full disk, a failing device), the engine refuses every
// later write transaction until the database is opened again: its open repairs the file. The
// store keeps the file itself (its descriptor and lock) for the life of the program and opens a
// new database over it, so no lock has to be let go and taken again: nothing waits on a timer.
//
// The reopen has one owner: `reabrir_agora`, run only by a writer (a begin_write that finds the
// database refusing writes, or an enqueue whose commit failed), never by a reader and never
// under the outbox index's lock. Its lock order:
//   1. `guarda_reabertura`, held through the whole reopen (writers look at the handle under it);
//   2. no lock while it waits for the old database's readers of commits older than the last
//      synced one to end, then opens the new database;
//   3. the outbox index's `porta`, exclusively, inside `ao_reabrir` (the index is dropped);
//   4. `guarda_atual`, only to put the new handle in place;
//   5. no lock while it waits for every transaction of the old database to end, so that no
//      write on the new one reuses a page an old reader still reads.
// Readers take `guarda_atual` only (under `porta` in the listings), never `guarda_reabertura`,
// and never wait for a reopen: they read the database in place, which serves the last commit
// while it refuses writes, and the new one once it is in place. A writer holds no transaction
// of the old database when it reopens, so the waits end once the other calls' transactions do.
//
// The new database is opened at the last commit whose sync succeeded
// (`DatabaseOptions::newest_synced_transaction`): after a failed write or sync, whatever was
// written since may never reach the disk (Linux leaves the pages of a failed fsync clean in its
// cache), so the failed commit is never kept, and no header names its pages.
//
// A reopen that fails (the disk still full) is tried again at most once every
// INTERVALO_REABERTURA; writes in between fail at once with its cause, reads go on. A reopen
// that went through counts as failed, from its moment, when the database it opened refuses
// writes before any commit on it reached the disk, for the same lack of room as the failure
// that called for it (ENOSPC or EDQUOT both times): on a full disk the open writes only over
// pages the file already has, so it succeeds, and the next commit, which needs new ones, fails
// again; without this every refused write would run a whole reopen, whose repair reads the
// whole file. The cause is the first call to fail on the file under each database (the
// engine keeps none). Any other failure reopens at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "core/tempo.hpp"
#include "engine/db.hpp"

namespace pratovia {

inline constexpr std::chrono::seconds INTERVALO_REABERTURA{3};

// Run by the reopen with the new database before anybody else can use it.
using AoReabrir = std::function<void(const zorv::Database&)>;

// The first call to fail on the file under one open database: what made it refuse writes.
struct FalhaFicheiro;

struct BaseAberta {
  zorv::Database base;
  std::shared_ptr<const FalhaFicheiro> falha;  // of the calls made under `base`
};

// Opens a database over a file that the caller keeps (each open gets a handle on it that
// leaves the file open when the database closes).
std::expected<BaseAberta, zorv::DatabaseError> abrir_sobre(std::shared_ptr<zorv::Backend> ficheiro,
                                                           bool criar,
                                                           zorv::DatabaseOptions opcoes);

class BaseDados {
 public:
  // Never reopened: a failed write leaves writes refused, as the engine has them.
  BaseDados(zorv::Database base);  // NOLINT(google-explicit-constructor)
  // `base` was opened over `ficheiro` with `opcoes` (abrir_sobre); a reopen does the same at
  // the last synced commit. `relogio` spaces failed reopens.
  BaseDados(BaseAberta base, std::shared_ptr<zorv::Backend> ficheiro, zorv::DatabaseOptions opcoes,
            AoReabrir ao_reabrir, Relogio relogio);

  // The database in place; never waits for a reopen.
  std::expected<zorv::ReadTransaction, zorv::TransactionError> begin_read() const;
  // Reopens first when the database refuses writes (see above). A writer that waited for the
  // slot behind a commit that failed meanwhile gets the reopened database too, or the cause
  // when the reopen is not due yet.
  std::expected<zorv::WriteTransaction, zorv::TransactionError> begin_write() const;

  // After a failed write: reopens now when the database refuses writes (unless a reopen failed,
  // or counts as failed, less than INTERVALO_REABERTURA ago). The caller holds no transaction.
  std::expected<void, zorv::TransactionError> reabrir() const;

  // Writers waiting for the slot on the database in place (for tests and diagnostics).
  std::size_t escritores_em_espera() const;

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace pratovia
