// Downloads in the real web view: the test package's /anexo/<name> answers an attachment, the
// main window's download handler asks the (fake) save dialog, WebKit saves the file where it
// answered, and the ended download is opened, shown in its folder or notified.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "desktop/painel.hpp"
#include "desktop/transferencias.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/pasta_documentos.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/abridor_gravador.hpp"
#include "tests/support/plataforma_falsa/dialogo_guardar_falso.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plataforma::NotificacaoMostrada;
using testing::ChamadaAbridor;

// Laid out with the Node runtime under runtime/ and the script under server/, the two paths SetUp
// starts the dashboard from.
const fs::path PACOTE = fs::path(TEST_SOURCE_DIR) / ".." / ".." / "support" / "dashboard";

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing download shows up as a content mismatch.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Each test gets its own dashboard process, window, documents folder and recording fakes, so the
// counts of dialog requests, opener calls and notifications start from nothing.
class TransferenciasWebkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(plataforma::iniciar_gtk()); }

  void SetUp() override {
    // What most sessions start programs with: the 0600 of a saved file must be the program's
    // doing (under 077 it would hold anyway). Before the web view's processes start.
    mascara_antiga_ = ::umask(022);
    // The locator is shared outside the fixture; the previous one is kept so TearDown can put it
    // back for whatever runs next.
    antigo_ = plataforma::substituir_localizador_documentos(
        std::make_shared<plataforma::LocalizadorFixo>(documentos_));
    auto servicos = amb_.servicos();
    servicos.dialogo_guardar = dialogo_;
    plataforma::OpcoesWeb web;
    web.pasta_dados = amb_.pasta.caminho() / "perfil";
    web.pasta_cache = amb_.pasta.caminho() / "perfil" / "Cache";
    servicos.janelas = std::make_shared<plataforma::FabricaJanelasGtk>(std::move(web));
    app_.emplace(std::move(servicos));

    // The port is settled before the server starts, because the same number goes into its PORT
    // variable and into the addresses that transferir builds.
    porta_ = escolher_porta_dashboard(0).value().porta;
    plataforma::DescricaoProcesso d;
    d.programa = PACOTE / "runtime" / "node";
    d.argumentos = {(PACOTE / "server" / "server.js").string()};
    d.pasta_trabalho = PACOTE / "server";
    d.ambiente = {{"PORT", std::to_string(porta_)},
                  {"HOSTNAME", "127.0.0.1"},
                  {"DASHBOARD_TESTE_MODO", "ja"}};
    auto filho = plataforma::iniciador_processos()->iniciar(d);
    // A fatal failure here leaves SetUp early and skips the test body, but gtest still runs
    // TearDown, which is why TearDown checks the window, the process and the application before
    // using them.
    ASSERT_TRUE(filho) << filho.error();
    dashboard_ = std::move(*filho);
    ASSERT_TRUE(esperar_dashboard(porta_, OpcoesLancador{.espera = 20s}));

    plataforma::DescricaoJanela janela;
    janela.rotulo = "principal";
    // A blank page lets the window exist and its download handler be attached before a test
    // navigates to an attachment.
    janela.url = "about:blank";
    auto criada = app_->criar_janela(janela);
    ASSERT_TRUE(criada);
    janela_ = *criada;
    ligar_transferencias(*app_, *janela_);
  }

  void TearDown() override {
    // The window goes first, while the application and the server it talks to still exist; the
    // server is then ended and waited for, so no child process outlives the test.
    if (janela_) janela_->destruir();
    if (dashboard_) {
      dashboard_->terminar();
      dashboard_->esperar();
    }
    if (app_) app_->parar_tempo_execucao();
    plataforma::substituir_localizador_documentos(antigo_);
    ::umask(mascara_antiga_);
  }

  // Runs the main loop until `feito` holds or 30 s pass.
  bool bombear_ate(const std::function<bool()>& feito) {
    const auto fim = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < fim) {
      // Two queues have to advance: the test environment's own loop and GLib's default context.
      // The GLib call does not block, so when it had nothing to dispatch a 5 ms sleep keeps the
      // wait from spinning.
      amb_.laco->correr_pendentes();
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
      if (feito()) return true;
    }
    // One last look, since the condition may have come true just as the time ran out.
    return feito();
  }

  // Runs for the whole time with no early exit: the tests call it before checking that nothing
  // further happened.
  void bombear_por(std::chrono::milliseconds tempo) {
    const auto fim = std::chrono::steady_clock::now() + tempo;
    while (std::chrono::steady_clock::now() < fim) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
  }

  // Only starts the navigation; the download advances while the caller pumps the loop. A failed
  // assertion here returns from this helper, not from the test that called it.
  void transferir(const std::string& nome) {
    ASSERT_TRUE(janela_->navegar(fmt::format("http://localhost:{}/anexo/{}", porta_, nome)));
  }

  fs::path pasta(std::string_view sub) const { return documentos_ / "Pratovia" / fs::path(sub); }

  // Declared first because documentos_ is initialised from its folder, and members are initialised
  // in declaration order; abridor_ comes before instalado_ for the same reason.
  teste::Ambiente amb_;
  fs::path documentos_ = amb_.pasta.caminho() / "Documentos";
  std::shared_ptr<const plataforma::LocalizadorDocumentos> antigo_;
  std::shared_ptr<plataforma::DialogoGuardarFalso> dialogo_ =
      std::make_shared<plataforma::DialogoGuardarFalso>();
  std::shared_ptr<testing::AbridorGravador> abridor_ = std::make_shared<testing::AbridorGravador>();
  testing::AbridorInstalado instalado_{abridor_};
  // Optional because the services it is built from are only put together in SetUp.
  std::optional<Aplicacao> app_;
  std::shared_ptr<plataforma::Janela> janela_;
  std::uint16_t porta_ = 0;
  std::unique_ptr<plataforma::Processo> dashboard_;
  mode_t mascara_antiga_ = 0;
};

TEST_F(TransferenciasWebkit, APdfIsSavedWhereTheUserChoseAndOpened) {
  // The name differs from the server's Fatura-12.pdf, so the test can tell the dialog's answer
  // from the suggested name.
  const fs::path escolhido = amb_.pasta.caminho() / "escolhidos" / "a minha fatura.pdf";
  fs::create_directories(escolhido.parent_path());
  dialogo_->responder(escolhido);
  transferir("Fatura-12.pdf");
  ASSERT_TRUE(bombear_ate([&] { return !abridor_->chamadas().empty(); }));
  EXPECT_EQ(abridor_->chamadas(),
            (std::vector<ChamadaAbridor>{{ChamadaAbridor::Tipo::abrir, escolhido.string()}}));
  EXPECT_EQ(ler(escolhido), "conteudo de Fatura-12.pdf");
  // Under the 022 mask an ordinary 0666 creation would end up as 0644, so 0600 cannot come from
  // the mask.
  EXPECT_EQ(fs::status(escolhido).permissions(), fs::perms(0600)) << "readable by other accounts";
  ASSERT_EQ(dialogo_->pedidos().size(), 1u);
  // The dialog is offered the server's file name, the invoices folder and a PDF filter, whatever
  // the user then picks.
  EXPECT_EQ(dialogo_->pedidos()[0], (plataforma::PedidoGuardar{"Guardar no computador",
                                                               pasta("Faturas"),
                                                               "Fatura-12.pdf",
                                                               {{"Documento PDF", {"pdf"}}}}));
  EXPECT_TRUE(amb_.notificador->mostradas().empty());
}

TEST_F(TransferenciasWebkit, AnotherFileIsShownInItsFolderAndAnExistingOneReplaced) {
  const fs::path escolhido = amb_.pasta.caminho() / "vendas de março.csv";
  // The temporary stream is closed at the end of the statement, so the old text is on disk before
  // the permissions change and the download starts.
  std::ofstream(escolhido) << "antigo";  // the dialog asked before replacing it
  fs::permissions(escolhido, fs::perms(0644));
  dialogo_->responder(escolhido);
  transferir("vendas.csv");
  ASSERT_TRUE(bombear_ate([&] { return !abridor_->chamadas().empty(); }));
  // A CSV is pointed out in its folder, where the PDF of the previous test was opened.
  EXPECT_EQ(
      abridor_->chamadas(),
      (std::vector<ChamadaAbridor>{{ChamadaAbridor::Tipo::mostrar_item, escolhido.string()}}));
  EXPECT_EQ(ler(escolhido), "conteudo de vendas.csv");
  // The file it replaced was open to every account; the download is not.
  EXPECT_EQ(fs::status(escolhido).permissions(), fs::perms(0600));
  ASSERT_EQ(dialogo_->pedidos().size(), 1u);
  EXPECT_EQ(dialogo_->pedidos()[0].pasta_inicial, pasta("Exportações"));
  // The label here is made of the extension itself, unlike the PDF's descriptive one.
  EXPECT_EQ(dialogo_->pedidos()[0].filtros,
            (std::vector<plataforma::FiltroFicheiros>{{"Ficheiro .csv", {"csv"}}}));
}

TEST_F(TransferenciasWebkit, AFailedDownloadIsNotifiedWithItsPath) {
  // A folder that does not exist: the file cannot be written there.
  const fs::path escolhido = amb_.pasta.caminho() / "nao-existe" / "relatorio.xlsx";
  dialogo_->responder(escolhido);
  transferir("relatorio.xlsx");
  ASSERT_TRUE(bombear_ate([&] { return !amb_.notificador->mostradas().empty(); }));
  // The wait above ends at the first notification; the extra half second gives a second one time
  // to appear and break the exact comparison below.
  bombear_por(500ms);
  EXPECT_EQ(amb_.notificador->mostradas(),
            (std::vector<NotificacaoMostrada>{{"Não foi possível guardar", escolhido.string()}}));
  EXPECT_TRUE(abridor_->chamadas().empty());
}

TEST_F(TransferenciasWebkit, ACancelledDialogSavesNothingAndSaysNothing) {
  transferir("Fatura-13.pdf");  // the dialog has no answer queued: the user cancels
  ASSERT_TRUE(bombear_ate([&] { return !dialogo_->pedidos().empty(); }));
  // The request is recorded as soon as the dialog is asked, so time has to pass before the absence
  // of a file, an opener call or a notification means anything.
  bombear_por(1s);
  EXPECT_TRUE(abridor_->chamadas().empty());
  EXPECT_TRUE(amb_.notificador->mostradas().empty());
  // The suggested folder exists even after a cancel, and being empty shows that no partial file
  // was left in it.
  EXPECT_TRUE(fs::is_directory(pasta("Faturas")));
  EXPECT_TRUE(fs::is_empty(pasta("Faturas")));
}

}  // namespace
}  // namespace pratovia::desktop
