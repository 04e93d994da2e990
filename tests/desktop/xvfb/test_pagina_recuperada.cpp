// The built program's window when its page process (the web view's WebKitWebProcess) dies:
// killed from outside, a new one must start and the window must show its page again after a
// redraw (an unmap and map, as a minimise and restore), with a warning in the log; one that
// dies each time it starts is replaced at spaced times while the program keeps answering.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/desktop/xvfb/janela_x.hpp"
#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

constexpr auto PRAZO = 60s;  // the sanitizer build starts slowly
const std::string TITULO = "Pratovia";
const std::string AVISO_FIM = "o processo da página da janela terminou";

std::set<pid_t> paginas(pid_t programa) {
  std::set<pid_t> p;
  for (const auto& v : processos_do_programa(programa))
    if (v.comando == "WebKitWebProces" && v.estado != 'Z') p.insert(v.pid);
  return p;
}

// A page process that has finished starting: its IPC threads run. One killed before that
// (while WebKit still reads its pid from the launch socket) takes the whole program with it,
// as WebKit then ends its own process ("readPIDFromPeer"): no crash of a started page looks
// like that.
bool arrancada(pid_t pagina) {
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pagina) + "/task", ec))
    if (ler_ficheiro(t.path() / "comm") == "EventDispatcher\n") return true;
  return false;
}

std::size_t contar(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + 1)) ++n;
  return n;
}

class PaginaRecuperada : public ::testing::Test {
 protected:
  void SetUp() override {
    adotar_orfaos();
    ASSERT_TRUE(ecra_.aberto());
    porta_ = porta_livre();
    ASSERT_NE(porta_, 0);
  }
  void TearDown() override {
    if (programa_.pid > 0 && ::kill(programa_.pid, 0) == 0) {
      ::kill(programa_.pid, SIGKILL);
      (void)esperar_saida(programa_.pid, 10s);
    }
    restantes_apos(5s);
  }

  // The program on its console page (no dashboard package), up and answering.
  ::testing::AssertionResult arrancar() {
    auto ambiente = ambiente_programa(casa_.caminho(), porta_);
    ambiente["PRATOVIA_APP"] = (casa_.caminho() / "sem-painel").string();
    ambiente.erase("PRATOVIA_CAPTURA_JANELA");
    ambiente["GTK_A11Y"] = "none";
    programa_ = lancar(ambiente, {}, casa_.caminho(), "programa");
    return esperar_arranque(programa_, PRAZO, [&] {
      auto r = obter(porta_, "/saude");
      return r && r->first == 200 && !paginas(programa_.pid).empty();
    });
  }

  bool responde() {
    auto r = obter(porta_, "/api/estado");
    return r && r->first == 200;
  }

  // The window shows the console (white panels, many colours) after it has been drawn anew
  // (the unmap and map is made again until the X server has done both: a window that GTK is
  // still mapping may not take it at once).
  bool consola_desenhada_de_novo() {
    bool redesenhada = false;
    return esperar_ate(PRAZO, [&] {
      if (!redesenhada) redesenhada = ecra_.desmapear_e_mapear(TITULO);
      if (!redesenhada) return false;
      auto p = ecra_.pixeis(TITULO);
      return p && p->cores > 50 && p->claros > 0.4;
    });
  }

  // The window mapped and drawn on the console, with one page process, started (those of the
  // way there gone).
  ::testing::AssertionResult na_consola() {
    if (!esperar_ate(PRAZO, [&] {
          auto v = ecra_.janela(TITULO);
          return v && v->mapeada;
        }))
      return ::testing::AssertionFailure() << "the window was never mapped\n"
                                           << onde_esta(programa_);
    if (!consola_desenhada_de_novo())
      return ::testing::AssertionFailure() << "the console was never drawn\n"
                                           << onde_esta(programa_);
    if (!esperar_ate(PRAZO, [&] {
          const auto p = paginas(programa_.pid);
          return p.size() == 1 && arrancada(*p.begin());
        }))
      return ::testing::AssertionFailure() << "no single started page process\n"
                                           << onde_esta(programa_);
    return ::testing::AssertionSuccess();
  }

  // Kills every page process of the program; when the kill was made.
  Relogio::time_point matar_paginas(const std::set<pid_t>& vistas) {
    for (pid_t p : vistas) ::kill(p, SIGKILL);
    return Relogio::now();
  }

  EcraX ecra_;
  PastaTemporaria casa_;
  std::uint16_t porta_ = 0;
  Processo programa_;
};

TEST_F(PaginaRecuperada, AKilledPageProcessIsReplacedAndTheWindowDrawsItsPageAgainTwice) {
  ASSERT_TRUE(arrancar());
  ASSERT_TRUE(na_consola());

  Relogio::time_point primeira{};
  for (int volta = 0; volta < 2; ++volta) {
    if (volta == 1) {
      // 15 s after the first kill; the program answers all along.
      bool sempre = true;
      esperar_ate(20s, [&] {
        sempre = sempre && responde();
        return Relogio::now() >= primeira + 15s;
      });
      EXPECT_TRUE(sempre) << "the local API stopped answering";
    }
    const auto antes = paginas(programa_.pid);
    ASSERT_FALSE(antes.empty());
    const auto quando = matar_paginas(antes);
    if (volta == 0) primeira = quando;
    std::set<pid_t> novas;
    ASSERT_TRUE(esperar_ate(PRAZO,
                            [&] {
                              novas = paginas(programa_.pid);
                              std::erase_if(novas, [&](pid_t p) { return antes.contains(p); });
                              return !novas.empty();
                            }))
        << "no new page process after kill " << volta + 1 << "\n"
        << onde_esta(programa_);
    EXPECT_TRUE(consola_desenhada_de_novo())
        << "the window is blank after kill " << volta + 1 << "\n"
        << onde_esta(programa_);
    const std::string saida = ler_ficheiro(programa_.saida);
    EXPECT_EQ(contar(saida, AVISO_FIM), static_cast<std::size_t>(volta + 1)) << saida;
    EXPECT_NE(saida.find(AVISO_FIM + "; a página é carregada de novo motivo=falhou"),
              std::string::npos)
        << saida;
    EXPECT_TRUE(responde());
  }
  ::kill(programa_.pid, SIGTERM);
  EXPECT_EQ(esperar_saida(programa_.pid, 30s), 0) << ler_ficheiro(programa_.saida);
}

// Each new page process is killed as soon as it shows: the first reload comes at once, the next
// ones no sooner than 2, 4, 8 and 16 s after their end, one process each time (no loop), and the
// local API answers throughout.
TEST_F(PaginaRecuperada, APageProcessThatDiesAtOnceEveryTimeIsReplacedAtSpacedTimes) {
  ASSERT_TRUE(arrancar());
  ASSERT_TRUE(na_consola());
  const std::vector<std::chrono::milliseconds> esperas = {0s, 2s, 4s, 8s, 16s};
  std::set<pid_t> vistas = paginas(programa_.pid);
  std::set<pid_t> atual = vistas;
  int sem_resposta = 0;
  auto ultima_pergunta = Relogio::now();
  for (std::size_t i = 0; i < esperas.size(); ++i) {
    const auto morte = matar_paginas(atual);
    ASSERT_TRUE(esperar_ate(PRAZO,
                            [&] {
                              if (Relogio::now() - ultima_pergunta > 500ms) {
                                if (!responde()) ++sem_resposta;
                                ultima_pergunta = Relogio::now();
                              }
                              atual = paginas(programa_.pid);
                              std::erase_if(atual, [&](pid_t p) { return vistas.contains(p); });
                              return !atual.empty() && std::ranges::all_of(atual, arrancada);
                            }))
        << "no page process after end " << i + 1 << "\n"
        << onde_esta(programa_);
    const auto intervalo = Relogio::now() - morte;
    EXPECT_GE(intervalo, esperas[i]) << "end " << i + 1 << " was replaced too soon";
    EXPECT_EQ(atual.size(), 1u) << "end " << i + 1;
    vistas.insert(atual.begin(), atual.end());
  }
  EXPECT_EQ(sem_resposta, 0);
  // The ends were logged, each with its wait.
  ASSERT_TRUE(esperar_ate(
      10s, [&] { return contar(ler_ficheiro(programa_.saida), AVISO_FIM) >= esperas.size(); }));
  const std::string saida = ler_ficheiro(programa_.saida);
  for (const auto espera : esperas)
    EXPECT_NE(saida.find("espera_ms=" + std::to_string(espera.count()) + " "), std::string::npos)
        << espera.count() << "\n"
        << saida;
  EXPECT_TRUE(responde());
  ::kill(programa_.pid, SIGTERM);
  EXPECT_EQ(esperar_saida(programa_.pid, 30s), 0) << saida;
}

}  // namespace
}  // namespace pratovia::desktop::teste
