// State changes of queued operations: send outcomes, the user's repeat and discard, token
// renewal and the removal of synchronised operations.
//
// Every read-then-rewrite reads the record through its own write transaction, so a change
// another writer committed meanwhile (a new token, a discard) is never overwritten with an
// older copy, and a record removed meanwhile is never written back.

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <utility>

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/comum.hpp"
#include "core/armazenamento/indice_fila.hpp"
#include "core/propagar.hpp"
#include "core/texto.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

namespace {

// Reads operation `id` in a write transaction, lets `mudar` change it and writes it back when
// `mudar` says so. False when the id is missing or `mudar` declined; nothing is written then.
Resultado<bool> reescrever(const Armazenamento& a, std::uint64_t id,
                           const std::function<bool(Operacao&)>& mudar) {
  PRATOVIA_ATRIBUIR(auto escrita, EscritaOutbox::comecar(a));
  {
    auto outbox = escrita->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox) return std::unexpected(erro_motor(outbox.error()));
    std::string texto;
    {
      auto v = outbox->get(id);
      if (!v) return std::unexpected(erro_motor(v.error()));
      if (!*v) {
        escrita.desistir();
        return false;
      }
      auto t = (*v)->value();
      if (!t) return std::unexpected(erro_motor(t.error()));
      texto = std::string(*t);
    }
    auto o = operacao_de_json(texto);
    if (!o) {
      escrita.desistir();
      return std::unexpected(erro_json(o.error()));
    }
    if (!mudar(*o)) {
      escrita.desistir();
      return false;
    }
    auto novo = operacao_para_json(*o);
    if (!novo) {
      escrita.desistir();
      return std::unexpected(erro_json(novo.error()));
    }
    if (auto r = outbox->insert(id, *novo); !r) return std::unexpected(erro_motor(r.error()));
    escrita.gravado(id, *novo);
  }
  PRATOVIA_VERIFICAR(std::move(escrita).confirmar());
  return true;
}

std::uint32_t mais_um(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Records an attempt that ended in `estado` with the error text, then logs it.
Resultado<void> registar_tentativa(const Armazenamento& a, std::uint64_t id,
                                   std::string_view estado, std::string_view erro) {
  const std::string texto = cortar_texto(erro);
  // An id that is not in the outbox still gets its log record.
  if (auto mudou = atualizar_estado_operacao(a, id, estado, texto); !mudou)
    return std::unexpected(mudou.error());
  return registar_log(a, id, false, texto);
}

}  // namespace

Resultado<bool> atualizar_estado_operacao(const Armazenamento& a, std::uint64_t id,
                                          std::string_view estado,
                                          std::optional<std::string_view> erro) {
  return reescrever(a, id, [&](Operacao& o) {
    o.estado = std::string(estado);
    o.atualizado_em = agora_texto(a.relogio);
    if (erro) {
      o.ultimo_erro = std::string(*erro);
      o.tentativas = mais_um(o.tentativas);
    } else {
      o.ultimo_erro.reset();
    }
    return true;
  });
}

Resultado<void> registar_falha(const Armazenamento& a, std::uint64_t id, std::string_view erro) {
  return registar_tentativa(a, id, ESTADO_ERRO, erro);
}

Resultado<void> marcar_recusada(const Armazenamento& a, std::uint64_t id, std::string_view erro) {
  return registar_tentativa(a, id, ESTADO_RECUSADA, erro);
}

Resultado<void> marcar_sincronizada(const Armazenamento& a, std::uint64_t id,
                                    std::string_view mensagem) {
  // An id that is not in the outbox still gets its log record and the new sync time.
  if (auto mudou = atualizar_estado_operacao(a, id, ESTADO_SINCRONIZADO, std::nullopt); !mudou)
    return std::unexpected(mudou.error());
  if (auto r = registar_log(a, id, true, mensagem); !r) return r;
  // The time of the last sync is only shown in the summary; its loss is not reported.
  (void)guardar_meta(a, META_ULTIMA_SINCRONIZACAO, unix_ms(a.relogio()));
  return {};
}

Resultado<bool> alterar_estado_pelo_utilizador(const Armazenamento& a, std::uint64_t id,
                                               std::string_view estado, bool reiniciar) {
  auto mudou = reescrever(a, id, [&](Operacao& o) {
    if (o.estado == ESTADO_SINCRONIZADO) return false;
    o.estado = std::string(estado);
    o.atualizado_em = agora_texto(a.relogio);
    if (reiniciar) {
      o.tentativas = 0;
      o.ultimo_erro.reset();
    }
    return true;
  });
  if (!mudou) return std::unexpected(mudou.error());
  if (!*mudou) return false;
  if (auto r = registar_log(a, id, true, fmt::format("Operação {} pelo utilizador", estado)); !r)
    return std::unexpected(r.error());
  return true;
}

Resultado<std::uint64_t> renovar_token(const Armazenamento& a, std::string_view token,
                                       const std::optional<std::string>& utilizador_id) {
  PRATOVIA_ATRIBUIR(auto escrita, EscritaOutbox::comecar(a));
  std::uint64_t alteradas = 0;
  {
    auto outbox = escrita->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox) return std::unexpected(erro_motor(outbox.error()));
    std::vector<std::pair<std::uint64_t, Operacao>> escolhidas;
    {
      auto it = outbox->iter();
      if (!it) return std::unexpected(erro_motor(it.error()));
      auto lidas = percorrer_operacoes(*it, [&](std::uint64_t chave, Operacao&& o) {
        if (o.estado != ESTADO_SINCRONIZADO && o.utilizador_id == utilizador_id)
          escolhidas.emplace_back(chave, std::move(o));
      });
      if (!lidas) return std::unexpected(lidas.error());
    }
    if (escolhidas.empty()) {
      escrita.desistir();
      return 0;
    }
    for (auto& [chave, o] : escolhidas) {
      o.token = std::string(token);
      o.atualizado_em = agora_texto(a.relogio);
      auto novo = operacao_para_json(o);
      if (!novo) return std::unexpected(erro_json(novo.error()));
      if (auto r = outbox->insert(chave, *novo); !r) return std::unexpected(erro_motor(r.error()));
      escrita.gravado(chave, *novo);
    }
    alteradas = escolhidas.size();
  }
  PRATOVIA_VERIFICAR(std::move(escrita).confirmar());
  if (auto r = registar_log(a, std::nullopt, true,
                            fmt::format("Token renovado em {} operações locais", alteradas));
      !r)
    return std::unexpected(r.error());
  return alteradas;
}

Resultado<std::uint64_t> limpar_sincronizadas(const Armazenamento& a) {
  PRATOVIA_ATRIBUIR(auto escrita, EscritaOutbox::comecar(a));
  std::uint64_t removidas = 0;
  {
    auto outbox = escrita->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox) return std::unexpected(erro_motor(outbox.error()));
    std::vector<std::uint64_t> ids;
    {
      auto it = outbox->iter();
      if (!it) return std::unexpected(erro_motor(it.error()));
      auto lidas = percorrer_operacoes(*it, [&](std::uint64_t chave, const Operacao& o) {
        if (o.estado == ESTADO_SINCRONIZADO) ids.push_back(chave);
      });
      if (!lidas) return std::unexpected(lidas.error());
    }
    if (ids.empty()) {
      escrita.desistir();
      return 0;
    }
    for (std::uint64_t id : ids) {
      auto r = outbox->remove(id);
      if (!r) return std::unexpected(erro_motor(r.error()));
      if (*r) {
        ++removidas;
        escrita.removido(id);
      }
    }
  }
  PRATOVIA_VERIFICAR(std::move(escrita).confirmar());
  return removidas;
}

}  // namespace pratovia
