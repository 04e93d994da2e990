#pragma once

// The outbox index: the `estado` of every stored operation (or the fact that its record does not
// decode), so that the listings and the queue summary read only the records they give back
// instead of decoding the whole synchronised history on every call.
//
// It is built by one pass over `outbox` the first time a reader needs it after the store opens
// (the open itself stays as fast as the engine's), and every store write that changes `outbox`
// updates it where it commits. A reader never sees it ahead of or behind its own snapshot:
// a commit that changes `outbox` and the index update after it happen under `porta` held
// exclusively, and a reader begins its read transaction and copies what it needs from the
// index under `porta` held shared. So a reader waits at most for one such commit, and only
// when it arrives while that commit is being made. A write that fails drops the index; the
// next reader rebuilds it.
//
// Code that writes `outbox` without the store (tests planting damaged records) calls
// `descartar_indice_fila` afterwards. A reader also rebuilds when the snapshot's record count
// differs from the index's, which catches records added or removed behind the store's back.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia {

// What the index holds of one stored record: its `estado` when the record decodes, nothing
// when it does not.
using ClasseRegisto = std::optional<std::string>;

// Whether `operacao_de_json` accepts the record and with what `estado`. Most records are known
// from a short reading of the compact form the store writes (`estado_compacto`); the others
// are decoded.
ClasseRegisto classificar_registo(std::string_view texto);

// The short reading alone: the `estado` when the text is surely a record the strict reader
// accepts, written in the store's compact form; none when it cannot be sure.
std::optional<std::string> estado_compacto(std::string_view texto);

struct ConteudoIndice {
  // Ids of the records that decode, by their exact `estado` text (no empty sets).
  std::map<std::string, std::set<std::uint64_t>, std::less<>> por_estado;
  // Ids of the records that do not decode.
  std::set<std::uint64_t> ilegiveis;
  std::uint64_t total = 0;  // ids in all of the above: the number of records

  // Puts record `id` in its class, replacing the one it had.
  void colocar(std::uint64_t id, const ClasseRegisto& classe);
  // Takes record `id` out (a removed record); an id not held is no change.
  void retirar(std::uint64_t id);

  const std::set<std::uint64_t>* ids_em(std::string_view estado) const;
};

struct IndiceFila {
  std::shared_mutex porta;
  std::optional<ConteudoIndice> conteudo;  // absent: not built yet, or dropped

  // Enqueues answered 500 after their commit failed (id and stored text), until a reopen has
  // made sure the file does not hold them (armazenamento.cpp).
  std::mutex guarda_incertas;
  std::vector<std::pair<std::uint64_t, std::string>> incertas;
};

using TabelaOutbox = zorv::TableReader<zorv::U64Type, zorv::StrType>;

// A read transaction with `outbox` open on it; `com_indice` tells whether the index was
// copied for this very snapshot (false when it could not be built: walk the table instead).
struct LeituraOutbox {
  zorv::ReadTransaction rx;
  TabelaOutbox outbox;
  bool com_indice = false;
};

// Begins the read transaction and, when the index is (or can be) built for its snapshot, calls
// `copiar` with it before any commit can move the snapshot and the index apart.
Resultado<LeituraOutbox> ler_outbox(const Armazenamento& a,
                                    const std::function<void(const ConteudoIndice&)>& copiar);

// A write transaction that may change `outbox`. Each record written or removed is reported, and
// `confirmar` commits and brings the index up to date under the same lock. Dropping it without
// `confirmar` or `desistir` (an engine failure on the way) drops the index.
class EscritaOutbox {
 public:
  static Resultado<EscritaOutbox> comecar(const Armazenamento& a);

  EscritaOutbox(EscritaOutbox&& outra) noexcept;
  EscritaOutbox& operator=(EscritaOutbox&&) = delete;
  ~EscritaOutbox();

  zorv::WriteTransaction* operator->() { return &*tx_; }

  // Classified now (no lock is needed for it), so the text need not be kept until the commit.
  void gravado(std::uint64_t id, std::string_view texto) {
    alteracoes_.emplace_back(id, classificar_registo(texto));
  }
  void removido(std::uint64_t id) { alteracoes_.emplace_back(id, std::nullopt); }

  Resultado<void> confirmar() &&;
  // Nothing is to be changed after all (a missing id, a refused record): the transaction is
  // aborted when this goes and the index stays as it is.
  void desistir() { desistiu_ = true; }

 private:
  EscritaOutbox(std::shared_ptr<IndiceFila> indice, zorv::WriteTransaction tx)
      : indice_(std::move(indice)), tx_(std::move(tx)) {}

  std::shared_ptr<IndiceFila> indice_;
  std::optional<zorv::WriteTransaction> tx_;
  bool desistiu_ = false;
  // Records written (their class) or removed (nothing), in the order of the writes.
  std::vector<std::pair<std::uint64_t, std::optional<ClasseRegisto>>> alteracoes_;
};

}  // namespace pratovia
