#pragma once

// The store's open database, closed and opened again after a failed write.
//
// After a write to the file fails, the engine refuses every later write transaction until the
// database is reopened (its open repairs the file). So before the next write begins, the store
// lets go of the database, waits for the transactions still running on it (each store call's
// transactions end inside the call), and opens the file again. A reopen that fails (the disk
// still full, the device still failing) is tried again at most once every
// INTERVALO_REABERTURA; writes in between fail at once with the cause. Reads go on with the
// database as it is until the reopen lets go of it; while no database is open they fail too.
//
// Copies share one state: the server's threads and the sync worker see the same database. The
// handle of the database is copied under a short lock and never held across a wait, so a
// reader never waits for a reopen.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "core/tempo.hpp"
#include "engine/db.hpp"

namespace pratovia {

inline constexpr std::chrono::seconds INTERVALO_REABERTURA{3};

using AbrirBaseDados = std::function<std::expected<zorv::Database, zorv::DatabaseError>()>;

class BaseDados {
 public:
  // Never reopened: a failed write leaves writes refused, as the engine has them.
  BaseDados(zorv::Database base);  // NOLINT(google-explicit-constructor)
  // `reabrir` opens the file as the first open did; `relogio` spaces failed reopens.
  BaseDados(zorv::Database base, AbrirBaseDados reabrir, Relogio relogio);

  std::expected<zorv::ReadTransaction, zorv::TransactionError> begin_read() const;
  // Reopens first when the database refuses writes after a failed write (see above).
  std::expected<zorv::WriteTransaction, zorv::TransactionError> begin_write() const;

  // After a failed write: reopens now when the database refuses writes (unless a reopen failed
  // less than INTERVALO_REABERTURA ago) and calls `ler` with the reopened database before any
  // other write can begin on it. Fails, without calling `ler`, when no reopened database is
  // there to read.
  std::expected<void, zorv::TransactionError> reabrir_e_ler(
      const std::function<void(const zorv::Database&)>& ler) const;

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace pratovia
