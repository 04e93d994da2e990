// The entry: the log output's filter and colours from the environment, and the exit handler.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <sstream>

#include "core/log/log.hpp"
#include "core/log/saida.hpp"
#include "desktop/entrada.hpp"
#include "desktop/ponte.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop {
namespace {

ConsultaAmbiente ambiente(std::map<std::string, std::string> valores) {
  return [valores](std::string_view nome) -> std::optional<std::string> {
    auto it = valores.find(std::string(nome));
    if (it == valores.end()) return std::nullopt;
    return it->second;
  };
}

// The lines written with this environment for one record of each kind.
std::string saida_com(std::map<std::string, std::string> valores) {
  // Declared before the sink, which keeps a reference to it. The true passed with it makes the
  // sink flush after each record.
  std::ostringstream texto;
  auto destino = std::make_shared<spdlog::sinks::ostream_sink_mt>(texto, true);
  EXPECT_TRUE(configurar_log(ambiente(std::move(valores)), destino));
  log::depuracao("pratovia_core::sincronizacao", "depuracao do nucleo");
  log::depuracao("pratovia_desktop", "depuracao do desktop");
  log::info("pratovia_desktop", "informacao do desktop", {{"porta", 4317}});
  log::aviso("outro", "aviso de outro");
  log::erro("outro", "erro de outro");
  // Removed before returning, since the sink writes to a local stream and the next configurar_log
  // would otherwise be refused.
  log::remover_saida();
  return texto.str();
}

TEST(Entrada, TheLogFilterComesFromPratoviaLogOrTheDefault) {
  struct Caso {
    std::optional<std::string> filtro;
    std::vector<std::string> presentes, ausentes;
  };
  // By default debug records pass from the core but not from the desktop target, which starts at
  // info; warnings and errors of other targets pass as well.
  const std::vector<std::string> padrao_presentes{"depuracao do nucleo", "informacao do desktop",
                                                  "aviso de outro", "erro de outro"};
  // A value that cannot be parsed or is not UTF-8 falls back to the default. An empty one is a
  // valid filter with no directives and lets only errors through. In the last case warn is the
  // general level and the desktop target alone is opened to debug, so the core's debug line
  // disappears.
  const Caso casos[] = {
      {std::nullopt, padrao_presentes, {"depuracao do desktop"}},
      {"nao=é=filtro", padrao_presentes, {"depuracao do desktop"}},  // does not parse
      {"\xff", padrao_presentes, {"depuracao do desktop"}},          // not UTF-8
      {"",
       {"erro de outro"},  // no directives
       {"depuracao do nucleo", "informacao do desktop", "aviso de outro"}},
      {"warn,pratovia_desktop=debug",
       {"depuracao do desktop", "informacao do desktop", "aviso de outro"},
       {"depuracao do nucleo"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.filtro.value_or("(sem variável)"));
    // Colours are off so that escape codes cannot break up the text being searched for.
    std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
    if (c.filtro) env["PRATOVIA_LOG"] = *c.filtro;
    const std::string saida = saida_com(env);
    for (const auto& p : c.presentes) EXPECT_NE(saida.find(p), std::string::npos) << p;
    for (const auto& a : c.ausentes) EXPECT_EQ(saida.find(a), std::string::npos) << a;
  }
  // Targets are not written; fields are.
  const std::string linha = saida_com({{"NO_COLOR", "1"}});
  EXPECT_EQ(linha.find("pratovia_desktop"), std::string::npos);
  EXPECT_NE(linha.find("INFO informacao do desktop porta=4317"), std::string::npos);
}

TEST(Entrada, ColoursUnlessNoColorIsSetAndNotEmpty) {
  EXPECT_NE(saida_com({}).find('\x1b'), std::string::npos);
  // An empty NO_COLOR counts as not set.
  EXPECT_NE(saida_com({{"NO_COLOR", ""}}).find('\x1b'), std::string::npos);
  EXPECT_EQ(saida_com({{"NO_COLOR", "1"}}).find('\x1b'), std::string::npos);
}

TEST(Entrada, ASecondLogOutputIsRefused) {
  std::ostringstream texto;
  auto destino = std::make_shared<spdlog::sinks::ostream_sink_mt>(texto, true);
  ASSERT_TRUE(configurar_log(ambiente({}), destino));
  // The first output stays installed, so it has to be removed below or later tests could not
  // install theirs.
  EXPECT_FALSE(configurar_log(ambiente({}), destino));
  log::remover_saida();
}

struct ProcessoGravador final : ProcessoDashboard {
  // Shared with the test, because the exit handler destroys the process object and the recorded
  // steps have to outlive it.
  std::shared_ptr<std::vector<std::string>> passos;
  void terminar() override { passos->push_back("terminar"); }
  void esperar() override { passos->push_back("esperar"); }
};

TEST(Entrada, TheExitEventStopsTheDashboardChildOnce) {
  teste::Ambiente amb;
  Aplicacao app(amb.servicos());
  ao_evento_app(app, EventoApp::saida);  // no Ponte: nothing to do

  auto ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
  auto passos = std::make_shared<std::vector<std::string>>();
  auto processo = std::make_unique<ProcessoGravador>();
  processo->passos = passos;
  ponte->processo_dashboard = std::move(processo);
  app.gerir(ponte);

  // Neither being ready nor a mere request to quit touches the child; only the exit event does.
  ao_evento_app(app, EventoApp::pronto);
  ao_evento_app(app, EventoApp::saida_pedida);
  EXPECT_TRUE(passos->empty());
  ao_evento_app(app, EventoApp::saida);
  // The child is told to stop before it is waited for. The other way round, the wait could last as
  // long as the child cared to run.
  EXPECT_EQ(*passos, (std::vector<std::string>{"terminar", "esperar"}));
  // The handler lets go of the process, which is what makes the second exit event below do
  // nothing.
  EXPECT_EQ(ponte->processo_dashboard, nullptr);
  ao_evento_app(app, EventoApp::saida);
  EXPECT_EQ(passos->size(), 2u);
}

TEST(Entrada, AStopSignalQuitsWithCodeZeroAndLetsTheWindowClose) {
  teste::Ambiente amb;
  Aplicacao app(amb.servicos());
  auto nativo = std::make_shared<EstadoNativo>();
  app.gerir(nativo);
  terminar_por_sinal(app);
  // The flag is set along with the request to quit, so that closing the window is treated as
  // leaving the program.
  EXPECT_TRUE(nativo->a_sair.load());
  // The fixture's loop only counts the request and keeps its code, so the test process itself goes
  // on.
  EXPECT_EQ(amb.laco->pedidos_saida(), 1);
  EXPECT_EQ(amb.laco->codigo_saida(), 0);
}

}  // namespace
}  // namespace pratovia::desktop
