#include "core/armazenamento/indice_fila.hpp"

#include <mutex>

#include "core/armazenamento/comum.hpp"
#include "core/propagar.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

std::shared_ptr<IndiceFila> nova_indice_fila() {
  return std::make_shared<IndiceFila>();
}

ClasseRegisto classificar_registo(std::string_view texto) {
  auto o = operacao_de_json(texto);
  if (!o) return std::nullopt;
  return std::move(o->estado);
}

void ConteudoIndice::retirar(std::uint64_t id) {
  if (ilegiveis.erase(id) > 0) {
    --total;
    return;
  }
  for (auto it = por_estado.begin(); it != por_estado.end(); ++it) {
    if (it->second.erase(id) == 0) continue;
    if (it->second.empty()) por_estado.erase(it);
    --total;
    return;
  }
}

void ConteudoIndice::colocar(std::uint64_t id, const ClasseRegisto& classe) {
  retirar(id);
  if (classe) {
    auto it = por_estado.find(*classe);
    if (it == por_estado.end()) it = por_estado.emplace(*classe, std::set<std::uint64_t>()).first;
    it->second.insert(id);
  } else {
    ilegiveis.insert(id);
  }
  ++total;
}

const std::set<std::uint64_t>* ConteudoIndice::ids_em(std::string_view estado) const {
  const auto it = por_estado.find(estado);
  return it == por_estado.end() ? nullptr : &it->second;
}

namespace {

Resultado<LeituraOutbox> comecar_leitura(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::unexpected(erro_motor(outbox.error()));
  return LeituraOutbox{std::move(*rx), std::move(*outbox), false};
}

// One pass over the snapshot, in ascending id (so every id goes in at the end of its set).
Resultado<ConteudoIndice> construir(const TabelaOutbox& outbox) {
  ConteudoIndice c;
  auto it = outbox.iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  while (true) {
    auto par = it->next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) break;
    auto id = (*par)->first.value();
    if (!id) return std::unexpected(erro_motor(id.error()));
    auto texto = (*par)->second.value();
    if (!texto) return std::unexpected(erro_motor(texto.error()));
    const ClasseRegisto classe = classificar_registo(*texto);
    std::set<std::uint64_t>& ids = classe ? c.por_estado[*classe] : c.ilegiveis;
    ids.emplace_hint(ids.end(), *id);
    ++c.total;
  }
  return c;
}

// The index serves a snapshot when it is built and holds as many records as the table.
bool serve(const IndiceFila& indice, const LeituraOutbox& leitura) {
  return indice.conteudo && indice.conteudo->total == leitura.outbox.len();
}

}  // namespace

Resultado<LeituraOutbox> ler_outbox(const Armazenamento& a,
                                    const std::function<void(const ConteudoIndice&)>& copiar) {
  IndiceFila& indice = *a.indice;
  {
    std::shared_lock partilhado(indice.porta);
    PRATOVIA_ATRIBUIR(auto leitura, comecar_leitura(a));
    if (serve(indice, leitura)) {
      copiar(*indice.conteudo);
      leitura.com_indice = true;
      return leitura;
    }
  }
  // Built from a snapshot taken while no commit that changes the outbox can happen, so it is
  // the index of the last commit.
  std::unique_lock exclusivo(indice.porta);
  PRATOVIA_ATRIBUIR(auto leitura, comecar_leitura(a));
  if (!serve(indice, leitura)) {
    indice.conteudo.reset();
    // A table that cannot be walked leaves no index: the caller walks it as it always did,
    // and meets the same failure where the walk reaches it.
    if (auto c = construir(leitura.outbox)) indice.conteudo = std::move(*c);
  }
  if (indice.conteudo) {
    copiar(*indice.conteudo);
    leitura.com_indice = true;
  }
  return leitura;
}

void descartar_indice_fila(const Armazenamento& a) {
  std::unique_lock exclusivo(a.indice->porta);
  a.indice->conteudo.reset();
}

Resultado<EscritaOutbox> EscritaOutbox::comecar(const Armazenamento& a) {
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  return EscritaOutbox(a.indice, std::move(*tx));
}

EscritaOutbox::EscritaOutbox(EscritaOutbox&& outra) noexcept
    : indice_(std::move(outra.indice_)),
      tx_(std::exchange(outra.tx_, std::nullopt)),
      desistiu_(outra.desistiu_),
      alteracoes_(std::move(outra.alteracoes_)) {}

EscritaOutbox::~EscritaOutbox() {
  if (!tx_) return;
  tx_.reset();  // aborted: the engine throws the changes away
  if (desistiu_) return;
  // Given up on the way by a failure: the index is dropped, as after every failed write.
  std::unique_lock exclusivo(indice_->porta);
  indice_->conteudo.reset();
}

Resultado<void> EscritaOutbox::confirmar() && {
  // Decoding the new records needs no lock: readers wait only for the commit itself.
  std::vector<std::pair<std::uint64_t, std::optional<ClasseRegisto>>> classes;
  classes.reserve(alteracoes_.size());
  for (const auto& [id, texto] : alteracoes_) {
    if (texto) {
      classes.emplace_back(id, classificar_registo(*texto));
    } else {
      classes.emplace_back(id, std::nullopt);
    }
  }

  std::unique_lock exclusivo(indice_->porta);
  zorv::WriteTransaction tx = std::move(*tx_);
  tx_.reset();
  if (auto c = std::move(tx).commit(); !c) {
    // Whether any of it reached the file is not known here: rebuild from what readers see.
    indice_->conteudo.reset();
    return std::unexpected(erro_motor(c.error()));
  }
  if (indice_->conteudo) {
    for (const auto& [id, classe] : classes) {
      if (classe) {
        indice_->conteudo->colocar(id, *classe);
      } else {
        indice_->conteudo->retirar(id);
      }
    }
  }
  return {};
}

}  // namespace pratovia
