#pragma once

// GET /api/imagem: remote images for the dashboard that keep working offline. The network
// comes first on every request; the store's copy (cache key "img|" and the address) answers
// only when the fetch fails, and every good fetch replaces it.
//
// An image is served from the program's own origin, so it could otherwise reach the local
// API (an SVG with a script): the proxy connects to no loopback address, and every image
// reply carries "x-content-type-options: nosniff" and "content-security-policy: sandbox".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/estado/estado.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

inline constexpr std::string_view PREFIXO_IMAGEM = "img|";
inline constexpr std::size_t TAMANHO_MAXIMO_IMAGEM = 5'242'880;
inline constexpr std::chrono::seconds TEMPO_LIMITE_IMAGEM{8};

inline constexpr std::string_view MENSAGEM_IMAGEM_INVALIDA = "Endereço de imagem inválido.";
inline constexpr std::string_view MENSAGEM_IMAGEM_OFFLINE = "Imagem indisponível offline.";
inline constexpr std::string_view MENSAGEM_CABECALHO_INVALIDO = "failed to parse header value";

// The query of the route.
struct PedidoImagem {
  std::string url;
};

// One stored image: its content type as the server sent it, and its bytes.
struct ImagemGuardada {
  std::string tipo;
  std::string bytes;
  bool operator==(const ImagemGuardada&) const = default;
};

// {"b64": base64 of the bytes, "tipo": content type}.
nlohmann::json registo_imagem(const ImagemGuardada& imagem);
// The record when it is usable: an object with a text "tipo" and a text "b64" that decodes
// strictly. Anything else is no record.
std::optional<ImagemGuardada> ler_registo_imagem(const nlohmann::json& valor);

// Whether a fetched content type is an image's: visible ASCII (tab allowed), "image/" first.
bool tipo_de_imagem(std::string_view tipo);

// Status 200 with the bytes, content-type `tipo`, cache-control "max-age=86400" and the two
// headers that keep an image inert; 500 "failed to parse header value" when `tipo` holds a
// control character other than tab, or DEL.
Resposta cabecalhos_imagem(std::string_view tipo, std::string bytes);

using LigacaoPermitida = std::function<bool(const boost::asio::ip::address&, std::uint16_t)>;

// Refuses the loopback and "this host" ranges (127/8, 0/8, ::1, ::, and their IPv4-mapped forms).
bool ligacao_publica(const boost::asio::ip::address& ip, std::uint16_t porta);

struct OpcoesImagem {
  // Every connection the fetch uses, redirects included, must pass this: a new one before it
  // connects, and one taken from the client's shared pool (a sync pass may have left one to
  // a cloud on this machine) before the request goes out on it.
  LigacaoPermitida ligacao_permitida = ligacao_publica;
};

// The whole handler once the query is read: address check, fetch, store, fallback.
boost::asio::awaitable<Resposta> servir_imagem(EstadoPartilhado estado, PedidoImagem pedido,
                                               OpcoesImagem opcoes = {});

// GET /api/imagem, query `PedidoImagem`.
boost::asio::awaitable<Resposta> servir_imagem(Pedido& pedido);

}  // namespace pratovia
