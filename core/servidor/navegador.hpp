#pragma once

// POST /api/abrir-navegador: the dashboard opens an https address in the user's browser,
// outside the program's window.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/servidor/pedido.hpp"
#include "platform/abridor.hpp"

namespace pratovia {

struct AbrirNavegadorCorpo {
  std::string url;
};

inline constexpr std::string_view MENSAGEM_SO_HTTPS = "Só se abrem endereços https.";

// https:// first (lower case), no double quote and no control character at all.
bool endereco_navegador_valido(std::string_view url);

// Starts the desktop's URL opener on the address and returns at once.
ResultadoArranque abrir_url(const std::string& url);

// 200 {"aberto":true}; 400 for a refused address; 500 with the start error's text.
Resposta abrir_navegador(const AbrirNavegadorCorpo& corpo);

// POST /api/abrir-navegador, JSON body `AbrirNavegadorCorpo`.
boost::asio::awaitable<Resposta> abrir_navegador(Pedido& pedido);

}  // namespace pratovia
