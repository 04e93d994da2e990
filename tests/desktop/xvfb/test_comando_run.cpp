// The README's run command, scripts/run, on the built program (PRATOVIA_PROGRAMA skips its
// installation and build), started as a shell starts a command in a terminal: in a process
// group of its own. Ctrl+C sends SIGINT to that whole group; the program must end cleanly, the
// command with exit code 0, and nothing it started may be left: the program, its dashboard
// child, the web view's processes and, without a display, the X server and the session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path COMANDO = fs::path(TEST_SOURCE_DIR) / ".." / ".." / ".." / "scripts" / "run";
constexpr auto PRAZO = 90s;  // the sanitizer build starts slowly

// Starts the command in a new session (its own process group, as a terminal's job), with
// exactly this environment, its output going to files in `casa`.
Processo lancar_comando(const std::map<std::string, std::string>& ambiente, const fs::path& casa) {
  Processo p;
  p.saida = casa / "run.out";
  p.erros = casa / "run.err";
  std::vector<std::string> env;
  for (const auto& [k, v] : ambiente) env.push_back(k + "=" + v);
  p.pid = lancar_em_sessao({COMANDO.string()}, env, p.saida, p.erros);
  return p;
}

bool vivo(pid_t pid) {
  const std::string estado = ler_ficheiro(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto fecho = estado.rfind(')');
  return fecho != std::string::npos && fecho + 2 < estado.size() && estado[fecho + 2] != 'Z';
}

std::string listar(const std::vector<ProcessoVisto>& processos) {
  std::string texto;
  for (const auto& v : processos)
    if (vivo(v.pid)) texto += " " + std::to_string(v.pid) + " (" + v.comando + ")";
  return texto;
}

bool tem_comando(const std::vector<ProcessoVisto>& processos, std::string_view prefixo) {
  for (const auto& v : processos)
    if (v.comando.starts_with(prefixo)) return true;
  return false;
}

TEST(ComandoRun, CtrlCEndsTheProgramAndTheCommandCleanlyAndLeavesNothingRunning) {
  for (const bool com_ecra : {false, true}) {
    SCOPED_TRACE(com_ecra ? "with a display" : "without a display");
    adotar_orfaos();
    PastaTemporaria casa;
    const std::uint16_t porta = porta_livre();
    ASSERT_NE(porta, 0);
    auto ambiente = ambiente_programa(casa.caminho(), porta);
    ambiente["PRATOVIA_PROGRAMA"] = PRATOVIA_PROGRAMA;
    ambiente["GTK_A11Y"] = "none";
    for (const char* herdada : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(herdada)) ambiente[herdada] = v;
    // With a display, the test's own X server and no session bus; without, the command makes
    // both.
    if (com_ecra) ambiente["DISPLAY"] = std::getenv("DISPLAY");
    const Processo p = lancar_comando(ambiente, casa.caminho());

    // Up: the program answers on its port and every process the command starts runs.
    std::vector<ProcessoVisto> iniciados;
    ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] {
      iniciados = processos_do_programa(p.pid);
      return obter(porta, "/saude").has_value() && tem_comando(iniciados, "pratovia") &&
             tem_comando(iniciados, "node") &&
             (com_ecra ||
              (tem_comando(iniciados, "Xvfb") && tem_comando(iniciados, "dbus-daemon")));
    })) << listar(iniciados);

    ASSERT_EQ(::kill(-p.pid, SIGINT), 0);  // Ctrl+C in the terminal
    const auto codigo = esperar_saida(p.pid, PRAZO);
    ASSERT_TRUE(codigo) << "the command still ran after Ctrl+C\n" << ler_ficheiro(p.erros);
    EXPECT_EQ(*codigo, 0) << ler_ficheiro(p.erros);
    EXPECT_EQ(ler_ficheiro(p.erros).find("killed by signal"), std::string::npos)
        << ler_ficheiro(p.erros);

    // Nothing of it left: what it had started, and anything in its session or process group.
    EXPECT_TRUE(esperar_ate(30s,
                            [&] {
                              for (const auto& v : iniciados)
                                if (vivo(v.pid)) return false;
                              for (const auto& v : processos_do_programa(p.pid))
                                if (vivo(v.pid)) return false;
                              return true;
                            }))
        << "left running:" << listar(iniciados) << listar(processos_do_programa(p.pid));
    restantes_apos(0ms);
  }
}

}  // namespace
}  // namespace pratovia::desktop::teste
