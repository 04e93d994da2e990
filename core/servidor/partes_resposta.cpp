/*
 * Builds replies as plain status, headers and body, with the JSON error reply made on top of the
 * general JSON one.
 */
#include "core/servidor/partes_resposta.hpp"

#include <strings.h>

#include "core/json/escritor.hpp"

namespace pratovia {

std::optional<std::string> PartesResposta::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos)
    if (n.size() == nome.size() && strncasecmp(n.data(), nome.data(), n.size()) == 0) return v;
  return std::nullopt;
}

PartesResposta resposta_json(unsigned estado, std::string corpo) {
  return PartesResposta{estado, {{"content-type", std::string(TIPO_JSON)}}, std::move(corpo)};
}

PartesResposta resposta_mensagem(unsigned estado, std::string_view mensagem) {
  return resposta_json(estado, json::EscritorObjeto().texto("message", mensagem).terminar());
}

}  // namespace pratovia
