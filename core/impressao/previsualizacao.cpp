/*
 * Answers a print preview request with the first page of the posted PDF as a BMP file. The query's
 * pairs are read into options first; then the rendering runs as a blocking task while the
 * coroutine waits. A task that fails as a whole gives 500, a PDF that cannot be drawn gives 422,
 * both as JSON messages.
 */
#include "core/impressao/previsualizacao.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "core/impressao/raster.hpp"
#include "core/propagar.hpp"
#include "core/execucao/corrotinas.hpp"
#include "core/execucao/pool.hpp"

namespace pratovia {

namespace {

// Lowest byte first, as BMP wants, whatever the machine's own order: 62 is written 3E 00 00 00.
void anexar_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The whole value must be one number: "12a" fails because parsing stops before its end.
// std::from_chars takes a minus but no plus, so one plus is dropped by hand, and "+-5" is then
// refused explicitly.
std::expected<std::int32_t, std::string> ler_i32(std::string_view campo, std::string_view d) {
  bool mais = d.starts_with('+');
  if (mais) d.remove_prefix(1);
  std::int32_t n = 0;
  auto [fim, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (d.empty() || (mais && d.starts_with('-')) || ec != std::errc{} || fim != d.data() + d.size())
    return std::unexpected(fmt::format("{}: {}", campo,
                                       d.empty() ? "cannot parse integer from empty string"
                                       : ec == std::errc::result_out_of_range
                                           ? "number too large to fit in target type"
                                           : "invalid digit found in string"));
  return n;
}

}  // namespace

std::expected<std::string, Erro> gerar_previsualizacao(const ServicosImpressao& servicos,
                                                       std::span<const std::byte> pdf,
                                                       std::int32_t dpi, std::int32_t largura) {
  dpi = std::clamp(dpi, 72, 600);
  largura = std::max(largura, 64);
  // All pages are rasterised, so an error on a later page refuses the preview too.
  PRATOVIA_ATRIBUIR(auto paginas, rasterizar_pdf(*servicos.renderizador, pdf, dpi, largura));
  if (paginas.empty()) return std::unexpected(erro_simples("O PDF não tem páginas."));
  const PaginaRaster& p = paginas.front();
  std::string bmp = "BM";
  bmp.reserve(62 + p.pixeis.size());
  // 62 is the 14-byte file header plus the 48 bytes of `cabecalho`; it serves both in the file's
  // size and, below, as the offset where the rows begin.
  anexar_u32(bmp, static_cast<std::uint32_t>(62 + p.pixeis.size()));
  anexar_u32(bmp, 0);
  anexar_u32(bmp, 62);
  bmp.append(reinterpret_cast<const char*>(p.cabecalho.data()), p.cabecalho.size());
  bmp.append(reinterpret_cast<const char*>(p.pixeis.data()), p.pixeis.size());
  return bmp;
}

std::expected<OpcoesPrevisualizacao, std::string> ler_opcoes_previsualizacao(
    const ParesConsulta& consulta) {
  OpcoesPrevisualizacao o;
  bool visto_dpi = false, visto_largura = false;
  for (const auto& [chave, valor] : consulta) {
    bool* visto = chave == "dpi" ? &visto_dpi : chave == "largura" ? &visto_largura : nullptr;
    if (!visto) continue;
    // Marks the field as seen and tells whether it already was. Unknown keys were skipped above,
    // so those may repeat.
    if (std::exchange(*visto, true))
      return std::unexpected(fmt::format("duplicate field `{}`", chave));
    auto n = ler_i32(chave, valor);
    if (!n) return std::unexpected(n.error());
    (chave == "dpi" ? o.dpi : o.largura) = *n;
  }
  return o;
}

boost::asio::awaitable<RespostaImpressao> previsualizar(std::string corpo,
                                                        OpcoesPrevisualizacao opcoes) {
  // The task owns the body and shares ownership of the services, so it reads nothing from the
  // coroutine's frame.
  std::function<std::expected<std::string, Erro>()> trabalho =
      [servicos = servicos_impressao(), corpo = std::move(corpo), opcoes]() {
        return gerar_previsualizacao(servicos, std::as_bytes(std::span(corpo)), opcoes.dpi,
                                     opcoes.largura);
      };
  auto r = co_await executar_bloqueante(std::move(trabalho));
  // The outer result is the task's own, the inner one that of gerar_previsualizacao.
  if (!r) co_return resposta_mensagem(500, r.error().texto());
  if (!*r) co_return resposta_mensagem(422, r->error().texto());
  co_return RespostaImpressao{200, "image/bmp", std::move(**r)};
}

}  // namespace pratovia
