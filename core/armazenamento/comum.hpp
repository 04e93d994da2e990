#pragma once

// Helpers shared by the store's source files; not for callers outside the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/armazenamento/armazenamento.hpp"
#include "core/tempo.hpp"

namespace pratovia {

// The instant as RFC 3339 text. (Every instant of the clock has one; an empty text stands in
// should the time helpers ever give none.)
inline std::string como_texto(std::string texto) {
  return texto;
}
inline std::string como_texto(std::optional<std::string> texto) {
  return texto.value_or(std::string());
}
inline std::string texto_rfc3339_sempre(Instante instante) {
  return como_texto(texto_rfc3339(instante));
}

// Now as RFC 3339 text, one reading of the store's clock.
std::string agora_texto(const Relogio& relogio);

// One `meta` value in its own committed write transaction.
Resultado<void> guardar_meta(const Armazenamento& a, std::string_view chave, std::uint64_t valor);

}  // namespace pratovia
