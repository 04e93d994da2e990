#pragma once

// POST /api/pdf/abrir (save a PDF under Documents\Pratovia\Faturas, then open it or show it in
// its folder) and POST /api/pdf/pasta (show a saved file, or open the invoices folder).

#include <boost/asio/awaitable.hpp>

#include "core/servidor/pedido.hpp"

namespace pratovia {

// Query `OpcoesPdf` (nome, pasta), then the raw PDF. 200 {"caminho"}, 422 {"message"}.
boost::asio::awaitable<Resposta> abrir_pdf(Pedido& pedido);

// JSON `CaminhoCorpo` (caminho, optional). 200 {"ok":true}, 500 {"message"}.
boost::asio::awaitable<Resposta> abrir_pasta_pdf(Pedido& pedido);

}  // namespace pratovia
