// The built program's window on desktops with and without a tray host, seen from X and from
// the session bus: with nothing to show the tray icon (stock GNOME: no StatusNotifierItem
// watcher, or one without a host, and no XEmbed tray) a close request must leave the window
// where the user can get it back, and its notice must offer a way out; with a host the close
// hides the window to the tray; a host that goes away gives the hidden window back. A
// notification server that hangs, is missing or is replaced never holds a close up.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/desktop/xvfb/janela_x.hpp"
#include "tests/desktop/xvfb/programa.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;

constexpr auto PRAZO = 60s;  // the sanitizer build starts slowly
const std::string TITULO = "Pratovia";
const std::string TITULO_AVISO = "O Pratovia continua aberto";
const std::string CORPO_SEM_BANDEJA =
    "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi minimizada "
    "e o Pratovia continua a sincronizar. Para sair, use «Sair do Pratovia» neste aviso.";
const std::string CORPO_BANDEJA =
    "Está na área de notificação e continua a sincronizar. Para sair, use o menu do ícone.";
const std::string CORPO_SEM_BOTOES =
    "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi minimizada "
    "e o Pratovia continua a sincronizar. Para sair, termine o processo pratovia-desktop no "
    "monitor do sistema.";
const std::string AVISO_NAO_MOSTRADO = "o aviso de como sair não pôde ser mostrado";
// Far below any wait on the notification server (its calls are given 10 s, libnotify's 25 s),
// and room for a loaded machine under the sanitizers.
constexpr auto PRAZO_FECHO = 2s;

// Those that have not ended (an ended one waits, a zombie, until the test reaps it).
std::vector<ProcessoVisto> vivos(std::vector<ProcessoVisto> processos) {
  std::erase_if(processos, [](const ProcessoVisto& v) { return v.estado == 'Z'; });
  return processos;
}

std::string listar(const std::vector<ProcessoVisto>& processos) {
  std::string texto;
  for (const auto& v : processos)
    texto += " " + std::to_string(v.pid) + " (" + v.comando + ", " + v.estado + ")";
  return texto;
}

class JanelaSemBandeja : public ::testing::Test {
 protected:
  void SetUp() override {
    adotar_orfaos();
    ASSERT_TRUE(ecra_.aberto());
    porta_ = porta_livre();
    ASSERT_NE(porta_, 0);
  }
  void TearDown() override { restantes_apos(std::chrono::milliseconds(0)); }

  Processo arrancar(SessaoDbus& sessao, std::vector<std::string> argumentos = {}) {
    auto ambiente = ambiente_programa(casa_.caminho(), porta_);
    ambiente["DBUS_SESSION_BUS_ADDRESS"] = sessao.endereco();
    // No accessibility bus on the test's bus.
    ambiente["GTK_A11Y"] = "none";
    return lancar(ambiente, argumentos, casa_.caminho(), "programa");
  }

  std::optional<VistaJanelaX> vista() { return ecra_.janela(TITULO); }
  bool mapeada() {
    auto v = vista();
    return v && v->mapeada;
  }

  // A close request, and the iconify it makes, which needs the main loop.
  ::testing::AssertionResult fechar_e_iconificar(int fecho) {
    if (!ecra_.pedir_fecho(TITULO)) return ::testing::AssertionFailure() << "no window to close";
    if (esperar_ate(PRAZO_FECHO, [&] { return ecra_.pedidos_iconificar(TITULO) == fecho; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "close " << fecho << " did not iconify the window within " << PRAZO_FECHO.count()
           << " s";
  }

  // The log lines of the program that say a notice that tells how to quit was not shown.
  static std::vector<std::string> linhas_nao_mostrado(const Processo& p) {
    std::vector<std::string> linhas;
    std::istringstream saida(ler_ficheiro(p.saida));
    for (std::string linha; std::getline(saida, linha);)
      if (linha.find(AVISO_NAO_MOSTRADO) != std::string::npos) linhas.push_back(linha);
    return linhas;
  }

  // The notices with this title, in order.
  static std::vector<Notificacao> avisos(const SessaoDbus& sessao) {
    std::vector<Notificacao> n;
    for (auto& a : sessao.notificacoes())
      if (a.titulo == TITULO_AVISO) n.push_back(a);
    return n;
  }

  // The program ended (by the signal, or by itself when `sinal` is 0) with exit code 0 and took
  // its processes with it. Its window is gone from the X server too, so the next start's is the
  // only one.
  void terminar(const Processo& p, int sinal = SIGTERM) {
    if (sinal != 0) {
      ASSERT_EQ(::kill(p.pid, sinal), 0);
    }
    EXPECT_EQ(esperar_saida(p.pid, PRAZO), 0) << ler_ficheiro(p.erros);
    EXPECT_TRUE(esperar_ate(30s, [&] { return vivos(processos_do_programa(p.pid)).empty(); }))
        << "processes of the program left behind:" << listar(vivos(processos_do_programa(p.pid)));
    EXPECT_TRUE(esperar_ate(30s, [&] { return !vista(); }));
  }

  PastaTemporaria casa_;
  EcraX ecra_;
  std::uint16_t porta_ = 0;
};

TEST_F(JanelaSemBandeja, ACloseWithNoTrayHostLeavesTheWindowReachableAndItsNoticeQuits) {
  // No watcher on the bus and no XEmbed tray: no icon would show.
  SessaoDbus sessao(casa_.caminho(), {.vigia = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));

  for (int fecho = 1; fecho <= 2; ++fecho) {
    SCOPED_TRACE(fecho);
    ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
    ASSERT_TRUE(esperar_ate(PRAZO, [&] { return avisos(sessao).size() == std::size_t(fecho); }))
        << onde_esta(p);
    // What the close did reaches the X server: an iconify request, or an unmap.
    EXPECT_TRUE(
        esperar_ate(10s, [&] { return ecra_.pedidos_iconificar(TITULO) == fecho || !mapeada(); }));
    const auto v = vista();
    ASSERT_TRUE(v) << "the window is gone";
    EXPECT_TRUE(v->alcancavel()) << "withdrawn: nothing on this desktop brings it back";
    EXPECT_NE(v->estado_wm, 0);
    EXPECT_EQ(ecra_.pedidos_iconificar(TITULO), fecho);

    const auto a = avisos(sessao).back();
    EXPECT_EQ(a.corpo, CORPO_SEM_BANDEJA);
    EXPECT_EQ(a.acoes, (std::vector<std::string>{"sair", "Sair do Pratovia"}));
    // Each close's notice takes the place of the one before.
    if (fecho > 1) {
      EXPECT_EQ(a.substitui, avisos(sessao).front().id);
    }
  }

  // The notice's button quits as the tray's "Sair do Pratovia" does.
  ASSERT_TRUE(sessao.acionar(avisos(sessao).back().id, "sair"));
  terminar(p, 0);
}

TEST_F(JanelaSemBandeja, ANotificationServerWithoutButtonsGetsANoticeThatStillSaysHowToQuit) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = false, .botoes = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
  ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return avisos(sessao).size() == 1; })) << onde_esta(p);
  const auto a = avisos(sessao)[0];
  EXPECT_EQ(a.corpo,
            "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi "
            "minimizada e o Pratovia continua a sincronizar. Para sair, termine o processo "
            "pratovia-desktop no monitor do sistema.");
  EXPECT_TRUE(a.acoes.empty());
  terminar(p);
}

TEST_F(JanelaSemBandeja, StartedMinimisedWithNoTrayHostTheWindowMapsIconified) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao, {"--minimizado"});
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }))
      << "the window was left withdrawn";
  EXPECT_TRUE(vista()->iconica_pedida);
  terminar(p);
}

TEST_F(JanelaSemBandeja, AWatcherWithoutAHostIsNoTrayUntilAHostRegisters) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = true, .hospedeiro = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
  ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return avisos(sessao).size() == 1; })) << onde_esta(p);
  EXPECT_TRUE(esperar_ate(10s, [&] { return ecra_.pedidos_iconificar(TITULO) == 1; }));
  EXPECT_TRUE(mapeada());
  EXPECT_EQ(avisos(sessao)[0].corpo, CORPO_SEM_BANDEJA);

  // A host registers: a close hides the window to the tray once the program has heard of it
  // (the host's signal and the X close come by different ways, so the close is repeated).
  sessao.definir_hospedeiro(true);
  ASSERT_TRUE(esperar_ate(PRAZO, [&] {
    if (!mapeada()) return true;
    ecra_.pedir_fecho(TITULO);
    return esperar_ate(2s, [&] { return !mapeada(); });
  }));
  ASSERT_TRUE(esperar_ate(10s, [&] { return avisos(sessao).back().corpo == CORPO_BANDEJA; }));
  terminar(p);
}

TEST_F(JanelaSemBandeja, AnXEmbedTrayThatAppearsLaterTakesTheNextClose) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
  // The tray's announcement reaches the program before the close, both through the X server.
  ASSERT_TRUE(ecra_.tomar_bandeja_xembed());
  ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
  EXPECT_TRUE(esperar_ate(PRAZO, [&] { return !mapeada(); })) << onde_esta(p);
  ASSERT_TRUE(esperar_ate(10s, [&] { return avisos(sessao).size() == 1; }));
  EXPECT_EQ(avisos(sessao)[0].corpo, CORPO_BANDEJA);
  terminar(p);
}

// A host of either kind: the close hides the window to the tray; the host going away gives it
// back, iconified.
TEST_F(JanelaSemBandeja, WithATrayHostTheCloseHidesAndTheHostGoingAwayGivesTheWindowBack) {
  for (const bool xembed : {false, true}) {
    SCOPED_TRACE(xembed ? "XEmbed tray" : "StatusNotifierItem watcher");
    const auto pasta_sessao = casa_.caminho() / (xembed ? "sessao-xembed" : "sessao-sni");
    std::filesystem::create_directories(pasta_sessao);
    SessaoDbus sessao(pasta_sessao, {.vigia = !xembed});
    ASSERT_TRUE(sessao.pronta());
    if (xembed) {
      ASSERT_TRUE(ecra_.tomar_bandeja_xembed());
    }
    const Processo p = arrancar(sessao);
    ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
    ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
    ASSERT_TRUE(esperar_ate(PRAZO, [&] { return !mapeada(); })) << onde_esta(p);
    ASSERT_TRUE(esperar_ate(10s, [&] { return avisos(sessao).size() == 1; }));
    EXPECT_EQ(avisos(sessao)[0].corpo, CORPO_BANDEJA);

    if (xembed)
      ecra_.largar_bandeja_xembed();
    else
      ASSERT_TRUE(sessao.largar_vigia());
    EXPECT_TRUE(esperar_ate(PRAZO, [&] { return mapeada(); }))
        << "the window stayed hidden with no tray left";
    EXPECT_TRUE(vista()->iconica_pedida);
    terminar(p);
  }
}

TEST_F(JanelaSemBandeja, ANotificationServerThatNeverAnswersHoldsNoCloseUp) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = false, .notificacoes = ModoNotificacoes::calado});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
  {
    testing::Vigia vigia("closes with a notification server that never answers", 120s);
    for (int fecho = 1; fecho <= 3; ++fecho) {
      SCOPED_TRACE(fecho);
      ASSERT_TRUE(fechar_e_iconificar(fecho)) << onde_esta(p);
    }
  }
  // The notices were sent, without the button: the server never said it shows buttons. Once
  // its time is up, the log says how to quit, once.
  ASSERT_TRUE(esperar_ate(10s, [&] { return avisos(sessao).size() == 3; }));
  for (const auto& a : avisos(sessao)) {
    EXPECT_EQ(a.corpo, CORPO_SEM_BOTOES);
    EXPECT_TRUE(a.acoes.empty());
  }
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return !linhas_nao_mostrado(p).empty(); }))
      << ler_ficheiro(p.saida);
  terminar(p);
  EXPECT_EQ(linhas_nao_mostrado(p).size(), 1u) << ler_ficheiro(p.saida);
}

// No notification server on the bus, or no session bus at all: the close still iconifies at
// once, and the log says, once, how to quit.
TEST_F(JanelaSemBandeja, WithNoNotificationServerTheLogSaysOnceHowToQuit) {
  for (const bool com_barramento : {true, false}) {
    SCOPED_TRACE(com_barramento ? "a bus without a server" : "no session bus");
    const auto pasta_sessao = casa_.caminho() / (com_barramento ? "com-bus" : "sem-bus");
    std::filesystem::create_directories(pasta_sessao);
    SessaoDbus sessao(pasta_sessao, {.vigia = false, .notificacoes = ModoNotificacoes::ausente});
    ASSERT_TRUE(sessao.pronta());
    auto ambiente = ambiente_programa(casa_.caminho(), porta_);
    ambiente["DBUS_SESSION_BUS_ADDRESS"] =
        com_barramento ? sessao.endereco() : "unix:path=" + (pasta_sessao / "nenhum").string();
    ambiente["GTK_A11Y"] = "none";
    const Processo p = lancar(ambiente, {}, pasta_sessao, "programa");
    ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
    const int antes = ecra_.pedidos_iconificar(TITULO);
    {
      testing::Vigia vigia("closes with no notification server", 120s);
      ASSERT_TRUE(fechar_e_iconificar(antes + 1)) << onde_esta(p);
      ASSERT_TRUE(esperar_ate(PRAZO, [&] { return !linhas_nao_mostrado(p).empty(); }))
          << ler_ficheiro(p.saida);
      for (int fecho = antes + 2; fecho <= antes + 3; ++fecho)
        ASSERT_TRUE(fechar_e_iconificar(fecho)) << onde_esta(p);
    }
    const std::string linha = linhas_nao_mostrado(p).at(0);
    EXPECT_NE(linha.find(" WARN "), std::string::npos) << linha;
    EXPECT_NE(linha.find("kill " + std::to_string(p.pid)), std::string::npos) << linha;
    EXPECT_NE(linha.find("SIGTERM"), std::string::npos) << linha;
    EXPECT_NE(linha.find("termine o processo pratovia-desktop no monitor do sistema"),
              std::string::npos)
        << linha;
    EXPECT_EQ(linha.find("scripts/run"), std::string::npos) << linha;
    EXPECT_EQ(linha.find("menu"), std::string::npos) << linha;
    terminar(p);
    EXPECT_EQ(linhas_nao_mostrado(p).size(), 1u) << ler_ficheiro(p.saida);
  }
}

// The server's capabilities are asked once per server, never at a close: a server without
// buttons replaced by one with them gets the notice with the button from then on.
TEST_F(JanelaSemBandeja, ANotificationServerReplacedByOneWithButtonsGetsTheQuitButton) {
  SessaoDbus sessao(casa_.caminho(), {.vigia = false, .botoes = false});
  ASSERT_TRUE(sessao.pronta());
  const Processo p = arrancar(sessao);
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return mapeada(); }));
  auto perguntas = [&] {
    return std::ranges::count(sessao.chamadas_notificacoes(), "GetCapabilities");
  };
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return perguntas() == 1; })) << perguntas();
  ASSERT_TRUE(ecra_.pedir_fecho(TITULO));
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return avisos(sessao).size() == 1; })) << onde_esta(p);
  EXPECT_EQ(avisos(sessao)[0].corpo, CORPO_SEM_BOTOES);

  ASSERT_TRUE(sessao.substituir_servidor_notificacoes(/*botoes=*/true));
  ASSERT_TRUE(esperar_ate(PRAZO, [&] { return perguntas() == 2; })) << perguntas();
  // The answer and the close come by different ways (the bus, the X server): the close is
  // repeated until the answer is in.
  ASSERT_TRUE(esperar_ate(PRAZO, [&] {
    const auto antes = avisos(sessao).size();
    ecra_.pedir_fecho(TITULO);
    return esperar_ate(5s, [&] { return avisos(sessao).size() > antes; }) &&
           !avisos(sessao).back().acoes.empty();
  }));
  const auto a = avisos(sessao).back();
  EXPECT_EQ(a.corpo, CORPO_SEM_BANDEJA);
  EXPECT_EQ(a.acoes, (std::vector<std::string>{"sair", "Sair do Pratovia"}));
  EXPECT_EQ(perguntas(), 2) << "a close asked the server again";

  // The new server's button quits.
  ASSERT_TRUE(sessao.acionar(a.id, "sair"));
  terminar(p, 0);
}

}  // namespace
}  // namespace pratovia::desktop::teste
