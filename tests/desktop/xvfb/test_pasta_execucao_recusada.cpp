// A runtime folder the program refuses is refused for the whole process: once it runs, neither
// its own environment nor that of any process it started (the dashboard, the web view's
// processes) names the folder, and nothing was made in it, by the program or by the libraries
// it loads.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "tests/desktop/xvfb/programa.hpp"
#include "tests/support/outra_conta.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pratovia::testing::dar_a_outra_conta;

constexpr auto PRAZO_ARRANQUE = 60s;  // the sanitizer build starts slowly

bool tem(const fs::path& ficheiro, std::string_view texto) {
  return ler_ficheiro(ficheiro).find(texto) != std::string::npos;
}

fs::path pasta_com_modo(const fs::path& p, unsigned modo) {
  fs::create_directories(p);
  ::chmod(p.c_str(), modo);
  return p;
}

// Every path below `raiz`, links not followed.
std::set<std::string> conteudo(const fs::path& raiz) {
  std::set<std::string> saida;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(raiz, ec), fim; !ec && it != fim; it.increment(ec))
    saida.insert(it->path().string());
  return saida;
}

std::vector<pid_t> arvore(pid_t programa) {
  std::vector<pid_t> saida;
  for (const auto& v : processos_do_programa(programa)) saida.push_back(v.pid);
  return saida;
}

std::string linha_de_comando(pid_t pid) {
  std::string s = ler_ficheiro(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The value of XDG_RUNTIME_DIR in /proc/<pid>/environ: what the process was started with
// and, for the program, what it runs with after its start.
std::optional<std::string> variavel_execucao(pid_t pid) {
  const std::string ambiente = ler_ficheiro(fs::path("/proc") / std::to_string(pid) / "environ");
  constexpr std::string_view prefixo = "XDG_RUNTIME_DIR=";
  for (std::size_t i = 0; i < ambiente.size();) {
    const auto fim = std::min(ambiente.find('\0', i), ambiente.size());
    const std::string_view entrada(ambiente.data() + i, fim - i);
    if (entrada.starts_with(prefixo)) return std::string(entrada.substr(prefixo.size()));
    i = fim + 1;
  }
  return std::nullopt;
}

struct Caso {
  const char* nome;
  // Makes the folder to name in XDG_RUNTIME_DIR below `base`; false when it cannot be made
  // here (no other account).
  std::function<bool(const fs::path& base, fs::path& pasta)> preparar;
};

const Caso CASOS[] = {
    {"OutraConta0777",
     [](const fs::path& b, fs::path& p) {
       return dar_a_outra_conta(p = pasta_com_modo(b / "alheia", 0777));
     }},
    {"OutraConta0700",
     [](const fs::path& b, fs::path& p) {
       return dar_a_outra_conta(p = pasta_com_modo(b / "alheia", 0700));
     }},
    {"LigacaoParaOutraConta0777",
     [](const fs::path& b, fs::path& p) {
       fs::create_directory_symlink(pasta_com_modo(b / "alheia", 0777), p = b / "ligacao");
       return dar_a_outra_conta(b / "alheia") && dar_a_outra_conta(p);
     }},
    {"LigacaoParaOutraConta0700",
     [](const fs::path& b, fs::path& p) {
       fs::create_directory_symlink(pasta_com_modo(b / "alheia", 0700), p = b / "ligacao");
       return dar_a_outra_conta(b / "alheia") && dar_a_outra_conta(p);
     }},
    {"Propria0755", [](const fs::path& b,
                       fs::path& p) { return !(p = pasta_com_modo(b / "propria", 0755)).empty(); }},
    {"Propria0700DentroDeOutraConta",
     [](const fs::path& b, fs::path& p) {
       p = pasta_com_modo(pasta_com_modo(b / "alheia", 0755) / "run", 0700);
       return dar_a_outra_conta(b / "alheia");
     }},
};

void PrintTo(const Caso& caso, std::ostream* saida) {
  *saida << caso.nome;
}

class PastaExecucaoRecusada : public ::testing::TestWithParam<Caso> {
 protected:
  void SetUp() override { adotar_orfaos(); }
  void TearDown() override { restantes_apos(0ms); }
  PastaTemporaria casa_;
  PastaTemporaria base_;
};

TEST_P(PastaExecucaoRecusada, LeavesTheEnvironmentOfTheProgramAndItsChildrenAndIsNotWritten) {
  const Caso& caso = GetParam();
  fs::path recusada;
  ::chmod(base_.caminho().c_str(), 0755);
  if (!caso.preparar(base_.caminho(), recusada)) PRATOVIA_SEM_OUTRA_CONTA("chown needs root");
  const auto antes = conteudo(base_.caminho());

  const std::uint16_t porta = porta_livre();
  ASSERT_NE(porta, 0);
  auto ambiente = ambiente_programa(casa_.caminho(), porta);
  ambiente["XDG_RUNTIME_DIR"] = recusada.string();
  const Processo p = lancar(ambiente, {}, casa_.caminho(), "programa");
  // Up: its page drawn (the web view's processes run) and its dashboard child started.
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE,
                               [&] { return tem(p.saida, "captura da janela guardada"); }));
  std::optional<pid_t> dashboard;
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE, [&] {
    for (pid_t pid : arvore(p.pid))
      if (linha_de_comando(pid).find("server.js") != std::string::npos) dashboard = pid;
    return dashboard.has_value();
  }));

  EXPECT_TRUE(tem(p.saida, "XDG_RUNTIME_DIR não usada: " + recusada.string()))
      << ler_ficheiro(p.saida);
  const auto processos = arvore(p.pid);
  EXPECT_GE(processos.size(), 3u);  // the program, the dashboard, the web view's processes
  for (pid_t pid : processos)
    EXPECT_EQ(variavel_execucao(pid), std::nullopt) << linha_de_comando(pid);
  // The instance lives in the fallback folder.
  EXPECT_TRUE(fs::exists(casa_.caminho() / ".cache" / "ao.pratovia.desktop.sock"));

  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  ASSERT_TRUE(esperar_saida(p.pid, 20s));
  restantes_apos(30s);
  EXPECT_EQ(conteudo(base_.caminho()), antes);
}

INSTANTIATE_TEST_SUITE_P(Casos, PastaExecucaoRecusada, ::testing::ValuesIn(CASOS),
                         [](const auto& info) { return std::string(info.param.nome); });

}  // namespace
}  // namespace pratovia::desktop::teste
