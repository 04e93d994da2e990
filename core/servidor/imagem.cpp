/*
 * Answers an image request from the network first and falls back to the stored copy when the fetch
 * gives nothing usable. servir_imagem trims and checks the address, buscar fetches it, and a good
 * result is written to the cache as base64 JSON before it is returned. Local destinations are
 * refused twice: destino_recusado looks at the written address, and the same rule travels with the
 * fetch to be applied to its connections. Fresh and stored images leave through cabecalhos_imagem,
 * so both carry the same protective headers.
 */
#include "core/servidor/imagem.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/armazenamento/armazenamento.hpp"
#include "core/base64.hpp"
#include "core/execucao/pool.hpp"
#include "core/json/leitor.hpp"
#include "core/servidor/cache.hpp"
#include "core/servidor/extratores.hpp"
#include "core/texto.hpp"

namespace pratovia {
namespace {

namespace asio = boost::asio;

bool endereco_ip_local(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    return v4.is_loopback() || (v4.to_uint() >> 24) == 0;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped())
    return endereco_ip_local(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_unspecified();
}

// Owns one curl URL handle for the length of a scope. Do not copy it: both copies would clean up
// the same handle.
struct UrlCurl {
  CURLU* h = curl_url();
  ~UrlCurl() { curl_url_cleanup(h); }
  std::optional<std::string> parte(CURLUPart parte, unsigned flags = 0) const {
    char* texto = nullptr;
    if (curl_url_get(h, parte, &texto, flags) != CURLUE_OK || !texto) return std::nullopt;
    // Copied first because the buffer belongs to curl and has to be released with curl_free.
    std::string s(texto);
    curl_free(texto);
    return s;
  }
};

// Whether the address names a host the fetch may not connect to. Parsed as the client will
// parse it; an address it cannot parse is left to fail in the fetch. The connection check of
// the fetch covers names that resolve to such a host and redirects to one.
bool destino_recusado(const std::string& url, const LigacaoPermitida& permitida) {
  // False means "not refused here", not "accepted". An empty rule restricts nothing, and an
  // address with an embedded NUL would be cut short by c_str(), so a different address would be
  // judged.
  if (!permitida || url.find('\0') != std::string::npos) return false;
  UrlCurl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto anfitriao = u.parte(CURLUPART_HOST);
  // The flag supplies the scheme's port when the address names none: 443 for https, 80 for http.
  auto porta_texto = u.parte(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!anfitriao || !porta_texto) return false;
  std::uint16_t porta = 0;
  try {
    porta = static_cast<std::uint16_t>(std::stoul(*porta_texto));
  } catch (...) {
    return false;
  }
  std::string nome = *anfitriao;
  // curl returns an IPv6 host in brackets while make_address wants it bare: "[::1]" becomes "::1".
  if (nome.size() >= 2 && nome.front() == '[' && nome.back() == ']')
    nome = nome.substr(1, nome.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(nome, ec);
  if (!ec) return !permitida(ip, porta);
  // Brings spellings such as "LOCALHOST." to "localhost" before the comparison.
  std::ranges::transform(nome, nome.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!nome.empty() && nome.back() == '.') nome.pop_back();
  if (nome == "localhost" || nome.ends_with(".localhost"))
    return !permitida(asio::ip::make_address_v4("127.0.0.1"), porta);
  return false;
}

// The fetched image, or nothing when the fetch did not succeed in every respect.
asio::awaitable<std::optional<ImagemGuardada>> buscar(const EstadoPartilhado& estado,
                                                      const std::string& url,
                                                      const OpcoesImagem& opcoes) {
  PedidoWeb pedido;
  pedido.url = url;
  pedido.tempo_limite = TEMPO_LIMITE_IMAGEM;
  pedido.tamanho_maximo_corpo = TAMANHO_MAXIMO_IMAGEM;
  pedido.ligacao_permitida = opcoes.ligacao_permitida;
  auto resposta = co_await pedir(estado.cliente_web, std::move(pedido));
  // Every failure from here down becomes nullopt, which sends the caller to the stored copy. A 404
  // or an HTML page sent with status 200 therefore never overwrites a good stored image.
  if (!resposta) co_return std::nullopt;
  if (resposta->estado < 200 || resposta->estado > 299) co_return std::nullopt;
  auto tipo = cabecalho_resposta(*resposta, "content-type");
  if (!tipo || !tipo_de_imagem(*tipo)) co_return std::nullopt;
  if (resposta->corpo.size() > TAMANHO_MAXIMO_IMAGEM) co_return std::nullopt;
  co_return ImagemGuardada{std::string(*tipo), std::move(resposta->corpo)};
}

}  // namespace

// Base64 is needed because JSON strings must be valid UTF-8, which raw image bytes are not.
nlohmann::json registo_imagem(const ImagemGuardada& imagem) {
  return nlohmann::json{{"b64", codificar_base64(imagem.bytes)}, {"tipo", imagem.tipo}};
}

std::optional<ImagemGuardada> ler_registo_imagem(const nlohmann::json& valor) {
  if (!valor.is_object()) return std::nullopt;
  auto tipo = valor.find("tipo");
  auto b64 = valor.find("b64");
  // The types are checked before get and get_ref, which throw on a value that is not a string.
  if (tipo == valor.end() || b64 == valor.end() || !tipo->is_string() || !b64->is_string())
    return std::nullopt;
  auto bytes = decodificar_base64(b64->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return ImagemGuardada{tipo->get<std::string>(), std::move(*bytes)};
}

// The comparison is case-sensitive, so "Image/png" is refused. The cast to unsigned char makes
// bytes from 0x80 up fail the range instead of looking negative.
bool tipo_de_imagem(std::string_view tipo) {
  const bool visivel = std::ranges::all_of(tipo, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
  return visivel && tipo.size() >= 6 && tipo.starts_with("image/");
}

Resposta cabecalhos_imagem(std::string_view tipo, std::string bytes) {
  // Looser than tipo_de_imagem, since bytes from 0x80 up pass. It matters for stored records,
  // whose tipo was only checked to be a string.
  const bool valido = std::ranges::none_of(tipo, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
  if (!valido)
    return resposta_texto(http::status::internal_server_error,
                          std::string(MENSAGEM_CABECALHO_INVALIDO));
  Resposta r{http::status::ok, 11};
  r.set(http::field::content_type, tipo);
  r.set(http::field::cache_control, "max-age=86400");
  // Served from the program's own origin: never sniffed into a document, never scripted.
  r.set("x-content-type-options", "nosniff");
  r.set("content-security-policy", "sandbox");
  r.body() = std::move(bytes);
  // Sets Content-Length from the body, so it has to follow the body assignment.
  r.prepare_payload();
  return r;
}

bool ligacao_publica(const asio::ip::address& ip, std::uint16_t) {
  return !endereco_ip_local(ip);
}

// The arguments are taken by value so that the coroutine owns them across its suspensions; buscar
// borrows them only while it is awaited here.
asio::awaitable<Resposta> servir_imagem(EstadoPartilhado estado, PedidoImagem pedido,
                                        OpcoesImagem opcoes) {
  // Trimming comes before the checks and the key, so the same address with and without surrounding
  // spaces shares one cache entry.
  const std::string url(aparar_espacos(pedido.url));
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    co_return resposta_mensagem(http::status::bad_request, MENSAGEM_IMAGEM_INVALIDA);
  if (destino_recusado(url, opcoes.ligacao_permitida))
    co_return resposta_mensagem(http::status::bad_request, MENSAGEM_IMAGEM_INVALIDA);
  const std::string chave = std::string(PREFIXO_IMAGEM) + url;

  if (auto imagem = co_await buscar(estado, url, opcoes)) {
    // A failed write does not cost the user the image.
    auto guardar = [a = estado.armazenamento, chave, valor = registo_imagem(*imagem)]() mutable {
      return tarefa_guardar_cache(std::move(a), std::move(chave), std::move(valor));
    };
    co_await executar_bloqueante(std::move(guardar));
    // The bytes can be moved now because the record captured above holds its own encoded copy.
    co_return cabecalhos_imagem(imagem->tipo, std::move(imagem->bytes));
  }

  auto ler = [a = estado.armazenamento, chave]() mutable {
    return tarefa_ler_cache(std::move(a), std::move(chave));
  };
  auto lido = co_await executar_bloqueante(std::move(ler));
  if (!lido) co_return erro_tarefa(lido.error());
  if (!*lido) co_return erro_interno(std::move(lido->error()));
  const auto& valor = **lido;
  // A missing entry and an unusable record end alike, as 404; only a failed store read is reported
  // as an internal error.
  auto registo = valor ? ler_registo_imagem(*valor) : std::nullopt;
  if (!registo) co_return resposta_mensagem(http::status::not_found, MENSAGEM_IMAGEM_OFFLINE);
  co_return cabecalhos_imagem(registo->tipo, std::move(registo->bytes));
}

asio::awaitable<Resposta> servir_imagem(Pedido& pedido) {
  PedidoImagem p;
  const json::CampoRegisto campos[] = {{"url", true, json::campo_texto(p.url)}};
  if (auto q = ler_consulta(pedido, "PedidoImagem", campos); !q) co_return std::move(q.error());
  co_return co_await servir_imagem(pedido.estado, std::move(p));
}

}  // namespace pratovia
