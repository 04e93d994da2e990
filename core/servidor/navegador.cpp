/*
 * Checks an address from a JSON body and hands it to the desktop's opener. The request overload
 * reads the body, and the plain overload trims, validates and starts the opener, so the string
 * that was checked is the one opened.
 */
#include "core/servidor/navegador.hpp"

#include <unicode/utf8.h>

#include "core/json/leitor.hpp"
#include "core/servidor/extratores.hpp"
#include "core/texto.hpp"

namespace pratovia {

bool endereco_navegador_valido(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(url.data());
  const auto n = static_cast<int32_t>(url.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Code points are tested, not bytes: "é" passes although its second byte is 0xA9, while U+0085
    // is refused. U8_NEXT yields a negative value for malformed UTF-8, which the first comparison
    // also refuses.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') return false;
  }
  return true;
}

ResultadoArranque abrir_url(const std::string& url) {
  return abridor()->abrir(url);
}

Resposta abrir_navegador(const AbrirNavegadorCorpo& corpo) {
  const std::string url(aparar_espacos(corpo.url));
  if (!endereco_navegador_valido(url))
    return resposta_mensagem(http::status::bad_request, MENSAGEM_SO_HTTPS);
  // The error text is made valid UTF-8 because it goes into a JSON reply.
  if (auto r = abrir_url(url); !r)
    return resposta_mensagem(http::status::internal_server_error, tornar_utf8_valido(r.error()));
  return resposta_json(http::status::ok, R"({"aberto":true})");
}

namespace {

std::expected<AbrirNavegadorCorpo, json::ErroJson> corpo_de_no(const json::No& no) {
  AbrirNavegadorCorpo c;
  const json::CampoRegisto campos[] = {{"url", true, json::campo_texto(c.url)}};
  if (auto r = json::ler_registo(no, "AbrirNavegadorCorpo", campos, 1); !r)
    return std::unexpected(std::move(r.error()));
  return c;
}

}  // namespace

boost::asio::awaitable<Resposta> abrir_navegador(Pedido& pedido) {
  auto corpo = co_await corpo_registo(pedido, corpo_de_no);
  if (!corpo) co_return std::move(corpo.error());
  co_return abrir_navegador(*corpo);
}

}  // namespace pratovia
