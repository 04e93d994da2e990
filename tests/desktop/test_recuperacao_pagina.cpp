// The window's page when its page process ends, through the recording fake window and a clock
// and timer of the test's: the reload goes to the dashboard or the console, ends in a row are
// spaced and bounded, a page that stayed up counts as new, and each end is logged with its
// reason.

#include <gtest/gtest.h>

#include <deque>

#include "desktop/janela.hpp"
#include "desktop/ponte.hpp"
#include "desktop/recuperacao_pagina.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia::desktop {
namespace {

using namespace std::chrono_literals;
using plataforma::JanelaFalsa;
using plataforma::MotivoFimPagina;
using teste::Ambiente;
using Ops = std::vector<std::string>;

// A clock that moves when the test says, and a timer whose tasks run when their time comes.
struct RelogioTeste {
  struct Agendada {
    InstantePagina quando;
    std::chrono::milliseconds espera;
    std::function<void()> tarefa;
  };
  InstantePagina agora{};
  std::deque<Agendada> agendadas;

  RelogioRecuperacao relogio() {
    RelogioRecuperacao r;
    r.agora = [this] { return agora; };
    r.agendar = [this](const Aplicacao&, std::chrono::milliseconds espera,
                       std::function<void()> tarefa) {
      agendadas.push_back({agora + espera, espera, std::move(tarefa)});
    };
    return r;
  }

  // Moves the clock on and runs what has come due.
  void avancar(std::chrono::milliseconds passo) {
    agora += passo;
    while (!agendadas.empty() && agendadas.front().quando <= agora) {
      auto tarefa = std::move(agendadas.front().tarefa);
      agendadas.pop_front();
      tarefa();
    }
  }
};

struct Montagem {
  Ambiente amb;
  Aplicacao app{amb.servicos()};
  RelogioTeste relogio;
  std::shared_ptr<Ponte> ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
  std::shared_ptr<JanelaFalsa> janela;

  Montagem() {
    auto recuperacao = std::make_shared<RecuperacaoPagina>();
    recuperacao->relogio = relogio.relogio();
    app.gerir(recuperacao);
    app.gerir(std::make_shared<EstadoNativo>());
    app.gerir(ponte);
    app.definir_tratador_janela(ao_evento_janela);
    auto criada = criar_janela_principal(app, false);
    EXPECT_TRUE(criada);
    janela = std::dynamic_pointer_cast<JanelaFalsa>(*criada);
    janela->limpar_operacoes();
  }
};

TEST(RecuperacaoPagina, TheWaitsDoubleFromTwoSecondsUpToAMinute) {
  const std::vector<std::pair<unsigned, std::chrono::milliseconds>> casos = {
      {0, 0ms}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {7, 60s}, {1000, 60s},
  };
  for (const auto& [seguidas, espera] : casos)
    EXPECT_EQ(espera_recarga(seguidas), espera) << seguidas;
}

TEST(RecuperacaoPagina, EachEndReloadsTheConsoleOrTheDashboardAndIsLoggedWithItsReason) {
  const std::vector<
      std::tuple<MotivoFimPagina, std::optional<std::uint16_t>, std::string, std::string>>
      casos = {
          {MotivoFimPagina::falhou, std::nullopt, "http://127.0.0.1:4317", "falhou"},
          {MotivoFimPagina::memoria, 4321, "http://localhost:4321", "excedeu o limite de memória"},
          {MotivoFimPagina::pedido, std::nullopt, "http://127.0.0.1:4317", "terminado a pedido"},
      };
  for (const auto& [motivo, dashboard, destino, texto] : casos) {
    Montagem m;
    m.ponte->porta_dashboard = dashboard;
    (void)m.janela->navegar("http://localhost:4321/pedidos/7");
    m.janela->limpar_operacoes();
    log::Captura captura;
    m.janela->terminar_processo_pagina(motivo);
    EXPECT_EQ(m.janela->operacoes(), Ops{"navegar " + destino}) << texto;
    const auto avisos = captura.com_mensagem(MENSAGEM_FIM_PAGINA);
    ASSERT_EQ(avisos.size(), 1u) << texto;
    EXPECT_EQ(avisos[0].nivel, log::Nivel::aviso);
    EXPECT_EQ(avisos[0].alvo, "pratovia_desktop");
    ASSERT_NE(log::campo(avisos[0], "motivo"), nullptr);
    EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "motivo")), texto);
    EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "pagina")),
              "http://localhost:4321/pedidos/7");
    EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "endereco")), destino);
  }
}

// A page process that ends each time it starts: reloads at once, then 2, 4, 8 … s apart, at
// most a minute, never before their time; a page that then stays up a minute starts again at
// once.
TEST(RecuperacaoPagina, EndsInARowAreSpacedAndBoundedAndAPageThatStayedUpResetsThem) {
  Montagem m;
  const auto recarga = Ops{"navegar http://127.0.0.1:4317"};
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  EXPECT_EQ(m.janela->operacoes(), recarga);
  const std::vector<std::chrono::milliseconds> esperas = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (const auto espera : esperas) {
    m.janela->limpar_operacoes();
    m.relogio.avancar(300ms);  // the new process ends soon after it starts
    m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
    EXPECT_TRUE(m.janela->operacoes().empty()) << espera.count();
    ASSERT_EQ(m.relogio.agendadas.size(), 1u);
    EXPECT_EQ(m.relogio.agendadas.front().espera, espera);
    m.relogio.avancar(espera - 1ms);
    EXPECT_TRUE(m.janela->operacoes().empty()) << "reloaded early, wait " << espera.count();
    m.relogio.avancar(1ms);
    EXPECT_EQ(m.janela->operacoes(), recarga) << espera.count();
  }
  // Up for a minute after its reload: the next end is a first one again.
  m.janela->limpar_operacoes();
  m.relogio.avancar(ESTABILIDADE_PAGINA);
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  EXPECT_EQ(m.janela->operacoes(), recarga);
  EXPECT_TRUE(m.relogio.agendadas.empty());
  // Up only half a minute this time: the one after waits.
  m.janela->limpar_operacoes();
  m.relogio.avancar(30s);
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  EXPECT_TRUE(m.janela->operacoes().empty());
  ASSERT_EQ(m.relogio.agendadas.size(), 1u);
  EXPECT_EQ(m.relogio.agendadas.front().espera, 2s);
}

// The reload takes the dashboard's state when it is made: a dashboard that came up (or went)
// during the wait is where the window goes. A hidden window reloads too, and stays hidden.
TEST(RecuperacaoPagina, AWaitingReloadGoesWhereTheDashboardIsThenAndAHiddenWindowStaysHidden) {
  Montagem m;
  (void)m.janela->esconder();
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  m.relogio.avancar(100ms);
  m.janela->limpar_operacoes();
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  ASSERT_EQ(m.relogio.agendadas.size(), 1u);
  m.ponte->porta_dashboard = 4321;
  m.relogio.avancar(2s);
  EXPECT_EQ(m.janela->operacoes(), Ops{"navegar http://localhost:4321"});
  EXPECT_FALSE(m.janela->visivel());
}

// The window sent somewhere while a reload waits (the dashboard launcher, a sign-in return): its
// page loads, and the reload is dropped rather than taking the window away from it.
TEST(RecuperacaoPagina, APageLoadedWhileAReloadWaitsDropsIt) {
  Montagem m;
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  m.relogio.avancar(100ms);
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  ASSERT_EQ(m.relogio.agendadas.size(), 1u);
  m.janela->limpar_operacoes();
  (void)m.janela->navegar("http://localhost:4321/pedidos");
  m.janela->carregar_pagina();
  m.janela->limpar_operacoes();
  m.relogio.avancar(2s);
  EXPECT_TRUE(m.janela->operacoes().empty());
  // The next end is still counted as one in a row.
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  ASSERT_EQ(m.relogio.agendadas.size(), 1u);
  EXPECT_EQ(m.relogio.agendadas.front().espera, 4s);
}

// A navigation that was held for the first load and is made at the end counts as the reload:
// the window is not sent elsewhere, the end is still logged and counted.
TEST(RecuperacaoPagina, AHeldNavigationMadeAtTheEndIsTheReload) {
  Montagem m;
  log::Captura captura;
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou, true);
  EXPECT_TRUE(m.janela->operacoes().empty());
  EXPECT_TRUE(m.relogio.agendadas.empty());
  EXPECT_EQ(captura.com_mensagem(MENSAGEM_FIM_PAGINA).size(), 1u);
  m.relogio.avancar(500ms);
  m.janela->terminar_processo_pagina(MotivoFimPagina::falhou);
  ASSERT_EQ(m.relogio.agendadas.size(), 1u);
  EXPECT_EQ(m.relogio.agendadas.front().espera, 2s);
}

}  // namespace
}  // namespace pratovia::desktop
