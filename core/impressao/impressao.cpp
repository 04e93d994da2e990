/*
 * Carries a print request from its query and body to sheets on a printer. The coroutine checks the
 * body, waits for the print lock and runs the job on the blocking pool. The job settles the
 * printer, output file and sheet geometry first, then rasterises the PDF, and starts the printer's
 * job only once there are pages to send. Each page is scaled to the printer's pixels and cut into
 * sheets that are composed and sent one by one, so a single sheet is held in memory at a time.
 */
#include "core/impressao/impressao.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/impressao/bloqueio.hpp"
#include "core/impressao/documentos.hpp"
#include "core/json/escritor.hpp"
#include "core/log/log.hpp"
#include "core/propagar.hpp"
#include "core/execucao/corrotinas.hpp"
#include "core/execucao/pool.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

namespace asio = boost::asio;
using Relogio = std::chrono::steady_clock;

std::uint64_t ms_desde(Relogio::time_point inicio) {
  auto d = Relogio::now() - inicio;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Saturates instead of casting directly, because converting an out-of-range double to an integer
// is undefined behaviour. NaN fails both range tests, so it is dealt with first and gives 0.
std::int32_t arredondar_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Largest sheet composed in memory at once: 256 MiB of one-bit rows.
constexpr std::uint64_t LIMITE_BYTES_FOLHA = std::uint64_t{1} << 28;

// The output file may only be written inside the program's Documents folder: an existing file
// that lies there, or a new file directly in a folder that lies there.
std::expected<std::filesystem::path, Erro> ficheiro_de_saida(std::string_view texto) {
  auto fora = [&] {
    auto pasta = pasta_documentos("");
    std::string nome_pasta = pasta ? tornar_utf8_valido(pasta->string()) : "Pratovia";
    return erro_simples(fmt::format("O ficheiro de saída \"{}\" tem de ficar dentro da pasta {}.",
                                    tornar_utf8_valido(texto), nome_pasta));
  };
  if (texto.empty()) return std::unexpected(fora());
  std::filesystem::path caminho(texto);
  std::error_code ec;
  // The link itself is examined, not its target. A dangling link therefore counts as existing and
  // is refused below, when its target cannot be resolved, instead of passing as the name of a new
  // file.
  auto estado = std::filesystem::symlink_status(caminho, ec);
  if (!ec && std::filesystem::exists(estado)) {
    if (std::filesystem::is_directory(caminho, ec) || !dentro_da_pasta(caminho))
      return std::unexpected(fora());
    // The resolved path is what the job receives, so it writes to the file that was checked and
    // not to the name of a link.
    std::filesystem::path canonico = std::filesystem::canonical(caminho, ec);
    if (ec) return std::unexpected(fora());
    return canonico;
  }
  std::filesystem::path nome = caminho.filename();
  // A path ending in a slash has an empty file name, and "." and ".." name folders, so none of
  // these can become a new file.
  if (nome.empty() || nome == "." || nome == "..") return std::unexpected(fora());
  std::filesystem::path pai = caminho.parent_path();
  // A bare file name has an empty parent, which `canonical` would reject; "." makes it the working
  // directory, which must then itself lie inside the folder.
  if (pai.empty()) pai = ".";
  if (!dentro_da_pasta(pai)) return std::unexpected(fora());
  std::filesystem::path canonico = std::filesystem::canonical(pai, ec);
  if (ec) return std::unexpected(fora());
  return canonico / nome;
}

}  // namespace

std::string resultado_para_json(const ResultadoImpressao& r) {
  return json::EscritorObjeto()
      .texto("impressora", r.impressora)
      .sem_sinal("paginas", r.paginas)
      .com_sinal("larguraPx", r.largura_px)
      .com_sinal("dpi", r.dpi)
      .sem_sinal("msRender", r.ms_render)
      .sem_sinal("ms", r.ms)
      .terminar();
}

std::optional<std::string> impressora_predefinida(const plataforma::SistemaImpressao& sistema) {
  auto nome = sistema.predefinida();
  if (!nome || nome->empty() || !utf8_valido(*nome)) return std::nullopt;
  return nome;
}

std::optional<std::string> impressora_predefinida() {
  return impressora_predefinida(*servicos_impressao().impressoras);
}

std::optional<std::string_view> o_que_nao_indica(const plataforma::CapacidadesImpressora& c) {
  const bool resolucao = c.dpi_x > 0 && c.dpi_y > 0;
  // Without a resolution the area cannot be had in pixels: only the paper size itself counts.
  const bool papel = c.indica_papel && (!resolucao || (c.largura_px > 0 && c.altura_px > 0));
  // With no resolution but a known paper size, only the resolution is named, even when the area in
  // pixels is zero as well.
  if (!resolucao && !papel) return "a resolução nem o tamanho do papel";
  if (!resolucao) return "a resolução";
  if (!papel) return "o tamanho do papel";
  return std::nullopt;
}

// Apply this after `o_que_nao_indica`, which needs to see the zeros that the floors would hide.
// The job divides by the horizontal resolution and steps through a page by the sheet height, so
// neither may be zero.
plataforma::CapacidadesImpressora com_minimos(plataforma::CapacidadesImpressora c) {
  c.largura_px = std::max(c.largura_px, 1);
  c.altura_px = std::max(c.altura_px, 1);
  c.dpi_x = std::max(c.dpi_x, 72);
  c.dpi_y = std::max(c.dpi_y, 72);
  return c;
}

// Sheet `folha` covers the scaled page's rows from `folha * v` on. With dh = 2500 and sheets 1000
// high, sheets 0 and 1 get 1000 rows and sheet 2 gets 500. An index past the end gives a sheet of
// height 0.
plataforma::Folha compor_folha(const PaginaRaster& pagina, std::int64_t dw, std::int32_t dh,
                               std::int64_t folha, const plataforma::CapacidadesImpressora& c) {
  const std::int64_t v = c.altura_px;
  const std::int64_t inicio = folha * v;
  const std::int64_t linhas = std::min<std::int64_t>(v, dh - inicio);
  plataforma::Folha f;
  f.largura = c.largura_px;
  f.altura = static_cast<int>(std::max<std::int64_t>(linhas, 0));
  f.dpi_x = c.dpi_x;
  f.dpi_y = c.dpi_y;
  const std::size_t bpl = plataforma::bytes_por_linha_folha(f.largura);
  // Zero bits are white on a sheet, so whatever the page does not cover stays blank.
  f.bits.assign(bpl * static_cast<std::size_t>(f.altura), 0);
  const std::int64_t w = pagina.largura;
  const std::int64_t h = pagina.altura;
  // An empty page or target leaves the sheet white, and the divisions by `dw` and `dh` below can
  // rely on non-zero values.
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return f;
  const std::size_t passo = passo_linha_raster(pagina.largura);
  const std::int64_t colunas = std::min<std::int64_t>(dw, f.largura);
  std::vector<std::int64_t> origem_x;
  // The column mapping is the same for every row, so it is worked out once per sheet. With w = 600
  // and dw = 1200, column 1199 reads source column 599; as x stays below dw, the result stays
  // below w.
  if (dw != w) {
    origem_x.resize(static_cast<std::size_t>(colunas));
    for (std::int64_t x = 0; x < colunas; ++x) origem_x[static_cast<std::size_t>(x)] = x * w / dw;
  }
  for (std::int64_t r = 0; r < f.altura; ++r) {
    // `sy` counts from the top of the page while the raster stores its bottom row first, so sy = 0
    // reads stored row h - 1.
    const std::int64_t sy = (inicio + r) * h / dh;
    const std::uint8_t* fonte = pagina.pixeis.data() + static_cast<std::size_t>(h - 1 - sy) * passo;
    std::uint8_t* destino = f.bits.data() + static_cast<std::size_t>(r) * bpl;
    if (dw == w) {
      // Same width: the row's bytes inverted (the raster's 0 is black, the sheet's 1). The
      // raster's padding bits are 1, so they come out white.
      std::size_t n = std::min(bpl, passo);
      // The two row lengths may differ; taking the shorter keeps both the read and the write
      // within one row.
      for (std::size_t i = 0; i < n; ++i) destino[i] = static_cast<std::uint8_t>(~fonte[i]);
      continue;
    }
    for (std::int64_t x = 0; x < colunas; ++x) {
      std::int64_t sx = origem_x[static_cast<std::size_t>(x)];
      // The leftmost pixel is the highest bit of its byte: column 10 is byte 1, mask 0x20. Only
      // black pixels need writing, since the sheet starts out white.
      if ((fonte[sx / 8] & (0x80 >> (sx % 8))) == 0)
        destino[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return f;
}

// Every failure up to the start of the printer's job returns with no sheet sent. After that, an
// early return destroys the unfinished job object.
std::expected<ResultadoImpressao, Erro> imprimir_pdf(const ServicosImpressao& servicos,
                                                     std::span<const std::byte> pdf,
                                                     const OpcoesImpressao& opcoes) {
  const auto inicio = Relogio::now();
  std::string nome;
  if (opcoes.impressora && !em_branco(*opcoes.impressora)) {
    nome = *opcoes.impressora;
  } else {
    auto predefinida = impressora_predefinida(*servicos.impressoras);
    if (!predefinida)
      return std::unexpected(erro_simples("Não há impressora predefinida no sistema."));
    nome = std::move(*predefinida);
  }
  std::optional<std::filesystem::path> saida;
  if (opcoes.ficheiro) {
    // The output path is settled before the printer is opened, so a refused file costs neither a
    // connection nor a rendering.
    PRATOVIA_ATRIBUIR(saida, ficheiro_de_saida(*opcoes.ficheiro));
  }

  auto aberta = servicos.impressoras->abrir(nome);
  if (!aberta)
    return std::unexpected(erro_com_causa(
        fmt::format("A impressora \"{}\" não existe ou não está disponível neste computador.",
                    nome),
        erro_simples(aberta.error())));
  const plataforma::CapacidadesImpressora reportadas = (*aberta)->capacidades();
  if (auto falta = o_que_nao_indica(reportadas))
    return std::unexpected(erro_simples(
        fmt::format("A impressora \"{}\" não indica {} e nada lhe foi enviado.", nome, *falta)));
  const plataforma::CapacidadesImpressora c = com_minimos(reportadas);

  // The product is taken in 64 bits, so large dimensions cannot wrap around and slip under the
  // limit. It comes before rendering, as no sheet of this size could be composed.
  if (plataforma::bytes_por_linha_folha(c.largura_px) * static_cast<std::uint64_t>(c.altura_px) >
      LIMITE_BYTES_FOLHA)
    return std::unexpected(
        erro_simples(fmt::format("A impressora \"{}\" indica uma folha demasiado grande ({} × {} "
                                 "pixels).",
                                 nome, c.largura_px, c.altura_px)));

  // Rendering stops at 300 dpi, and a finer printer gets the image enlarged. A printer with 600
  // dpi and 4800 pixels across gives a raster of 300 dpi and 2400 pixels, covering the same width
  // on paper.
  const std::int32_t resolucao = std::min(c.dpi_x, 300);
  const auto largura_raster = static_cast<std::int32_t>(static_cast<std::uint64_t>(c.largura_px) *
                                                        static_cast<std::uint64_t>(resolucao) /
                                                        static_cast<std::uint64_t>(c.dpi_x));
  const auto antes = Relogio::now();
  PRATOVIA_ATRIBUIR(auto paginas,
                    rasterizar_pdf(*servicos.renderizador, pdf, resolucao, largura_raster));
  const std::uint64_t ms_render = ms_desde(antes);
  if (paginas.empty()) return std::unexpected(erro_simples("O PDF não tem páginas."));

  auto trabalho = (*aberta)->iniciar(opcoes.nome.empty() ? "Pratovia" : opcoes.nome, saida);
  if (!trabalho)
    return std::unexpected(erro_com_causa(
        fmt::format("O sistema de impressão recusou o trabalho na impressora \"{}\".", nome),
        erro_simples(tornar_utf8_valido(trabalho.error()))));

  const std::uint32_t copias = std::clamp<std::uint32_t>(opcoes.copias, 1, 10);
  std::uint32_t folhas = 0;
  // Copies are the outer loop, so each copy comes out complete before the next begins.
  for (std::uint32_t copia = 0; copia < copias; ++copia) {
    for (const PaginaRaster& pagina : paginas) {
      const std::int64_t w = pagina.largura;
      // Scales from raster to device pixels: w = 2400 at 300 dpi gives dw = 4800 on a 600 dpi
      // printer, capped at the sheet width. The height uses the scale that remains after the cap,
      // which keeps the proportions, and then dpi_y / dpi_x, because a printer's two resolutions
      // may differ: 3400 rows become 6800 at 600 × 600 dpi and 13600 at 600 × 1200.
      const std::int64_t dw = std::min<std::int64_t>(w * c.dpi_x / resolucao, c.largura_px);
      const double q = static_cast<double>(dw) / static_cast<double>(std::max<std::int64_t>(w, 1));
      const std::int32_t dh = arredondar_i32(q * pagina.altura * c.dpi_y / c.dpi_x);
      // A page that rounds to no height prints nothing and is not counted.
      if (dh <= 0) continue;
      // With dh = 6800 and sheets 3000 high, k runs over 0, 1 and 2. With dh = 6000 it stops after
      // 1, so an exact fit adds no empty sheet.
      for (std::int64_t k = 0; k * c.altura_px < dh; ++k) {
        auto r = (*trabalho)->imprimir_folha(compor_folha(pagina, dw, dh, k, c));
        // A sheet the printer did not take fails the job: it is cancelled, not reported done.
        if (!r)
          return std::unexpected(erro_com_causa(
              fmt::format("A impressora \"{}\" não recebeu a folha {}.", nome, folhas + 1),
              erro_simples(tornar_utf8_valido(r.error()))));
        ++folhas;
      }
    }
  }
  if (auto r = (*trabalho)->terminar(); !r)
    return std::unexpected(
        erro_com_causa(fmt::format("A impressora \"{}\" não terminou o trabalho.", nome),
                       erro_simples(tornar_utf8_valido(r.error()))));
  return ResultadoImpressao{nome, folhas, c.largura_px, c.dpi_x, ms_render, ms_desde(inicio)};
}

// Reads the pairs in order and stops at the first error. A known key given twice is refused even
// when both values agree, and unknown keys are ignored.
std::expected<OpcoesImpressao, std::string> ler_opcoes_impressao(const ParesConsulta& consulta) {
  OpcoesImpressao o;
  bool visto_impressora = false, visto_copias = false, visto_nome = false, visto_ficheiro = false;
  auto repetido = [](std::string_view campo) { return fmt::format("duplicate field `{}`", campo); };
  for (const auto& [chave, valor] : consulta) {
    if (chave == "impressora") {
      if (std::exchange(visto_impressora, true)) return std::unexpected(repetido(chave));
      o.impressora = valor;
    } else if (chave == "copias") {
      if (std::exchange(visto_copias, true)) return std::unexpected(repetido(chave));
      std::string_view d = valor;
      // `from_chars` does not accept a plus sign, so one is removed by hand: "+3" gives 3, and "+"
      // alone is reported as empty. A minus sign is an invalid digit, because the target is
      // unsigned.
      if (d.starts_with('+')) d.remove_prefix(1);
      std::uint32_t n = 0;
      auto [fim, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
      // Parsing stops quietly at the first character that is not a digit, so "3x" yields 3 with no
      // error code; comparing the end position catches it.
      if (d.empty() || ec != std::errc{} || fim != d.data() + d.size())
        return std::unexpected(
            fmt::format("copias: {}", d.empty() ? "cannot parse integer from empty string"
                                      : ec == std::errc::result_out_of_range
                                          ? "number too large to fit in target type"
                                          : "invalid digit found in string"));
      o.copias = n;
    } else if (chave == "nome") {
      if (std::exchange(visto_nome, true)) return std::unexpected(repetido(chave));
      o.nome = valor;
    } else if (chave == "ficheiro") {
      if (std::exchange(visto_ficheiro, true)) return std::unexpected(repetido(chave));
      o.ficheiro = valor;
    }
  }
  return o;
}

// The parameters are taken by value because the coroutine suspends, and references to the caller's
// objects might not outlive the wait.
asio::awaitable<RespostaImpressao> imprimir(std::string corpo, OpcoesImpressao opcoes) {
  // Checked before the lock is requested, so a body that is not a PDF is answered without queueing
  // behind running jobs.
  if (corpo.size() < 5 || corpo.compare(0, 5, "%PDF-") != 0)
    co_return resposta_mensagem(400, "Envie o talão em PDF (corpo do pedido).");
  BloqueioAssincrono::Posse posse = co_await bloqueio_impressao().adquirir();
  // The job keeps its own share of the lock: abandoned, the request lets go of its share,
  // and the lock stays taken until the job is over.
  std::function<std::expected<ResultadoImpressao, Erro>()> trabalho =
      [posse, servicos = servicos_impressao(), corpo = std::move(corpo),
       opcoes = std::move(opcoes)]() {
        // The span points into the closure's own copy of the body, so the bytes last as long as
        // the job even when the request is gone.
        return imprimir_pdf(servicos, std::as_bytes(std::span(corpo)), opcoes);
      };
  auto r = co_await executar_bloqueante(std::move(trabalho));
  RespostaImpressao resposta;
  // There are two layers of failure: the outer one means the task itself failed and gives 500, the
  // inner one is an error returned by the job and gives 422 with its text.
  if (!r) {
    resposta = resposta_mensagem(500, r.error().texto());
  } else if (!*r) {
    resposta = resposta_mensagem(422, r->error().texto());
  } else {
    const ResultadoImpressao& feito = **r;
    log::info("pratovia_core::servidor", "talão impresso",
              {{"impressora", tornar_utf8_valido(feito.impressora)}, {"ms", feito.ms}});
    resposta = resposta_json(200, resultado_para_json(feito));
  }
  // Drops the request's share before the reply is handed over, without waiting for the coroutine
  // frame to be destroyed. The lock is free once the job's copy is gone too.
  posse.reset();
  co_return resposta;
}

}  // namespace pratovia
