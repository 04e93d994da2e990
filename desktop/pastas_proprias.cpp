/*
 * Restricts access to the program's own folders under two optional roots, data and documents. Each
 * folder gets its own platform call, and a failure becomes a log warning instead of ending the
 * run, so the folders after it are still tried.
 */
#include "desktop/pastas_proprias.hpp"

#include "core/log/log.hpp"
#include "core/texto.hpp"
#include "desktop/cache_webview.hpp"
#include "desktop/transferencias.hpp"
#include "platform/pastas_privadas.hpp"

namespace pratovia::desktop {

namespace fs = std::filesystem;

namespace {

// Path bytes and system messages need not be valid UTF-8, so both are converted before they reach
// the log.
void avisar(const fs::path& pasta, const std::error_code& ec) {
  log::aviso(
      "pratovia_desktop", "não foi possível tornar a pasta privada",
      {{"pasta", tornar_utf8_valido(pasta.string())}, {"erro", tornar_utf8_valido(ec.message())}});
}

}  // namespace

void tornar_pastas_proprias_privadas(const std::optional<fs::path>& pasta_dados,
                                     const std::optional<fs::path>& documentos) {
  if (pasta_dados) {
    if (auto r = plataforma::tornar_privada(*pasta_dados); !r) avisar(*pasta_dados, r.error());
    // The web view's folders are its own tree: every folder in it.
    const fs::path webview = *pasta_dados / PASTA_WEBVIEW;
    if (auto r = plataforma::tornar_privada_com_subpastas(webview); !r) avisar(webview, r.error());
  }
  if (documentos) {
    const fs::path programa = *documentos / "Pratovia";
    // These three are named one by one, not walked as a tree, so other subfolders keep their mode.
    for (const fs::path& pasta :
         {programa, programa / fs::path(SUBPASTA_PDF), programa / fs::path(SUBPASTA_OUTROS)})
      if (auto r = plataforma::tornar_privada(pasta); !r) avisar(pasta, r.error());
  }
}

}  // namespace pratovia::desktop
