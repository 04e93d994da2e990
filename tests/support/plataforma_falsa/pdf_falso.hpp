#pragma once

// A renderer for tests: its "documents" are lists of page sizes, every page drawn with one grey
// level (black unless told otherwise), and it records what it was asked to draw.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pdf_poppler.hpp"

namespace pratovia::plataforma {

struct PaginaFalsa {
  TamanhoPagina tamanho;
  std::uint8_t cinzento = 0;
};

struct PedidoDesenho {
  int pagina;
  int largura;
  int altura;
};

class RenderizadorFalso final : public RenderizadorPdf {
 public:
  explicit RenderizadorFalso(std::vector<PaginaFalsa> paginas) : paginas_(std::move(paginas)) {}

  // Every later open fails with this text.
  void falhar_abertura(std::string erro);
  // Every later drawing fails with this text.
  void falhar_desenho(std::string erro);

  std::expected<std::unique_ptr<DocumentoPdf>, std::string> abrir(
      std::span<const std::byte> pdf) const override;

  int aberturas() const;
  std::vector<PedidoDesenho> desenhos() const;

 private:
  friend class DocumentoFalso;
  std::vector<PaginaFalsa> paginas_;
  mutable std::mutex guarda_;
  std::optional<std::string> erro_abertura_;
  std::optional<std::string> erro_desenho_;
  mutable int aberturas_ = 0;
  mutable std::vector<PedidoDesenho> desenhos_;
};

}  // namespace pratovia::plataforma
