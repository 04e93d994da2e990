#pragma once

// Compact JSON writing. Typed records are written by hand, member by member, in their
// declaration order with EscritorObjeto; free values (nlohmann::json) are written with their
// object members in key order. Strings escape only the quotation mark, the backslash and the
// control characters U+0000..U+001F (\b \t \n \f \r, the others as lower-case \u00xx); "/",
// DEL and every non-ASCII character are written as their UTF-8 bytes. Ill-formed UTF-8 is
// written as U+FFFD, so the output is always valid JSON and writing never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pratovia::json {

// Appends `texto` as a JSON string.
void escrever_texto(std::string& saida, std::string_view texto);

// Appends a free value in compact form.
void escrever_valor(std::string& saida, const nlohmann::json& valor);

// A free value as compact text.
std::string valor_compacto(const nlohmann::json& valor);

// Writes one object member after another, in the order they are added:
//   std::string s = EscritorObjeto().sem_sinal("id", 1).texto("tipo", "venda").terminar();
class EscritorObjeto {
 public:
  EscritorObjeto& texto(std::string_view chave, std::string_view valor);
  EscritorObjeto& texto_opcional(std::string_view chave, const std::optional<std::string>& valor);
  EscritorObjeto& sem_sinal(std::string_view chave, std::uint64_t valor);
  EscritorObjeto& sem_sinal_opcional(std::string_view chave,
                                     const std::optional<std::uint64_t>& valor);
  EscritorObjeto& com_sinal(std::string_view chave, std::int64_t valor);
  EscritorObjeto& booleano(std::string_view chave, bool valor);
  EscritorObjeto& nulo(std::string_view chave);
  EscritorObjeto& valor(std::string_view chave, const nlohmann::json& valor);
  // A value already written as JSON (a nested record).
  EscritorObjeto& bruto(std::string_view chave, std::string_view json);

  // The finished object ("{}" when nothing was added).
  std::string terminar();

 private:
  void chave(std::string_view nome);

  std::string saida_ = "{";
};

}  // namespace pratovia::json
