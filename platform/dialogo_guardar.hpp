#pragma once

// The native "save as" dialog: a title, a starting folder, a proposed file name and filters
// (a label and extensions written without a dot). Shown with no owner window; showing blocks
// until the user closes it and answers the chosen full path, or nothing when the user
// cancels or the dialog cannot be shown.
//
//   auto caminho = dialogo->mostrar({.titulo = "Guardar", .nome_ficheiro = "a.pdf"});
//
// DialogoGuardarGtk is GTK's native file chooser (a portal's dialog where one runs).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pratovia::plataforma {

struct FiltroFicheiros {
  std::string rotulo;
  std::vector<std::string> extensoes;
  bool operator==(const FiltroFicheiros&) const = default;
};

struct PedidoGuardar {
  std::string titulo;
  std::optional<std::filesystem::path> pasta_inicial;
  std::string nome_ficheiro;
  std::vector<FiltroFicheiros> filtros;
  bool operator==(const PedidoGuardar&) const = default;
};

class DialogoGuardar {
 public:
  virtual ~DialogoGuardar() = default;
  // Main thread.
  virtual std::optional<std::filesystem::path> mostrar(const PedidoGuardar& pedido) = 0;
};

class DialogoGuardarGtk final : public DialogoGuardar {
 public:
  std::optional<std::filesystem::path> mostrar(const PedidoGuardar& pedido) override;
};

// The glob that GTK's filter is given for an extension: each letter in either case, so that
// "PDF" also lists "fatura.pdf" ("*.[pP][dD][fF]").
std::string padrao_extensao(const std::string& extensao);

}  // namespace pratovia::plataforma
