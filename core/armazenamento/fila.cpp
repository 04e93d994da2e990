// Enqueueing and the sync log.

#include <limits>

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/comum.hpp"
#include "core/armazenamento/indice_fila.hpp"
#include "core/json/escritor.hpp"
#include "core/log/log.hpp"
#include "core/propagar.hpp"
#include "core/texto.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

std::uint64_t chave_log(Instante instante) {
  constexpr std::int64_t ns_por_segundo = 1'000'000'000;
  const std::int64_t ns = unix_ns(instante);
  const std::int64_t no_segundo = ((ns % ns_por_segundo) + ns_por_segundo) % ns_por_segundo;
  return unix_ms(instante) * 1000 + static_cast<std::uint64_t>(no_segundo % 1000);
}

std::string registo_log_para_json(std::string_view criado_em, std::string_view mensagem,
                                  std::optional<std::uint64_t> operacao_id, bool sucesso) {
  return json::EscritorObjeto()
      .texto("criado_em", criado_em)
      .texto("mensagem", mensagem)
      .sem_sinal_opcional("operacao_id", operacao_id)
      .booleano("sucesso", sucesso)
      .terminar();
}

namespace {

// After a failed commit of record `id`: the operation is not stored. The reopen goes back to
// the last commit that reached the disk, which this one is not; it is run at once, so that the
// file on the disk is set back while the program runs. Until a reopen succeeds the record is
// remembered, and the first one removes it should the file hold it after all.
void nao_guardada(const Armazenamento& a, std::uint64_t id, std::string texto) {
  {
    std::lock_guard lock(a.indice->guarda_incertas);
    a.indice->incertas.emplace_back(id, std::move(texto));
  }
  // A reopen that fails logs why; the next write tries again.
  (void)a.base_dados.reabrir();
}

}  // namespace

Resultado<void> registar_log(const Armazenamento& a, std::optional<std::uint64_t> operacao_id,
                             bool sucesso, std::string_view mensagem) {
  const std::string registo =
      registo_log_para_json(agora_texto(a.relogio), cortar_texto(mensagem), operacao_id, sucesso);
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  {
    auto tabela = tx->open_table<U64Type, StrType>(TABELA_SYNC_LOG);
    if (!tabela) return std::unexpected(erro_motor(tabela.error()));
    std::uint64_t chave = chave_log(a.relogio());
    // Two records in the same clock step, or a clock set back, would otherwise land on (or
    // below) a key already taken: take the next free key after the last one instead.
    auto ultima = ultima_chave(*tabela);
    if (!ultima) return std::unexpected(ultima.error());
    if (*ultima && **ultima >= chave) {
      if (**ultima == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(erro_simples("não há chave livre no registo de sincronização"));
      chave = **ultima + 1;
    }
    if (auto r = tabela->insert(chave, registo); !r) return std::unexpected(erro_motor(r.error()));
  }
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

Resultado<Operacao> enfileirar_operacao(const Armazenamento& a, NovaOperacao nova) {
  PRATOVIA_ATRIBUIR(auto tx, EscritaOutbox::comecar(a));

  std::uint64_t id = 1;
  {
    auto meta = tx->open_table<StrType, U64Type>(TABELA_META);
    if (!meta) return std::unexpected(erro_motor(meta.error()));
    auto atual = meta->get(META_PROXIMO_ID);
    if (!atual) return std::unexpected(erro_motor(atual.error()));
    if (*atual) {
      auto v = (*atual)->value();
      if (!v) return std::unexpected(erro_motor(v.error()));
      id = *v;
    }
    atual = std::optional<zorv::ValueGuard<U64Type>>();
    if (auto r = meta->insert(META_PROXIMO_ID, id + 1); !r)
      return std::unexpected(erro_motor(r.error()));
  }

  Operacao o;
  o.id = id;
  o.tipo = std::move(nova.tipo);
  o.entidade = std::move(nova.entidade);
  o.metodo = maiusculas(nova.metodo);
  o.rota = nova.rota.starts_with('/') ? std::move(nova.rota) : "/" + nova.rota;
  o.payload = std::move(nova.payload);
  o.token = std::move(nova.token);
  o.utilizador_id = std::move(nova.utilizador_id);
  o.chave_idempotencia = std::move(nova.chave_idempotencia);
  o.id_local = std::move(nova.id_local);
  o.estado = std::string(ESTADO_PENDENTE);
  o.tentativas = 0;
  o.criado_em = agora_texto(a.relogio);
  o.atualizado_em = o.criado_em;

  // The stored text takes the payload's place: one copy of a large body at a time.
  const PartesOperacao partes = partes_operacao(o);
  const std::size_t tamanho_payload = o.payload.texto.size();
  std::string texto = juntar_partes(partes, o.payload.texto);
  // Its buffer goes now: an assignment alone would keep it.
  o.payload = PayloadJson();
  o.payload.texto.shrink_to_fit();

  // A record that could not be read back would break every listing that reaches it: refuse
  // it here, whatever path the payload came by. The short reading of the compact form vouches
  // for nearly every record without the parser's copies of a long string; the rest are read.
  if (!estado_compacto(texto)) {
    if (auto lido = verificar_operacao(texto); !lido) {
      tx.desistir();
      return std::unexpected(erro_json(lido.error()));
    }
  }
  {
    auto outbox = tx->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox) return std::unexpected(erro_motor(outbox.error()));
    if (auto r = outbox->insert(id, texto); !r) return std::unexpected(erro_motor(r.error()));
  }
  tx.gravado(id, texto);
  if (auto confirmada = std::move(tx).confirmar(); !confirmada) {
    nao_guardada(a, id, std::move(texto));
    return std::unexpected(confirmada.error());
  }

  // The operation is stored; a lost log record does not undo that.
  (void)registar_log(a, id, true, MENSAGEM_GUARDADA);
  // The payload comes back out of the stored text in place; the buffer keeps room for the
  // other members, so the reply can be written around it without a copy (operacao_em_json).
  texto.erase(partes.antes.size() + tamanho_payload);
  texto.erase(0, partes.antes.size());
  o.payload = PayloadJson::de_texto_compacto(std::move(texto));
  return o;
}

}  // namespace pratovia
