#include "core/servidor/navegador.hpp"

#include <unicode/utf8.h>

#include "core/texto.hpp"

namespace pratovia {

bool endereco_navegador_valido(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(url.data());
  const auto n = static_cast<int32_t>(url.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') return false;
  }
  return true;
}

ResultadoArranque abrir_url(const std::string& url) {
  return abridor()->abrir(url);
}

PartesResposta abrir_navegador(const AbrirNavegadorCorpo& corpo) {
  const std::string url(aparar_espacos(corpo.url));
  if (!endereco_navegador_valido(url)) return resposta_mensagem(400, MENSAGEM_SO_HTTPS);
  if (auto r = abrir_url(url); !r) return resposta_mensagem(500, tornar_utf8_valido(r.error()));
  return resposta_json(200, R"({"aberto":true})");
}

}  // namespace pratovia
