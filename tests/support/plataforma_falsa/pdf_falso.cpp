/*
 * Opens documents whose pages are flat grey bitmaps, with sizes and grey levels taken from the
 * renderer's list whatever bytes are given. A document keeps just a reference to its renderer,
 * which must therefore outlive it, and a drawing failure set later also affects documents already
 * open.
 */
#include "tests/support/plataforma_falsa/pdf_falso.hpp"

#include <cstdint>

namespace pratovia::plataforma {

class DocumentoFalso final : public DocumentoPdf {
 public:
  explicit DocumentoFalso(const RenderizadorFalso& dono) : dono_(dono) {}

  int paginas() const override { return static_cast<int>(dono_.paginas_.size()); }

  // A page outside the list throws std::out_of_range; a negative one becomes a huge index and
  // throws too.
  TamanhoPagina tamanho(int pagina) const override { return dono_.paginas_.at(pagina).tamanho; }

  std::expected<std::string, std::string> renderizar_bmp(int pagina, int largura,
                                                         int altura) const override {
    std::lock_guard bloqueio(dono_.guarda_);
    // Recorded before the failure check and the page lookup, so a refused drawing counts as well.
    dono_.desenhos_.push_back({pagina, largura, altura});
    if (dono_.erro_desenho_) return std::unexpected(*dono_.erro_desenho_);
    std::uint8_t c = dono_.paginas_.at(pagina).cinzento;
    // The cast comes first so that the multiplication is done in size_t, not int.
    std::vector<std::uint8_t> pixeis(static_cast<std::size_t>(largura) * altura * 4, c);
    // Sets the fourth byte of each pixel: a 2x1 page of grey 0 becomes 0,0,0,255,0,0,0,255.
    for (std::size_t i = 3; i < pixeis.size(); i += 4) pixeis[i] = 255;
    return bmp_32_bits(largura, altura, pixeis);
  }

 private:
  const RenderizadorFalso& dono_;
};

void RenderizadorFalso::falhar_abertura(std::string erro) {
  std::lock_guard bloqueio(guarda_);
  erro_abertura_ = std::move(erro);
}

void RenderizadorFalso::falhar_desenho(std::string erro) {
  std::lock_guard bloqueio(guarda_);
  erro_desenho_ = std::move(erro);
}

std::expected<std::unique_ptr<DocumentoPdf>, std::string> RenderizadorFalso::abrir(
    std::span<const std::byte>) const {
  std::lock_guard bloqueio(guarda_);
  ++aberturas_;
  if (erro_abertura_) return std::unexpected(*erro_abertura_);
  return std::make_unique<DocumentoFalso>(*this);
}

int RenderizadorFalso::aberturas() const {
  std::lock_guard bloqueio(guarda_);
  return aberturas_;
}

std::vector<PedidoDesenho> RenderizadorFalso::desenhos() const {
  std::lock_guard bloqueio(guarda_);
  return desenhos_;
}

}  // namespace pratovia::plataforma
