// GTK's save dialog as the download handler shows it (no portal under the test's X server:
// GTK's own file chooser), answered from a timer as a user would.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <functional>

#include "platform/dialogo_guardar.hpp"
#include "platform/laco_gtk.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::plataforma {
namespace {

namespace fs = std::filesystem;

// Filled by the timer callback while mostrar waits for an answer, and read by the tests once it
// has returned. A name or folder that GTK doesn't give leaves its string empty.
struct Visto {
  std::string titulo, nome, pasta;
  std::vector<std::string> filtros;
};

// Once the chooser is up: notes what it shows, then lets `responder` close it.
void ao_aparecer(Visto& visto, std::function<void(GtkFileChooser*, GtkDialog*)> responder) {
  // The callback is a captureless lambda with one pointer argument, so its state lives on the
  // heap. It keeps only a pointer to the caller's Visto, which must outlive the timer.
  struct Dados {
    Visto* visto;
    std::function<void(GtkFileChooser*, GtkDialog*)> responder;
    int esperas = 0;
  };
  // Has to be set before mostrar is called: the timer then fires inside the dialog's own loop.
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Dados*>(p);
        GList* janelas = gtk_window_list_toplevels();
        GtkWidget* dialogo = nullptr;
        for (GList* i = janelas; i; i = i->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
            dialogo = GTK_WIDGET(i->data);
        g_list_free(janelas);
        // This wait has no limit and doesn't add to esperas, which counts only ticks with a
        // visible chooser that has no folder yet.
        if (!dialogo) return G_SOURCE_CONTINUE;
        GtkFileChooser* seletor = GTK_FILE_CHOOSER(dialogo);
        // The starting folder is loaded in the background; give it two seconds.
        if (gchar* f = gtk_file_chooser_get_current_folder(seletor)) {
          g_free(f);
        } else if (++d->esperas < 40) {
          // Ticks 1 to 39 without a folder wait again; the 40th goes on regardless, 40 × 50 ms
          // making the two seconds.
          return G_SOURCE_CONTINUE;
        }
        d->visto->titulo = gtk_window_get_title(GTK_WINDOW(dialogo));
        if (gchar* n = gtk_file_chooser_get_current_name(seletor)) {
          d->visto->nome = n;
          g_free(n);
        }
        if (gchar* f = gtk_file_chooser_get_current_folder(seletor)) {
          d->visto->pasta = f;
          g_free(f);
        }
        // The list is the caller's to free but the filters stay the chooser's, hence g_slist_free
        // without unreferencing them.
        GSList* filtros = gtk_file_chooser_list_filters(seletor);
        for (GSList* i = filtros; i; i = i->next)
          d->visto->filtros.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(i->data)));
        g_slist_free(filtros);
        // Comes after all the reading, because the answer may close the dialog.
        d->responder(seletor, GTK_DIALOG(dialogo));
        // G_SOURCE_REMOVE must follow the delete, or the next tick would use freed state.
        delete d;
        return G_SOURCE_REMOVE;
      },
      new Dados{&visto, std::move(responder), 0});
}

class DialogoGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(iniciar_gtk()); }
  desktop::teste::PastaTemporaria pasta_;
};

TEST_F(DialogoGtk, ShowsTheRequestAndCancellingAnswersNothing) {
  const fs::path inicio = pasta_.caminho() / "Faturas";
  fs::create_directories(inicio);
  Visto visto;
  ao_aparecer(visto, [](GtkFileChooser*, GtkDialog* dialogo) {
    gtk_dialog_response(dialogo, GTK_RESPONSE_CANCEL);
  });
  DialogoGuardarGtk dialogo;
  EXPECT_EQ(dialogo.mostrar(
                {"Guardar no computador", inicio, "Fatura-12.PDF", {{"Documento PDF", {"PDF"}}}}),
            std::nullopt);
  EXPECT_EQ(visto.titulo, "Guardar no computador");
  EXPECT_EQ(visto.nome, "Fatura-12.PDF");
  EXPECT_EQ(visto.pasta, inicio.string());
  EXPECT_EQ(visto.filtros, std::vector<std::string>{"Documento PDF"});
}

TEST_F(DialogoGtk, SavingAnswersTheChosenPath) {
  const fs::path inicio = pasta_.caminho() / "Exportações";
  fs::create_directories(inicio);
  Visto visto;
  ao_aparecer(visto, [](GtkFileChooser* seletor, GtkDialog* dialogo) {
    gtk_file_chooser_set_current_name(seletor, "vendas de março.csv");
    // Clicks the real accept button instead of emitting a response, so the chooser handles it as
    // it would a user's click.
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(dialogo, GTK_RESPONSE_ACCEPT)));
  });
  DialogoGuardarGtk dialogo;
  EXPECT_EQ(dialogo.mostrar(
                {"Guardar no computador", inicio, "vendas.csv", {{"Ficheiro .csv", {"csv"}}}}),
            inicio / "vendas de março.csv");
}

TEST_F(DialogoGtk, WithoutFiltersOrFolderTheNameIsStillProposed) {
  Visto visto;
  ao_aparecer(visto, [](GtkFileChooser*, GtkDialog* dialogo) {
    // The response GTK gives when the window itself is closed; it must count as a cancel.
    gtk_dialog_response(dialogo, GTK_RESPONSE_DELETE_EVENT);
  });
  DialogoGuardarGtk dialogo;
  EXPECT_EQ(dialogo.mostrar({"Guardar no computador", std::nullopt, "documento", {}}),
            std::nullopt);
  EXPECT_EQ(visto.nome, "documento");
  EXPECT_TRUE(visto.filtros.empty());
}

TEST(PadraoExtensao, EachLetterInEitherCase) {
  // Each letter becomes a bracket pair, lower case first, whatever the case given: "PDF" and "pdf"
  // match alike.
  EXPECT_EQ(padrao_extensao("PDF"), "*.[pP][dD][fF]");
  EXPECT_EQ(padrao_extensao("gz"), "*.[gG][zZ]");
  EXPECT_EQ(padrao_extensao(""), "*.");
  // A digit has no case and stays bare.
  EXPECT_EQ(padrao_extensao("7z"), "*.7[zZ]");
  // Bare, the asterisk would match any text; in brackets it stands for itself.
  EXPECT_EQ(padrao_extensao("a*b"), "*.[aA][*][bB]");
}

}  // namespace
}  // namespace pratovia::plataforma
