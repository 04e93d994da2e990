#include "core/armazenamento/base_dados.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

// How long a reopen waits for the transactions still running on the old database.
constexpr std::chrono::seconds ESPERA_TRANSACOES{2};

zorv::TransactionError erro_transacao(const zorv::DatabaseError& e) {
  if (const auto* s = std::get_if<zorv::DatabaseError::Storage>(&e.kind))
    return zorv::TransactionError(s->error);
  return zorv::TransactionError(zorv::StorageError::previous_io());
}

}  // namespace

struct BaseDados::Estado {
  AbrirBaseDados reabrir;
  Relogio relogio;

  // Held only to copy or replace the handle.
  mutable std::mutex guarda_atual;
  std::optional<zorv::Database> atual;  // absent while a reopen runs, or after it failed

  // Held by writers while they look at the handle, and through a reopen.
  std::mutex guarda_reabertura;
  std::optional<Instante> falha_desde;  // the last reopen failed, at this moment
  zorv::TransactionError erro_reabertura{zorv::StorageError::previous_io()};

  std::optional<zorv::Database> copia() const {
    std::lock_guard lock(guarda_atual);
    return atual;
  }

  // Under guarda_reabertura. The database that writes go to, reopened first when needed.
  std::expected<zorv::Database, zorv::TransactionError> para_escrever() {
    std::optional<zorv::Database> base = copia();
    if (base && !base->refuses_writes()) return std::move(*base);
    if (!reabrir) {
      if (base) return std::move(*base);  // the engine refuses the write itself
      return std::unexpected(erro_reabertura);
    }
    if (falha_desde) {
      const Instante agora = relogio();
      // A clock set back counts as time passed.
      if (agora >= *falha_desde && agora - *falha_desde < INTERVALO_REABERTURA)
        return std::unexpected(erro_reabertura);
    }
    base.reset();
    return reabrir_agora();
  }

  std::expected<zorv::Database, zorv::TransactionError> reabrir_agora() {
    std::weak_ptr<zorv::PageManager> antiga;
    {
      std::lock_guard lock(guarda_atual);
      if (atual) antiga = atual->page_manager();
      atual.reset();
    }
    // The file stays locked until the last transaction on the old database has gone.
    const auto limite = std::chrono::steady_clock::now() + ESPERA_TRANSACOES;
    while (!antiga.expired() && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto nova = reabrir();
    if (!nova) {
      const bool primeira = !falha_desde;
      falha_desde = relogio();
      erro_reabertura = erro_transacao(nova.error());
      log::aviso("pratovia_core::armazenamento",
                 primeira ? "não foi possível reabrir a base de dados depois de uma escrita falhada"
                          : "a base de dados continua sem reabrir",
                 {{"erro", tornar_utf8_valido(zorv::to_string(nova.error()))}});
      return std::unexpected(erro_reabertura);
    }
    if (falha_desde) {
      log::info("pratovia_core::armazenamento", "base de dados reaberta");
    }
    falha_desde.reset();
    std::lock_guard lock(guarda_atual);
    atual = *nova;
    return std::move(*nova);
  }
};

BaseDados::BaseDados(zorv::Database base) : BaseDados(std::move(base), {}, relogio_sistema()) {}

BaseDados::BaseDados(zorv::Database base, AbrirBaseDados reabrir, Relogio relogio)
    : estado_(std::make_shared<Estado>()) {
  estado_->reabrir = std::move(reabrir);
  estado_->relogio = std::move(relogio);
  estado_->atual = std::move(base);
}

std::expected<zorv::ReadTransaction, zorv::TransactionError> BaseDados::begin_read() const {
  if (auto base = estado_->copia()) return base->begin_read();
  // No database open: a reopen failed, or one is running.
  std::unique_lock lock(estado_->guarda_reabertura, std::try_to_lock);
  if (!lock) return std::unexpected(zorv::TransactionError(zorv::StorageError::previous_io()));
  auto base = estado_->para_escrever();
  if (!base) return std::unexpected(base.error());
  return base->begin_read();
}

std::expected<zorv::WriteTransaction, zorv::TransactionError> BaseDados::begin_write() const {
  std::unique_lock lock(estado_->guarda_reabertura);
  auto base = estado_->para_escrever();
  lock.unlock();
  if (!base) return std::unexpected(base.error());
  return base->begin_write();
}

std::expected<void, zorv::TransactionError> BaseDados::reabrir_e_ler(
    const std::function<void(const zorv::Database&)>& ler) const {
  std::lock_guard lock(estado_->guarda_reabertura);
  auto base = estado_->para_escrever();
  if (!base) return std::unexpected(base.error());
  ler(*base);
  return {};
}

}  // namespace pratovia
