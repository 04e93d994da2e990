#pragma once

// A real browser engine for tests: one WebKitGTK view in a GTK window, driven from the test's
// thread. It needs a display; `correr_sob_xvfb` runs the calling test again inside xvfb-run.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace pratovia::testing {

// True inside the run that has a display of its own; otherwise runs this program again with
// `filtro` under `xvfb-run -a`, with a temporary HOME, and fails the test if that run fails.
bool correr_sob_xvfb(const std::string& filtro);

class NavegadorTeste {
 public:
  NavegadorTeste(int largura, int altura);
  ~NavegadorTeste();
  NavegadorTeste(const NavegadorTeste&) = delete;
  NavegadorTeste& operator=(const NavegadorTeste&) = delete;

  bool carregar(const std::string& url, std::chrono::milliseconds limite);
  // The script's value as text (JSON.stringify it for structures); none when it throws.
  std::optional<std::string> avaliar(const std::string& script);
  // Waits until the script gives "true"; false when `limite` passes first.
  bool esperar(const std::string& condicao, std::chrono::milliseconds limite);
  // Lets the page run for a while.
  void pausar(std::chrono::milliseconds tempo);
  // The visible region as a PNG file.
  bool fotografar(const std::filesystem::path& png);

 private:
  GtkWidget* janela_ = nullptr;
  WebKitWebView* vista_ = nullptr;
};

}  // namespace pratovia::testing
