#pragma once

// Print preview: the first page of a PDF rasterised and dithered as a print job would do it,
// answered as a one-bit BMP file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/erro.hpp"
#include "core/impressao/servicos.hpp"

namespace pratovia {

struct OpcoesPrevisualizacao {
  std::int32_t dpi = 203;      // used clamped to 72..600
  std::int32_t largura = 576;  // used raised to at least 64
};

// The BMP file: a 14-byte file header, the page's header and palette, its rows.
std::expected<std::string, Erro> gerar_previsualizacao(const ServicosImpressao& servicos,
                                                       std::span<const std::byte> pdf,
                                                       std::int32_t dpi, std::int32_t largura);

std::expected<OpcoesPrevisualizacao, std::string> ler_opcoes_previsualizacao(
    const ParesConsulta& consulta);

// POST /api/previsualizar, once the query is read. Takes no lock.
boost::asio::awaitable<RespostaImpressao> previsualizar(std::string corpo,
                                                        OpcoesPrevisualizacao opcoes);

}  // namespace pratovia
