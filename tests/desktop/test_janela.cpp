// The main window's rules, through the recording fake window: close hides to the tray (or,
// with no tray host, iconifies with a notice that can quit), a second launch brings the window
// forward, a sign-in return navigates to the dashboard.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "desktop/bandeja.hpp"
#include "desktop/janela.hpp"
#include "desktop/ponte.hpp"
#include "manifest/contexto.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia::desktop {
namespace {

using plataforma::JanelaFalsa;
using teste::Ambiente;
using Ops = std::vector<std::string>;

// Each test builds one of these and then drives the window through `janela`, reading back what the
// fakes in `amb` recorded. `amb` stays declared before `app`, because members are initialised in
// declaration order and `app` is built from the services that `amb` hands out. It also outlives
// `app` on the way down.
struct Montagem {
  Ambiente amb;
  Aplicacao app{amb.servicos()};
  std::shared_ptr<EstadoNativo> nativo = std::make_shared<EstadoNativo>();
  std::shared_ptr<JanelaFalsa> janela;

  // The tray host is set before the window is created, because a minimised start chooses between
  // hidden and iconified by whether a host is there at that moment. The native state and the
  // window handler are likewise in place before the window exists.
  explicit Montagem(bool minimizado = false, bool anfitriao = true) {
    amb.bandejas->definir_anfitriao(anfitriao);
    app.gerir(nativo);
    app.definir_tratador_janela(ao_evento_janela);
    auto criada = criar_janela_principal(app, minimizado);
    // EXPECT and not ASSERT: a fatal gtest assertion returns from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE(criada);
    // The application deals with the general window type. The cast gives the tests the fake behind
    // it, with its list of operations and its `pedir_fecho`.
    janela = std::dynamic_pointer_cast<JanelaFalsa>(*criada);
  }

  // Registers a Ponte with the given dashboard port, where `nullopt` stands for a dashboard that
  // is not up. The port is written without its lock because no other thread can reach the Ponte
  // before `gerir` hands it over. Tests that skip this call run with no Ponte at all.
  void com_porta_dashboard(std::optional<std::uint16_t> porta) {
    auto ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
    ponte->porta_dashboard = porta;
    app.gerir(ponte);
  }
};

// `pedir_fecho` plays the user's close and returns whether it goes through: false means that the
// handler kept the window alive and did something else instead.
TEST(Janela, CloseHidesToTheTrayWithTheNoticeOnlyTheFirstTime) {
  Montagem m;
  EXPECT_FALSE(m.janela->pedir_fecho());
  EXPECT_EQ(m.janela->operacoes(), Ops{"esconder"});
  EXPECT_FALSE(m.janela->visivel());
  ASSERT_EQ(m.amb.notificador->mostradas().size(), 1u);
  EXPECT_EQ(m.amb.notificador->mostradas()[0].titulo, "O Pratovia continua aberto");
  EXPECT_EQ(
      m.amb.notificador->mostradas()[0].corpo,
      "Está na área de notificação e continua a sincronizar. Para sair, use o menu do ícone.");

  // The window is closed once after being shown and once more while already hidden. Neither close
  // adds a second notification.
  mostrar_janela(m.app);
  EXPECT_FALSE(m.janela->pedir_fecho());
  EXPECT_FALSE(m.janela->pedir_fecho());
  EXPECT_FALSE(m.janela->destruida());
  EXPECT_EQ(m.amb.notificador->mostradas().size(), 1u);
  // This flag is what remembers that the tray notice was given, so it lives in the native state
  // and not in the window.
  EXPECT_TRUE(m.nativo->aviso_bandeja.load());
}

// Each round records four operations, one from the close and three from bringing the window back,
// so three rounds give the twelve in the list. The window counts as visible throughout, since it
// is iconified and not hidden.
TEST(Janela, WithoutATrayHostACloseIconifiesAndEveryCloseReplacesTheNoticeThatCanQuit) {
  Montagem m(/*minimizado=*/false, /*anfitriao=*/false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(m.janela->pedir_fecho());
    mostrar_janela(m.app);
  }
  // The extra parentheses around the list keep the preprocessor from taking its commas as
  // separators between macro arguments.
  EXPECT_EQ(m.janela->operacoes(),
            (Ops{"minimizar", "mostrar", "desminimizar", "focar", "minimizar", "mostrar",
                 "desminimizar", "focar", "minimizar", "mostrar", "desminimizar", "focar"}));
  EXPECT_TRUE(m.janela->visivel());
  EXPECT_FALSE(m.janela->destruida());
  // The fake keeps two lists: `avisos` for notices with a key and buttons, `mostradas` for plain
  // notifications. The notice for a missing tray goes to the first, the tray's own notice to the
  // second.
  const auto avisos = m.amb.notificador->avisos();
  ASSERT_EQ(avisos.size(), 3u);
  for (const auto& a : avisos) {
    EXPECT_EQ(a.chave, avisos[0].chave);  // each one replaces the one before
    EXPECT_EQ(a.titulo, "O Pratovia continua aberto");
    EXPECT_EQ(a.corpo,
              "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi "
              "minimizada e o Pratovia continua a sincronizar. Para sair, use «Sair do Pratovia» "
              "neste aviso.");
    EXPECT_EQ(a.acoes, (std::vector<plataforma::AcaoNotificacao>{{"sair", "Sair do Pratovia"}}));
  }
  // The notice without a tray must not use up the tray's one-time notice. Were the flag set here,
  // the user would get no explanation the first time the window really hides.
  EXPECT_FALSE(m.nativo->aviso_bandeja.load());

  // A host that appears later: the next close hides to the tray, with the tray's notice once.
  m.amb.bandejas->definir_anfitriao(true);
  // Both records are emptied so that the checks below count nothing from the three rounds above.
  m.janela->limpar_operacoes();
  m.amb.notificador->limpar();
  // Two closes with one return between them: the operations show two hides, the notifications a
  // single notice.
  EXPECT_FALSE(m.janela->pedir_fecho());
  mostrar_janela(m.app);
  EXPECT_FALSE(m.janela->pedir_fecho());
  EXPECT_EQ(m.janela->operacoes(),
            (Ops{"esconder", "mostrar", "desminimizar", "focar", "esconder"}));
  ASSERT_EQ(m.amb.notificador->mostradas().size(), 1u);
  EXPECT_EQ(
      m.amb.notificador->mostradas()[0].corpo,
      "Está na área de notificação e continua a sincronizar. Para sair, use o menu do ícone.");
  EXPECT_TRUE(m.amb.notificador->avisos().empty());
}

TEST(Janela, WithoutATrayHostOrButtonsTheNoticeStillSaysHowToQuit) {
  Montagem m(/*minimizado=*/false, /*anfitriao=*/false);
  // A notification server may not support buttons. The text then cannot point to one, so it names
  // the process to end instead, and the notice is sent with an empty action list.
  m.amb.notificador->definir_acoes(false);
  EXPECT_FALSE(m.janela->pedir_fecho());
  EXPECT_EQ(m.janela->operacoes(), Ops{"minimizar"});
  const auto avisos = m.amb.notificador->avisos();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].corpo,
            "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi "
            "minimizada e o Pratovia continua a sincronizar. Para sair, termine o processo "
            "pratovia-desktop no monitor do sistema.");
  EXPECT_TRUE(avisos[0].acoes.empty());
}

// With no tray the notice is the only way out: one that cannot be shown, at once (no session
// bus) or later (no server, no answer in time), leaves one warning that says how to quit, with
// the pid to send SIGTERM to, however many closes fail.
TEST(Janela, WithoutATrayHostANoticeNotShownLogsOnceHowToQuit) {
  // The three values are a notice that is shown, one refused during the call, and one accepted
  // first and reported as failed afterwards.
  enum class Falha { nenhuma, na_hora, depois };
  for (const Falha falha : {Falha::nenhuma, Falha::na_hora, Falha::depois}) {
    SCOPED_TRACE(static_cast<int>(falha));
    Montagem m(/*minimizado=*/false, /*anfitriao=*/false);
    log::Captura captura;
    m.amb.notificador->falhar(falha == Falha::na_hora);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(m.janela->pedir_fecho());
      // The late failure is reported after every close, so three failures reach the handler and
      // the single log record below proves that the repeats are suppressed.
      if (falha == Falha::depois) m.amb.notificador->falhar_ultimo_aviso("Timeout was reached");
    }
    EXPECT_EQ(m.janela->operacoes(), (Ops{"minimizar", "minimizar", "minimizar"}));
    // The fake records a notice even when showing it fails, so the count is three in all of the
    // cases: a failure does not stop later closes from trying again.
    EXPECT_EQ(m.amb.notificador->avisos().size(), 3u);

    // The expected text is built from the program's own message constant with this process's pid
    // filled in. `fmt::runtime` is there because the format string is not checked at compile time.
    const auto pid = static_cast<std::int64_t>(::getpid());
    const auto registos =
        captura.com_mensagem(fmt::format(fmt::runtime(MENSAGEM_SAIDA_SEM_AVISO), pid));
    if (falha == Falha::nenhuma) {
      EXPECT_TRUE(registos.empty());
      // With the notice shown there is no record, so the checks on `registos[0]` must be skipped.
      continue;
    }
    ASSERT_EQ(registos.size(), 1u);
    EXPECT_EQ(registos[0].nivel, log::Nivel::aviso);
    EXPECT_EQ(registos[0].alvo, "pratovia_desktop");
    EXPECT_NE(registos[0].mensagem.find(fmt::format("«kill {}» envia SIGTERM", pid)),
              std::string::npos);
    // No tray was reachable, and the program may have come from the menu or the session's
    // start: neither a menu nor the run script is named.
    EXPECT_NE(
        registos[0].mensagem.find("termine o processo pratovia-desktop no monitor do sistema"),
        std::string::npos);
    EXPECT_EQ(registos[0].mensagem.find("scripts/run"), std::string::npos);
    EXPECT_EQ(registos[0].mensagem.find("menu"), std::string::npos);
    ASSERT_NE(log::campo(registos[0], "pid"), nullptr);
    EXPECT_EQ(log::texto_valor(*log::campo(registos[0], "pid")), std::to_string(pid));
    ASSERT_NE(log::campo(registos[0], "erro"), nullptr);
    // An immediate failure carries the fake notifier's own error text, a late one the text handed
    // to `falhar_ultimo_aviso`. Both have to arrive unchanged in the record's field.
    EXPECT_EQ(log::texto_valor(*log::campo(registos[0], "erro")),
              falha == Falha::na_hora ? "sem servidor de notificações" : "Timeout was reached");
  }
}

// Both ways out must leave the same state: the quitting flag set and exactly one exit request,
// with code 0.
TEST(Janela, TheNoticesQuitButtonQuitsAsTheTraysQuitItemDoes) {
  for (const bool pelo_aviso : {true, false}) {
    SCOPED_TRACE(pelo_aviso ? "notice" : "tray");
    // The host is absent in the notice case, because a close gives the notice with the quit button
    // just when there is no tray. The tray case needs the host present.
    Montagem m(/*minimizado=*/false, /*anfitriao=*/!pelo_aviso);
    ASSERT_TRUE(criar_bandeja(m.app, EstadoPartilhado{}));
    if (pelo_aviso) {
      EXPECT_FALSE(m.janela->pedir_fecho());
      m.amb.notificador->acionar("outra");  // an action that is not quitting does nothing
      EXPECT_EQ(m.amb.laco->pedidos_saida(), 0);
      m.amb.notificador->acionar("sair");
    } else {
      m.amb.bandejas->clicar("sair");
    }
    EXPECT_TRUE(m.nativo->a_sair.load());
    EXPECT_EQ(m.amb.laco->pedidos_saida(), 1);
    EXPECT_EQ(m.amb.laco->codigo_saida(), 0);
    // Quitting: the close the exit makes goes through.
    EXPECT_TRUE(m.janela->pedir_fecho());
  }
}

// The table pairs the start option with the host. For example, minimised without a host gives a
// window that is visible and iconified, because hiding it would leave no icon to bring it back
// with. Without the option the host makes no difference.
TEST(Janela, StartedMinimisedTheWindowIsHiddenToATrayOrIconifiedWithoutOne) {
  struct Caso {
    bool minimizado, anfitriao, visivel, minimizada;
  };
  for (const Caso c : {Caso{false, true, true, false}, Caso{false, false, true, false},
                       Caso{true, true, false, false}, Caso{true, false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.minimizado << c.anfitriao);
    Montagem m(c.minimizado, c.anfitriao);
    EXPECT_EQ(m.janela->descricao().visivel, c.visivel);
    EXPECT_EQ(m.janela->descricao().minimizada, c.minimizada);
  }
  // No tray at all counts as no host.
  teste::Ambiente amb;
  auto servicos = amb.servicos({"pratovia-desktop", "--minimizado"});
  // A null tray service is a different case from a service without a host, and the window code has
  // to cope with both. It is set before the application is built from these services.
  servicos.bandejas = nullptr;
  Aplicacao app(servicos);
  ASSERT_TRUE(criar_janela_principal(app, true));
  EXPECT_TRUE(amb.janelas->criadas().at(0)->descricao().minimizada);
}

// Losing the host while the window is hidden would leave the user nothing to click, so the window
// comes back by itself. The three blocks cover a hidden window, a shown one and a program that is
// already quitting.
TEST(Janela, AWindowHiddenToATrayThatGoesAwayIsShownIconified) {
  {
    Montagem m(/*minimizado=*/true);
    m.amb.bandejas->definir_anfitriao(false);
    // Iconifying comes before showing, so the window is already iconified when it becomes visible
    // and does not open in front of the user.
    EXPECT_EQ(m.janela->operacoes(), (Ops{"minimizar", "mostrar"}));
    EXPECT_TRUE(m.janela->visivel());
    // A host that comes back changes nothing until the next close.
    m.janela->limpar_operacoes();
    m.amb.bandejas->definir_anfitriao(true);
    EXPECT_TRUE(m.janela->operacoes().empty());
  }
  {
    Montagem m;  // shown: it stays as the user left it
    m.amb.bandejas->definir_anfitriao(false);
    EXPECT_TRUE(m.janela->operacoes().empty());
  }
  {
    Montagem m(/*minimizado=*/true);  // quitting: the window is going
    m.nativo->a_sair = true;
    m.amb.bandejas->definir_anfitriao(false);
    EXPECT_TRUE(m.janela->operacoes().empty());
  }
}

// The quitting flag is the one difference from the first test. With it the handler lets the close
// destroy the window, without hiding it and without a notice.
TEST(Janela, WhenQuittingTheCloseGoesThrough) {
  Montagem m;
  m.nativo->a_sair = true;
  EXPECT_TRUE(m.janela->pedir_fecho());
  EXPECT_TRUE(m.janela->destruida());
  EXPECT_TRUE(m.janela->operacoes().empty());
  EXPECT_TRUE(m.amb.notificador->mostradas().empty());
}

TEST(Janela, ASecondLaunchBringsTheHiddenWindowForwardAndIgnoresItsArguments) {
  Montagem m(/*minimizado=*/true);
  EXPECT_FALSE(m.janela->visivel());
  // Although this launch asks for a minimised start, the running window is brought forward with
  // the same three operations as `mostrar_janela`.
  ao_segunda_instancia(m.app, {"pratovia-desktop", "--minimizado"}, "/tmp");
  EXPECT_EQ(m.janela->operacoes(), (Ops{"mostrar", "desminimizar", "focar"}));
  EXPECT_TRUE(m.janela->visivel());
}

// The fake records an operation when it is asked for, even if it then fails. Finding all three
// shows that an error in one does not end the sequence.
TEST(Janela, FailedWindowOperationsDoNotStopTheNextOnes) {
  Montagem m;
  m.janela->falhar_operacoes(true);
  mostrar_janela(m.app);
  EXPECT_EQ(m.janela->operacoes(), (Ops{"mostrar", "desminimizar", "focar"}));
}

TEST(Janela, SignInReturnNavigatesToTheDashboardThenBringsTheWindowForward) {
  struct Caso {
    std::optional<std::uint16_t> porta;
    bool com_ponte;
    std::string caminho;
    Ops esperadas;
  };
  // A sign-in return restores the window before showing it, while `mostrar_janela` shows it first.
  // The two orders are checked separately, so a change that merges them breaks one of these tests.
  const Ops frente{"desminimizar", "mostrar", "focar"};
  auto com = [&](std::string url) {
    Ops o{"navegar " + url};
    o.insert(o.end(), frente.begin(), frente.end());
    return o;
  };
  // The last rows trace the encoding. The two UTF-8 bytes of "ã" become %C3%A3, and of two "#" the
  // first stays as the fragment mark while the second becomes %23. In "%2F" the percent sign
  // already starts a valid escape and is kept. In "50%&" and "%zz" no two hex digits follow it, so
  // it becomes %25.
  const Caso casos[] = {
      {3000, true, "/dashboard/pedidos", com("http://localhost:3000/dashboard/pedidos")},
      {3000, true, "/login?error=acesso_negado",
       com("http://localhost:3000/login?error=acesso_negado")},
      {std::nullopt, true, "/dashboard", frente},   // the dashboard is not up
      {std::nullopt, false, "/dashboard", frente},  // no Ponte registered
      // What an address cannot hold is percent-encoded, the rest left as it came.
      {3000, true, "/a b", com("http://localhost:3000/a%20b")},
      {3000, true, "/login?error=Conta desativada",
       com("http://localhost:3000/login?error=Conta%20desativada")},
      {3000, true, "/clientes/Jo\xc3\xa3o?q=\"x\"\t|{}#f#g",
       com("http://localhost:3000/clientes/Jo%C3%A3o?q=%22x%22%09%7C%7B%7D#f%23g")},
      {3000, true, "/a%2Fb?x=50%&y=%zz", com("http://localhost:3000/a%2Fb?x=50%25&y=%25zz")},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caminho);
    Montagem m;
    if (c.com_ponte) m.com_porta_dashboard(c.porta);
    ao_regresso_login(m.app, c.caminho);
    EXPECT_TRUE(m.janela->operacoes().empty());  // posted, not run on the caller's thread
    // One return posts one task, which does both the navigation and the bringing forward.
    EXPECT_EQ(m.amb.laco->correr_pendentes(), 1);
    EXPECT_EQ(m.janela->operacoes(), c.esperadas);
  }
}

// Both returns are posted while the port is still unset and must nevertheless navigate. Had the
// port been captured at posting time, neither would have gone anywhere.
TEST(Janela, TheDashboardPortIsReadWhenTheTaskRuns) {
  Montagem m;
  m.com_porta_dashboard(std::nullopt);
  ao_regresso_login(m.app, "/um");
  ao_regresso_login(m.app, "/dois");
  {
    // The Ponte is shared by now, so the port is written under its lock. The block ends first, so
    // the lock is released before the pending tasks run.
    auto ponte = m.app.estado<Ponte>();
    std::lock_guard lock(ponte->guarda_porta_dashboard);
    ponte->porta_dashboard = 3100;
  }
  m.amb.laco->correr_pendentes();
  // The tasks run in the order they were posted: "/um" is the first operation recorded, and
  // "/dois" is where the window ends up.
  EXPECT_EQ(m.janela->url_atual(), "http://localhost:3100/dois");
  auto ops = m.janela->operacoes();
  EXPECT_EQ(ops[0], "navegar http://localhost:3100/um");
}

// Covers two kinds of absence: an application with no window, where the calls must simply return,
// and an ended loop, where a posted return is dropped and no task is left to run.
TEST(Janela, WithoutAWindowOrALoopNothingHappens) {
  Ambiente amb;
  Aplicacao app(amb.servicos());
  mostrar_janela(app);
  abrir_no_painel(app, "/x");
  Montagem m;
  m.com_porta_dashboard(3000);
  m.amb.laco->terminar();
  ao_regresso_login(m.app, "/x");
  EXPECT_EQ(m.amb.laco->correr_pendentes(), 0);
  EXPECT_TRUE(m.janela->operacoes().empty());
}

TEST(Janela, InstalledCallbacksReachTheWindowAndTheNotifier) {
  Montagem m;
  auto estado = criar_estado(ler_configuracao(m.amb.pasta_dados(), PORTA_PADRAO));
  ASSERT_TRUE(estado);
  instalar_callbacks(m.app, *estado);
  EXPECT_TRUE(chamar_retorno_login(*estado, "/dashboard"));
  m.amb.laco->correr_pendentes();
  // No Ponte was registered here, so there is no port to navigate to and the window is just
  // brought forward.
  EXPECT_EQ(m.janela->operacoes(), (Ops{"desminimizar", "mostrar", "focar"}));
  notificar_ouvinte(*estado, FicouOffline{2});
  ASSERT_EQ(m.amb.notificador->mostradas().size(), 1u);
  EXPECT_EQ(m.amb.notificador->mostradas()[0].titulo, "Sem internet");
  teste::largar_callbacks(*estado);
}

TEST(Janela, TheWindowAndTheProgramsDefaultGetTheManifestsIconAtEachSize) {
  auto contexto = manifesto::gerar_contexto();
  ASSERT_TRUE(contexto);
  // A copy of the manifest, so that removing the icon leaves the original intact for the other
  // half of the test.
  auto sem_icone = std::make_shared<manifesto::ApplicationManifest>(**contexto);
  sem_icone->default_window_icon.reset();
  for (bool com_icone : {true, false}) {
    SCOPED_TRACE(com_icone);
    Ambiente amb;
    auto servicos = amb.servicos();
    servicos.contexto = com_icone ? *contexto : sem_icone;
    Aplicacao app(servicos);
    ASSERT_TRUE(criar_janela_principal(app, false));
    const auto& icones = amb.janelas->criadas().at(0)->descricao().icones;
    EXPECT_EQ(amb.janelas->icones_padrao(), icones);
    if (!com_icone) {
      // A manifest without its icon leaves the system's own.
      EXPECT_TRUE(icones.empty());
      continue;
    }
    std::vector<std::uint32_t> lados;
    for (const auto& i : icones) lados.push_back(i.largura);
    // 32 comes first because it is the manifest's own icon, compared pixel for pixel below. The
    // other sizes follow in ascending order, so sorting the whole list would break the
    // expectation.
    EXPECT_EQ(lados, (std::vector<std::uint32_t>{32, 16, 24, 48, 64, 128, 256}));
    const auto& padrao = *(*contexto)->default_window_icon;
    EXPECT_EQ(icones.at(0), (plataforma::IconeRgba{padrao.rgba, padrao.width, padrao.height}));
  }
}

}  // namespace
}  // namespace pratovia::desktop
