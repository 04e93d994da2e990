/*
 * Shows GTK's native save dialog for a PedidoGuardar and turns its answer into a path. Each filter
 * extension passes through padrao_extensao, since GTK matches these patterns with regard to case.
 */
#include "platform/dialogo_guardar.hpp"

#include <gtk/gtk.h>

#include <cctype>

namespace pratovia::plataforma {

std::string padrao_extensao(const std::string& extensao) {
  std::string padrao = "*.";
  // Read as unsigned char because isalpha, tolower and toupper are undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (unsigned char c : extensao) {
    if (std::isalpha(c)) {
      // Only letters need a pair: "p7s" becomes "*.[pP]7[sS]".
      padrao += '[';
      padrao += static_cast<char>(std::tolower(c));
      padrao += static_cast<char>(std::toupper(c));
      padrao += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob character in the extension stands for itself.
      padrao += '[';
      padrao += static_cast<char>(c);
      padrao += ']';
    } else {
      padrao += static_cast<char>(c);
    }
  }
  return padrao;
}

std::optional<std::filesystem::path> DialogoGuardarGtk::mostrar(const PedidoGuardar& pedido) {
  GtkFileChooserNative* dialogo = gtk_file_chooser_native_new(
      pedido.titulo.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Guardar", "_Cancelar");
  GtkFileChooser* seletor = GTK_FILE_CHOOSER(dialogo);
  gtk_file_chooser_set_do_overwrite_confirmation(seletor, TRUE);
  if (pedido.pasta_inicial)
    gtk_file_chooser_set_current_folder(seletor, pedido.pasta_inicial->c_str());
  gtk_file_chooser_set_current_name(seletor, pedido.nome_ficheiro.c_str());
  for (const auto& f : pedido.filtros) {
    GtkFileFilter* filtro = gtk_file_filter_new();
    gtk_file_filter_set_name(filtro, f.rotulo.c_str());
    for (const auto& e : f.extensoes)
      gtk_file_filter_add_pattern(filtro, padrao_extensao(e).c_str());
    gtk_file_chooser_add_filter(seletor, filtro);  // takes the floating reference
  }
  std::optional<std::filesystem::path> escolhido;
  // Runs a nested main loop, so other GTK handlers can run before this returns.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialogo)) == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path; the result is then empty, as after a
    // cancel. The string belongs to the caller, hence g_free.
    if (gchar* nome = gtk_file_chooser_get_filename(seletor)) {
      escolhido = std::filesystem::path(nome);
      g_free(nome);
    }
  }
  // A native dialog has no floating reference and no parent that owns it, so this releases the one
  // taken at creation.
  g_object_unref(dialogo);
  return escolhido;
}

}  // namespace pratovia::plataforma
