/*
 * Builds the printer list and its JSON reply. The coroutine runs the listing on the blocking pool;
 * there each destination of the print system becomes an entry or is dropped, the default printer
 * is marked by name, and the list is sorted. The JSON step then takes the default's name from the
 * marked entry, so a default that is not among the usable destinations shows as null.
 */
#include "core/impressao/impressoras.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/impressao/impressao.hpp"
#include "core/json/escritor.hpp"
#include "core/execucao/corrotinas.hpp"
#include "core/execucao/pool.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

// An empty or non-UTF-8 port or driver counts as absent and becomes null in the reply; unlike a
// bad name, it does not cost the printer its entry.
std::optional<std::string> texto_estrito(const std::optional<std::string>& t) {
  if (!t || t->empty() || !utf8_valido(*t)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<Impressora> ler_impressora(const plataforma::DestinoImpressao& destino,
                                         const std::optional<std::string>& predefinida) {
  if (destino.nome.empty() || !utf8_valido(destino.nome)) return std::nullopt;
  Impressora i;
  i.nome = destino.nome;
  // With no default known, no entry is marked.
  i.predefinida = predefinida && *predefinida == i.nome;
  // A printer of another print server: on Windows written \\server\share, here also a queue
  // that the scheduler reaches on another server.
  i.rede = (i.nome.size() >= 2 && i.nome[0] == '\\' && i.nome[1] == '\\') || destino.remota;
  i.porta = texto_estrito(destino.porta);
  i.driver = texto_estrito(destino.driver);
  return i;
}

std::expected<std::vector<Impressora>, Erro> listar_impressoras(
    const plataforma::SistemaImpressao& sistema) {
  auto destinos = sistema.listar();
  if (!destinos)
    return std::unexpected(
        erro_com_causa("Não foi possível listar as impressoras do sistema de impressão",
                       erro_simples(tornar_utf8_valido(destinos.error()))));
  std::vector<Impressora> lista;
  // With no destinations, the default printer is not even asked for.
  if (destinos->empty()) return lista;
  const auto predefinida = impressora_predefinida(sistema);
  for (const auto& d : *destinos)
    if (auto i = ler_impressora(d, predefinida)) lista.push_back(std::move(*i));
  // The default goes before the names are compared: with "B" as default, "A", "B", "C" become "B",
  // "A", "C". Entries that compare equal keep the print system's order.
  std::stable_sort(lista.begin(), lista.end(), [](const Impressora& a, const Impressora& b) {
    if (a.predefinida != b.predefinida) return a.predefinida;
    return a.nome < b.nome;  // std::string compares bytes as unsigned
  });
  return lista;
}

std::string impressoras_para_json(const std::vector<Impressora>& lista) {
  nlohmann::json impressoras = nlohmann::json::array();
  nlohmann::json predefinida = nullptr;
  for (const auto& i : lista) {
    if (i.predefinida && predefinida.is_null()) predefinida = i.nome;
    // The library's default object type keeps its keys sorted, so the order of these assignments
    // does not affect the output.
    nlohmann::json o = nlohmann::json::object();
    o["driver"] = i.driver ? nlohmann::json(*i.driver) : nlohmann::json(nullptr);
    o["nome"] = i.nome;
    o["porta"] = i.porta ? nlohmann::json(*i.porta) : nlohmann::json(nullptr);
    o["predefinida"] = i.predefinida;
    o["rede"] = i.rede;
    impressoras.push_back(std::move(o));
  }
  nlohmann::json resposta = nlohmann::json::object();
  resposta["impressoras"] = std::move(impressoras);
  resposta["predefinida"] = std::move(predefinida);
  resposta["suportado"] = true;
  return json::valor_compacto(resposta);
}

boost::asio::awaitable<RespostaImpressao> obter_impressoras() {
  // The closure holds its own copy of the services, so they last while the task runs on the pool.
  std::function<std::expected<std::vector<Impressora>, Erro>()> trabalho =
      [servicos = servicos_impressao()] { return listar_impressoras(*servicos.impressoras); };
  auto r = co_await executar_bloqueante(std::move(trabalho));
  // A failed task and a failed listing both give 500, as the request carries nothing that could be
  // at fault.
  if (!r) co_return resposta_mensagem(500, r.error().texto());
  if (!*r) co_return resposta_mensagem(500, r->error().texto());
  co_return resposta_json(200, impressoras_para_json(**r));
}

}  // namespace pratovia
