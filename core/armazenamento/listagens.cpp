// Listings of the outbox and the queue summary.

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/comum.hpp"
#include "core/armazenamento/indice_fila.hpp"
#include "core/json/escritor.hpp"
#include "core/propagar.hpp"
#include "core/texto.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

namespace {

using Iterador = zorv::RangeIterator<U64Type, StrType>;
using Teste = std::function<bool(const Operacao&)>;

// Walks `it` (forward or backward), decoding every record before it is tested, and keeps those
// that pass until `limite` are kept. A record that does not decode ends the listing.
Resultado<std::vector<Operacao>> recolher(Iterador& it, bool para_tras, std::uint64_t limite,
                                          const Teste& passa) {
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

Resultado<std::vector<Operacao>> percorrer_tabela(const TabelaOutbox& outbox, bool para_tras,
                                                  std::uint64_t limite, const Teste& passa) {
  auto it = outbox.iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  return recolher(*it, para_tras, limite, passa);
}

// One record of the snapshot, decoded; none when the id is not in it.
Resultado<std::optional<Operacao>> ler_registo(const TabelaOutbox& outbox, std::uint64_t id) {
  auto v = outbox.get(id);
  if (!v) return std::unexpected(erro_motor(v.error()));
  if (!*v) return std::optional<Operacao>();
  auto texto = (*v)->value();
  if (!texto) return std::unexpected(erro_motor(texto.error()));
  auto operacao = operacao_de_json(*texto);
  if (!operacao) return std::unexpected(erro_json(operacao.error()));
  return std::optional<Operacao>(std::move(*operacao));
}

// The records `ids` names, in that order, read as the walk of the whole table would meet
// them: the index gave every id the walk would keep and the first record on its way that does
// not decode, so the listing ends where the walk would, with the same records or error.
Resultado<std::vector<Operacao>> recolher_ids(const TabelaOutbox& outbox,
                                              const std::vector<std::uint64_t>& ids,
                                              std::uint64_t limite, const Teste& passa) {
  std::vector<Operacao> lista;
  for (const std::uint64_t id : ids) {
    if (lista.size() >= limite) break;
    PRATOVIA_ATRIBUIR(auto operacao, ler_registo(outbox, id));
    if (operacao && passa(*operacao)) lista.push_back(std::move(*operacao));
  }
  return lista;
}

// The first `n` ids of `ids` in the walk's direction, added to `destino`.
void copiar_primeiros(const std::set<std::uint64_t>& ids, bool para_tras, std::uint64_t n,
                      std::vector<std::uint64_t>& destino) {
  const auto copiar = [&](auto inicio, auto fim) {
    for (; inicio != fim && n > 0; ++inicio, --n) destino.push_back(*inicio);
  };
  if (para_tras) {
    copiar(ids.rbegin(), ids.rend());
  } else {
    copiar(ids.begin(), ids.end());
  }
}

// The first `n` ids of `ids` from `desde` on, ascending, added to `destino`.
void copiar_desde(const std::set<std::uint64_t>& ids, std::uint64_t desde, std::uint64_t n,
                  std::vector<std::uint64_t>& destino) {
  for (auto it = ids.lower_bound(desde); it != ids.end() && n > 0; ++it, --n)
    destino.push_back(*it);
}

// Counts the summary's states by decoding every record (when the index could not be built).
Resultado<void> contar_percorrendo(const TabelaOutbox& outbox, ResumoFila& r) {
  auto it = outbox.iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  while (true) {
    auto par = it->next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) return {};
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

// The same from the index, which has already given the counts: only the oldest candidate (for
// its time) and the first record that does not decode (for its error) are read. False when
// that record decodes after all (the table was rewritten behind the store): walk instead.
Resultado<bool> contar_pelo_indice(const TabelaOutbox& outbox, ResumoFila& r,
                                   std::optional<std::uint64_t> mais_antiga,
                                   std::optional<std::uint64_t> primeira_ilegivel) {
  if (primeira_ilegivel) {
    PRATOVIA_ATRIBUIR(auto operacao, ler_registo(outbox, *primeira_ilegivel));
    if (operacao) return false;
  }
  if (mais_antiga) {
    PRATOVIA_ATRIBUIR(auto operacao, ler_registo(outbox, *mais_antiga));
    if (operacao) r.mais_antiga_pendente = std::move(operacao->criado_em);
  }
  return true;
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
  const Teste passa = [&](const Operacao& o) { return o.estado == estado; };
  std::vector<std::uint64_t> ids;
  PRATOVIA_ATRIBUIR(auto leitura, ler_outbox(a, [&](const ConteudoIndice& c) {
                      if (const auto* conjunto = c.ids_em(estado))
                        copiar_primeiros(*conjunto, true, limite, ids);
                      if (!c.ilegiveis.empty()) ids.push_back(*c.ilegiveis.rbegin());
                    }));
  if (!leitura.com_indice) return percorrer_tabela(leitura.outbox, true, limite, passa);
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return recolher_ids(leitura.outbox, ids, limite, passa);
}

Resultado<std::vector<Operacao>> listar_pendentes(const Armazenamento& a, std::uint64_t limite,
                                                  std::optional<std::uint64_t> depois_de) {
  if (depois_de == std::numeric_limits<std::uint64_t>::max()) return std::vector<Operacao>();
  const std::uint64_t desde = depois_de ? *depois_de + 1 : 0;
  const Teste passa = [](const Operacao& o) { return !estado_final(o.estado); };
  std::vector<std::uint64_t> ids;
  PRATOVIA_ATRIBUIR(auto leitura, ler_outbox(a, [&](const ConteudoIndice& c) {
                      for (const auto& [estado, conjunto] : c.por_estado)
                        if (!estado_final(estado)) copiar_desde(conjunto, desde, limite, ids);
                      if (auto i = c.ilegiveis.lower_bound(desde); i != c.ilegiveis.end())
                        ids.push_back(*i);
                    }));
  if (!leitura.com_indice) {
    auto it = leitura.outbox.range(zorv::RangeStart::included(U64Type::to_bytes(desde)),
                                   zorv::RangeEnd::unbounded());
    if (!it) return std::unexpected(erro_motor(it.error()));
    return recolher(*it, false, limite, passa);
  }
  std::sort(ids.begin(), ids.end());
  return recolher_ids(leitura.outbox, ids, limite, passa);
}

Resultado<std::optional<std::uint64_t>> ultimo_id_fila(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::unexpected(erro_motor(outbox.error()));
  return ultima_chave(*outbox);
}

Resultado<std::uint64_t> contar_pendentes(const Armazenamento& a) {
  std::uint64_t n = 0;
  std::optional<std::uint64_t> primeira_ilegivel;
  PRATOVIA_ATRIBUIR(auto leitura, ler_outbox(a, [&](const ConteudoIndice& c) {
                      for (const auto& [estado, conjunto] : c.por_estado)
                        if (!estado_final(estado)) n += conjunto.size();
                      if (!c.ilegiveis.empty()) primeira_ilegivel = *c.ilegiveis.begin();
                    }));
  // A record that does not decode fails the count as it fails the listing of them all.
  if (leitura.com_indice && primeira_ilegivel) {
    PRATOVIA_ATRIBUIR(auto operacao, ler_registo(leitura.outbox, *primeira_ilegivel));
    // It decodes after all (the table was rewritten behind the store): count by walking.
    if (operacao) leitura.com_indice = false;
  }
  if (leitura.com_indice) return n;
  n = 0;
  PRATOVIA_VERIFICAR(percorrer_tabela(
      leitura.outbox, false, std::numeric_limits<std::uint64_t>::max(), [&](const Operacao& o) {
        if (!estado_final(o.estado)) ++n;
        return false;  // counted, not kept
      }));
  return n;
}

Resultado<std::vector<Operacao>> listar_historico(const Armazenamento& a,
                                                  std::optional<std::uint64_t> antes,
                                                  std::uint64_t limite) {
  // Already bounded by the page it returns: it reads no record past the limit.
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::unexpected(erro_motor(outbox.error()));
  const auto limite_superior =
      U64Type::to_bytes(antes.value_or(std::numeric_limits<std::uint64_t>::max()));
  auto it = outbox->range(zorv::RangeStart::unbounded(), zorv::RangeEnd::excluded(limite_superior));
  if (!it) return std::unexpected(erro_motor(it.error()));
  return recolher(*it, true, limite, [](const Operacao&) { return true; });
}

Resultado<ResumoFila> resumo_fila(const Armazenamento& a, bool sincronizando) {
  ResumoFila r;
  {
    std::optional<std::uint64_t> mais_antiga;
    std::optional<std::uint64_t> primeira_ilegivel;
    PRATOVIA_ATRIBUIR(
        auto leitura, ler_outbox(a, [&](const ConteudoIndice& c) {
          for (const auto& [estado, conjunto] : c.por_estado) {
            const std::uint64_t n = conjunto.size();
            if (estado == ESTADO_ERRO) {
              r.erros = n;
            } else if (estado == ESTADO_RECUSADA) {
              r.recusadas = n;
            } else if (estado == ESTADO_SINCRONIZADO) {
              r.sincronizadas = n;
            } else if (estado != ESTADO_DESCARTADA) {
              r.pendentes += n;
            }
            if (!estado_final(estado) && (!mais_antiga || *conjunto.begin() < *mais_antiga))
              mais_antiga = *conjunto.begin();
          }
          if (!c.ilegiveis.empty()) primeira_ilegivel = *c.ilegiveis.begin();
        }));
    bool contado = false;
    if (leitura.com_indice) {
      PRATOVIA_ATRIBUIR(contado,
                        contar_pelo_indice(leitura.outbox, r, mais_antiga, primeira_ilegivel));
    }
    if (!contado) {
      r = ResumoFila();
      PRATOVIA_VERIFICAR(contar_percorrendo(leitura.outbox, r));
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
