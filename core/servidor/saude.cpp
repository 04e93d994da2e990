/*
 * Builds the two status replies. saude only reports the port, the service name and the version,
 * without touching the store. obter_estado reads the queue summary, adds the result of the
 * connection probe and the configured URL, and turns the whole into JSON with resumo_para_valor.
 */
#include "core/servidor/saude.hpp"

#include <utility>

namespace pratovia {

namespace {

// An absent text becomes null, so its key is still present in the reply.
nlohmann::json opcional(const std::optional<std::string>& texto) {
  return texto ? nlohmann::json(*texto) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json resumo_para_valor(const ResumoFila& r) {
  nlohmann::json v = nlohmann::json::object();
  v["pendentes"] = r.pendentes;
  v["erros"] = r.erros;
  v["sincronizadas"] = r.sincronizadas;
  v["recusadas"] = r.recusadas;
  v["mais_antiga_pendente"] = opcional(r.mais_antiga_pendente);
  v["ultima_copia"] = opcional(r.ultima_copia);
  v["ultima_sincronizacao"] = opcional(r.ultima_sincronizacao);
  v["caminho_dados"] = r.caminho_dados;
  v["online"] = r.online;
  v["sincronizando"] = r.sincronizando;
  v["versao"] = r.versao;
  v["cloud_url"] = r.cloud_url;
  return v;
}

boost::asio::awaitable<Resposta> saude(Pedido& pedido) {
  nlohmann::json v = nlohmann::json::object();
  v["estado"] = "ok";
  const auto porta = ler_porta_escuta(pedido.estado);
  // null when no listening port has been set; iniciar_servidor sets it once the listener is bound.
  v["porta"] = porta ? nlohmann::json(*porta) : nlohmann::json(nullptr);
  v["servico"] = NOME_SERVICO;
  v["versao"] = VERSAO_PROGRAMA;
  co_return resposta_valor(http::status::ok, v);
}

boost::asio::awaitable<Resposta> obter_estado(Pedido& pedido) {
  // The flag as it was when the request began, not after the probe.
  const bool sincronizando = pedido.estado.sincronizando->load();
  auto resumo = resumo_fila(*pedido.estado.armazenamento, sincronizando);
  // A failed store read ends the request here, before the probe is awaited.
  if (!resumo) co_return erro_interno(std::move(resumo.error()));
  // resumo_fila receives only the store and the flag, so online and cloud_url are filled in here,
  // before the conversion.
  resumo->online = co_await verificar_ligacao(pedido.estado);
  resumo->cloud_url = pedido.estado.configuracao->cloud_url;
  co_return resposta_valor(http::status::ok, resumo_para_valor(*resumo));
}

}  // namespace pratovia
