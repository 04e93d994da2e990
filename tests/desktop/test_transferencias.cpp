// The download handler with a fake save dialog, a recording opener and a fixed Documents
// folder: the dialog's settings for each proposed name, the answer to a request, and what
// follows an ended download.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/janela.hpp"
#include "desktop/transferencias.hpp"
#include "platform/pasta_documentos.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/abridor_gravador.hpp"
#include "tests/support/plataforma_falsa/dialogo_guardar_falso.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using plataforma::EventoTransferencia;
using plataforma::FiltroFicheiros;
using plataforma::NotificacaoMostrada;
using plataforma::TipoTransferencia;
using testing::ChamadaAbridor;

// Members are initialised in the order written, and that order is needed: documentos is built from
// amb's folder, the locator from documentos, and app comes last because servicos() reads amb and
// dialogo.
struct Montagem {
  teste::Ambiente amb;
  fs::path documentos = amb.pasta.caminho() / "Documentos";
  std::shared_ptr<plataforma::DialogoGuardarFalso> dialogo =
      std::make_shared<plataforma::DialogoGuardarFalso>();
  std::shared_ptr<testing::AbridorGravador> abridor = std::make_shared<testing::AbridorGravador>();
  testing::AbridorInstalado instalado{abridor};
  std::shared_ptr<const plataforma::LocalizadorDocumentos> antigo =
      plataforma::substituir_localizador_documentos(
          std::make_shared<plataforma::LocalizadorFixo>(documentos));
  Aplicacao app{servicos()};

  Servicos servicos() {
    auto s = amb.servicos();
    s.dialogo_guardar = dialogo;
    return s;
  }
  // The locator is set through a free function, so without this it would outlive the fixture and
  // reach later tests. A test may replace it again in its body: antigo still holds the one from
  // before the fixture.
  ~Montagem() { plataforma::substituir_localizador_documentos(antigo); }

  fs::path pasta(std::string_view sub) const { return documentos / "Pratovia" / fs::path(sub); }

  // The event is taken by reference because the handler writes the chosen path into e.destino,
  // which the tests read afterwards.
  bool pedir(EventoTransferencia& e) {
    e.tipo = TipoTransferencia::pedida;
    return ao_transferir(app, e);
  }
  // The destination is left empty, so what the handler does with the file has to come from caminho
  // and sucesso.
  bool terminar(std::optional<fs::path> caminho, bool sucesso) {
    EventoTransferencia e{
        TipoTransferencia::terminada, "http://localhost:4321/x", {}, caminho, sucesso};
    return ao_transferir(app, e);
  }
};

TEST(Transferencias, TheSaveDialogsFolderNameAndFiltersFollowTheProposedName) {
  struct Caso {
    fs::path destino;
    std::string nome;
    std::string_view subpasta;
    std::vector<FiltroFicheiros> filtros;
  };
  // An empty last component or ".." falls back to "documento". The extension is the last one and
  // keeps its case: Fatura-12.PDF filters on PDF, vendas.tar.gz on gz. A name that only starts
  // with a dot has no extension and so no filter, yet ".pdf" still goes to Faturas, so that choice
  // cannot rest on the extension. A byte that is not valid UTF-8 becomes U+FFFD in the name.
  const std::vector<Caso> casos = {
      {"/home/u/Transferências/", "documento", "Exportações", {}},
      {"/home/u/Transferências/..", "documento", "Exportações", {}},
      {"/home/u/Transferências/Fatura-12.PDF",
       "Fatura-12.PDF",
       "Faturas",
       {{"Documento PDF", {"PDF"}}}},
      {"/home/u/Transferências/fatura.pdf", "fatura.pdf", "Faturas", {{"Documento PDF", {"pdf"}}}},
      {"/home/u/vendas.tar.gz", "vendas.tar.gz", "Exportações", {{"Ficheiro .gz", {"gz"}}}},
      {"/home/u/.pdf", ".pdf", "Faturas", {}},
      {"/home/u/notas.", "notas.", "Exportações", {{"Ficheiro .", {""}}}},
      {"/home/u/LEIA-ME", "LEIA-ME", "Exportações", {}},
      {"/home/u/.bashrc", ".bashrc", "Exportações", {}},
      {"/home/u/a\xff.csv", "a\uFFFD.csv", "Exportações", {{"Ficheiro .csv", {"csv"}}}},
      // Only the name counts: the proposed folder plays no part.
      {"/tmp/Faturas/relatorio.xlsx",
       "relatorio.xlsx",
       "Exportações",
       {{"Ficheiro .xlsx", {"xlsx"}}}},
  };
  Montagem m;
  // One Montagem serves all rows, so the dialog's record grows by one a row: back() is the current
  // request, and the size check after the loop catches an extra one.
  for (const auto& c : casos) {
    const fs::path escolhido = m.amb.pasta.caminho() / "escolhido" / c.nome;
    m.dialogo->responder(escolhido);
    EventoTransferencia e;
    e.destino = c.destino;
    EXPECT_TRUE(m.pedir(e)) << c.destino;
    EXPECT_EQ(e.destino, escolhido) << "the chosen path replaces the whole destination";
    const plataforma::PedidoGuardar esperado{"Guardar no computador", m.pasta(c.subpasta), c.nome,
                                             c.filtros};
    ASSERT_FALSE(m.dialogo->pedidos().empty());
    EXPECT_EQ(m.dialogo->pedidos().back(), esperado) << c.destino;
    EXPECT_TRUE(fs::is_directory(m.pasta(c.subpasta))) << "made before the dialog opened";
  }
  EXPECT_EQ(m.dialogo->pedidos().size(), casos.size());
  EXPECT_TRUE(m.abridor->chamadas().empty());
  EXPECT_TRUE(m.amb.notificador->mostradas().empty());
}

TEST(Transferencias, CancellingTheDialogCancelsTheDownloadAndKeepsTheFolder) {
  Montagem m;
  EventoTransferencia e;
  e.destino = "/home/u/Transferências/Fatura-3.pdf";
  m.dialogo->responder(std::nullopt);
  EXPECT_FALSE(m.pedir(e));
  EXPECT_EQ(e.destino, "/home/u/Transferências/Fatura-3.pdf");
  // The sub-folder is made before the dialog gives its answer, and a cancel does not take it away
  // again.
  EXPECT_TRUE(fs::is_directory(m.pasta("Faturas")));
}

TEST(Transferencias, WithoutADocumentsFolderTheDialogOpensWithoutAStartingFolder) {
  Montagem m;
  // Documents is a plain file: the sub-folder cannot be made.
  fs::create_directories(m.documentos.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is on disk when the
  // handler tries to make a folder below it.
  std::ofstream(m.documentos) << "x";
  const fs::path escolhido = m.amb.pasta.caminho() / "vendas.csv";
  m.dialogo->responder(escolhido);
  EventoTransferencia e;
  e.destino = "/home/u/vendas.csv";
  EXPECT_TRUE(m.pedir(e));
  EXPECT_EQ(e.destino, escolhido);
  ASSERT_EQ(m.dialogo->pedidos().size(), 1u);
  EXPECT_EQ(m.dialogo->pedidos()[0].pasta_inicial, std::nullopt);
  EXPECT_EQ(m.dialogo->pedidos()[0].nome_ficheiro, "vendas.csv");

  // No locator answer at all: the same.
  plataforma::substituir_localizador_documentos(
      std::make_shared<plataforma::LocalizadorFixo>(std::nullopt));
  m.dialogo->responder(escolhido);
  // The event still carries the path chosen in the first round; its last component is again
  // vendas.csv, so it needs no resetting.
  EXPECT_TRUE(m.pedir(e));
  EXPECT_EQ(m.dialogo->pedidos().at(1).pasta_inicial, std::nullopt);
}

// Uses a bare Ambiente because Montagem puts a dialog into its services. The answer is a refusal,
// and the destination stays as proposed.
TEST(Transferencias, WithoutADialogEveryDownloadIsCancelled) {
  teste::Ambiente amb;
  Aplicacao app(amb.servicos());  // no dialog service
  EventoTransferencia e{
      TipoTransferencia::pedida, "http://localhost:4321/a", "/home/u/a.pdf", {}, false};
  EXPECT_FALSE(ao_transferir(app, e));
  EXPECT_EQ(e.destino, "/home/u/a.pdf");
}

TEST(Transferencias, AnEndedDownloadIsOpenedShownOrNotified) {
  Montagem m;
  const fs::path pasta = m.amb.pasta.caminho() / "guardados";
  fs::create_directories(pasta);
  // The files have to exist: the handler starts nothing for a PDF that is gone, as
  // OpenerFailuresAreDiscarded shows.
  for (const char* nome : {"Resumo.Pdf", "a.PDF", ".pdf", "Resumo.pdf.zip", "b.pdfx", "c"})
    std::ofstream(pasta / nome) << "x";
  using T = ChamadaAbridor::Tipo;
  struct Caso {
    std::string nome;
    T tipo;
  };
  // Only the last extension counts, whatever its case: Resumo.Pdf is opened, while Resumo.pdf.zip
  // is shown. The name .pdf has no extension, so it is shown too.
  const std::vector<Caso> casos = {
      {"Resumo.Pdf", T::abrir},    {"a.PDF", T::abrir},
      {".pdf", T::mostrar_item},   {"Resumo.pdf.zip", T::mostrar_item},
      {"b.pdfx", T::mostrar_item}, {"c", T::mostrar_item},
  };
  std::vector<ChamadaAbridor> esperadas;
  for (const auto& c : casos) {
    EXPECT_TRUE(m.terminar(pasta / c.nome, true)) << c.nome;
    esperadas.push_back({c.tipo, (pasta / c.nome).string()});
  }
  EXPECT_EQ(m.abridor->chamadas(), esperadas);

  // Without a final path nothing happens, succeeded or not.
  EXPECT_TRUE(m.terminar(std::nullopt, true));
  EXPECT_TRUE(m.terminar(std::nullopt, false));
  EXPECT_EQ(m.abridor->chamadas().size(), esperadas.size());
  EXPECT_TRUE(m.amb.notificador->mostradas().empty());

  // A failure with a path: one notification whose body is the path, nothing opened.
  EXPECT_TRUE(m.terminar(pasta / "Fatura 7.pdf", false));
  EXPECT_EQ(m.amb.notificador->mostradas(),
            (std::vector<NotificacaoMostrada>{
                {"Não foi possível guardar", (pasta / "Fatura 7.pdf").string()}}));
  EXPECT_EQ(m.abridor->chamadas().size(), esperadas.size());
}

// The failures have to stay inside the handler: it still answers true and no notification appears,
// unlike for a failed download.
TEST(Transferencias, OpenerFailuresAreDiscarded) {
  Montagem m;
  const fs::path pasta = m.amb.pasta.caminho();
  std::ofstream(pasta / "a.pdf") << "x";
  m.abridor->falhar_abrir("program not found");
  m.abridor->falhar_mostrar("program not found");
  EXPECT_TRUE(m.terminar(pasta / "a.pdf", true));
  // b.csv is never created, yet a call to show it is expected: here a missing file stops the call
  // only for the PDF.
  EXPECT_TRUE(m.terminar(pasta / "b.csv", true));
  // A PDF that is gone by now: nothing is started for it.
  EXPECT_TRUE(m.terminar(pasta / "apagado.pdf", true));
  EXPECT_EQ(m.abridor->chamadas(),
            (std::vector<ChamadaAbridor>{
                {ChamadaAbridor::Tipo::abrir, (pasta / "a.pdf").string()},
                {ChamadaAbridor::Tipo::mostrar_item, (pasta / "b.csv").string()}}));
  EXPECT_TRUE(m.amb.notificador->mostradas().empty());
}

TEST(Transferencias, TheMainWindowGetsTheHandlerUntilItIsDestroyed) {
  Montagem m;
  auto janela = criar_janela_principal(m.app, false);
  ASSERT_TRUE(janela);
  auto falsa = m.amb.janelas->criadas().at(0);
  m.dialogo->responder(m.amb.pasta.caminho() / "x.csv");
  EventoTransferencia e{
      TipoTransferencia::pedida, "http://localhost:4321/x", "/home/u/x.csv", {}, false};
  // transferir gives an optional: a value is the handler's answer, nothing means there was no
  // handler to ask. So the check after destruir tells a removed handler from a cancelled download,
  // which would give false.
  EXPECT_EQ(falsa->transferir(e), true);
  EXPECT_EQ(e.destino, m.amb.pasta.caminho() / "x.csv");
  falsa->destruir();
  EXPECT_EQ(falsa->transferir(e), std::nullopt);
}

}  // namespace
}  // namespace pratovia::desktop
