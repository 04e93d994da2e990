// Addresses as the HTTP client reads and shows them: curl's URL handle (CurlUrl), the check
// that every request's address and every redirect's target goes through, and the host and
// address texts that messages show (printable, without user name or password); also the
// encoding of an address's path that callers ask for. Apart because every other file of the
// client uses them, and none of them knows of a transfer.

#include "core/estado/cliente_web_interno.hpp"

#include <fmt/format.h>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <iterator>
#include <utility>

namespace pratovia {

namespace detalhe_cliente_web {

namespace {

// Host names go into display texts that end up in JSON: keep them printable ASCII.
std::string texto_seguro(std::string_view texto) {
  std::string saida;
  for (unsigned char c : texto) saida.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  return saida;
}

}  // namespace

std::string parte_url(CURLU* url, CURLUPart parte) {
  char* valor = nullptr;
  if (curl_url_get(url, parte, &valor, 0) != CURLUE_OK || !valor) return {};
  std::string texto(valor);
  curl_free(valor);
  return texto;
}

// Reads `texto` into `url` as every request needs it: an absolute http:// or https:// address.
// The refusal when it is not one.
std::optional<ErroWeb> ler_endereco(CurlUrl& url, std::string const& texto) {
  if (!url.h) return erro(TipoErroWeb::interno, "sem memória para o endereço");
  if (texto.empty()) return erro(TipoErroWeb::endereco_invalido, "endereço vazio");
  if (texto.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return erro(TipoErroWeb::endereco_invalido, "endereço inválido");
  // No scheme guessing: "exemplo.ao/x" must not quietly become http://exemplo.ao/x.
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, texto.c_str(), 0);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME || rc == CURLUE_NO_SCHEME)
    return erro(TipoErroWeb::endereco_invalido,
                "endereço inválido: tem de começar por http:// ou https://", curl_url_strerror(rc));
  if (rc != CURLUE_OK)
    return erro(TipoErroWeb::endereco_invalido, "endereço inválido", curl_url_strerror(rc));
  auto esquema = parte_url(url.h, CURLUPART_SCHEME);
  if (esquema != "http" && esquema != "https")
    return erro(TipoErroWeb::endereco_invalido,
                "endereço inválido: tem de começar por http:// ou https://");
  return std::nullopt;
}

// "host:port" as written in the address (port only when given), for display texts.
std::string anfitriao_de(CURLU* url) {
  std::string anfitriao = texto_seguro(parte_url(url, CURLUPART_HOST));
  if (auto porta = parte_url(url, CURLUPART_PORT); !porta.empty()) anfitriao += ":" + porta;
  return anfitriao;
}

// The whole address without user name, password or login options, for display texts.
std::string endereco_para_mostrar(CURLU* url) {
  CURLU* copia = curl_url_dup(url);
  if (!copia) return {};
  curl_url_set(copia, CURLUPART_USER, nullptr, 0);
  curl_url_set(copia, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copia, CURLUPART_OPTIONS, nullptr, 0);
  std::string texto = texto_seguro(parte_url(copia, CURLUPART_URL));
  curl_url_cleanup(copia);
  return texto;
}

}  // namespace detalhe_cliente_web

bool endereco_web_valido(std::string const& url) {
  using detalhe_cliente_web::CurlUrl;
  using detalhe_cliente_web::ler_endereco;
  CurlUrl lido;
  return !ler_endereco(lido, url);
}

std::string codificar_resto_endereco(std::string_view resto) {
  // What a path and a query can hold (RFC 3986); "#" once, as the start of the fragment.
  static constexpr auto aceites = boost::urls::pchars + boost::urls::grammar::lut_chars("/?");
  constexpr auto hex = boost::urls::grammar::hexdig_chars;
  std::string saida;
  saida.reserve(resto.size());
  bool fragmento = false;
  for (std::size_t i = 0; i < resto.size(); ++i) {
    const char c = resto[i];
    const bool escape = c == '%' && i + 2 < resto.size() && hex(resto[i + 1]) && hex(resto[i + 2]);
    if (escape || aceites(c) || (c == '#' && !std::exchange(fragmento, true))) {
      saida += c;
    } else {
      fmt::format_to(std::back_inserter(saida), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return saida;
}

}  // namespace pratovia
