// A runtime folder the program refuses is refused for the whole process: once it runs, neither
// its own environment nor that of any process it started (the dashboard, the web view's
// processes) names the folder, and nothing was made in it, by the program or by the libraries
// it loads; the program still goes by its name. The cache folder that then stands in for it is
// used only when no other account could swap it, else the start stops.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

// /proc/<pid>/comm: the name the kernel gave the process (the last part of the path it was
// started by, cut to 15 characters).
std::string nome_processo(pid_t pid) {
  std::string nome = ler_ficheiro(fs::path("/proc") / std::to_string(pid) / "comm");
  if (!nome.empty() && nome.back() == '\n') nome.pop_back();
  return nome;
}

// Whether the child `pid` has ended, leaving it to be reaped.
bool terminou(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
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
    // GLib takes it for unset; other libraries and children may take it for the current folder.
    {"Vazia", [](const fs::path&, fs::path& p) { return (p = "").empty(); }},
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
  // Run again under the name and with the arguments it was started with, as ps, pidof and
  // monitors find it after a start that needs no re-run.
  EXPECT_EQ(nome_processo(p.pid), fs::path(PRATOVIA_PROGRAMA).filename().string().substr(0, 15));
  EXPECT_EQ(ler_ficheiro(fs::path("/proc") / std::to_string(p.pid) / "cmdline"),
            std::string(PRATOVIA_PROGRAMA) + '\0');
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

// Without a usable XDG_RUNTIME_DIR, GLib, dconf and the web view's processes put their runtime
// files in the cache folder, as the program does: one that another account could swap stops
// the start before anything is made in it, with a message that names it and says why. That
// account swaps it once the program is past its check, as it would to turn dconf's writes onto
// a file of the user's: the file is untouched, and nothing is made in either folder.
struct CasoReserva {
  const char* nome;
  // Makes the folders below `base` and sets the program's environment; `trocada` is the folder
  // the other account can swap, `nomeada` the one the message names, `origem` where it came
  // from. False when it cannot be made here (no other account).
  std::function<bool(const fs::path& base, const fs::path& casa,
                     std::map<std::string, std::string>& ambiente, fs::path& trocada,
                     fs::path& nomeada)>
      preparar;
  std::string origem;
  std::string razao;  // part of the message, after the folder
};

const CasoReserva CASOS_RESERVA[] = {
    {"CacheDentroDeOutraConta",
     [](const fs::path& b, const fs::path&, auto& ambiente, fs::path& trocada, fs::path& nomeada) {
       nomeada = trocada = pasta_com_modo(pasta_com_modo(b / "alheia", 0755) / "cache", 0700);
       ambiente.erase("XDG_RUNTIME_DIR");
       ambiente["XDG_CACHE_HOME"] = trocada.string();
       return dar_a_outra_conta(b / "alheia");
     },
     "XDG_CACHE_HOME", "acima dela pertence a outra conta (uid 65534)"},
    {"CachePessoalLigadaAPastaPartilhada",
     [](const fs::path& b, const fs::path& casa, auto& ambiente, fs::path& trocada,
        fs::path& nomeada) {
       trocada = pasta_com_modo(pasta_com_modo(b / "partilhada", 0777) / "cache", 0700);
       fs::create_directory_symlink(trocada, nomeada = casa / ".cache");
       ambiente.erase("XDG_RUNTIME_DIR");
       ambiente.erase("XDG_CACHE_HOME");
       return true;
     },
     "~/.cache", "acima dela pode ser alterada por outras contas (modo 0777)"},
    // Refused, the variable leaves the environment, and the program run again meets the same
    // stand-in.
    {"RecusadaECacheDentroDeOutraConta",
     [](const fs::path& b, const fs::path&, auto& ambiente, fs::path& trocada, fs::path& nomeada) {
       nomeada = trocada = pasta_com_modo(pasta_com_modo(b / "alheia", 0755) / "cache", 0700);
       ambiente["XDG_RUNTIME_DIR"] = pasta_com_modo(b / "alheia" / "run", 0700).string();
       ambiente["XDG_CACHE_HOME"] = trocada.string();
       return dar_a_outra_conta(b / "alheia") && dar_a_outra_conta(b / "alheia" / "run");
     },
     "XDG_CACHE_HOME", "acima dela pertence a outra conta (uid 65534)"},
};

void PrintTo(const CasoReserva& caso, std::ostream* saida) {
  *saida << caso.nome;
}

class PastaReservaRecusada : public ::testing::TestWithParam<CasoReserva> {
 protected:
  void SetUp() override { adotar_orfaos(); }
  void TearDown() override { restantes_apos(0ms); }
  PastaTemporaria casa_;
  PastaTemporaria base_;
};

TEST_P(PastaReservaRecusada, StopsTheStartBeforeAnythingIsMadeInIt) {
  const CasoReserva& caso = GetParam();
  ::chmod(base_.caminho().c_str(), 0755);
  const std::uint16_t porta = porta_livre();
  ASSERT_NE(porta, 0);
  auto ambiente = ambiente_programa(casa_.caminho(), porta);
  fs::path trocada, nomeada;
  if (!caso.preparar(base_.caminho(), casa_.caminho(), ambiente, trocada, nomeada))
    PRATOVIA_SEM_OUTRA_CONTA("chown needs root");
  const fs::path segredo = casa_.caminho() / "segredo";
  { std::ofstream(segredo) << "do utilizador"; }
  ::chmod(segredo.c_str(), 0600);

  const Processo p = lancar(ambiente, {}, casa_.caminho(), "programa");
  // Past the check: the program has ended, or it made its instance in the folder.
  const fs::path socket = trocada / "ao.pratovia.desktop.sock";
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE, [&] {
    return terminou(p.pid) || fs::exists(fs::symlink_status(socket));
  }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the program took the folder";

  // The other account's swap: the folder aside, its own in its place, with dconf's file and the
  // instance lock links to the user's file.
  const std::string s_trocada = trocada.string(), s_segredo = segredo.string();
  auto troca = pratovia::testing::correr_como_outra_conta([&]() -> int {
    if (::rename(s_trocada.c_str(), (s_trocada + "-de-lado").c_str()) != 0) return 2;
    if (::mkdir(s_trocada.c_str(), 0777) != 0 || ::chmod(s_trocada.c_str(), 0777) != 0) return 3;
    if (::mkdir((s_trocada + "/dconf").c_str(), 0777) != 0) return 4;
    if (::symlink(s_segredo.c_str(), (s_trocada + "/dconf/user").c_str()) != 0) return 5;
    if (::symlink(s_segredo.c_str(), (s_trocada + "/ao.pratovia.desktop.lock").c_str()) != 0)
      return 6;
    return 0;
  });
  if (!troca) PRATOVIA_SEM_OUTRA_CONTA(troca.error());
  EXPECT_EQ(*troca, 0);
  // A program that took the folder runs on until its page has drawn (the web view's processes
  // have started and written what they write), then is ended.
  if (!terminou(p.pid)) {
    esperar_arranque(p, PRAZO_ARRANQUE, [&] { return tem(p.saida, "captura da janela guardada"); });
    ::kill(p.pid, SIGTERM);
  }

  const auto codigo = esperar_saida(p.pid, 20s);
  ASSERT_TRUE(codigo);
  EXPECT_EQ(*codigo, 101);
  const std::string erros = ler_ficheiro(p.erros);
  EXPECT_TRUE(erros.starts_with("falha ao arrancar o Pratovia Desktop: Instancia(\"" + caso.origem +
                                " não usada em lugar de XDG_RUNTIME_DIR: " + nomeada.string() +
                                ": "))
      << erros;
  EXPECT_NE(erros.find(caso.razao), std::string::npos) << erros;
  EXPECT_FALSE(obter(porta, "/saude").has_value());
  EXPECT_EQ(restantes_apos(30s), std::vector<pid_t>{});

  EXPECT_EQ(ler_ficheiro(segredo), "do utilizador");
  EXPECT_EQ(conteudo(trocada.string() + "-de-lado"), std::set<std::string>{});
  EXPECT_EQ(conteudo(trocada),
            (std::set<std::string>{s_trocada + "/ao.pratovia.desktop.lock", s_trocada + "/dconf",
                                   s_trocada + "/dconf/user"}));
}

INSTANTIATE_TEST_SUITE_P(Casos, PastaReservaRecusada, ::testing::ValuesIn(CASOS_RESERVA),
                         [](const auto& info) { return std::string(info.param.nome); });

// A folder nobody else can change serves as it always did, the runtime folder (0700, as
// /run/user/<uid>) or the cache folder in its place (often 0755, left so): the instance lives
// there and a second start hands over to it.
class PastaExecucaoAceite : public ::testing::Test {
 protected:
  void SetUp() override { adotar_orfaos(); }
  void TearDown() override { restantes_apos(0ms); }
};

TEST_F(PastaExecucaoAceite, TheRuntimeFolderOrItsStandInHandsASecondStartOver) {
  struct Caso {
    const char* nome;
    bool sem_variavel;  // XDG_RUNTIME_DIR left out: the cache folder serves
    const char* pasta;  // below the home
    unsigned modo;
  };
  for (const Caso& c : {Caso{"the runtime folder", false, "run", 0700},
                        Caso{"the cache folder in its place", true, ".cache", 0755}}) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria casa;
    const std::uint16_t porta = porta_livre();
    ASSERT_NE(porta, 0);
    auto ambiente = ambiente_programa(casa.caminho(), porta);
    if (c.sem_variavel) ambiente.erase("XDG_RUNTIME_DIR");
    const fs::path pasta = pasta_com_modo(casa.caminho() / c.pasta, c.modo);

    const Processo p = lancar(ambiente, {"--minimizado"}, casa.caminho(), "primeiro");
    ASSERT_TRUE(
        esperar_arranque(p, PRAZO_ARRANQUE, [&] { return obter(porta, "/saude").has_value(); }));
    EXPECT_TRUE(fs::is_socket(pasta / "ao.pratovia.desktop.sock"));
    const Processo segundo = lancar(ambiente, {}, casa.caminho(), "segundo");
    const auto codigo = esperar_saida(segundo.pid, 20s);
    ASSERT_TRUE(codigo) << "the second start did not end";
    EXPECT_EQ(*codigo, 0) << ler_ficheiro(segundo.erros);
    EXPECT_EQ(ler_ficheiro(segundo.saida), "");

    struct stat info {};
    ASSERT_EQ(::stat(pasta.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.modo);
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(esperar_saida(p.pid, 20s), 0);
    EXPECT_EQ(restantes_apos(30s), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(pasta / "ao.pratovia.desktop.sock"));
  }
}

}  // namespace
}  // namespace pratovia::desktop::teste
