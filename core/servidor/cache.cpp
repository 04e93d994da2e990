#include "core/servidor/cache.hpp"

#include <utility>

#include "core/execucao/pool.hpp"
#include "core/json/compacto.hpp"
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

Resultado<void> tarefa_guardar_cache_texto(std::shared_ptr<const Armazenamento> a,
                                           std::string chave, std::string texto) {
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

// One entry of an import: its key and its value's compact text (empty when not asked for).
std::expected<void, json::ErroJson> ler_entrada(const json::No& no, std::string& chave,
                                                std::string* texto) {
  const json::CampoRegisto campos[] = {
      {"chave", true, json::campo_texto(chave)},
      {"valor", true, texto ? json::campo_valor_compacto(*texto) : json::campo_ignorado()},
  };
  return json::ler_registo(no, "EntradaCache", campos, std::size(campos));
}

// Reads the entries of an import one at a time; without `guardar` it only checks them.
std::expected<std::uint64_t, json::ErroJson> percorrer_entradas(const json::No& raiz,
                                                                const GuardarTextoCache* guardar,
                                                                std::optional<Erro>& falha) {
  if (raiz.tipo != json::No::Tipo::lista) {
    return std::unexpected(json::erro_tipo(raiz, "a sequence"));
  }
  std::uint64_t quantas = 0;
  std::string chave, texto;
  auto lido = json::para_cada_elemento(
      raiz, [&](const json::No& elemento) -> std::expected<void, json::ErroJson> {
        PRATOVIA_VERIFICAR(ler_entrada(elemento, chave, guardar ? &texto : nullptr));
        ++quantas;
        if (guardar) {
          if (auto r = (*guardar)(chave, texto); !r) {
            falha = std::move(r.error());
            return std::unexpected(json::ErroJson{});
          }
        }
        return {};
      });
  if (!lido) return std::unexpected(std::move(lido.error()));
  return quantas;
}

// The import's entries checked (the count), without keeping them.
std::expected<std::uint64_t, json::ErroJson> contar_entradas(const json::No& raiz) {
  std::optional<Erro> nenhuma;
  return percorrer_entradas(raiz, nullptr, nenhuma);
}

}  // namespace

Resultado<void> tarefa_importar_cache(std::shared_ptr<const Armazenamento> a, std::string corpo) {
  const json::No raiz = raiz_json(corpo);
  return guardar_cache_textos(*a, [&](const GuardarTextoCache& guardar) -> Resultado<void> {
    std::optional<Erro> falha;
    auto lido = percorrer_entradas(raiz, &guardar, falha);
    if (falha) return std::unexpected(std::move(*falha));
    // The body was checked before it came here.
    if (!lido) std::abort();
    return {};
  });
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
  std::string texto = json::compactar(std::move(*corpo));
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*chave),
                 t = std::move(texto)]() mutable {
    return tarefa_guardar_cache_texto(std::move(a), std::move(c), std::move(t));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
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
  // Every entry is checked (and counted: a repeated key counts every time) before anything
  // is stored; the blocking task then reads them again one at a time as it stores them.
  auto guardadas = contar_entradas(raiz_json(*corpo));
  if (!guardadas) {
    co_return rejeicao(http::status::unprocessable_entity, REJEICAO_DADOS_JSON,
                       guardadas.error().texto());
  }
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*corpo)]() mutable {
    return tarefa_importar_cache(std::move(a), std::move(c));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  nlohmann::json resposta = nlohmann::json::object();
  resposta["guardadas"] = *guardadas;
  co_return resposta_valor(http::status::ok, resposta);
}

}  // namespace pratovia
