// Build-time generator: the program's picture as PNG files for the desktop's icon theme, one per
// size of the icon group, in the layout of the hicolor theme, so the applications menu and the
// launcher show the same picture as the window.
//
// usage: gerar_icones <pasta> [<lado>...]
// writes <pasta>/<lado>x<lado>/apps/ao.pratovia.desktop.png for each side given (default: every
// size of the group).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/icone.hpp"
#include "manifest/identidade.hpp"

namespace {

namespace fs = std::filesystem;
using pratovia::manifesto::IconImage;

bool gravar_png(const IconImage& imagem, const fs::path& caminho) {
  // Straight alpha, rows top to bottom: GdkPixbuf's own layout.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      imagem.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(imagem.width),
      static_cast<int>(imagem.height), static_cast<int>(imagem.width * 4), nullptr, nullptr);
  if (!pixbuf) return false;
  GError* erro = nullptr;
  const bool gravado = gdk_pixbuf_save(pixbuf, caminho.c_str(), "png", &erro, nullptr);
  if (!gravado) {
    std::fprintf(stderr, "gerar_icones: %s: %s\n", caminho.c_str(),
                 erro ? erro->message : "falhou");
    if (erro) g_error_free(erro);
  }
  g_object_unref(pixbuf);
  return gravado;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [<side>...]\n", argv[0]);
    return 2;
  }
  const fs::path pasta = argv[1];
  std::vector<std::uint32_t> lados;
  for (int i = 2; i < argc; ++i) lados.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
  if (lados.empty())
    lados.assign(pratovia::manifesto::TAMANHOS_ICONE.begin(),
                 pratovia::manifesto::TAMANHOS_ICONE.end());

  const std::string nome = std::string(pratovia::manifesto::IDENTIFICADOR_APLICACAO) + ".png";
  for (const std::uint32_t lado : lados) {
    if (lado == 0) {
      std::fprintf(stderr, "gerar_icones: side 0\n");
      return 2;
    }
    const fs::path destino =
        pasta / (std::to_string(lado) + "x" + std::to_string(lado)) / "apps" / nome;
    std::error_code ec;
    fs::create_directories(destino.parent_path(), ec);
    if (ec) {
      std::fprintf(stderr, "gerar_icones: %s: %s\n", destino.parent_path().c_str(),
                   ec.message().c_str());
      return 1;
    }
    if (!gravar_png(pratovia::manifesto::desenhar_icone(lado), destino)) return 1;
  }
  return 0;
}
