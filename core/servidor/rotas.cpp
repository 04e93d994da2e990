/*
 * Holds the route table and finds the handler for a method and path. montar_rotas copies the table
 * into a Router without its empty slots, and encaminhar walks that copy in table order, comparing
 * segment by segment. The first path that matches settles the outcome, even when it lacks the
 * method; later ones are not tried. The result points into the router and holds views of the
 * request path, so both must outlive it.
 */
#include "core/servidor/rotas.hpp"

#include "core/servidor/cache.hpp"
#include "core/servidor/consola.hpp"
#include "core/servidor/enfileirar.hpp"
#include "core/servidor/fila.hpp"
#include "core/servidor/historico.hpp"
#include "core/servidor/imagem.hpp"
#include "core/servidor/impressao.hpp"
#include "core/servidor/limites.hpp"
#include "core/servidor/navegador.hpp"
#include "core/servidor/pdf.hpp"
#include "core/servidor/regresso.hpp"
#include "core/servidor/saude.hpp"
#include "core/servidor/sincronizar.hpp"

namespace pratovia {

namespace {

using http::verb;

// caminho must not be empty, as removing a prefix from an empty view is undefined; encaminhar
// checks for the leading "/" beforehand. "/api/fila/" gives "api", "fila" and "", three segments,
// so it cannot match the two of "/api/fila".
std::vector<std::string_view> segmentos(std::string_view caminho) {
  std::vector<std::string_view> v;
  // Both patterns and paths begin with "/"; "/" itself is one empty segment.
  caminho.remove_prefix(1);
  while (true) {
    const auto barra = caminho.find('/');
    // For the last segment barra is npos, and substr then takes all that remains.
    v.push_back(caminho.substr(0, barra));
    if (barra == std::string_view::npos) break;
    caminho.remove_prefix(barra + 1);
  }
  return v;
}

// The size test makes "{}" a literal segment, so a parameter always has a name.
bool parametro(std::string_view segmento) {
  return segmento.size() > 2 && segmento.front() == '{' && segmento.back() == '}';
}

// On false, parametros may hold leftovers: "/api/fila/{id}/repetir" against
// "/api/fila/7/descartar" stores id = 7 before the fourth segment fails. A differing segment count
// returns before the clear, so leftovers from an earlier pattern can survive that too.
bool corresponde(std::string_view padrao, std::string_view caminho,
                 std::vector<std::pair<std::string_view, std::string_view>>& parametros) {
  const auto p = segmentos(padrao);
  const auto c = segmentos(caminho);
  if (p.size() != c.size()) return false;
  parametros.clear();
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (parametro(p[i])) {
      if (c[i].empty()) return false;
      // Drops the braces: "{chave}" has 7 characters, so substr(1, 5) gives "chave". The value is
      // stored still encoded.
      parametros.emplace_back(p[i].substr(1, p[i].size() - 2), c[i]);
    } else if (p[i] != c[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Built once, on the first call, so the reference stays valid from then on. No two paths here
// match the same request; a new one that overlaps an earlier path would be hidden by it, even for
// a method the earlier one lacks. The slot's type picks the Pedido& overload of regresso_google.
const std::vector<CaminhoRota>& tabela_rotas() {
  // A slot holding nullptr would belong to a handler not built into this program; see
  // rotas.hpp.
  static const std::vector<CaminhoRota> tabela = {
      {"/", LIMITE_PADRAO, {{verb::get, pagina_consola}}},
      {"/saude", LIMITE_PADRAO, {{verb::get, saude}}},
      {"/api/estado", LIMITE_PADRAO, {{verb::get, obter_estado}}},
      {"/api/fila", LIMITE_PADRAO, {{verb::get, listar_fila}}},
      {"/api/fila/limpar", LIMITE_PADRAO, {{verb::post, limpar_fila}}},
      {"/api/enfileirar", LIMITE_PADRAO, {{verb::post, enfileirar}}},
      {"/api/token", LIMITE_PADRAO, {{verb::post, atualizar_token}}},
      {"/api/sincronizar", LIMITE_PADRAO, {{verb::post, pedir_sincronizacao}}},
      {"/api/cache/{chave}",
       LIMITE_CACHE_CHAVE,
       {{verb::get, ler_chave_cache}, {verb::put, guardar_chave_cache}}},
      {"/api/cache", LIMITE_CACHE_LOTE, {{verb::get, listar_cache}, {verb::put, importar_cache}}},
      {"/api/ids", LIMITE_PADRAO, {{verb::get, listar_ids}}},
      {"/api/abrir-navegador", LIMITE_PADRAO, {{verb::post, abrir_navegador}}},
      {"/api/pdf/abrir", LIMITE_PDF, {{verb::post, abrir_pdf}}},
      {"/api/pdf/pasta", LIMITE_PADRAO, {{verb::post, abrir_pasta_pdf}}},
      {"/api/imagem", LIMITE_PADRAO, {{verb::get, servir_imagem}}},
      {"/auth/google/regresso", LIMITE_PADRAO, {{verb::get, regresso_google}}},
      {"/api/historico", LIMITE_PADRAO, {{verb::get, obter_historico}}},
      {"/api/fila/{id}/repetir", LIMITE_PADRAO, {{verb::post, repetir_operacao}}},
      {"/api/fila/{id}/descartar", LIMITE_PADRAO, {{verb::post, descartar_operacao}}},
      {"/api/copia", LIMITE_PADRAO, {{verb::post, registar_copia}}},
      {"/api/impressoras", LIMITE_PADRAO, {{verb::get, obter_impressoras}}},
      {"/api/previsualizar", LIMITE_IMPRESSAO, {{verb::post, previsualizar}}},
      {"/api/imprimir", LIMITE_IMPRESSAO, {{verb::post, imprimir}}},
  };
  return tabela;
}

std::shared_ptr<const Router> montar_rotas(EstadoPartilhado estado) {
  auto router = std::make_shared<Router>();
  router->estado = std::move(estado);
  for (const CaminhoRota& caminho : tabela_rotas()) {
    CaminhoRota registado{caminho.padrao, caminho.limite_corpo, {}};
    for (const MetodoRota& m : caminho.metodos) {
      if (m.manipulador) registado.metodos.push_back(m);
    }
    // A path left without methods is not registered, so it answers as not found rather than with
    // an empty allow list.
    if (!registado.metodos.empty()) router->caminhos.push_back(std::move(registado));
  }
  return router;
}

Encaminhamento encaminhar(const Router& router, http::verb metodo, std::string_view caminho) {
  Encaminhamento e;
  // Keeps targets such as "*" away from segmentos, which drops the first character unseen. The
  // default result already means not found.
  if (!caminho.starts_with('/')) return e;
  for (const CaminhoRota& c : router.caminhos) {
    if (!corresponde(c.padrao, caminho, e.parametros)) continue;
    // Points at an element of router.caminhos, so that vector must not change while the result is
    // in use.
    e.caminho = &c;
    const http::verb procurado = metodo == verb::head ? verb::get : metodo;
    for (const MetodoRota& m : c.metodos) {
      if (m.metodo == procurado) {
        e.tipo = Encaminhamento::Tipo::encontrado;
        e.manipulador = m.manipulador;
        return e;
      }
    }
    e.tipo = Encaminhamento::Tipo::metodo_nao_permitido;
    // For a DELETE on "/api/cache", with GET and PUT in the table, this builds "GET,HEAD,PUT".
    for (const MetodoRota& m : c.metodos) {
      if (!e.permitidos.empty()) e.permitidos += ',';
      e.permitidos += std::string_view(http::to_string(m.metodo));
      if (m.metodo == verb::get) e.permitidos += ",HEAD";
    }
    e.parametros.clear();
    return e;
  }
  // Needed because a pattern that failed halfway may have left its parameters behind.
  e.parametros.clear();
  return e;
}

}  // namespace pratovia
