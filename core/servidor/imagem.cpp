#include "core/servidor/imagem.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/base64.hpp"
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

struct UrlCurl {
  CURLU* h = curl_url();
  ~UrlCurl() { curl_url_cleanup(h); }
  std::optional<std::string> parte(CURLUPart parte, unsigned flags = 0) const {
    char* texto = nullptr;
    if (curl_url_get(h, parte, &texto, flags) != CURLUE_OK || !texto) return std::nullopt;
    std::string s(texto);
    curl_free(texto);
    return s;
  }
};

// Whether the address names a host the fetch may not connect to. Parsed as the client will
// parse it; an address it cannot parse is left to fail in the fetch. The connection check of
// the fetch covers names that resolve to such a host and redirects to one.
bool destino_recusado(const std::string& url, const LigacaoPermitida& permitida) {
  if (!permitida || url.find('\0') != std::string::npos) return false;
  UrlCurl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto anfitriao = u.parte(CURLUPART_HOST);
  auto porta_texto = u.parte(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!anfitriao || !porta_texto) return false;
  std::uint16_t porta = 0;
  try {
    porta = static_cast<std::uint16_t>(std::stoul(*porta_texto));
  } catch (...) {
    return false;
  }
  std::string nome = *anfitriao;
  if (nome.size() >= 2 && nome.front() == '[' && nome.back() == ']')
    nome = nome.substr(1, nome.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(nome, ec);
  if (!ec) return !permitida(ip, porta);
  std::ranges::transform(nome, nome.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!nome.empty() && nome.back() == '.') nome.pop_back();
  if (nome == "localhost" || nome.ends_with(".localhost"))
    return !permitida(asio::ip::make_address_v4("127.0.0.1"), porta);
  return false;
}

asio::thread_pool& pool_bloqueante() {
  static asio::thread_pool pool(2);
  return pool;
}

// Store work leaves the run-time's threads; the result, or the exception the work threw,
// comes back on the awaiting coroutine's executor.
template <class F>
auto no_bloqueio(F f) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [](auto handler, F f) {
        asio::post(pool_bloqueante(), [handler = std::move(handler), f = std::move(f)]() mutable {
          std::exception_ptr erro;
          R resultado{};
          try {
            resultado = f();
          } catch (...) {
            erro = std::current_exception();
          }
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, [handler = std::move(handler), erro,
                                    resultado = std::move(resultado)]() mutable {
            std::move(handler)(erro, std::move(resultado));
          });
        });
      },
      asio::use_awaitable, std::move(f));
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
  if (!resposta) co_return std::nullopt;
  if (resposta->estado < 200 || resposta->estado > 299) co_return std::nullopt;
  auto tipo = cabecalho_resposta(*resposta, "content-type");
  if (!tipo || !tipo_de_imagem(*tipo)) co_return std::nullopt;
  if (resposta->corpo.size() > TAMANHO_MAXIMO_IMAGEM) co_return std::nullopt;
  co_return ImagemGuardada{std::string(*tipo), std::move(resposta->corpo)};
}

}  // namespace

nlohmann::json registo_imagem(const ImagemGuardada& imagem) {
  return nlohmann::json{{"b64", codificar_base64(imagem.bytes)}, {"tipo", imagem.tipo}};
}

std::optional<ImagemGuardada> ler_registo_imagem(const nlohmann::json& valor) {
  if (!valor.is_object()) return std::nullopt;
  auto tipo = valor.find("tipo");
  auto b64 = valor.find("b64");
  if (tipo == valor.end() || b64 == valor.end() || !tipo->is_string() || !b64->is_string())
    return std::nullopt;
  auto bytes = decodificar_base64(b64->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return ImagemGuardada{tipo->get<std::string>(), std::move(*bytes)};
}

bool tipo_de_imagem(std::string_view tipo) {
  const bool visivel = std::ranges::all_of(tipo, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
  return visivel && tipo.size() >= 6 && tipo.starts_with("image/");
}

PartesResposta cabecalhos_imagem(std::string_view tipo, std::string bytes) {
  const bool valido = std::ranges::none_of(tipo, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
  if (!valido)
    return PartesResposta{
        500, {{"content-type", std::string(TIPO_TEXTO)}}, std::string(MENSAGEM_CABECALHO_INVALIDO)};
  return PartesResposta{200,
                        {{"content-type", std::string(tipo)},
                         {"cache-control", "max-age=86400"},
                         {"x-content-type-options", "nosniff"},
                         {"content-security-policy", "sandbox"}},
                        std::move(bytes)};
}

bool ligacao_publica(const asio::ip::address& ip, std::uint16_t) {
  return !endereco_ip_local(ip);
}

asio::awaitable<PartesResposta> servir_imagem(EstadoPartilhado estado, PedidoImagem pedido,
                                              OpcoesImagem opcoes) {
  const std::string url(aparar_espacos(pedido.url));
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    co_return resposta_mensagem(400, MENSAGEM_IMAGEM_INVALIDA);
  if (destino_recusado(url, opcoes.ligacao_permitida))
    co_return resposta_mensagem(400, MENSAGEM_IMAGEM_INVALIDA);
  const std::string chave = std::string(PREFIXO_IMAGEM) + url;

  if (auto imagem = co_await buscar(estado, url, opcoes)) {
    // A failed write does not cost the user the image.
    try {
      auto tarefa = [a = estado.armazenamento, chave, valor = registo_imagem(*imagem)] {
        return guardar_cache(*a, chave, valor);
      };
      co_await no_bloqueio(std::move(tarefa));
    } catch (...) {
    }
    co_return cabecalhos_imagem(imagem->tipo, std::move(imagem->bytes));
  }

  Resultado<std::optional<nlohmann::json>> lido = std::nullopt;
  try {
    auto tarefa = [a = estado.armazenamento, chave] { return ler_cache(*a, chave); };
    lido = co_await no_bloqueio(std::move(tarefa));
  } catch (const std::exception& e) {
    co_return resposta_mensagem(500, e.what());
  }
  if (!lido) co_return resposta_mensagem(500, lido.error().mensagem);
  if (!*lido) co_return resposta_mensagem(404, MENSAGEM_IMAGEM_OFFLINE);
  auto registo = ler_registo_imagem(**lido);
  if (!registo) co_return resposta_mensagem(404, MENSAGEM_IMAGEM_OFFLINE);
  co_return cabecalhos_imagem(registo->tipo, std::move(registo->bytes));
}

}  // namespace pratovia
