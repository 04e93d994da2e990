// The dashboard launcher: the package search, and each outcome with the test package under
// tests/support/dashboard, whose start the environment sets.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/painel.hpp"
#include "desktop/ponte.hpp"
#include "platform/dono_escuta.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/plataforma_falsa/iniciador_falso.hpp"
#include "tests/support/rede_propria.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::Ambiente;
using teste::PastaTemporaria;

const fs::path PACOTE = fs::path(TEST_SOURCE_DIR) / ".." / "support" / "dashboard";

void criar_servidor(const fs::path& raiz, bool como_pasta = false) {
  fs::create_directories(raiz / "server");
  if (como_pasta) {
    fs::create_directories(raiz / "server" / "server.js");
  } else {
    std::ofstream(raiz / "server" / "server.js") << "//";
  }
}

TEST(Painel, PackageSearchTakesTheFirstCandidateWithAServerFile) {
  PastaTemporaria t;
  const auto& r = t.caminho();
  criar_servidor(r / "env");
  criar_servidor(r / "um");
  criar_servidor(r / "dois");
  criar_servidor(r / "pasta", true);
  fs::create_directories(r / "vazia");

  struct Caso {
    std::optional<std::string> ambiente;
    std::vector<fs::path> locais;
    std::optional<fs::path> esperado;
  };
  const Caso casos[] = {
      {(r / "env").string(), {r / "um", r / "dois"}, r / "env"},
      {std::nullopt, {r / "um", r / "dois"}, r / "um"},
      {(r / "pasta").string(), {r / "vazia", r / "pasta", r / "dois"}, r / "dois"},
      {std::string("\xff\xfe"), {r / "um"}, r / "um"},
      {(r / "vazia").string(), {r / "vazia", r / "pasta"}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(procurar_pacote(c.ambiente, c.locais), c.esperado) << c.ambiente.value_or("(unset)");
  }

  // An empty value is the current folder.
  const auto antes = fs::current_path();
  fs::current_path(r / "env");
  EXPECT_EQ(procurar_pacote(std::string(), {}), fs::path());
  fs::current_path(antes);
}

TEST(Painel, AnInstalledProgramLooksBesideItAndInItsDataFolderButNeverInTheSourceTree) {
  PastaTemporaria t;
  const auto& r = t.caminho();
  fs::create_directories(r / "build" / "desktop");
  fs::create_directories(r / "prefixo" / "bin");
  fs::create_directory_symlink(r / "build", r / "ligacao");
  const PastasConstrucao construcao{r / "build" / "desktop", r / "fonte" / "desktop",
                                    "../share/pratovia-desktop"};

  // The program of the build tree, by its path or through a link to the tree: the source
  // tree's package last.
  for (const fs::path& programa : {r / "build" / "desktop" / "pratovia-desktop",
                                   r / "ligacao" / "desktop" / "pratovia-desktop"}) {
    const auto pasta = programa.parent_path();
    EXPECT_EQ(locais_pacote(programa, construcao),
              (std::vector<fs::path>{pasta / "app",
                                     pasta.parent_path() / "share" / "pratovia-desktop" / "app",
                                     r / "fonte" / "desktop" / "app"}))
        << programa;
  }
  // Installed under a prefix, or the build tree moved away: beside it, then the prefix's data
  // folder.
  EXPECT_EQ(locais_pacote(r / "prefixo" / "bin" / "pratovia-desktop", construcao),
            (std::vector<fs::path>{r / "prefixo" / "bin" / "app",
                                   r / "prefixo" / "share" / "pratovia-desktop" / "app"}));
  EXPECT_EQ(locais_pacote(std::nullopt, construcao), std::vector<fs::path>{});

  // What this build compiled in: the build tree's program is the one the tests start.
  EXPECT_TRUE(
      fs::equivalent(pastas_construcao().programa, fs::path(PRATOVIA_PROGRAMA).parent_path()));
}

plataforma::DescricaoJanela descricao_principal() {
  plataforma::DescricaoJanela d;
  d.rotulo = "principal";
  return d;
}

struct Montagem {
  Ambiente amb;
  Aplicacao app{amb.servicos()};
  std::shared_ptr<Ponte> ponte = std::make_shared<Ponte>(EstadoPartilhado{}, 4317);
  std::shared_ptr<plataforma::JanelaFalsa> janela =
      std::make_shared<plataforma::JanelaFalsa>(descricao_principal());
  OpcoesLancador opcoes;
  log::Captura captura;

  Montagem() {
    app.gerir(ponte);
    fs::create_directories(amb.pasta_dados());
    // Long enough for Node to start on a busy machine; the outcomes that wait it out cost it.
    opcoes.espera = 8s;
    opcoes.porta_preferida =
        escolher_porta_dashboard(0).value().porta;  // a free port stands in for 4321
  }
  ~Montagem() {
    std::lock_guard lock(ponte->guarda_processo);
    if (ponte->processo_dashboard) {
      ponte->processo_dashboard->terminar();
      ponte->processo_dashboard->esperar();
    }
  }

  void correr(std::optional<fs::path> pacote, const char* modo = "ja") {
    ::setenv("DASHBOARD_TESTE_MODO", modo, 1);
    arrancar_dashboard(app, janela, amb.pasta_dados(), std::move(pacote), 4317, opcoes);
    amb.laco->correr_pendentes();
  }
  std::string registo() const {
    std::ifstream f(amb.pasta_dados() / "dashboard.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::size_t avisos(std::string_view m) const { return captura.com_mensagem(m).size(); }
};

TEST(Painel, OutcomeTable) {
  PastaTemporaria sem_runtime;
  criar_servidor(sem_runtime.caminho());
  struct Caso {
    std::string nome;
    std::optional<fs::path> pacote;
    const char* modo;
    bool pronto;
    std::string_view mensagem;
  };
  const Caso casos[] = {
      {"ready", PACOTE, "ja", true, MENSAGEM_PRONTO},
      {"ready after a delay", PACOTE, "atraso:1200", true, MENSAGEM_PRONTO},
      {"never listens", PACOTE, "nunca", false, MENSAGEM_NAO_PRONTO},
      {"ends at once", PACOTE, "sair", false, MENSAGEM_NAO_PRONTO},
      {"no runtime", sem_runtime.caminho(), "ja", false, MENSAGEM_NODE_FALHOU},
      {"no package", std::nullopt, "ja", false, MENSAGEM_SEM_PACOTE},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Montagem m;
    m.correr(c.pacote, c.modo);
    EXPECT_EQ(m.avisos(c.mensagem), 1u);
    const auto porta = ler_porta_dashboard(*m.ponte);
    if (c.pronto) {
      ASSERT_EQ(porta, m.opcoes.porta_preferida);
      EXPECT_EQ(m.janela->operacoes(),
                std::vector<std::string>{fmt::format("navegar http://localhost:{}", *porta)});
      std::lock_guard lock(m.ponte->guarda_processo);
      EXPECT_NE(m.ponte->processo_dashboard, nullptr);
      auto r = m.captura.com_mensagem(MENSAGEM_PRONTO);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(log::texto_valor(*log::campo(r[0], "porta")), std::to_string(*porta));
    } else {
      EXPECT_FALSE(porta);
      EXPECT_EQ(m.janela->operacoes(), std::vector<std::string>{"navegar http://127.0.0.1:4317"});
      std::lock_guard lock(m.ponte->guarda_processo);
      EXPECT_EQ(m.ponte->processo_dashboard, nullptr);
    }
  }
}

TEST(Painel, ChildGetsItsEnvironmentAndTheLogKeepsBothStreamsAcrossRuns) {
  Montagem m;
  // Two runs, each child ready (so it has written its lines) and stopped before the next.
  for (int i = 0; i < 2; ++i) {
    m.correr(PACOTE, "ja");
    std::lock_guard lock(m.ponte->guarda_processo);
    ASSERT_NE(m.ponte->processo_dashboard, nullptr) << "run " << i;
    m.ponte->processo_dashboard->terminar();
    m.ponte->processo_dashboard->esperar();
    m.ponte->processo_dashboard.reset();
  }
  const auto texto = m.registo();
  const auto inicio =
      fmt::format("porta={} host=127.0.0.1 env=production cwd={}", m.opcoes.porta_preferida,
                  fs::canonical(PACOTE / "server").string());
  // Standard output, then standard error, of the first run, then of the second.
  const auto primeiro = texto.find(inicio);
  ASSERT_NE(primeiro, std::string::npos) << texto;
  const auto erro1 = texto.find("dashboard: stderr pid=", primeiro);
  ASSERT_NE(erro1, std::string::npos) << texto;
  const auto segundo = texto.find(inicio, erro1);
  ASSERT_NE(segundo, std::string::npos) << texto;
  EXPECT_NE(texto.find("dashboard: stderr pid=", segundo), std::string::npos) << texto;
}

TEST(Painel, TakenPreferredPortGivesAnotherPort) {
  Montagem m;
  // Hold the preferred port for the whole run.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  m.opcoes.porta_preferida = ntohs(a.sin_port);

  m.correr(PACOTE);
  ::close(fd);
  auto porta = ler_porta_dashboard(*m.ponte);
  ASSERT_TRUE(porta);
  EXPECT_NE(*porta, m.opcoes.porta_preferida);
  auto r = m.captura.com_mensagem(MENSAGEM_PRONTO);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(log::texto_valor(*log::campo(r[0], "porta")), std::to_string(*porta));
  EXPECT_NE(m.registo().find(fmt::format("a ouvir {}", *porta)), std::string::npos);
}

// The dashboard's port counts as free only when it is free on 127.0.0.1 and on ::1: the window
// goes there by the name localhost, which the web view resolves to ::1 first. The chosen port's
// twin is held; its 127.0.0.1 side is left free for the child.
TEST(Painel, PortChoiceCountsAPortTakenOnEitherLoopbackOrWildcardAsTaken) {
  using testing::Tomada;
  for (const auto& c : testing::CASOS_TOMADA) {
    SCOPED_TRACE(c.nome);
    const bool tomada_conta = c.tomada != Tomada::nenhuma;
    const std::uint16_t preferida = escolher_porta_dashboard(0).value().porta;
    auto ocupada = testing::ocupar_como(c.tomada, preferida);
    ASSERT_EQ(ocupada.has_value(), c.tomada != Tomada::nenhuma);
    const auto escolhida = escolher_porta_dashboard(preferida);
    ASSERT_TRUE(escolhida);
    if (tomada_conta) {
      EXPECT_NE(escolhida->porta, preferida);
    } else {
      EXPECT_EQ(escolhida->porta, preferida);
    }
    EXPECT_TRUE(escolhida->gemea.detida());
    EXPECT_TRUE(testing::gemea_tomada(escolhida->porta));
    EXPECT_TRUE(testing::livre_em(false, escolhida->porta)) << "127.0.0.1 is not left to the child";
  }
}

// Without an IPv6 loopback nobody can listen on ::1: the port is judged on 127.0.0.1 alone and
// there is no twin to hold. Tried in a network namespace whose loopback has IPv6 switched off,
// entered by a thread of its own (a namespace belongs to the thread that enters it).
TEST(Painel, WithoutAnIpv6LoopbackThePortIsJudgedOn127001Alone) {
  std::string erro;
  std::optional<PortaDashboard> escolhida;
  bool gemea_vazia = false;
  std::thread([&] {
    if (auto rede = testing::entrar_em_rede_propria(); !rede) {
      erro = rede.error();
      return;
    }
    if (auto desligado = testing::definir_na_rede("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1");
        !desligado) {
      erro = desligado.error();
      return;
    }
    auto gemea = plataforma::reservar_gemea(4321);
    gemea_vazia = gemea && !gemea->detida();
    escolhida = escolher_porta_dashboard(4321);
  }).join();
  ASSERT_TRUE(erro.empty()) << erro;
  EXPECT_TRUE(gemea_vazia) << "a bind on ::1 without IPv6 should give an empty holder";
  ASSERT_TRUE(escolhida);
  EXPECT_EQ(escolhida->porta, 4321);
  EXPECT_FALSE(escolhida->gemea.detida());
}

// A port of the system's choice lies in the range that the probe's own local port comes from.
// In a namespace whose local port range is that one port, a probe to it is connected to itself;
// that must not count as the dashboard answering. A real listener still does. (Each self-connect
// leaves that one local port in TIME_WAIT, so the plain connect that shows the situation exists
// uses a port of its own.)
std::expected<void, std::string> so_esta_porta_local(std::uint16_t porta) {
  return testing::definir_na_rede("/proc/sys/net/ipv4/ip_local_port_range",
                                  std::to_string(porta) + " " + std::to_string(porta));
}

TEST(Painel, AProbeConnectedToItselfIsNotAnAnswer) {
  constexpr std::uint16_t PORTA = 40000;
  constexpr std::uint16_t OUTRA = 40002;
  std::string erro;
  bool ligou_a_si = false;
  bool pronto_sem_ninguem = true;
  bool pronto_com_escuta = false;
  std::thread([&] {
    if (auto rede = testing::entrar_em_rede_propria(); !rede) {
      erro = rede.error();
      return;
    }
    if (auto r = so_esta_porta_local(OUTRA); !r) {
      erro = r.error();
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(OUTRA);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ligou_a_si = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);

    if (auto r = so_esta_porta_local(PORTA); !r) {
      erro = r.error();
      return;
    }
    OpcoesLancador opcoes;
    opcoes.espera = 1s;
    opcoes.pausa = 20ms;
    pronto_sem_ninguem = esperar_dashboard(PORTA, opcoes);

    auto escuta = testing::ocupar(PORTA + 1);
    if (!escuta) {
      erro = "listen on 127.0.0.1:40001 failed";
      return;
    }
    pronto_com_escuta = esperar_dashboard(PORTA + 1, opcoes);
  }).join();
  ASSERT_TRUE(erro.empty()) << erro;
  ASSERT_TRUE(ligou_a_si) << "the namespace's port range did not force a self-connect";
  EXPECT_FALSE(pronto_sem_ninguem);
  EXPECT_TRUE(pronto_com_escuta);
}

// A child process that keeps none of the test's descriptors and holds only what `no_filho`
// opens (syscalls only: it runs between fork and exit); it has done so when this returns.
template <class F>
pid_t filho_com(F no_filho) {
  int tubo[2];
  if (::pipe(tubo) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that fails before it ends the child must not leave it holding the test's output.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int escrita = ::dup2(tubo[1], 1000);
    ::close_range(3, 999, 0);
    ::close_range(1001, ~0U, 0);
    const char ok = no_filho() ? '1' : '0';
    (void)::write(escrita, &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  const bool leu = ::read(tubo[0], &ok, 1) == 1 && ok == '1';
  ::close(tubo[0]);
  ::close(tubo[1]);
  if (!leu) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void acabar(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whose listener answers on a port for localhost: every listener that a connection can reach
// must be a socket of the given process or of its descendants.
TEST(Painel, ListenerOwnershipLooksAtEveryAddressThatLocalhostReaches) {
  using testing::Tomada;
  const std::uint16_t porta = escolher_porta_dashboard(0).value().porta;
  EXPECT_FALSE(plataforma::escuta_pertence_a(porta, ::getpid())) << "nothing listens yet";
  const pid_t vazio = filho_com([] { return true; });
  ASSERT_GT(vazio, 0);
  for (Tomada t : {Tomada::v4_loopback, Tomada::v6_loopback, Tomada::v4_curinga,
                   Tomada::v6_curinga_so_v6, Tomada::v6_curinga_duplo}) {
    SCOPED_TRACE(static_cast<int>(t));
    auto minha = testing::ocupar_como(t, porta);
    ASSERT_TRUE(minha);
    EXPECT_EQ(plataforma::escutas_na_porta(porta).size(), 1u);
    EXPECT_TRUE(plataforma::escuta_pertence_a(porta, ::getpid()));
    EXPECT_FALSE(plataforma::escuta_pertence_a(porta, vazio))
        << "the test's listener, not the child's";
  }
  acabar(vazio);

  // The child listens on 127.0.0.1 and another process (the test) on the [::] wildcard beside
  // it, both with SO_REUSEPORT as processes of one user can: not the child's alone.
  const pid_t filho = filho_com([porta] {
    const int um = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  });
  ASSERT_GT(filho, 0);
  EXPECT_TRUE(plataforma::escuta_pertence_a(porta, filho));
  const int um = 1;
  const int alheia = ::socket(AF_INET6, SOCK_STREAM, 0);
  ::setsockopt(alheia, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
  ::setsockopt(alheia, SOL_SOCKET, SO_REUSEPORT, &um, sizeof um);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(porta);
  b.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(alheia, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  EXPECT_EQ(::listen(alheia, 1), 0);
  EXPECT_EQ(plataforma::escutas_na_porta(porta).size(), 2u);
  EXPECT_FALSE(plataforma::escuta_pertence_a(porta, filho));
  ::close(alheia);
  EXPECT_TRUE(plataforma::escuta_pertence_a(porta, filho));
  acabar(filho);
}

bool vivo(pid_t pid) {
  // A zombie counts as ended: read its state.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  if (!std::getline(f, linha)) return false;
  auto fecho = linha.rfind(')');
  return fecho != std::string::npos && linha.size() > fecho + 2 && linha[fecho + 2] != 'Z';
}

// Every port the launcher would try has its [::1] twin taken (in a network namespace of the
// test's own, whose system-chosen ports are one port): whoever holds a twin would answer the
// window by the name localhost, so no dashboard starts and the window shows the console.
TEST(Painel, WithEveryTwinTakenNoDashboardStartsAndTheWindowShowsTheConsole) {
  constexpr std::uint16_t SISTEMA = 40000;
  Montagem m;
  auto iniciador = std::make_shared<plataforma::IniciadorFalso>();
  m.opcoes.iniciador = iniciador;
  m.opcoes.porta_preferida = 4321;
  std::string erro;
  std::shared_ptr<plataforma::Processo> filho;
  std::thread([&] {
    if (auto rede = testing::entrar_em_rede_propria(); !rede) {
      erro = rede.error();
      return;
    }
    if (auto intervalo = so_esta_porta_local(SISTEMA); !intervalo) {
      erro = intervalo.error();
      return;
    }
    // Bound, not listening, as another account would hold them.
    std::vector<plataforma::PortaGemea> alheias;
    for (std::uint16_t porta : {std::uint16_t{4321}, SISTEMA}) {
      auto gemea = plataforma::reservar_gemea(porta);
      if (!gemea || !gemea->detida()) {
        erro = "could not take the twin of " + std::to_string(porta);
        return;
      }
      alheias.push_back(std::move(*gemea));
    }
    EXPECT_FALSE(escolher_porta_dashboard(4321));
    filho = arrancar_dashboard(m.app, m.janela, m.amb.pasta_dados(), PACOTE, 4317, m.opcoes);
  }).join();
  ASSERT_TRUE(erro.empty()) << erro;
  m.amb.laco->correr_pendentes();
  EXPECT_EQ(filho, nullptr);
  EXPECT_TRUE(iniciador->pedidos().empty()) << "a dashboard was started";
  EXPECT_EQ(m.avisos(MENSAGEM_SEM_GEMEA), 1u);
  EXPECT_EQ(m.janela->operacoes(), std::vector<std::string>{"navegar http://127.0.0.1:4317"});
  // Nothing is granted to the dashboard's origin: there is none.
  EXPECT_FALSE(ler_porta_dashboard(*m.ponte));
}

// The watch over a serving child. When the child dies, its port is forgotten at once, what it
// left is reaped, the window goes to the console and a warning gives the signal; when the
// program's exit handler ended it, the watch says and does nothing.
TEST(Painel, AChildThatEndsIsForgottenAndTheWindowGoesToTheConsole) {
  struct Caso {
    const char* nome;
    bool saida_do_programa;
  };
  for (const Caso c : {Caso{"killed", false}, Caso{"ended by the exit handler", true}}) {
    SCOPED_TRACE(c.nome);
    Montagem m;
    ::setenv("DASHBOARD_TESTE_MODO", "ja", 1);
    auto filho = arrancar_dashboard(m.app, m.janela, m.amb.pasta_dados(), PACOTE, 4317, m.opcoes);
    ASSERT_NE(filho, nullptr);
    const auto porta = ler_porta_dashboard(*m.ponte);
    ASSERT_TRUE(porta);
    m.amb.laco->correr_pendentes();
    m.janela->limpar_operacoes();
    std::thread vigia([&] { vigiar_dashboard(m.app, m.janela, filho, 4317); });
    if (c.saida_do_programa) {
      std::lock_guard lock(m.ponte->guarda_processo);
      auto processo = std::move(m.ponte->processo_dashboard);
      processo->terminar();
      processo->esperar();
    } else {
      ASSERT_EQ(::kill(filho->pid(), SIGKILL), 0);
    }
    vigia.join();
    m.amb.laco->correr_pendentes();
    auto avisos = m.captura.com_mensagem(MENSAGEM_DASHBOARD_TERMINOU);
    if (c.saida_do_programa) {
      EXPECT_TRUE(avisos.empty());
      EXPECT_TRUE(m.janela->operacoes().empty());
      continue;
    }
    EXPECT_FALSE(ler_porta_dashboard(*m.ponte)) << "the dead child's origin is still trusted";
    {
      std::lock_guard lock(m.ponte->guarda_processo);
      EXPECT_EQ(m.ponte->processo_dashboard, nullptr);
    }
    EXPECT_FALSE(vivo(filho->pid()));
    EXPECT_EQ(m.janela->operacoes(), std::vector<std::string>{"navegar http://127.0.0.1:4317"});
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_EQ(avisos[0].nivel, log::Nivel::aviso);
    EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "sinal")), std::to_string(SIGKILL));
    EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "porta")), std::to_string(*porta));
    // The twin went with it: the port is free on both loopbacks again.
    EXPECT_TRUE(testing::livre_em(true, *porta));
  }
}

// Run in a process of its own by the next test: starts the package's child and prints its
// pid, then waits to be killed.
TEST(Painel, AjudanteFilhoAteSerMorto) {
  const char* pasta = std::getenv("PRATOVIA_AJUDANTE_PASTA");
  if (!pasta) GTEST_SKIP() << "run by ProgramKilledTakesTheChildAlong";
  ::setenv("DASHBOARD_TESTE_MODO", "nunca", 1);
  plataforma::DescricaoProcesso d;
  d.programa = PACOTE / "runtime" / "node";
  d.argumentos = {(PACOTE / "server" / "server.js").string()};
  d.pasta_trabalho = PACOTE / "server";
  d.ambiente = {{"PORT", "1"}};
  d.registo = fs::path(pasta) / "dashboard.log";
  auto filho = plataforma::iniciador_processos()->iniciar(d);
  ASSERT_TRUE(filho);
  std::ofstream(fs::path(pasta) / "pid") << (*filho)->pid() << "\n";
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST(Painel, ProgramKilledTakesTheChildAlong) {
  PastaTemporaria t;
  const pid_t ajudante = ::fork();
  if (ajudante == 0) {
    ::setenv("PRATOVIA_AJUDANTE_PASTA", t.caminho().c_str(), 1);
    ::execl("/proc/self/exe", "test", "--gtest_filter=Painel.AjudanteFilhoAteSerMorto",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_t filho = 0;
  for (int i = 0; i < 200 && !filho; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(t.caminho() / "pid");
    f >> filho;
  }
  ASSERT_GT(filho, 0);
  EXPECT_TRUE(vivo(filho));
  ::kill(ajudante, SIGKILL);
  int estado = 0;
  ::waitpid(ajudante, &estado, 0);
  for (int i = 0; i < 100 && vivo(filho); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(vivo(filho));
}

}  // namespace
}  // namespace pratovia::desktop
