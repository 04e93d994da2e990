// The program's window on Mesa's software rasteriser (llvmpipe: Xvfb, virtual machines and
// boxes without a GPU), where WebKit's GPU painting threads crash now and then: the console
// loads and the same page process stays up for a minute, drawing without a GL thread of
// Skia's or llvmpipe's, while the program answers.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/xvfb/programa_e2e.hpp"
#include "tests/support/fake_cloud.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace teste = desktop::teste;
using Relogio = std::chrono::steady_clock;

std::set<pid_t> paginas(pid_t programa) {
  std::set<pid_t> p;
  for (const auto& v : teste::processos_do_programa(programa))
    if (v.comando == "WebKitWebProces" && v.estado != 'Z') p.insert(v.pid);
  return p;
}

// The names of the process's threads.
std::multiset<std::string> fios(pid_t pid) {
  std::multiset<std::string> nomes;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string nome = teste::ler_ficheiro(t.path() / "comm");
    while (!nome.empty() && nome.back() == '\n') nome.pop_back();
    nomes.insert(nome);
  }
  return nomes;
}

TEST(RenderizacaoSoftware, TheConsoleStaysUpForAMinuteOnTheSoftwareRasteriser) {
  teste::adotar_orfaos();
  PastaTemporaria casa;
  testing::FakeCloud cloud;
  OpcoesPrograma opcoes;
  opcoes.cloud_url = cloud.url();
  opcoes.extra["PRATOVIA_APP"] = (casa.caminho() / "sem-painel").string();
  // Mesa draws in software even where the machine has a GPU.
  opcoes.extra["LIBGL_ALWAYS_SOFTWARE"] = "1";
  opcoes.extra["PRATOVIA_CAPTURA_JANELA"] = (casa.caminho() / "janela.png").string();
  opcoes.extra["PRATOVIA_CAPTURA_TEXTO"] = "Fila de sincronização";
  ProgramaE2E p(casa.caminho(), std::move(opcoes));
  ASSERT_TRUE(p.iniciar()) << p.diagnostico();
  EXPECT_NE(p.saida().find("desenho da janela modo=software razao=LIBGL_ALWAYS_SOFTWARE"),
            std::string::npos)
      << p.saida();

  // The console, drawn: the program's own capture once the window shows its queue's panel.
  ASSERT_TRUE(teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    return p.saida().find("captura da janela guardada") != std::string::npos;
  })) << p.diagnostico();
  EXPECT_EQ(p.saida().find("não mostrou o texto esperado"), std::string::npos) << p.saida();
  pid_t pagina = 0;
  ASSERT_TRUE(teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    const auto vistas = paginas(p.processo().pid);
    if (vistas.size() != 1) return false;
    pagina = *vistas.begin();
    return true;
  })) << p.diagnostico();

  // A minute with the same page process; the program answers all along.
  const auto inicio = Relogio::now();
  auto ultima_pergunta = inicio;
  int sem_resposta = 0;
  bool caiu = false;
  teste::esperar_ate(90s, [&] {
    if (Relogio::now() - ultima_pergunta >= 1s) {
      const auto r = p.pedir("GET", "/api/estado");
      if (!r || r->estado != 200) ++sem_resposta;
      ultima_pergunta = Relogio::now();
    }
    caiu = ::kill(pagina, 0) != 0 ||
           p.saida().find("o processo da página da janela terminou") != std::string::npos;
    return caiu || Relogio::now() - inicio >= 60s;
  });
  EXPECT_FALSE(caiu) << "the page process ended\n" << p.diagnostico();
  EXPECT_EQ(sem_resposta, 0);
  EXPECT_EQ(paginas(p.processo().pid), std::set<pid_t>{pagina});
  // Drawn without a GL context: no Skia GPU worker, no llvmpipe thread.
  for (const auto& nome : fios(pagina)) {
    EXPECT_EQ(nome.find("SkiaGPUWorker"), std::string::npos) << nome;
    EXPECT_FALSE(nome.starts_with("llvmpipe")) << nome;
  }
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
  teste::restantes_apos(5s);
}

}  // namespace
}  // namespace pratovia::e2e
