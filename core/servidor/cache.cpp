#include "core/servidor/cache.hpp"

#include <utility>

#include "core/servidor/extratores.hpp"
#include "core/servidor/pool.hpp"

namespace pratovia {

Resultado<std::optional<nlohmann::json>> tarefa_ler_cache(std::shared_ptr<const Armazenamento> a,
                                                          std::string chave) {
  return ler_cache(*a, chave);
}

Resultado<void> tarefa_guardar_cache(std::shared_ptr<const Armazenamento> a, std::string chave,
                                     nlohmann::json valor) {
  return guardar_cache(*a, chave, std::move(valor));
}

Resultado<void> tarefa_importar_cache(std::shared_ptr<const Armazenamento> a,
                                      std::vector<EntradaCache> entradas) {
  return guardar_cache_lote(*a, std::move(entradas));
}

Resultado<std::vector<std::string>> tarefa_listar_cache(std::shared_ptr<const Armazenamento> a,
                                                        std::string prefixo) {
  return listar_chaves_cache(*a, prefixo);
}

namespace {

std::expected<EntradaCache, json::ErroJson> entrada_de_no(const json::No& no) {
  EntradaCache e;
  const json::CampoRegisto campos[] = {
      {"chave", true, json::campo_texto(e.chave)},
      {"valor", true, json::campo_valor(e.valor)},
  };
  auto lido = json::ler_registo(no, "EntradaCache", campos, std::size(campos));
  if (!lido) return std::unexpected(std::move(lido.error()));
  return e;
}

std::expected<std::vector<EntradaCache>, json::ErroJson> entradas_de_no(const json::No& no) {
  if (no.tipo != json::No::Tipo::lista) return std::unexpected(json::erro_tipo(no, "a sequence"));
  std::vector<EntradaCache> entradas;
  entradas.reserve(no.elementos.size());
  for (const json::No& elemento : no.elementos) {
    auto e = entrada_de_no(elemento);
    if (!e) return std::unexpected(std::move(e.error()));
    entradas.push_back(std::move(*e));
  }
  return entradas;
}

}  // namespace

boost::asio::awaitable<Resposta> ler_chave_cache(Pedido& pedido) {
  auto chave = parametro_texto(pedido, "chave");
  if (!chave) co_return std::move(chave.error());
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*chave)]() mutable {
    return tarefa_ler_cache(std::move(a), std::move(c));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  if (!**r) co_return resposta_mensagem(http::status::not_found, MENSAGEM_CHAVE_AUSENTE);
  co_return resposta_valor(http::status::ok, ***r);
}

boost::asio::awaitable<Resposta> guardar_chave_cache(Pedido& pedido) {
  auto chave = parametro_texto(pedido, "chave");
  if (!chave) co_return std::move(chave.error());
  auto no = co_await corpo_json(pedido);
  if (!no) co_return std::move(no.error());
  auto tarefa = [a = pedido.estado.armazenamento, c = std::move(*chave),
                 v = json::para_valor(*no)]() mutable {
    return tarefa_guardar_cache(std::move(a), std::move(c), std::move(v));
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
  auto entradas = co_await corpo_registo(pedido, entradas_de_no);
  if (!entradas) co_return std::move(entradas.error());
  // Counted before anything is stored; a repeated key counts every time.
  const std::uint64_t guardadas = entradas->size();
  auto tarefa = [a = pedido.estado.armazenamento, e = std::move(*entradas)]() mutable {
    return tarefa_importar_cache(std::move(a), std::move(e));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  nlohmann::json corpo = nlohmann::json::object();
  corpo["guardadas"] = guardadas;
  co_return resposta_valor(http::status::ok, corpo);
}

}  // namespace pratovia
