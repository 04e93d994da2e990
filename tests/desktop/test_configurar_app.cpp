// The set-up step: its stages run in order, hand their values on, and a failing stage ends
// start-up before the later ones run.

#include <gtest/gtest.h>

#include <fstream>

#include "core/armazenamento/armazenamento.hpp"
#include "desktop/configurar_app.hpp"
#include "desktop/janela.hpp"
#include "desktop/ponte.hpp"
#include "manifest/concessoes.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

using teste::Ambiente;

bool ranhura_vazia(const EstadoPartilhado& e) {
  std::lock_guard lock(e.ouvinte->mutex);
  return e.ouvinte->funcao == nullptr;
}

TEST(ConfigurarApp, StagesRunInOrderAndLeaveEverythingInPlace) {
  Ambiente amb;
  auto servicos = amb.servicos();
  std::shared_ptr<Aplicacao> app_ref;
  // At the server's start the store is open, and no callback, Ponte or window exists yet.
  servicos.iniciar_servidor = [&](const Aplicacao& app,
                                  EstadoPartilhado estado) -> Resultado<std::uint16_t> {
    amb.diario->anotar("servidor");
    EXPECT_NE(app.estado<EstadoNativo>(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(amb.pasta_dados() / "pratovia.zorv"));
    EXPECT_TRUE(ranhura_vazia(estado));
    EXPECT_EQ(app.estado<Ponte>(), nullptr);
    EXPECT_TRUE(amb.janelas->criadas().empty());
    // A port other than the default, so the check on Ponte below shows that the server's own
    // answer was handed on.
    return std::uint16_t{4321};
  };
  servicos.iniciar_sincronizacao = [&](EstadoPartilhado estado) {
    amb.diario->anotar("sincronizacao");
    // Still empty after the server has started, so the callbacks are connected only once both
    // services have been launched.
    EXPECT_TRUE(ranhura_vazia(estado));
  };
  Aplicacao app(std::move(servicos));

  ASSERT_TRUE(configurar_app(app));

  EXPECT_EQ(amb.diario->ler(), (std::vector<std::string>{"servidor", "sincronizacao"}));
  auto ponte = app.estado<Ponte>();
  ASSERT_NE(ponte, nullptr);
  EXPECT_EQ(ponte->porta_servidor, 4321);
  // The set-up leaves the dashboard port unset.
  EXPECT_FALSE(ler_porta_dashboard(*ponte));
  EXPECT_EQ(ponte->estado.armazenamento->caminho, amb.pasta_dados() / "pratovia.zorv");
  // The configuration keeps the default port while Ponte holds the one the server returned, here
  // 4321. Code that needs the port in use has to read Ponte.
  EXPECT_EQ(ponte->estado.configuracao->porta, PORTA_PADRAO);
  EXPECT_FALSE(ranhura_vazia(ponte->estado));
  {
    // The login callback has a slot of its own with its own mutex, separate from the listener's.
    std::lock_guard lock(ponte->estado.retorno_login->mutex);
    EXPECT_NE(ponte->estado.retorno_login->funcao, nullptr);
  }

  auto nativo = app.estado<EstadoNativo>();
  ASSERT_NE(nativo, nullptr);
  EXPECT_FALSE(nativo->a_sair.load());
  EXPECT_FALSE(nativo->aviso_bandeja.load());

  auto janelas = amb.janelas->criadas();
  ASSERT_EQ(janelas.size(), 1u);
  const auto& d = janelas[0]->descricao();
  EXPECT_EQ(d.rotulo, "principal");
  EXPECT_EQ(d.titulo, "Pratovia");
  EXPECT_EQ(d.url, manifesto::URL_PAGINA_INICIAL);
  EXPECT_EQ(std::pair(d.largura, d.altura), std::pair(1280, 820));
  EXPECT_EQ(std::pair(d.largura_minima, d.altura_minima), std::pair(1024, 680));
  EXPECT_TRUE(d.maximizada);
  EXPECT_TRUE(d.centrada);
  EXPECT_TRUE(d.visivel);
  // The look-up must return the very window that was created, not an equal one.
  EXPECT_EQ(janela_principal(app), janelas[0]);

  // The marker shows that the cache clean-up is part of the set-up and ran on this same data
  // folder.
  std::ifstream marca(amb.pasta_dados() / "versao-webview.txt");
  std::string conteudo((std::istreambuf_iterator<char>(marca)), {});
  EXPECT_EQ(conteudo, "0.5.0");
  teste::largar_callbacks(ponte->estado);
}

TEST(ConfigurarApp, MinimisedOnlyForTheExactArgument) {
  struct Caso {
    std::vector<std::string> argumentos;
    bool minimizado;
  };
  // The argument may stand anywhere in the list but has to match whole and in the same case, so a
  // trailing space, a value after an equals sign or one stray byte is enough to miss it.
  const Caso casos[] = {
      {{"pratovia-desktop"}, false},
      {{"pratovia-desktop", "--minimizado"}, true},
      {{"pratovia-desktop", "-v", "--minimizado", "outro"}, true},
      {{"--minimizado"}, true},  // the program's own path is scanned too
      {{"pratovia-desktop", "--MINIMIZADO"}, false},
      {{"pratovia-desktop", "--minimizado "}, false},
      {{"pratovia-desktop", "--minimizado=1"}, false},
      {{"pratovia-desktop", "--minimizad"}, false},
      {{"pratovia-desktop", "x--minimizado"}, false},
      {{"pratovia-desktop", "--minimizado\xff"}, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.argumentos.back());
    EXPECT_EQ(arrancou_minimizado(caso.argumentos), caso.minimizado);
  }

  Ambiente amb;
  // The same argument taken through the whole set-up: the window is still created, only hidden,
  // both in its description and in its actual state.
  Aplicacao app(amb.servicos({"pratovia-desktop", "--minimizado"}));
  ASSERT_TRUE(configurar_app(app));
  ASSERT_EQ(amb.janelas->criadas().size(), 1u);
  EXPECT_FALSE(amb.janelas->criadas()[0]->descricao().visivel);
  EXPECT_FALSE(amb.janelas->criadas()[0]->visivel());
  teste::largar_callbacks(app.estado<Ponte>()->estado);
}

TEST(ConfigurarApp, ADataFolderThatCannotBeMadeEndsStartUpWithTheStoresText) {
  Ambiente amb;
  // A plain file where the data folder's parent should be.
  std::filesystem::create_directories(amb.pasta.caminho());
  std::ofstream(amb.pasta.caminho() / "dados") << "x";
  Aplicacao app(amb.servicos());

  auto r = configurar_app(app);
  ASSERT_FALSE(r);
  // texto() gives the outer message alone. The cause, Not a directory, is added only by
  // mensagem_falha_configuracao, so a log line built from texto() would lose the reason.
  EXPECT_EQ(r.error().texto(),
            "não foi possível criar a pasta de dados " + amb.pasta_dados().string());
  // With its cause: the message says why the folder could not be made.
  EXPECT_EQ(mensagem_falha_configuracao(r.error()),
            "Failed to setup app: não foi possível criar a pasta de dados " +
                amb.pasta_dados().string() + ": Not a directory");
  EXPECT_TRUE(amb.diario->ler().empty());
  EXPECT_TRUE(amb.janelas->criadas().empty());
  EXPECT_EQ(app.estado<Ponte>(), nullptr);
  EXPECT_NE(app.estado<EstadoNativo>(), nullptr);  // stage 1 ran
}

TEST(ConfigurarApp, AnUnresolvableDataFolderEndsStartUpWithTheResolversError) {
  Ambiente amb;
  auto servicos = amb.servicos();
  servicos.pasta_dados = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("não foi possível encontrar a pasta pessoal do utilizador");
  };
  Aplicacao app(std::move(servicos));
  auto r = configurar_app(app);
  ASSERT_FALSE(r);
  // The resolver's text passes through unchanged, and start-up ends before any service is launched
  // or any folder is made.
  EXPECT_EQ(r.error().texto(), "não foi possível encontrar a pasta pessoal do utilizador");
  EXPECT_TRUE(amb.diario->ler().empty());
  EXPECT_FALSE(std::filesystem::exists(amb.pasta_dados()));
}

TEST(ConfigurarApp, AStoreHeldByAnotherOpenerEndsStartUpBeforeTheServer) {
  Ambiente amb;
  // Held until the end of the test, because the open store is what makes the second opening fail.
  // Letting it go early would let start-up carry on.
  auto aberto = abrir_armazenamento(amb.pasta_dados());
  ASSERT_TRUE(aberto);
  Aplicacao app(amb.servicos());
  auto r = configurar_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto(),
            "não foi possível abrir " + (amb.pasta_dados() / "pratovia.zorv").string());
  EXPECT_TRUE(amb.diario->ler().empty());
  EXPECT_TRUE(amb.janelas->criadas().empty());
}

TEST(ConfigurarApp, AServerThatBindsNoPortEndsStartUpBeforeTheWorkerAndTheWindow) {
  Ambiente amb;
  auto servicos = amb.servicos();
  const std::string texto = "não foi possível abrir o servidor local nas portas 4317–4326: ocupada";
  servicos.iniciar_servidor = [&](const Aplicacao&, EstadoPartilhado) -> Resultado<std::uint16_t> {
    amb.diario->anotar("servidor");
    return std::unexpected(erro_simples(texto));
  };
  Aplicacao app(std::move(servicos));
  auto r = configurar_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto(), texto);
  // The diary ends at the server, so the synchronisation was never started, and with no Ponte
  // registered there is nothing to disconnect.
  EXPECT_EQ(amb.diario->ler(), std::vector<std::string>{"servidor"});
  EXPECT_TRUE(amb.janelas->criadas().empty());
  EXPECT_EQ(app.estado<Ponte>(), nullptr);
}

TEST(ConfigurarApp, AWindowThatCannotBeBuiltEndsStartUpAfterTheServices) {
  Ambiente amb;
  amb.janelas->falhar_com("sem ecrã");
  Aplicacao app(amb.servicos());
  auto r = configurar_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto(), "sem ecrã");
  // Both services are already running when the window fails, so this failure comes later than the
  // others and leaves more behind.
  EXPECT_EQ(amb.diario->ler(), (std::vector<std::string>{"servidor", "sincronizacao"}));
  ASSERT_NE(app.estado<Ponte>(), nullptr);  // registered before the window
  // The failure does not take Ponte out of the application, so its callbacks are dropped here just
  // as after a successful start.
  teste::largar_callbacks(app.estado<Ponte>()->estado);
}

TEST(ConfigurarApp, VerbatimPrefixIsDroppedExactly) {
  struct Caso {
    std::string entrada, saida;
  };
  const Caso casos[] = {
      {R"(\\?\C:\x)", R"(C:\x)"},
      {R"(\\?\UNC\srv\sh\x)", R"(\\srv\sh\x)"},
      {R"(\\?\unc\srv\sh)", R"(unc\srv\sh)"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {R"(C:\x)", R"(C:\x)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {"/home/u/.local/share/ao.pratovia.desktop", "/home/u/.local/share/ao.pratovia.desktop"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    // native() returns the path's stored string with no change of separators, so the comparison is
    // exact.
    EXPECT_EQ(sem_prefixo_verbatim(c.entrada).native(), c.saida);
  }
  // A path that is not valid UTF-8 and has no prefix comes back as it was, not as its text.
  EXPECT_EQ(sem_prefixo_verbatim("/a/\xff").native(), "/a/\xff");
}

TEST(ConfigurarApp, ACloudAddressThatIsNotHttpOrHttpsIsKeptWithAWarning) {
  struct Caso {
    std::string url;
    bool avisa;
  };
  const Caso casos[] = {
      {"https://api.pratovia.ao", false},
      {"http://127.0.0.1:9", false},
      {"https://staging.exemplo.ao/v1", false},
      {"HTTPS://api.pratovia.ao", false},  // a scheme is case-insensitive
      {"127.0.0.1:1", true},
      {"localhost:27480", true},  // "localhost" read as a scheme
      {"api.pratovia.ao", true},
      {"ftp://api.pratovia.ao", true},
      {"file:///tmp/x", true},
      {"https://", true},
      {"", true},
      {"https://api.pratovia.ao\n/x", true},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(aviso_cloud_url(c.url).has_value(), c.avisa) << c.url;
  }
  // The text names the variable, quotes the value and says what follows from it. Comparing the
  // optional with a string also fails when there is no warning at all.
  EXPECT_EQ(aviso_cloud_url("127.0.0.1:1"),
            "PRATOVIA_CLOUD_URL=\"127.0.0.1:1\" não é um endereço http:// nem https://: as "
            "operações ficam à espera");
  // Outside input: a line break cannot start a log line of its own.
  EXPECT_EQ(aviso_cloud_url("x\nINFO y").value().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pratovia::desktop
