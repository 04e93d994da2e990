// The runtime folder and the cache folder that stands in for it: used only when nobody but the
// user can change it or a folder above it, and written only through the descriptor that was
// checked, so that another account that swaps the folder afterwards, or plants links at the
// names the program writes, reaches none of the user's files. A refused value leaves the
// environment by a re-run of the program that keeps its name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/bandeja_appindicator.hpp"
#include "platform/instancia_unica.hpp"
#include "platform/pasta_execucao.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/outra_conta.hpp"

namespace pratovia::plataforma {
namespace {

namespace fs = std::filesystem;
using desktop::teste::PastaTemporaria;
using pratovia::testing::dar_a_outra_conta;

LerVariavel com(std::map<std::string, std::string> v) {
  return [v](std::string_view nome) -> std::optional<std::string> {
    auto it = v.find(std::string(nome));
    if (it == v.end()) return std::nullopt;
    return it->second;
  };
}

fs::path pasta_com_modo(const fs::path& p, unsigned modo) {
  fs::create_directory(p);
  ::chmod(p.c_str(), modo);
  return p;
}

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Every entry directly in `pasta`, with the target of each link.
std::map<std::string, std::string> entradas(const fs::path& pasta) {
  std::map<std::string, std::string> saida;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const auto nome = it->path().filename().string();
    saida[nome] = it->is_symlink(ec) ? "-> " + fs::read_symlink(it->path(), ec).string() : "";
  }
  return saida;
}

IconeRgba icone_de_teste() {
  IconeRgba icone;
  icone.largura = icone.altura = 4;
  icone.rgba.assign(4 * 4 * 4, 0xc0);
  return icone;
}

constexpr std::string_view ASSINATURA_PNG = "\x89PNG\r\n\x1a\n";

// A folder of the user's own (0700) in a place of its choosing, or one that anybody else
// could have made or could replace: only the first is used, and each other is passed over with
// a warning that says why, as if the variable were unset.
TEST(PastaExecucao, IsUsedOnlyWhenNobodyElseCanChangeItOrAFolderAboveIt) {
  PastaTemporaria raiz;
  const fs::path& r = raiz.caminho();
  struct Caso {
    const char* nome;
    // The folder to name in the variable; false when it could not be made here.
    std::function<bool(const fs::path& pasta)> preparar;
    fs::path pasta;
    std::string aviso;  // part of the warning; "" when the folder is used
  };
  const Caso casos[] = {
      {"another account's, mode 0700",
       [](const fs::path& p) { return dar_a_outra_conta(pasta_com_modo(p, 0700)); }, r / "a",
       "pertence a outra conta (uid 65534)"},
      {"another account's, mode 0777",
       [](const fs::path& p) { return dar_a_outra_conta(pasta_com_modo(p, 0777)); }, r / "b",
       "pertence a outra conta (uid 65534)"},
      {"ours, mode 0777", [](const fs::path& p) { return pasta_com_modo(p, 0777), true; }, r / "c",
       "tem o modo 0777"},
      {"ours, mode 0750", [](const fs::path& p) { return pasta_com_modo(p, 0750), true; }, r / "d",
       "tem o modo 0750"},
      {"a link to a folder of ours with mode 0700",
       [&r](const fs::path& p) {
         fs::create_directory_symlink(pasta_com_modo(r / "alvo", 0700), p);
         return true;
       },
       r / "e", "não é uma pasta"},
      {"missing", [](const fs::path&) { return true; }, r / "f", "No such file or directory"},
      {"a relative path", [](const fs::path&) { return true; }, "relativa",
       "não é um caminho absoluto"},
      // Taken for unset by GLib, for the current folder by others.
      {"empty", [](const fs::path&) { return true; }, "", "o valor está vazio"},
      {"ours, mode 0700, inside a folder of another account's",
       [](const fs::path& p) {
         pasta_com_modo(p.parent_path(), 0755);
         pasta_com_modo(p, 0700);
         return dar_a_outra_conta(p.parent_path());
       },
       r / "g" / "run", "a pasta " + (r / "g").string() + " acima dela pertence a outra conta"},
      {"ours, mode 0700, inside a folder of ours that others can write in",
       [](const fs::path& p) {
         pasta_com_modo(p.parent_path(), 0777);
         pasta_com_modo(p, 0700);
         return true;
       },
       r / "h" / "run", "acima dela pode ser alterada por outras contas (modo 0777)"},
      {"ours, mode 0700, inside a sticky folder of another account's",
       [](const fs::path& p) {
         pasta_com_modo(p.parent_path(), 01777);
         pasta_com_modo(p, 0700);
         return dar_a_outra_conta(p.parent_path());
       },
       r / "i" / "run", "acima dela pertence a outra conta (uid 65534)"},
      {"ours, mode 0700, below a link another account made",
       [&r](const fs::path& p) {
         pasta_com_modo(r / "alvo-j", 0755);
         pasta_com_modo(r / "alvo-j" / "run", 0700);
         fs::create_directory_symlink(r / "alvo-j", p.parent_path());
         return dar_a_outra_conta(p.parent_path());
       },
       r / "j" / "run", "a ligação " + (r / "j").string() + " acima dela pertence a outra conta"},
      {"ours, mode 0700, inside a sticky folder of ours that others can write in (as /tmp)",
       [](const fs::path& p) {
         pasta_com_modo(p.parent_path(), 01777);
         pasta_com_modo(p, 0700);
         return true;
       },
       r / "k" / "run", ""},
      {"ours, mode 0700, below a link of ours",
       [&r](const fs::path& p) {
         pasta_com_modo(r / "alvo-l", 0755);
         pasta_com_modo(r / "alvo-l" / "run", 0700);
         fs::create_directory_symlink("alvo-l", p.parent_path());
         return true;
       },
       r / "l" / "run", ""},
      {"ours, mode 0700", [](const fs::path& p) { return pasta_com_modo(p, 0700), true; }, r / "m",
       ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    if (!c.preparar(c.pasta)) PRATOVIA_SEM_OUTRA_CONTA("chown needs root");
    std::string aviso;
    auto escolhida = pasta_execucao_utilizador(
        com({{"XDG_CACHE_HOME", (r / "cache").string()}, {"XDG_RUNTIME_DIR", c.pasta.string()}}),
        &aviso);
    ASSERT_TRUE(escolhida) << escolhida.error();
    if (c.aviso.empty()) {
      EXPECT_EQ(escolhida->caminho, c.pasta);
      EXPECT_EQ(aviso, "");
      continue;
    }
    EXPECT_EQ(escolhida->caminho, r / "cache");
    EXPECT_TRUE(aviso.starts_with("XDG_RUNTIME_DIR não usada: " + c.pasta.string())) << aviso;
    EXPECT_NE(aviso.find(c.aviso), std::string::npos) << aviso;
  }
  // The stand-in, missing, is made private to the user.
  struct stat info {};
  ASSERT_EQ(::stat((r / "cache").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Run in a process of its own by the next test, in the environment that test gives it: writes
// where GLib puts its runtime files there into the file named by the variable.
constexpr const char* AJUDANTE_GLIB = "PRATOVIA_AJUDANTE_PASTA_GLIB";
TEST(PastaExecucao, AjudantePastaGlib) {
  const char* saida = std::getenv(AJUDANTE_GLIB);
  if (!saida) GTEST_SKIP() << "run by TheStandInIsTheFolderGLibUsesHeldToTheSameRule";
  std::ofstream(saida) << g_get_user_runtime_dir();
}

// GLib's answer in a fresh process with exactly `ambiente`, working in `onde`.
std::string pasta_execucao_glib(const std::map<std::string, std::string>& ambiente,
                                const fs::path& onde) {
  const fs::path saida = onde / "glib.txt";
  std::vector<std::string> env;
  for (const auto& [k, v] : ambiente) env.push_back(k + "=" + v);
  env.push_back(std::string(AJUDANTE_GLIB) + "=" + saida.string());
  for (const char* herdada : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(herdada)) env.push_back(std::string(herdada) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filtro = "--gtest_filter=PastaExecucao.AjudantePastaGlib";
  char nome[] = "test";
  char* argv[] = {nome, filtro.data(), nullptr};
  const std::string pasta = onde.string();
  const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t filho = ::fork();
  if (filho == 0) {
    ::dup2(nulo, 1);
    ::dup2(nulo, 2);
    if (::chdir(pasta.c_str()) == 0) ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(nulo);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  return ler(saida);
}

// With XDG_RUNTIME_DIR refused or unset, GLib (and with it dconf and the web view's processes)
// makes its runtime files in the user's cache folder: the program takes the same folder, as
// GLib finds it, and holds it to the runtime folder's rule above it. One that another account
// could swap stops the start with a message that names it, says why and what to do; the folder
// itself may be readable by others and a link of the user's, and is made when missing.
TEST(PastaExecucao, TheStandInIsTheFolderGLibUsesHeldToTheSameRule) {
  PastaTemporaria raiz;
  const fs::path& r = raiz.caminho();
  const fs::path onde = pasta_com_modo(r / "onde", 0700);  // the working folder
  using Ambiente = std::map<std::string, std::string>;
  struct Caso {
    const char* nome;
    // Makes the folders; false when they could not be made here.
    std::function<bool()> preparar;
    Ambiente ambiente;  // XDG_RUNTIME_DIR unset
    fs::path pasta;     // the stand-in: used, or named in the refusal
    std::string origem;
    std::string recusa;  // part of the refusal; "" when the folder is used
    unsigned modo = 0;   // of the folder used, afterwards
  };
  const Caso casos[] = {
      {"XDG_CACHE_HOME inside a folder another account owns",
       [&] {
         pasta_com_modo(pasta_com_modo(r / "a", 0755) / "cache", 0700);
         return dar_a_outra_conta(r / "a");
       },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "a" / "cache").string()}},
       r / "a" / "cache",
       "XDG_CACHE_HOME",
       "a pasta " + (r / "a").string() + " acima dela pertence a outra conta"},
      {"~/.cache a link of the user's into a shared folder without the sticky bit",
       [&] {
         pasta_com_modo(pasta_com_modo(r / "partilhada", 0777) / "cache", 0700);
         fs::create_directory_symlink(r / "partilhada" / "cache",
                                      pasta_com_modo(r / "b", 0755) / ".cache");
         return true;
       },
       {{"HOME", (r / "b").string()}},
       r / "b" / ".cache",
       "~/.cache",
       "a pasta " + (r / "partilhada").string() +
           " acima dela pode ser alterada por outras contas (modo 0777)"},
      {"~/.cache a link another account made",
       [&] {
         fs::create_directory_symlink(pasta_com_modo(r / "alvo-c", 0700),
                                      pasta_com_modo(r / "c", 0755) / ".cache");
         return dar_a_outra_conta(r / "c" / ".cache");
       },
       {{"HOME", (r / "c").string()}},
       r / "c" / ".cache",
       "~/.cache",
       "a ligação " + (r / "c" / ".cache").string() + " que a nomeia pertence a outra conta"},
      {"XDG_CACHE_HOME another account's",
       [&] { return dar_a_outra_conta(pasta_com_modo(r / "d", 0755)); },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "d").string()}},
       r / "d",
       "XDG_CACHE_HOME",
       "pertence a outra conta (uid 65534)"},
      {"XDG_CACHE_HOME of the user's that the group can write in",
       [&] { return pasta_com_modo(r / "e", 0775), true; },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "e").string()}},
       r / "e",
       "XDG_CACHE_HOME",
       "pode ser alterada por outras contas (modo 0775)"},
      {"XDG_CACHE_HOME of the user's inside a sticky folder another account owns",
       [&] {
         pasta_com_modo(pasta_com_modo(r / "f", 01777) / "cache", 0700);
         return dar_a_outra_conta(r / "f");
       },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "f" / "cache").string()}},
       r / "f" / "cache",
       "XDG_CACHE_HOME",
       "a pasta " + (r / "f").string() + " acima dela pertence a outra conta"},
      // GLib takes both variables as they stand: a folder that depends on where a process
      // happens to work is nobody's to check.
      {"a relative XDG_CACHE_HOME",
       [] { return true; },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", "relativa"}},
       "relativa",
       "XDG_CACHE_HOME",
       "relativa não é um caminho absoluto"},
      {"an empty HOME",
       [] { return true; },
       {{"HOME", ""}},
       ".cache",
       "~/.cache",
       ".cache não é um caminho absoluto"},
      {"XDG_CACHE_HOME of the user's, readable by others",
       [&] { return pasta_com_modo(r / "i", 0755), true; },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "i").string()}},
       r / "i",
       "XDG_CACHE_HOME",
       "",
       0755},
      {"~/.cache missing",
       [&] { return pasta_com_modo(r / "j", 0755), true; },
       {{"HOME", (r / "j").string()}},
       r / "j" / ".cache",
       "~/.cache",
       "",
       0700},
      {"~/.cache a link of the user's to a folder of the user's elsewhere",
       [&] {
         fs::create_directory_symlink(
             pasta_com_modo(pasta_com_modo(r / "disco", 0755) / "cache", 0700),
             pasta_com_modo(r / "k", 0755) / ".cache");
         return true;
       },
       {{"HOME", (r / "k").string()}},
       r / "k" / ".cache",
       "~/.cache",
       "",
       0700},
      {"an empty XDG_CACHE_HOME",
       [&] { return pasta_com_modo(r / "l", 0700), true; },
       {{"HOME", (r / "l").string()}, {"XDG_CACHE_HOME", ""}},
       r / "l" / ".cache",
       "~/.cache",
       "",
       0700},
      {"XDG_CACHE_HOME missing below a sticky folder of the user's (as /tmp)",
       [&] { return pasta_com_modo(r / "m", 01777), true; },
       {{"HOME", r.string()}, {"XDG_CACHE_HOME", (r / "m" / "a" / "b").string()}},
       r / "m" / "a" / "b",
       "XDG_CACHE_HOME",
       "",
       0700},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    if (!c.preparar()) PRATOVIA_SEM_OUTRA_CONTA("chown needs root");
    auto escolhida = pasta_execucao_utilizador(com(c.ambiente));
    if (c.recusa.empty()) {
      ASSERT_TRUE(escolhida) << escolhida.error();
      EXPECT_EQ(escolhida->caminho, c.pasta);
      struct stat info {};
      ASSERT_EQ(::fstat(escolhida->descritor(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.modo);
    } else {
      ASSERT_FALSE(escolhida) << escolhida->caminho;
      const std::string& erro = escolhida.error();
      EXPECT_TRUE(erro.starts_with(c.origem +
                                   " não usada em lugar de XDG_RUNTIME_DIR: " + c.pasta.string()))
          << erro;
      EXPECT_NE(erro.find(c.recusa), std::string::npos) << erro;
      EXPECT_NE(erro.find("Para o programa arrancar"), std::string::npos) << erro;
    }
    // The folder checked is the one GLib uses.
    EXPECT_EQ(caminho_pasta_reserva(com(c.ambiente)), c.pasta);
    EXPECT_EQ(pasta_execucao_glib(c.ambiente, onde), c.pasta.string());
  }
}

// Run in a process of its own by the next test: with XDG_RUNTIME_DIR set, runs itself again
// without it, as the program does; then writes what /proc shows of the process.
constexpr const char* AJUDANTE_REEXECUCAO = "PRATOVIA_AJUDANTE_REEXECUCAO";
constexpr int DESCRITOR_HERDADO = 200;
TEST(PastaExecucao, AjudanteReexecucao) {
  const char* saida = std::getenv(AJUDANTE_REEXECUCAO);
  if (!saida) GTEST_SKIP() << "run by TheReRunWithoutTheVariableKeepsNameArgumentsAndDescriptors";
  if (std::getenv("XDG_RUNTIME_DIR")) {
    std::string linha = ler("/proc/self/cmdline");
    std::vector<char*> argv;
    for (std::size_t i = 0; i < linha.size(); i += std::strlen(linha.data() + i) + 1)
      argv.push_back(linha.data() + i);
    argv.push_back(nullptr);
    sem_variavel_execucao(argv.data());
    std::ofstream(saida) << "not run again";
    return;
  }
  std::ofstream(saida) << "pid " << ::getpid() << "\ncomm " << ler("/proc/self/comm") << "cmdline "
                       << ler("/proc/self/cmdline") << "\nenviron has it "
                       << (ler("/proc/self/environ").find("XDG_RUNTIME_DIR=") != std::string::npos)
                       << "\ndescriptor open " << (::fcntl(DESCRITOR_HERDADO, F_GETFD) >= 0)
                       << "\n";
}

// What the helper above saw, started as `programa` (with that environment) from a child that
// left DESCRITOR_HERDADO open; and that child's pid.
std::pair<std::string, pid_t> arranque_visto(const fs::path& programa, const fs::path& saida,
                                             std::optional<std::string> execucao) {
  std::vector<std::string> env = {std::string(AJUDANTE_REEXECUCAO) + "=" + saida.string()};
  if (execucao) env.push_back("XDG_RUNTIME_DIR=" + *execucao);
  for (const char* herdada : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(herdada)) env.push_back(std::string(herdada) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string caminho = programa.string(),
              filtro = "--gtest_filter=PastaExecucao.AjudanteReexecucao", outro = "outro argumento";
  char* argv[] = {caminho.data(), filtro.data(), outro.data(), nullptr};
  const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t filho = ::fork();
  if (filho == 0) {
    ::dup2(nulo, 1);
    ::dup2(nulo, 2);
    ::dup2(nulo, DESCRITOR_HERDADO);  // without close-on-exec
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(nulo);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  return {ler(saida), filho};
}

// The re-run that drops a refused XDG_RUNTIME_DIR is the same process under the same name (the
// kernel's, from the path it was started by: here a link with a name of its own, longer than
// the 15 characters kept), with the same arguments and inherited descriptors, as a start that
// needs no re-run; and without the variable.
TEST(PastaExecucao, TheReRunWithoutTheVariableKeepsNameArgumentsAndDescriptors) {
  PastaTemporaria raiz;
  const fs::path programa = raiz.caminho() / "ligacao-ao-programa";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), programa);

  const auto [sem, pid_sem] = arranque_visto(programa, raiz.caminho() / "sem", std::nullopt);
  const std::string esperado =
      "comm ligacao-ao-prog\ncmdline " + programa.string() + std::string(1, '\0') +
      "--gtest_filter=PastaExecucao.AjudanteReexecucao" + std::string(1, '\0') + "outro argumento" +
      std::string(1, '\0') + "\nenviron has it 0\ndescriptor open 1\n";
  EXPECT_EQ(sem, "pid " + std::to_string(pid_sem) + "\n" + esperado);

  for (const std::string valor : {"", "/nao/existe"}) {
    SCOPED_TRACE("XDG_RUNTIME_DIR=" + valor);
    const auto [com_reexecucao, pid] = arranque_visto(programa, raiz.caminho() / "com", valor);
    EXPECT_EQ(com_reexecucao, "pid " + std::to_string(pid) + "\n" + esperado);
  }
}

// Another account that owns the folder above the runtime folder or its stand-in (or got it
// after the check) renames the folder aside and puts its own in its place, with links at every
// name the program writes there pointing at a file of the user's. The descriptor checked before
// is what the program writes through: the user's file stays as it was, nothing lands in the
// replacement, and the lock, the socket and the icon are in the folder that was checked.
TEST(PastaExecucao, AFolderSwappedAfterTheCheckReachesNothingOfTheUsers) {
  struct Caso {
    const char* nome;
    std::function<std::expected<PastaExecucao, std::string>(const fs::path&)> abrir;
  };
  const Caso casos[] = {
      {"the runtime folder", [](const fs::path& p) { return abrir_pasta_execucao_propria(p); }},
      {"its stand-in",
       [](const fs::path& p) {
         return pasta_execucao_utilizador(com({{"XDG_CACHE_HOME", p.string()}}));
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria raiz;
    const fs::path& r = raiz.caminho();
    ::chmod(r.c_str(), 0755);  // the other account reaches the folders below
    const fs::path segredo = r / "segredo";
    std::ofstream(segredo) << "do utilizador";
    ::chmod(segredo.c_str(), 0600);
    const fs::path pai = pasta_com_modo(r / "pai", 0755);
    const fs::path run = pasta_com_modo(pai / "run", 0700);

    auto pasta = c.abrir(run);
    ASSERT_TRUE(pasta) << pasta.error();

    // Then the parent is the other account's, and it swaps the folder.
    if (!dar_a_outra_conta(pai)) PRATOVIA_SEM_OUTRA_CONTA("chown needs root");
    const std::vector<std::string> nomes = {"teste.lock", "teste.sock", "teste-bandeja.png",
                                            "teste-bandeja.png.tmp"};
    const std::string s_pai = pai.string(), s_segredo = segredo.string();
    auto troca = pratovia::testing::correr_como_outra_conta([&]() -> int {
      if (::rename((s_pai + "/run").c_str(), (s_pai + "/posta-de-lado").c_str()) != 0) return 2;
      if (::mkdir((s_pai + "/run").c_str(), 0777) != 0 || ::chmod((s_pai + "/run").c_str(), 0777))
        return 3;
      for (const auto& nome : nomes)
        if (::symlink(s_segredo.c_str(), (s_pai + "/run/" + nome).c_str()) != 0) return 4;
      return 0;
    });
    if (!troca) PRATOVIA_SEM_OUTRA_CONTA(troca.error());
    ASSERT_EQ(*troca, 0);
    const auto plantadas = entradas(run);
    ASSERT_EQ(plantadas.size(), nomes.size());

    auto icone = escrever_png(icone_de_teste(), *pasta, "teste-bandeja.png");
    EXPECT_TRUE(icone) << icone.error();
    auto instancia = adquirir_instancia(*pasta, "teste", {"prog"}, {});
    EXPECT_EQ(ler(segredo), "do utilizador");
    ASSERT_TRUE(instancia) << instancia.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanciaUnica>>(*instancia));
    // A later launch through a descriptor of the same folder reaches this instance.
    auto segunda = adquirir_instancia(*pasta, "teste", {"prog"}, {});
    ASSERT_TRUE(segunda) << segunda.error();
    ASSERT_TRUE(std::holds_alternative<OutraInstancia>(*segunda));
    EXPECT_TRUE(std::get<OutraInstancia>(*segunda).entregue);

    EXPECT_EQ(ler(segredo), "do utilizador");
    EXPECT_EQ(entradas(run), plantadas);
    const fs::path verdadeira = pai / "posta-de-lado";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(verdadeira / "teste.lock")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(verdadeira / "teste.sock")));
    EXPECT_TRUE(ler(verdadeira / "teste-bandeja.png").starts_with(ASSINATURA_PNG));
    EXPECT_FALSE(fs::exists(fs::symlink_status(verdadeira / "teste-bandeja.png.tmp")));

    // Looked at again now, the folder is refused: its parent is another account's.
    auto outra_vez = c.abrir(run);
    ASSERT_FALSE(outra_vez);
    EXPECT_NE(outra_vez.error().find("acima dela pertence a outra conta"), std::string::npos)
        << outra_vez.error();

    std::get<0>(*instancia).reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(verdadeira / "teste.sock")));
    EXPECT_EQ(entradas(run), plantadas);
  }
}

// Links at the names the program writes in its own folder (left by anybody, or by a program
// of the user's that was fooled) are never followed: the icon replaces a link at its own name
// and at its temporary name, and a link at the lock's name stops the start rather than being
// opened.
TEST(PastaExecucao, AtTheNamesItWritesALinkIsNeverFollowed) {
  PastaTemporaria raiz;
  const fs::path& r = raiz.caminho();
  const fs::path segredo = r / "segredo";
  std::ofstream(segredo) << "do utilizador";
  const fs::path run = pasta_com_modo(r / "run", 0700);
  fs::create_symlink(segredo, run / "teste-bandeja.png.tmp");
  fs::create_symlink(segredo, run / "teste-bandeja.png");
  fs::create_symlink(segredo, run / "teste.lock");
  auto pasta = abrir_pasta_execucao_propria(run);
  ASSERT_TRUE(pasta) << pasta.error();

  ASSERT_TRUE(escrever_png(icone_de_teste(), *pasta, "teste-bandeja.png"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run / "teste-bandeja.png")));
  EXPECT_TRUE(ler(run / "teste-bandeja.png").starts_with(ASSINATURA_PNG));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run / "teste-bandeja.png.tmp")));
  // Written again over its own earlier file.
  ASSERT_TRUE(escrever_png(icone_de_teste(), *pasta, "teste-bandeja.png"));

  auto instancia = adquirir_instancia(*pasta, "teste", {"prog"}, {});
  ASSERT_FALSE(instancia);
  EXPECT_NE(instancia.error().find("teste.lock"), std::string::npos) << instancia.error();
  EXPECT_EQ(ler(segredo), "do utilizador");
  EXPECT_EQ(fs::read_symlink(run / "teste.lock"), segredo);
}

}  // namespace
}  // namespace pratovia::plataforma
