#pragma once

// A handler's reply before it becomes an HTTP message: status, headers in order, body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pratovia {

struct PartesResposta {
  unsigned estado = 200;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> cabecalho(std::string_view nome) const;
};

inline constexpr std::string_view TIPO_JSON = "application/json";
inline constexpr std::string_view TIPO_HTML = "text/html; charset=utf-8";
inline constexpr std::string_view TIPO_TEXTO = "text/plain; charset=utf-8";

// A JSON body already written.
PartesResposta resposta_json(unsigned estado, std::string corpo);
// {"message": mensagem}, the error reply.
PartesResposta resposta_mensagem(unsigned estado, std::string_view mensagem);

}  // namespace pratovia
