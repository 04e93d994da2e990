#pragma once

// Print jobs: a PDF rasterised at a resolution that suits the printer and printed as one-bit
// sheets, every page of every copy, a page taller than the sheet continuing on further sheets;
// one job at a time under the process-wide print lock (bloqueio.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/erro.hpp"
#include "core/impressao/raster.hpp"
#include "core/impressao/servicos.hpp"

namespace pratovia {

struct OpcoesImpressao {
  std::optional<std::string> impressora;  // absent or blank: the default printer
  std::uint32_t copias = 1;               // 0 prints 1, above 10 prints 10
  std::string nome = "Pratovia";          // the job's name in the print queue
  std::optional<std::string> ficheiro;    // write the job's output to this file instead
};

struct ResultadoImpressao {
  std::string impressora;
  std::uint32_t paginas = 0;  // sheets printed over all copies and pages
  std::int32_t largura_px = 0;
  std::int32_t dpi = 0;
  std::uint64_t ms_render = 0;
  std::uint64_t ms = 0;

  bool operator==(const ResultadoImpressao&) const = default;
};

// {"impressora":…,"paginas":…,"larguraPx":…,"dpi":…,"msRender":…,"ms":…}, in that order.
std::string resultado_para_json(const ResultadoImpressao& resultado);

// The default printer's name; nothing when there is none (or its name is empty or not UTF-8).
std::optional<std::string> impressora_predefinida(const plataforma::SistemaImpressao& sistema);
std::optional<std::string> impressora_predefinida();

// What a printer leaves out that a job needs, as the refusal names it: "a resolução", "o
// tamanho do papel", or both; nothing when it reports both. A queue without a driver (a raw
// queue) reports neither, and printing on it would send a blank dot.
std::optional<std::string_view> o_que_nao_indica(const plataforma::CapacidadesImpressora& c);

// The printer's values raised to their floors: width and height at least 1, both resolutions
// at least 72.
plataforma::CapacidadesImpressora com_minimos(plataforma::CapacidadesImpressora c);

// Sheet `folha` (from 0) of a page drawn `dw` × `dh` device pixels at the top left of sheets of
// `largura` × `altura` pixels, the page image scaled to that size by nearest pixel. The last
// sheet of a page ends with the page.
plataforma::Folha compor_folha(const PaginaRaster& pagina, std::int64_t dw, std::int32_t dh,
                               std::int64_t folha, const plataforma::CapacidadesImpressora& c);

std::expected<ResultadoImpressao, Erro> imprimir_pdf(const ServicosImpressao& servicos,
                                                     std::span<const std::byte> pdf,
                                                     const OpcoesImpressao& opcoes);

// The query of POST /api/imprimir; the error describes what does not fit.
std::expected<OpcoesImpressao, std::string> ler_opcoes_impressao(const ParesConsulta& consulta);

// POST /api/imprimir, once the query is read: the body checked, the print lock taken in
// arrival order, the job run on the blocking pool, the reply built, the lock released. A request
// abandoned while its job runs leaves the lock to the job, which releases it when it ends.
boost::asio::awaitable<RespostaImpressao> imprimir(std::string corpo, OpcoesImpressao opcoes);

}  // namespace pratovia
