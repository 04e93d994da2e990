// The program's window on Mesa's software rasteriser (llvmpipe: Xvfb, virtual machines and
// boxes without a GPU), where WebKit's GPU painting threads crash now and then: the console
// loads and the same page process stays up for a minute, drawing without a GL thread of
// Skia's or llvmpipe's, while the program answers. And a machine whose render node has a GPU
// driver's name behind it but that no GL driver takes: the window draws without compositing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "tests/e2e/xvfb/programa_e2e.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/montagem_propria.hpp"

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

// The program with its console only (no dashboard package), capturing its window once the
// queue's panel shows.
OpcoesPrograma opcoes_consola(const PastaTemporaria& casa, const testing::FakeCloud& cloud) {
  OpcoesPrograma opcoes;
  opcoes.cloud_url = cloud.url();
  opcoes.extra["PRATOVIA_APP"] = (casa.caminho() / "sem-painel").string();
  opcoes.extra["PRATOVIA_CAPTURA_JANELA"] = (casa.caminho() / "janela.png").string();
  opcoes.extra["PRATOVIA_CAPTURA_TEXTO"] = "Fila de sincronização";
  return opcoes;
}

// The console, drawn: the program's own capture of its window, with the panel's text in it.
void esperar_consola_desenhada(const ProgramaE2E& p) {
  ASSERT_TRUE(teste::esperar_ate(PRAZO_ARRANQUE, [&] {
    return p.saida().find("captura da janela guardada") != std::string::npos;
  })) << p.diagnostico();
  EXPECT_EQ(p.saida().find("não mostrou o texto esperado"), std::string::npos) << p.saida();
}

TEST(RenderizacaoSoftware, TheConsoleStaysUpForAMinuteOnTheSoftwareRasteriser) {
  teste::adotar_orfaos();
  PastaTemporaria casa;
  testing::FakeCloud cloud;
  OpcoesPrograma opcoes = opcoes_consola(casa, cloud);
  // Mesa draws in software even where the machine has a GPU.
  opcoes.extra["LIBGL_ALWAYS_SOFTWARE"] = "1";
  ProgramaE2E p(casa.caminho(), std::move(opcoes));
  ASSERT_TRUE(p.iniciar()) << p.diagnostico();
  EXPECT_NE(p.saida().find("desenho da janela modo=software razao=LIBGL_ALWAYS_SOFTWARE"),
            std::string::npos)
      << p.saida();

  esperar_consola_desenhada(p);
  if (::testing::Test::HasFatalFailure()) return;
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

// /dev/dri/renderD128 is the null device, listed in sysfs as an i915 node: Mesa finds no driver
// for it and would draw on llvmpipe. Both folders are covered in the test's own mount namespace
// only (the real /dev and /sys are never written), which the program inherits.
TEST(RenderizacaoSoftware, ARenderNodeNoDriverTakesDrawsWithoutCompositing) {
  teste::adotar_orfaos();
  auto dev = testing::cobrir_com_tmpfs("/dev", {"dri"});
  if (!dev) {
    if (testing::montagem_obrigatoria()) FAIL() << "cannot cover /dev: " << dev.error();
    GTEST_SKIP() << "cannot cover /dev: " << dev.error();
  }
  auto classes = testing::cobrir_com_tmpfs("/sys/class", {"drm"});
  if (!classes) {
    if (testing::montagem_obrigatoria()) FAIL() << "cannot cover /sys/class: " << classes.error();
    GTEST_SKIP() << "cannot cover /sys/class: " << classes.error();
  }
  const fs::path no = "/dev/dri/renderD128";
  fs::create_directory("/dev/dri");
  std::ofstream(no.string()).close();
  ASSERT_EQ(::mount("/dev/null", no.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::generic_category().message(errno);
  const fs::path dispositivo = "/sys/class/drm/renderD128/device";
  fs::create_directories(dispositivo);
  fs::create_symlink("../../../../bus/pci/drivers/i915", dispositivo / "driver");

  PastaTemporaria casa;
  testing::FakeCloud cloud;
  ProgramaE2E p(casa.caminho(), opcoes_consola(casa, cloud));
  ASSERT_TRUE(p.iniciar()) << p.diagnostico();
  EXPECT_NE(p.saida().find("desenho da janela modo=software razao=/dev/dri/renderD128 (i915): "),
            std::string::npos)
      << p.saida();
  EXPECT_NE(p.saida().find("ambiente=WEBKIT_DISABLE_COMPOSITING_MODE=1"), std::string::npos)
      << p.saida();
  esperar_consola_desenhada(p);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
  teste::restantes_apos(5s);
}

}  // namespace
}  // namespace pratovia::e2e
