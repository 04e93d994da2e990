#pragma once

// The printing code with fakes in place of the system: a recording print system, a renderer
// whose pages are given by the test, and a Documents folder in a fresh temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/impressao/servicos.hpp"
#include "platform/pasta_documentos.hpp"
#include "tests/support/plataforma_falsa/impressoras_falsas.hpp"
#include "tests/support/plataforma_falsa/pdf_falso.hpp"

namespace pratovia::testing {

class PastaTemporariaImpressao {
 public:
  PastaTemporariaImpressao() {
    std::random_device rd;
    caminho_ = std::filesystem::temp_directory_path() /
               ("pratovia-impressao-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(caminho_);
  }
  ~PastaTemporariaImpressao() {
    std::error_code ec;
    std::filesystem::remove_all(caminho_, ec);
  }
  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

// Puts a Documents folder in place while it lives.
class DocumentosEm {
 public:
  explicit DocumentosEm(std::optional<std::filesystem::path> pasta)
      : antigo_(plataforma::substituir_localizador_documentos(
            std::make_shared<plataforma::LocalizadorFixo>(std::move(pasta)))) {}
  ~DocumentosEm() { plataforma::substituir_localizador_documentos(antigo_); }

 private:
  std::shared_ptr<const plataforma::LocalizadorDocumentos> antigo_;
};

inline plataforma::ImpressoraFalsa impressora_falsa(std::string nome, int largura, int altura,
                                                    int dpi_x, int dpi_y) {
  // A paper size counts as reported when it gives any area.
  return {{std::move(nome), "usb://falsa", "Falsa 80", false},
          {largura, altura, dpi_x, dpi_y, largura > 0 || altura > 0}};
}

struct AmbienteFalso {
  AmbienteFalso(std::vector<plataforma::ImpressoraFalsa> impressoras,
                std::optional<std::string> predefinida,
                std::vector<plataforma::PaginaFalsa> paginas)
      : sistema(std::make_shared<plataforma::SistemaImpressaoFalso>(std::move(impressoras),
                                                                    std::move(predefinida))),
        renderizador(std::make_shared<plataforma::RenderizadorFalso>(std::move(paginas))),
        substituir(ServicosImpressao{sistema, renderizador}),
        documentos(pasta.caminho() / "Documentos") {}

  ServicosImpressao servicos() const { return {sistema, renderizador}; }

  std::shared_ptr<plataforma::SistemaImpressaoFalso> sistema;
  std::shared_ptr<plataforma::RenderizadorFalso> renderizador;
  SubstituirServicosImpressao substituir;
  PastaTemporariaImpressao pasta;
  DocumentosEm documentos;
};

}  // namespace pratovia::testing
