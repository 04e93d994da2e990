#include "core/armazenamento/base_dados.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

zorv::TransactionError erro_transacao(const zorv::DatabaseError& e) {
  if (const auto* s = std::get_if<zorv::DatabaseError::Storage>(&e.kind))
    return zorv::TransactionError(s->error);
  return zorv::TransactionError(zorv::StorageError::previous_io());
}

bool e_io_anterior(const zorv::TransactionError& e) {
  const auto* s = e.get_if<zorv::TransactionError::Storage>();
  return s && s->error.is<zorv::StorageError::PreviousIo>();
}

bool falta_espaco(const zorv::IoError& e) {
  return e.code == std::errc::no_space_on_device ||
         e.code.default_error_condition() == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace

struct FalhaFicheiro {
  mutable std::mutex guarda;
  std::optional<zorv::IoError> primeira;
};

namespace {

void registar(FalhaFicheiro& f, const zorv::IoError& erro) {
  std::lock_guard lock(f.guarda);
  if (!f.primeira) f.primeira = erro;
}

// None when it is not known (a database the store did not open).
std::optional<zorv::IoError> primeira_falha(const std::shared_ptr<const FalhaFicheiro>& f) {
  if (!f) return std::nullopt;
  std::lock_guard lock(f->guarda);
  return f->primeira;
}

// A handle on the file kept by the store: every call goes to it, and closing the database
// leaves it open (and locked). It notes the first call to fail under its database: the
// engine refuses writes from then on and keeps no cause of its own.
class FicheiroPartilhado final : public zorv::Backend {
 public:
  FicheiroPartilhado(std::shared_ptr<zorv::Backend> ficheiro, std::shared_ptr<FalhaFicheiro> falha)
      : ficheiro_(std::move(ficheiro)), falha_(std::move(falha)) {}

  std::string debug_string() const override { return ficheiro_->debug_string(); }
  std::expected<std::uint64_t, zorv::IoError> len() const override {
    return notar(ficheiro_->len());
  }
  std::expected<std::vector<std::uint8_t>, zorv::IoError> read(std::uint64_t offset,
                                                               std::uint64_t len) const override {
    return notar(ficheiro_->read(offset, len));
  }
  std::expected<void, zorv::IoError> read_into(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const override {
    return notar(ficheiro_->read_into(offset, out));
  }
  std::expected<void, zorv::IoError> set_len(std::uint64_t len) override {
    return notar(ficheiro_->set_len(len));
  }
  std::expected<void, zorv::IoError> sync_data(bool eventual) override {
    return notar(ficheiro_->sync_data(eventual));
  }
  std::expected<void, zorv::IoError> write(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
    return notar(ficheiro_->write(offset, data));
  }
  std::expected<void, zorv::IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    return notar(ficheiro_->write_gather(offset, pieces));
  }

 private:
  template <class T>
  std::expected<T, zorv::IoError> notar(std::expected<T, zorv::IoError> r) const {
    if (!r) registar(*falha_, r.error());
    return r;
  }

  std::shared_ptr<zorv::Backend> ficheiro_;
  std::shared_ptr<FalhaFicheiro> falha_;
};

// The waits of a reopen are for other calls' transactions, which end inside those calls.
template <class Condicao>
void esperar_que(Condicao&& condicao) {
  while (!condicao()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

std::expected<BaseAberta, zorv::DatabaseError> abrir_sobre(std::shared_ptr<zorv::Backend> ficheiro,
                                                           bool criar,
                                                           zorv::DatabaseOptions opcoes) {
  auto falha = std::make_shared<FalhaFicheiro>();
  auto base = zorv::Database::open(std::make_unique<FicheiroPartilhado>(std::move(ficheiro), falha),
                                   criar, std::move(opcoes));
  if (!base) return std::unexpected(std::move(base.error()));
  return BaseAberta{std::move(*base), std::move(falha)};
}

struct BaseDados::Estado {
  explicit Estado(zorv::Database base, std::shared_ptr<const FalhaFicheiro> falha = nullptr)
      : atual(std::move(base)), falha_atual(std::move(falha)) {}

  std::shared_ptr<zorv::Backend> ficheiro;  // none: never reopened
  zorv::DatabaseOptions opcoes;
  AoReabrir ao_reabrir;
  Relogio relogio;

  // Held only to copy or replace the handle.
  mutable std::mutex guarda_atual;
  zorv::Database atual;

  // The reopen's own lock (see base_dados.hpp for the order); what follows is under it.
  std::mutex guarda_reabertura;
  std::shared_ptr<const FalhaFicheiro> falha_atual;  // of `atual`; none: not known
  std::optional<Instante> falha_desde;  // the last reopen failed (or counts so), at this moment
  zorv::TransactionError erro_reabertura{zorv::StorageError::previous_io()};

  // The last reopen that went through, until the database it opened refuses writes.
  struct Reaberta {
    Instante em;
    std::uint64_t sincronizada;  // the new database's, when it was opened
    zorv::IoError causa;         // of the failure that called for it
  };
  std::optional<Reaberta> reaberta;

  zorv::Database copia() const {
    std::lock_guard lock(guarda_atual);
    return atual;
  }

  // Under guarda_reabertura. The database that writes go to, reopened first when needed.
  std::expected<zorv::Database, zorv::TransactionError> para_escrever() {
    zorv::Database base = copia();
    if (!base.refuses_writes() || !ficheiro) return base;  // else the engine refuses itself
    if (auto r = std::exchange(reaberta, std::nullopt)) {
      // The reopened database could not commit once, for the same lack of room: that reopen
      // gave nothing, and counts as failed.
      const auto falha = primeira_falha(falha_atual);
      if (falha && falta_espaco(r->causa) && *falha == r->causa &&
          base.newest_synced_transaction() == r->sincronizada) {
        falha_desde = r->em;
        erro_reabertura = zorv::TransactionError(zorv::StorageError::io(*falha));
      }
    }
    if (falha_desde) {
      const Instante agora = relogio();
      // A clock set back counts as time passed.
      if (agora >= *falha_desde && agora - *falha_desde < INTERVALO_REABERTURA)
        return std::unexpected(erro_reabertura);
    }
    return reabrir_agora(std::move(base));
  }

  // `velha` is the caller's handle of the database in place: it goes before the waits, or
  // this thread would wait for itself.
  std::expected<zorv::Database, zorv::TransactionError> reabrir_agora(zorv::Database&& velha) {
    const std::uint64_t sincronizada = velha.newest_synced_transaction();
    const auto causa = primeira_falha(falha_atual);
    const std::weak_ptr<zorv::PageManager> antiga = velha.page_manager();
    const std::shared_ptr<zorv::TransactionRegistry> registo = velha.registry();
    { [[maybe_unused]] const zorv::Database largada = std::move(velha); }

    // The new database may write over pages that commits older than the synced one freed: a
    // reader of such a commit ends first. Readers that begin meanwhile see the synced commit,
    // whose pages the new database keeps.
    esperar_que([&] {
      const auto mais_antiga = registo->oldest_live_read_transaction();
      return !mais_antiga || *mais_antiga >= sincronizada;
    });

    zorv::DatabaseOptions opcoes_reabertura = opcoes;
    opcoes_reabertura.newest_synced_transaction = sincronizada;
    auto nova = abrir_sobre(ficheiro, false, std::move(opcoes_reabertura));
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
    log::info("pratovia_core::armazenamento", "base de dados reaberta",
              {{"ultima_sincronizada", sincronizada}});
    falha_desde.reset();
    if (causa) reaberta = Reaberta{relogio(), nova->base.newest_synced_transaction(), *causa};
    falha_atual = nova->falha;
    if (ao_reabrir) ao_reabrir(nova->base);
    {
      zorv::Database substituida = nova->base;
      {
        std::lock_guard lock(guarda_atual);
        std::swap(atual, substituida);
      }
      // The old handle goes here, outside the lock (its close writes nothing: it refuses
      // writes), or with the last of its transactions.
    }
    esperar_que([&] { return antiga.expired(); });
    return std::move(nova->base);
  }
};

BaseDados::BaseDados(zorv::Database base) : estado_(std::make_shared<Estado>(std::move(base))) {
  estado_->relogio = relogio_sistema();
}

BaseDados::BaseDados(BaseAberta base, std::shared_ptr<zorv::Backend> ficheiro,
                     zorv::DatabaseOptions opcoes, AoReabrir ao_reabrir, Relogio relogio)
    : estado_(std::make_shared<Estado>(std::move(base.base), std::move(base.falha))) {
  estado_->ficheiro = std::move(ficheiro);
  estado_->opcoes = std::move(opcoes);
  estado_->ao_reabrir = std::move(ao_reabrir);
  estado_->relogio = std::move(relogio);
}

std::expected<zorv::ReadTransaction, zorv::TransactionError> BaseDados::begin_read() const {
  return estado_->copia().begin_read();
}

std::expected<zorv::WriteTransaction, zorv::TransactionError> BaseDados::begin_write() const {
  for (int tentativa = 0;; ++tentativa) {
    std::optional<zorv::Database> base;
    {
      std::lock_guard lock(estado_->guarda_reabertura);
      auto b = estado_->para_escrever();
      if (!b) return std::unexpected(b.error());
      base = std::move(*b);
    }
    auto tx = base->begin_write();
    // A commit that this writer waited for failed meanwhile: the writer takes the reopened
    // database instead (once; a reopen that then fails, or is not due, answers for it).
    if (tx || tentativa > 0 || !e_io_anterior(tx.error()) || !base->refuses_writes() ||
        !estado_->ficheiro)
      return tx;
  }
}

std::expected<void, zorv::TransactionError> BaseDados::reabrir() const {
  std::lock_guard lock(estado_->guarda_reabertura);
  auto base = estado_->para_escrever();
  if (!base) return std::unexpected(base.error());
  return {};
}

std::size_t BaseDados::escritores_em_espera() const {
  return estado_->copia().registry()->waiting_writers();
}

}  // namespace pratovia
