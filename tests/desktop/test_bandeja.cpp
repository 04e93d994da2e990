// The tray: the menu it builds, each entry's handler, the icon's clicks, the sync action and
// the autostart entry behind "Iniciar com a sessão".

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/estado/estado.hpp"
#include "desktop/bandeja.hpp"
#include "desktop/entrada.hpp"
#include "desktop/janela.hpp"
#include "desktop/linha_estado.hpp"
#include "desktop/nativo.hpp"
#include "desktop/ponte.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/plataforma_falsa/arranque_gravador.hpp"

namespace pratovia::desktop {
namespace {

using plataforma::EntradaMenuBandeja;
using plataforma::EventoIconeBandeja;
using plataforma::JanelaFalsa;
using Ops = std::vector<std::string>;
namespace fs = std::filesystem;

// An application with the tray built over the fakes, and optionally the window.
struct Montagem {
  teste::Ambiente amb;
  Aplicacao app{amb.servicos()};
  std::shared_ptr<EstadoNativo> nativo = std::make_shared<EstadoNativo>();
  std::shared_ptr<JanelaFalsa> janela;

  explicit Montagem(bool arranque_ativo = false, bool com_janela = true) {
    if (arranque_ativo) (void)amb.arranque->ativar();
    app.gerir(nativo);
    auto r = criar_bandeja(app, EstadoPartilhado{});
    EXPECT_TRUE(r.has_value());
    if (com_janela) {
      auto criada = criar_janela_principal(app, false);
      EXPECT_TRUE(criada.has_value());
      janela = std::dynamic_pointer_cast<JanelaFalsa>(*criada);
      janela->limpar_operacoes();
    }
  }
  std::shared_ptr<plataforma::ItemBandejaGravador> item(std::string_view id) const {
    return amb.bandejas->item(std::string(id));
  }
};

TEST(Bandeja, BuildsTheNineEntriesInOrderAndStoresTheStatusItem) {
  Montagem m;
  const auto& d = m.amb.bandejas->descricao();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->id, "pratovia");
  EXPECT_EQ(d->dica, "Pratovia");
  using T = EntradaMenuBandeja::Tipo;
  struct Esperada {
    T tipo;
    std::string id, texto;
    bool ativo;
  };
  const std::vector<Esperada> esperadas = {
      {T::item, "abrir", "Abrir Pratovia", true},
      {T::separador, "", "", true},
      {T::item, "estado", "A verificar a ligação…", false},
      {T::item, "sincronizar", "Sincronizar agora", true},
      {T::item, "historico", "Histórico deste computador", true},
      {T::separador, "", "", true},
      {T::marcavel, "arranque", "Iniciar com a sessão", true},
      {T::separador, "", "", true},
      {T::item, "sair", "Sair do Pratovia", true},
  };
  ASSERT_EQ(d->menu.size(), esperadas.size());
  for (std::size_t i = 0; i < esperadas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d->menu[i].tipo, esperadas[i].tipo);
    EXPECT_EQ(d->menu[i].id, esperadas[i].id);
    EXPECT_EQ(d->menu[i].texto, esperadas[i].texto);
    EXPECT_EQ(d->menu[i].ativo, esperadas[i].ativo);
  }
  EXPECT_FALSE(d->menu[6].marcado);

  // The status line now reaches the tray's item.
  definir_texto_estado(m.app, "Com internet");
  m.amb.laco->correr_pendentes();
  EXPECT_EQ(m.item("estado")->textos(), Ops{"Com internet"});
}

TEST(Bandeja, TheCheckMarkStartsAsTheAutostartQueryAnswers) {
  EXPECT_TRUE(Montagem(true).amb.bandejas->descricao()->menu[6].marcado);
  Montagem falha(false, false);
  // A failed query: unchecked, and set-up goes on.
  falha.amb.arranque->falhar_consulta(true);
  EXPECT_TRUE(criar_bandeja(falha.app, EstadoPartilhado{}).has_value());
  EXPECT_FALSE(falha.amb.bandejas->descricao()->menu[6].marcado);
}

TEST(Bandeja, ATrayThatCannotBeBuiltFailsTheStep) {
  teste::Ambiente amb;
  amb.bandejas->falhar(true);
  Aplicacao app(amb.servicos());
  auto r = criar_bandeja(app, EstadoPartilhado{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem, "bandeja recusada");
}

TEST(Bandeja, QuitSetsTheFlagFirstAndExitsWithZeroStoppingTheDashboard) {
  Montagem m;
  auto ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
  struct Processo final : ProcessoDashboard {
    std::shared_ptr<Ops> passos;
    void terminar() override { passos->push_back("terminar"); }
    void esperar() override { passos->push_back("esperar"); }
  };
  auto passos = std::make_shared<Ops>();
  auto processo = std::make_unique<Processo>();
  processo->passos = passos;
  ponte->processo_dashboard = std::move(processo);
  m.app.gerir(ponte);

  m.amb.bandejas->clicar("sair");
  EXPECT_TRUE(m.nativo->a_sair.load());
  EXPECT_EQ(m.amb.laco->pedidos_saida(), 1);
  EXPECT_EQ(m.amb.laco->codigo_saida(), 0);
  // With the flag set the window's close is no longer turned into a hide.
  EXPECT_TRUE(m.janela->pedir_fecho());
  // The shell's exit event that follows ends the dashboard's child.
  ao_evento_app(m.app, EventoApp::saida);
  EXPECT_EQ(*passos, (Ops{"terminar", "esperar"}));

  // Without EstadoNativo the exit is still asked for.
  teste::Ambiente amb;
  Aplicacao app(amb.servicos());
  ao_menu_bandeja(app, EstadoPartilhado{}, nullptr, "sair");
  EXPECT_EQ(amb.laco->codigo_saida(), 0);
}

TEST(Bandeja, OpenAndTheIconsReleasedLeftClickBringTheWindowForward) {
  Montagem m;
  const Ops adiante{"mostrar", "desminimizar", "focar"};
  m.amb.bandejas->clicar("abrir");
  EXPECT_EQ(m.janela->operacoes(), adiante);

  using E = EventoIconeBandeja;
  const std::vector<std::pair<E, bool>> casos = {
      {{E::Tipo::clique, E::Botao::esquerdo, E::Estado::solto}, true},
      {{E::Tipo::clique, E::Botao::esquerdo, E::Estado::premido}, false},
      {{E::Tipo::clique, E::Botao::direito, E::Estado::solto}, false},
      {{E::Tipo::clique, E::Botao::meio, E::Estado::solto}, false},
      {{E::Tipo::duplo_clique, E::Botao::esquerdo, E::Estado::solto}, false},
      {{E::Tipo::entrar, E::Botao::esquerdo, E::Estado::solto}, false},
      {{E::Tipo::mover, E::Botao::esquerdo, E::Estado::solto}, false},
      {{E::Tipo::sair, E::Botao::esquerdo, E::Estado::solto}, false},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(i);
    m.janela->limpar_operacoes();
    m.amb.bandejas->evento_icone(casos[i].first);
    EXPECT_EQ(m.janela->operacoes(), casos[i].second ? adiante : Ops{});
  }

  // Other ids, the disabled status line among them, do nothing.
  m.janela->limpar_operacoes();
  for (const char* id : {"estado", "", "Sair", "sair ", "xyz"}) m.amb.bandejas->clicar(id);
  EXPECT_TRUE(m.janela->operacoes().empty());
  EXPECT_EQ(m.amb.laco->pedidos_saida(), 0);
}

TEST(Bandeja, TheAutostartToggleFlipsTheStateAndTheMarkFollowsTheRequery) {
  Montagem m(true);
  auto item = m.item("arranque");
  m.amb.bandejas->clicar("arranque");
  EXPECT_FALSE(m.amb.arranque->estado());
  EXPECT_FALSE(item->marcado());
  m.amb.bandejas->clicar("arranque");
  EXPECT_TRUE(m.amb.arranque->estado());
  EXPECT_TRUE(item->marcado());
  EXPECT_EQ(m.amb.arranque->chamadas(),
            (Ops{"ativar", "ativo", "ativo", "desativar", "ativo", "ativo", "ativar", "ativo"}));

  // A failed enable: the re-query says not enabled and the mark ends cleared.
  m.amb.bandejas->clicar("arranque");
  m.amb.arranque->falhar_ativar(true);
  m.amb.bandejas->clicar("arranque");
  EXPECT_FALSE(item->marcado());
  // A failed query: counts as not enabled, so enable is asked; the mark ends cleared.
  m.amb.arranque->falhar_ativar(false);
  m.amb.arranque->falhar_consulta(true);
  m.amb.bandejas->clicar("arranque");
  EXPECT_TRUE(m.amb.arranque->estado());
  EXPECT_FALSE(item->marcado());
}

TEST(Bandeja, HistoryComesForwardAndNavigatesOnlyOnceTheDashboardAnswered) {
  Montagem m;
  const Ops adiante{"mostrar", "desminimizar", "focar"};
  m.amb.bandejas->clicar("historico");  // no Ponte
  EXPECT_EQ(m.janela->operacoes(), adiante);

  auto ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
  m.app.gerir(ponte);
  m.janela->limpar_operacoes();
  m.amb.bandejas->clicar("historico");  // no port yet
  EXPECT_EQ(m.janela->operacoes(), adiante);

  ponte->porta_dashboard = 5123;
  m.janela->limpar_operacoes();
  m.amb.bandejas->clicar("historico");
  Ops navega = adiante;
  navega.push_back("navegar http://localhost:5123/dashboard/desktop/historico");
  EXPECT_EQ(m.janela->operacoes(), navega);

  // No window: nothing happens, and nothing fails.
  Montagem sem(false, false);
  sem.app.gerir(ponte);
  sem.amb.bandejas->clicar("historico");
}

// A shared state on a temporary store and the given cloud.
EstadoPartilhado estado_com_nuvem(const fs::path& pasta, const std::string& url) {
  Configuracao c;
  c.cloud_url = url;
  c.pasta_dados = pasta;
  c.tempo_limite_pedido = std::chrono::seconds(2);
  OpcoesEstado o;
  auto e = criar_estado(std::move(c), std::move(o));
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Notifications asked for on the run-time's threads are shown on the main thread: the test's
// own, which runs the loop's tasks while it waits.
bool esperar_notificacoes(const teste::Ambiente& amb, std::size_t n) {
  for (int i = 0; i < 200 && amb.notificador->mostradas().size() < n; ++i) {
    amb.laco->correr_pendentes();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return amb.notificador->mostradas().size() >= n;
}

TEST(Bandeja, SyncNowRunsTheGuardedPassAndNotifiesItsOutcome) {
  Montagem m;
  testing::FakeCloud nuvem;
  const auto offline = estado_com_nuvem(m.amb.pasta.caminho() / "a", "http://127.0.0.1:1");
  const auto online = estado_com_nuvem(m.amb.pasta.caminho() / "b", nuvem.url());
  auto correr = [&](const EstadoPartilhado& e) {
    boost::asio::co_spawn(m.app.tempo_execucao(), sincronizar_agora(m.app, e),
                          boost::asio::use_future)
        .get();
  };

  // A pass already running: the guard answers busy and nothing is shown.
  online.sincronizando->store(true);
  correr(online);
  EXPECT_TRUE(m.amb.notificador->mostradas().empty());
  online.sincronizando->store(false);

  // Through the menu, as the user clicks: the task runs on the shell's run-time.
  ao_menu_bandeja(m.app, offline, nullptr, "sincronizar");
  ASSERT_TRUE(esperar_notificacoes(m.amb, 1));
  correr(online);
  ASSERT_TRUE(esperar_notificacoes(m.amb, 2));
  using N = plataforma::NotificacaoMostrada;
  EXPECT_EQ(m.amb.notificador->mostradas(),
            (std::vector<N>{{"Sem internet", "Ligue a internet para enviar o que está guardado."},
                            {"Tudo em dia", "Não há nada por enviar."}}));
  // The status line is left alone.
  EXPECT_TRUE(m.item("estado")->textos().empty());
  m.app.parar_tempo_execucao();
}

TEST(ArranqueXdg, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"/usr/bin/pratovia-desktop", R"("/usr/bin/pratovia-desktop")"},
      {"/home/a b/Pratovia App/p", R"("/home/a b/Pratovia App/p")"},
      {R"(/x/"q"$`)", R"("/x/\\"q\\"\\$\\`")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/x/100%", R"("/x/100%%")"},
      {"--minimizado", R"("--minimizado")"},
  };
  for (const auto& [entrada, esperado] : casos) {
    auto r = plataforma::argumento_exec(entrada);
    ASSERT_TRUE(r.has_value()) << entrada;
    EXPECT_EQ(*r, esperado) << entrada;
  }
  EXPECT_FALSE(plataforma::argumento_exec("/x\ny").has_value());
}

TEST(ArranqueXdg, EnableWritesTheEntryAtomicallyAndDisableRemovesIt) {
  teste::PastaTemporaria pasta;
  const fs::path autostart = pasta.caminho() / "config" / "autostart";
  plataforma::ArranqueXdg a(autostart, "ao.pratovia.desktop", "Pratovia",
                            "/opt/Pratovia App/pratovia-desktop", {"--minimizado"});
  EXPECT_EQ(a.ativo(), false);
  EXPECT_TRUE(a.desativar().has_value());  // nothing to remove is fine
  ASSERT_TRUE(a.ativar().has_value());
  EXPECT_EQ(a.ativo(), true);
  EXPECT_EQ(a.caminho_entrada(), autostart / "ao.pratovia.desktop.desktop");
  std::ifstream f(a.caminho_entrada());
  std::stringstream texto;
  texto << f.rdbuf();
  EXPECT_EQ(texto.str(),
            "[Desktop Entry]\nType=Application\nName=Pratovia\n"
            "Exec=\"/opt/Pratovia App/pratovia-desktop\" \"--minimizado\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Only the entry is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);
  ASSERT_TRUE(a.ativar().has_value());  // a second enable replaces it
  ASSERT_TRUE(a.desativar().has_value());
  EXPECT_EQ(a.ativo(), false);
  EXPECT_FALSE(fs::exists(a.caminho_entrada()));

  // A folder that cannot be made: enabling fails and leaves the state as it was.
  std::ofstream(pasta.caminho() / "ficheiro") << "x";
  plataforma::ArranqueXdg b(pasta.caminho() / "ficheiro" / "autostart", "n", "N", "/p", {});
  EXPECT_FALSE(b.ativar().has_value());
  EXPECT_EQ(b.ativo(), false);
}

TEST(ArranqueXdg, TheTrayToggleWritesAndRemovesTheRealEntry) {
  teste::PastaTemporaria pasta;
  teste::Ambiente amb;
  auto servicos = amb.servicos();
  auto xdg = std::make_shared<plataforma::ArranqueXdg>(pasta.caminho() / "autostart", "p", "P",
                                                       "/p", std::vector<std::string>{});
  servicos.arranque = xdg;
  Aplicacao app(std::move(servicos));
  ASSERT_TRUE(criar_bandeja(app, EstadoPartilhado{}).has_value());
  auto item = amb.bandejas->item("arranque");
  amb.bandejas->clicar("arranque");
  EXPECT_TRUE(fs::exists(xdg->caminho_entrada()));
  EXPECT_TRUE(item->marcado());
  amb.bandejas->clicar("arranque");
  EXPECT_FALSE(fs::exists(xdg->caminho_entrada()));
  EXPECT_FALSE(item->marcado());
}

}  // namespace
}  // namespace pratovia::desktop
