#include "core/servidor/cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "core/execucao/pool.hpp"
#include "core/json/compacto.hpp"
#include "core/log/aviso_limitado.hpp"
#include "core/propagar.hpp"
#include "core/servidor/extratores.hpp"

namespace pratovia {

Resultado<std::optional<nlohmann::json>> tarefa_ler_cache(std::shared_ptr<const Armazenamento> a,
                                                          std::string chave) {
  return ler_cache(*a, chave);
}

Resultado<void> tarefa_guardar_cache(std::shared_ptr<const Armazenamento> a, std::string chave,
                                     nlohmann::json valor) {
  return guardar_cache(*a, chave, std::move(valor));
}

Resultado<void> tarefa_guardar_cache_corpo(std::shared_ptr<const Armazenamento> a,
                                           std::string chave, std::string corpo) {
  const std::string texto = json::compactar(std::move(corpo));
  return guardar_cache_textos(
      *a, [&](const GuardarTextoCache& guardar) { return guardar(chave, texto); });
}

Resultado<std::optional<std::string>> tarefa_ler_cache_texto(std::shared_ptr<const Armazenamento> a,
                                                             std::string chave) {
  return ler_cache_texto(*a, chave);
}

Resultado<std::vector<std::string>> tarefa_listar_cache(std::shared_ptr<const Armazenamento> a,
                                                        std::string prefixo) {
  return listar_chaves_cache(*a, prefixo);
}

namespace {

// One line, not one per request, while every write fails (a full disk).
void avisar_escrita_falhada(const Erro& erro) {
  static log::AvisoLimitado aviso("pratovia_core::servidor",
                                  "não foi possível guardar na cache local");
  aviso.avisar(erro.texto());
}

// The entries of an import, read and compacted before the write transaction begins: for each
// one its value's compact text and its key, back to back in one buffer, with only their lengths
// between them (so the buffer stays near the body's length however small the entries are).
struct LoteImportacao {
  std::string dados;
  std::uint64_t entradas = 0;
};

void juntar_varint(std::string& dados, std::size_t n) {
  while (n >= 0x80) {
    dados += static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  dados += static_cast<char>(n);
}

std::size_t ler_varint(std::string_view dados, std::size_t& p) {
  std::size_t n = 0;
  for (int desvio = 0;; desvio += 7) {
    const auto b = static_cast<unsigned char>(dados[p++]);
    n |= static_cast<std::size_t>(b & 0x7F) << desvio;
    if (b < 0x80) return n;
  }
}

// An entry's value, written straight into the buffer after the space for its length (a
// refused entry refuses the whole import, so what it left there is never read).
json::LerCampo campo_valor_no_lote(std::string& dados) {
  return [&dados](const json::No& no) -> std::expected<void, json::ErroJson> {
    const std::size_t lugar = dados.size();
    dados.append(sizeof(std::uint32_t), '\0');
    json::escrever_no_compacto(dados, no);
    const std::size_t tamanho = dados.size() - lugar - sizeof(std::uint32_t);
    // Values are far below 4 GiB (the body's limit).
    if (tamanho > std::numeric_limits<std::uint32_t>::max()) std::abort();
    const auto t = static_cast<std::uint32_t>(tamanho);
    std::memcpy(dados.data() + lugar, &t, sizeof t);
    return {};
  };
}

// Checks every entry of an import body (the count: a repeated key counts every time) and
// compacts its value into the buffer.
std::expected<LoteImportacao, json::ErroJson> ler_lote(std::string_view corpo) {
  const json::No raiz = raiz_json(corpo);
  if (raiz.tipo != json::No::Tipo::lista) {
    return std::unexpected(json::erro_tipo(raiz, "a sequence"));
  }
  LoteImportacao lote;
  // Nearly every byte of the body is a value's or a key's: one allocation, touched as used.
  lote.dados.reserve(corpo.size() + 64);
  std::string chave;
  PRATOVIA_VERIFICAR(json::para_cada_elemento(
      raiz, [&](const json::No& elemento) -> std::expected<void, json::ErroJson> {
        const json::CampoRegisto campos[] = {
            {"chave", true, json::campo_texto(chave)},
            {"valor", true, campo_valor_no_lote(lote.dados)},
        };
        PRATOVIA_VERIFICAR(json::ler_registo(elemento, "EntradaCache", campos, std::size(campos)));
        juntar_varint(lote.dados, chave.size());
        lote.dados += chave;
        ++lote.entradas;
        return {};
      }));
  return lote;
}

// Hands each entry of the buffer, in order, to `guardar`.
Resultado<void> guardar_lote(const LoteImportacao& lote, const GuardarTextoCache& guardar) {
  const std::string_view dados = lote.dados;
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < lote.entradas; ++i) {
    std::uint32_t tamanho = 0;
    std::memcpy(&tamanho, dados.data() + p, sizeof tamanho);
    const std::string_view texto = dados.substr(p + sizeof tamanho, tamanho);
    p += sizeof tamanho + tamanho;
    const std::size_t tamanho_chave = ler_varint(dados, p);
    PRATOVIA_VERIFICAR(guardar(dados.substr(p, tamanho_chave), texto));
    p += tamanho_chave;
  }
  return {};
}

}  // namespace

Resultado<ImportacaoCache> tarefa_importar_cache(std::shared_ptr<const Armazenamento> a,
                                                 std::string corpo) {
  // Everything but the writing happens before the write transaction begins, so other writers
  // wait only for the store itself.
  auto lote = ler_lote(corpo);
  if (!lote) return ImportacaoCache(std::unexpect, std::move(lote.error()));
  std::string().swap(corpo);
  PRATOVIA_VERIFICAR(guardar_cache_textos(
      *a, [&](const GuardarTextoCache& guardar) { return guardar_lote(*lote, guardar); }));
  return lote->entradas;
}

boost::asio::awaitable<Resposta> ler_chave_cache(Pedido& pedido) {
  auto chave = parametro_texto(pedido, "chave");
  if (!chave) co_return std::move(chave.error());
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*chave)]() mutable {
    return tarefa_ler_cache_texto(std::move(a), std::move(c));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  if (!**r) co_return resposta_mensagem(http::status::not_found, MENSAGEM_CHAVE_AUSENTE);
  // Stored compact: the text is the answer.
  co_return resposta_json(http::status::ok, std::move(***r));
}

boost::asio::awaitable<Resposta> guardar_chave_cache(Pedido& pedido) {
  auto chave = parametro_texto(pedido, "chave");
  if (!chave) co_return std::move(chave.error());
  auto corpo = co_await corpo_json(pedido);
  if (!corpo) co_return std::move(corpo.error());
  // Compacted on the blocking pool with the store work: a deep or long value takes no time of
  // the run-time's threads.
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*chave),
                 t = std::move(*corpo)]() mutable {
    return tarefa_guardar_cache_corpo(std::move(a), std::move(c), std::move(t));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) {
    avisar_escrita_falhada(r->error());
    co_return erro_interno(std::move(r->error()));
  }
  co_return resposta_mensagem(http::status::ok, MENSAGEM_GUARDADO);
}

boost::asio::awaitable<Resposta> listar_cache(Pedido& pedido) {
  std::optional<std::string> prefixo;
  const json::CampoRegisto campos[] = {{"prefixo", false, json::campo_texto_opcional(prefixo)}};
  if (auto q = ler_consulta(pedido, "FiltroCache", campos); !q) co_return std::move(q.error());
  auto tarefa = [a = pedido.estado.armazenamento, p = prefixo.value_or("")]() mutable {
    return tarefa_listar_cache(std::move(a), std::move(p));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  nlohmann::json corpo = nlohmann::json::object();
  corpo["chaves"] = std::move(**r);
  co_return resposta_valor(http::status::ok, corpo);
}

boost::asio::awaitable<Resposta> importar_cache(Pedido& pedido) {
  auto corpo = co_await corpo_json(pedido);
  if (!corpo) co_return std::move(corpo.error());
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*corpo)]() mutable {
    return tarefa_importar_cache(std::move(a), std::move(c));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) {
    avisar_escrita_falhada(r->error());
    co_return erro_interno(std::move(r->error()));
  }
  // Every entry was checked before anything was stored: a refused one stored none.
  const ImportacaoCache& importacao = **r;
  if (!importacao) {
    co_return rejeicao(http::status::unprocessable_entity, REJEICAO_DADOS_JSON,
                       importacao.error().texto());
  }
  nlohmann::json resposta = nlohmann::json::object();
  resposta["guardadas"] = *importacao;
  co_return resposta_valor(http::status::ok, resposta);
}

}  // namespace pratovia
