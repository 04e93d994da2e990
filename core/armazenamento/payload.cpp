/*
 * Serialises JSON values to compact text on construction and parses that text again on each call
 * to valor, keeping no parsed tree.
 */
#include "core/armazenamento/payload.hpp"

#include <ostream>

#include "core/json/escritor.hpp"

namespace pratovia {

PayloadJson::PayloadJson(const nlohmann::json& valor) : texto(json::valor_compacto(valor)) {}

PayloadJson::PayloadJson(nlohmann::json::initializer_list_t valor)
    : PayloadJson(nlohmann::json(valor)) {}

// Text with other spacing or key order would break nulo and the text equality.
PayloadJson PayloadJson::de_texto_compacto(std::string texto) {
  PayloadJson payload;
  payload.texto = std::move(texto);
  return payload;
}

nlohmann::json PayloadJson::valor() const {
  // Only compact JSON texts are held here.
  return nlohmann::json::parse(texto);
}

std::ostream& operator<<(std::ostream& saida, const PayloadJson& payload) {
  return saida << payload.texto;
}

}  // namespace pratovia
