/*
 * Opens PDF documents with poppler and turns their pages into BMP files held in strings. Opening
 * gathers the messages poppler gives on the calling thread, which become the error text when
 * loading fails. An opened document creates the page afresh for each call; its displayed size sets
 * the resolutions for drawing, and the drawn rows are packed and put behind the BMP headers. The
 * message hook is shared by the whole process and installed once, before the first load.
 */
#include "platform/pdf_poppler.hpp"

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace pratovia::plataforma {

namespace {

// poppler reports why a document does not load only through a process-wide message hook; it
// calls the hook on the thread doing the work, so each thread collects its own messages.
thread_local std::string mensagens_poppler;

void recolher_mensagem(const std::string& mensagem, void*) {
  // The limit is tested before adding, so the message that crosses 2000 bytes is kept whole and
  // later ones are dropped.
  if (mensagens_poppler.size() > 2000) return;
  if (!mensagens_poppler.empty()) mensagens_poppler += "; ";
  mensagens_poppler += mensagem;
}

void instalar_recolha() {
  // Documents may be opened on several threads at once, and the hook is process-wide: call_once
  // sets it a single time and makes the other threads wait until it is in place.
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { poppler::set_debug_error_function(&recolher_mensagem, nullptr); });
}

void escrever_u16(std::string& s, std::size_t pos, std::uint16_t v) {
  s[pos] = static_cast<char>(v & 0xFF);
  s[pos + 1] = static_cast<char>(v >> 8);
}

// BMP fields are little-endian whatever the machine: 54 is written as 36 00 00 00 in hexadecimal.
void escrever_u32(std::string& s, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class DocumentoPoppler final : public DocumentoPdf {
 public:
  explicit DocumentoPoppler(std::unique_ptr<poppler::document> documento)
      : documento_(std::move(documento)) {}

  int paginas() const override { return documento_->pages(); }

  TamanhoPagina tamanho(int indice) const override {
    std::unique_ptr<poppler::page> pagina(documento_->create_page(indice));
    // A page that cannot be created gives a size of 0 × 0, not an error.
    if (!pagina) return {};
    poppler::rectf caixa = pagina->page_rect(poppler::crop_box);
    // Points (1/72 inch) to device-independent pixels (1/96 inch), as the page is shown.
    TamanhoPagina t{static_cast<float>(caixa.width() * 96.0 / 72.0),
                    static_cast<float>(caixa.height() * 96.0 / 72.0)};
    auto o = pagina->orientation();
    // The box is that of the unrotated page, so a quarter turn either way swaps its sides: 612 ×
    // 792 points become 816 × 1056 units, then 1056 × 816. Upside down needs no swap.
    if (o == poppler::page::landscape || o == poppler::page::seascape)
      std::swap(t.largura, t.altura);
    return t;
  }

  std::expected<std::string, std::string> renderizar_bmp(int indice, int largura,
                                                         int altura) const override {
    std::unique_ptr<poppler::page> pagina(documento_->create_page(indice));
    if (!pagina) return std::unexpected("página " + std::to_string(indice + 1) + " ilegível");
    TamanhoPagina t = tamanho(indice);
    if (largura <= 0 || altura < 0)
      return std::unexpected("página " + std::to_string(indice + 1) + " sem tamanho");
    // A page without height has no rows to draw.
    if (altura == 0 || !(t.largura > 0) || !(t.altura > 0)) return bmp_32_bits(largura, 0, {});
    // The resolutions that make the page exactly the asked size.
    double xres = largura * 96.0 / t.largura;
    // Each axis has its own resolution, so a request of other proportions stretches the page. A
    // page 816 units wide asked for at 1632 pixels gets 1632 × 96 / 816 = 192 dpi.
    double yres = altura * 96.0 / t.altura;
    poppler::page_renderer renderizador;
    renderizador.set_paper_color(0xFFFFFFFF);
    // On a little-endian machine an argb32 pixel lies in memory as blue, green, red, alpha, the
    // BMP's order, so rows are copied without conversion.
    renderizador.set_image_format(poppler::image::format_argb32);
    renderizador.set_render_hints(poppler::page_renderer::antialiasing |
                                  poppler::page_renderer::text_antialiasing);
    poppler::image imagem =
        renderizador.render_page(pagina.get(), xres, yres, 0, 0, largura, altura);
    // The copy below reads `altura` rows of `largura` × 4 bytes, so an image of another size or
    // format must not reach it.
    if (!imagem.is_valid() || imagem.width() != largura || imagem.height() != altura ||
        imagem.format() != poppler::image::format_argb32)
      return std::unexpected("a página " + std::to_string(indice + 1) + " não pôde ser desenhada");
    // The image's rows may be padded; the BMP wants them packed.
    std::vector<std::uint8_t> linhas(static_cast<std::size_t>(largura) * 4 * altura);
    const char* origem = imagem.const_data();
    // The cast comes first so that the products are computed in std::size_t; in int, 30000 × 20000
    // × 4 would overflow.
    for (int y = 0; y < altura; ++y)
      std::memcpy(linhas.data() + static_cast<std::size_t>(y) * largura * 4,
                  origem + static_cast<std::size_t>(y) * imagem.bytes_per_row(),
                  static_cast<std::size_t>(largura) * 4);
    return bmp_32_bits(largura, altura, linhas);
  }

 private:
  std::unique_ptr<poppler::document> documento_;
};

class RenderizadorPoppler final : public RenderizadorPdf {
 public:
  std::expected<std::unique_ptr<DocumentoPdf>, std::string> abrir(
      std::span<const std::byte> pdf) const override {
    instalar_recolha();
    // poppler takes the length as an int, so a larger size could not be passed on intact.
    if (pdf.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected("documento demasiado grande");
    // Drawing on this thread may have left messages of an earlier document here; they must not end
    // up in this one's error.
    mensagens_poppler.clear();
    std::unique_ptr<poppler::document> documento(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
    std::string mensagens = std::move(mensagens_poppler);
    mensagens_poppler.clear();
    if (!documento)
      return std::unexpected(mensagens.empty() ? "o documento não pôde ser lido" : mensagens);
    // poppler returns a document object even when a password is still needed, so a non-null result
    // is not enough.
    if (documento->is_locked()) return std::unexpected("o documento está protegido por senha");
    return std::make_unique<DocumentoPoppler>(std::move(documento));
  }
};

}  // namespace

std::shared_ptr<const RenderizadorPdf> renderizador_poppler() {
  static const auto unico = std::make_shared<const RenderizadorPoppler>();
  return unico;
}

std::string bmp_32_bits(int largura, int altura, std::span<const std::uint8_t> pixeis) {
  constexpr std::size_t cabecalhos = 14 + 40;
  // Fields not written below stay zero, among them the compression at offset 30, where zero means
  // uncompressed.
  std::string bmp(cabecalhos, '\0');
  bmp[0] = 'B';
  bmp[1] = 'M';
  // File size, headers included: a 2 × 2 image has 16 bytes of pixels and gives 54 + 16 = 70. The
  // next field, at offset 10, says where the pixels start.
  escrever_u32(bmp, 2, static_cast<std::uint32_t>(cabecalhos + pixeis.size()));
  escrever_u32(bmp, 10, cabecalhos);
  escrever_u32(bmp, 14, 40);
  escrever_u32(bmp, 18, static_cast<std::uint32_t>(largura));
  escrever_u32(bmp, 22, static_cast<std::uint32_t>(-altura));  // top row first
  escrever_u16(bmp, 26, 1);
  escrever_u16(bmp, 28, 32);
  escrever_u32(bmp, 34, static_cast<std::uint32_t>(pixeis.size()));
  bmp.append(reinterpret_cast<const char*>(pixeis.data()), pixeis.size());
  return bmp;
}

}  // namespace pratovia::plataforma
