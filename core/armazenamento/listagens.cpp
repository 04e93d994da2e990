// Listings of the outbox and the queue summary.

#include <functional>
#include <limits>

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/comum.hpp"
#include "core/json/escritor.hpp"
#include "core/texto.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

namespace {

using Iterador = zorv::RangeIterator<U64Type, StrType>;

// Walks `it` (forward or backward), decoding every record before it is tested, and keeps those
// that pass until `limite` are kept. A record that does not decode ends the listing.
Resultado<std::vector<Operacao>> recolher(Iterador& it, bool para_tras, std::uint64_t limite,
                                          const std::function<bool(const Operacao&)>& passa) {
  std::vector<Operacao> lista;
  while (lista.size() < limite) {
    auto par = para_tras ? it.next_back() : it.next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) break;
    auto texto = (*par)->second.value();
    if (!texto) return std::unexpected(erro_motor(texto.error()));
    auto operacao = operacao_de_json(*texto);
    if (!operacao) return std::unexpected(erro_json(operacao.error()));
    if (passa(*operacao)) lista.push_back(std::move(*operacao));
  }
  return lista;
}

Resultado<std::vector<Operacao>> listar(const Armazenamento& a, zorv::RangeEnd fim, bool para_tras,
                                        std::uint64_t limite,
                                        const std::function<bool(const Operacao&)>& passa) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::unexpected(erro_motor(outbox.error()));
  auto it = outbox->range(zorv::RangeStart::unbounded(), std::move(fim));
  if (!it) return std::unexpected(erro_motor(it.error()));
  return recolher(*it, para_tras, limite, passa);
}

}  // namespace

std::string resumo_fila_para_json(const ResumoFila& r) {
  return json::EscritorObjeto()
      .sem_sinal("pendentes", r.pendentes)
      .sem_sinal("erros", r.erros)
      .sem_sinal("sincronizadas", r.sincronizadas)
      .sem_sinal("recusadas", r.recusadas)
      .texto_opcional("mais_antiga_pendente", r.mais_antiga_pendente)
      .texto_opcional("ultima_copia", r.ultima_copia)
      .texto_opcional("ultima_sincronizacao", r.ultima_sincronizacao)
      .texto("caminho_dados", r.caminho_dados)
      .booleano("online", r.online)
      .booleano("sincronizando", r.sincronizando)
      .texto("versao", r.versao)
      .texto("cloud_url", r.cloud_url)
      .terminar();
}

Resultado<std::vector<Operacao>> listar_por_estado(const Armazenamento& a, std::string_view estado,
                                                   std::uint64_t limite) {
  return listar(a, zorv::RangeEnd::unbounded(), true, limite,
                [&](const Operacao& o) { return o.estado == estado; });
}

Resultado<std::vector<Operacao>> listar_pendentes(const Armazenamento& a, std::uint64_t limite) {
  return listar(a, zorv::RangeEnd::unbounded(), false, limite,
                [](const Operacao& o) { return !estado_final(o.estado); });
}

Resultado<std::vector<Operacao>> listar_historico(const Armazenamento& a,
                                                  std::optional<std::uint64_t> antes,
                                                  std::uint64_t limite) {
  const auto limite_superior =
      U64Type::to_bytes(antes.value_or(std::numeric_limits<std::uint64_t>::max()));
  return listar(a, zorv::RangeEnd::excluded(limite_superior), true, limite,
                [](const Operacao&) { return true; });
}

Resultado<ResumoFila> resumo_fila(const Armazenamento& a, bool sincronizando) {
  ResumoFila r;
  {
    auto rx = a.base_dados.begin_read();
    if (!rx) return std::unexpected(erro_motor(rx.error()));
    auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox) return std::unexpected(erro_motor(outbox.error()));
    auto it = outbox->iter();
    if (!it) return std::unexpected(erro_motor(it.error()));
    while (true) {
      auto par = it->next();
      if (!par) return std::unexpected(erro_motor(par.error()));
      if (!*par) break;
      auto texto = (*par)->second.value();
      if (!texto) return std::unexpected(erro_motor(texto.error()));
      auto o = operacao_de_json(*texto);
      if (!o) return std::unexpected(erro_json(o.error()));
      bool candidata = false;
      if (o->estado == ESTADO_ERRO) {
        ++r.erros;
        candidata = true;
      } else if (o->estado == ESTADO_RECUSADA) {
        ++r.recusadas;
      } else if (o->estado == ESTADO_DESCARTADA) {
      } else if (o->estado == ESTADO_SINCRONIZADO) {
        ++r.sincronizadas;
      } else {
        ++r.pendentes;
        candidata = true;
      }
      // Ascending ids: the first candidate is the oldest.
      if (candidata && !r.mais_antiga_pendente) r.mais_antiga_pendente = o->criado_em;
    }
  }
  if (auto c = ler_ultima_copia(a)) r.ultima_copia = std::move(*c);
  if (auto s = ler_ultima_sincronizacao(a)) r.ultima_sincronizacao = std::move(*s);
  r.caminho_dados = tornar_utf8_valido(a.caminho.string());
  r.online = false;
  r.sincronizando = sincronizando;
  r.versao = std::string(VERSAO_PROGRAMA);
  r.cloud_url.clear();
  return r;
}

}  // namespace pratovia
