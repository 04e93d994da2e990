// The built program against another account of the computer that opens as many connections to
// its port as it can, idle or sending a request head one byte at a time: the program raises its
// open-file limit at start, answers and closes each refused connection at once, keeps
// answering its own user all along, and is alive at the end with its descriptors back where
// they were. Run with the session's usual soft limit (1024, the hard one higher) and with
// hard = soft = a small limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/desktop/xvfb/programa.hpp"
#include "tests/support/outra_conta.hpp"
#include "tests/support/rede_propria.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PRAZO_ARRANQUE = 60s;

// "Max open files" of /proc/<pid>/limits: soft and hard.
std::pair<std::string, std::string> limites_ficheiros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string linha;
  while (std::getline(f, linha)) {
    if (!linha.starts_with("Max open files")) continue;
    std::istringstream campos(linha.substr(std::strlen("Max open files")));
    std::string suave, rigido;
    campos >> suave >> rigido;
    return {suave, rigido};
  }
  return {};
}

std::size_t descritores_abertos(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), fim; !ec && it != fim;
       it.increment(ec))
    ++n;
  return n;
}

double ms_entre(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
         static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

// A TcpExt counter of the calling thread's network namespace (/proc/net/netstat).
long long contador_tcp(const std::string& nome) {
  std::ifstream f("/proc/thread-self/net/netstat");
  std::string nomes, valores;
  while (std::getline(f, nomes) && std::getline(f, valores)) {
    if (!nomes.starts_with("TcpExt:")) continue;
    std::istringstream n(nomes), v(valores);
    std::string a, b;
    while (n >> a && v >> b)
      if (a == nome) return std::stoll(b);
  }
  return -1;
}

// One flood of another account: `n` connections, each idle or with the first byte of a request
// head sent, watched until the server closes it. Everything is allocated before the fork; the
// child keeps to system calls. It writes what it saw to `saida`.
struct Inundacao {
  int n = 0;
  bool um_byte = false;
  std::vector<int> fds;
  std::vector<timespec> ligada, fechada;
  std::vector<pollfd> vigiadas;
  std::vector<int> indices;

  struct Resumo {
    int ligadas = 0, falhadas = 0, abertas_no_fim = 0, acima_de_1s = 0;
    double maximo_ms = 0;
  };

  explicit Inundacao(int quantas, bool byte)
      : n(quantas),
        um_byte(byte),
        fds(quantas, -1),
        ligada(quantas),
        fechada(quantas),
        vigiadas(quantas),
        indices(quantas) {}

  // Looks at every connection still open; those the server closed are closed here too.
  int varrer(int espera_ms) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
      if (fds[i] < 0) continue;
      vigiadas[k] = pollfd{fds[i], POLLIN | POLLRDHUP, 0};
      indices[k++] = i;
    }
    if (k == 0) return 0;
    if (::poll(vigiadas.data(), static_cast<nfds_t>(k), espera_ms) <= 0) return k;
    for (int j = 0; j < k; ++j) {
      if (vigiadas[j].revents == 0) continue;
      const int i = indices[j];
      char lixo[1024];
      ssize_t r;
      while ((r = ::recv(fds[i], lixo, sizeof lixo, MSG_DONTWAIT)) > 0) {
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      ::clock_gettime(CLOCK_MONOTONIC, &fechada[i]);
      ::close(fds[i]);
      fds[i] = -2;
    }
    return k;
  }

  // A connect that does not hold up the watch of the others: a handshake that the kernel's
  // full queue dropped takes a second to be tried again, meanwhile the others are looked at.
  bool ligar(int s, const sockaddr_in& a) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (int espera = 0; espera < 500; ++espera) {
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 10) == 1) {
        int erro = 0;
        socklen_t t = sizeof erro;
        return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &t) == 0 && erro == 0;
      }
      varrer(0);
    }
    return false;
  }

  int correr(std::uint16_t porta, int saida) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Resumo r;
    for (int i = 0; i < n; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (s < 0 || !ligar(s, a)) {
        if (s >= 0) ::close(s);
        ++r.falhadas;
        continue;
      }
      ::clock_gettime(CLOCK_MONOTONIC, &ligada[i]);
      fds[i] = s;
      ++r.ligadas;
      if (um_byte) (void)::send(s, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (i % 16 == 15) varrer(0);
    }
    timespec inicio{}, agora{};
    ::clock_gettime(CLOCK_MONOTONIC, &inicio);
    do {
      r.abertas_no_fim = varrer(100);
      ::clock_gettime(CLOCK_MONOTONIC, &agora);
    } while (r.abertas_no_fim > 0 && ms_entre(inicio, agora) < 5000);
    for (int i = 0; i < n; ++i) {
      if (fds[i] != -2) continue;
      const double d = ms_entre(ligada[i], fechada[i]);
      if (d > r.maximo_ms) r.maximo_ms = d;
      if (d > 1000) ++r.acima_de_1s;
    }
    (void)::write(saida, &r, sizeof r);
    return 0;
  }
};

// A request of the user's own (JSON when it has a body); the status, or 0.
int pedir_json(std::uint16_t porta, const std::string& metodo, const std::string& caminho,
               const std::string& corpo) {
  auto r = pedir(porta, metodo, caminho, corpo, 5s, corpo.empty() ? "" : "application/json");
  return r ? r->first : 0;
}

// The flood, on a thread of its own in a network namespace of its own: the test's other
// threads (and the X server's abstract socket) stay where they were.
void inundar_o_programa();

TEST(DescritoresPrograma, AnotherAccountsFloodNeitherEndsTheProgramNorShutsOutItsUser) {
#if defined(__SANITIZE_ADDRESS__)
  // The instrumented program lives long enough here for JavaScriptCore to drop a VM of the
  // window's scripts; its shared_ptr release then binds to the program's instrumented copy,
  // whose dynamic-type check fails on JavaScriptCore's objects (built without RTTI). The
  // server's code runs instrumented in the server's own tests.
  GTEST_SKIP() << "the instrumented program cannot outlive a JavaScriptCore VM; plain tree only";
#endif
  std::thread(inundar_o_programa).join();
}

void inundar_o_programa() {
  if (::geteuid() != 0) PRATOVIA_SEM_OUTRA_CONTA("o teste não corre como root");
  if (auto rede = testing::entrar_em_rede_propria(); !rede) {
    if (testing::em_ci()) FAIL() << rede.error();
    GTEST_SKIP() << rede.error();
  }
  rlimit nosso{};
  ::getrlimit(RLIMIT_NOFILE, &nosso);
  ASSERT_GE(nosso.rlim_max, 8192u) << "the test needs a hard limit of 8192 descriptors";

  struct Caso {
    const char* nome;
    rlim_t suave, rigido;
  };
  const Caso casos[] = {
      {"the session's soft limit, a higher hard one", 1024, nosso.rlim_max},
      {"hard = soft = 384", 384, 384},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    adotar_orfaos();
    PastaTemporaria casa;
    const std::uint16_t porta = porta_livre();
    ASSERT_NE(porta, 0);
    auto ambiente = ambiente_programa(casa.caminho(), porta);
    const Processo p = lancar(ambiente, {}, casa.caminho(), "inundado", rlimit{c.suave, c.rigido});
    // Started once the server answers and the window has loaded its page (its snapshot taken,
    // or not: under load the snapshot may fail, the page is there all the same).
    ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE, [&] {
      const std::string saida = ler_ficheiro(p.saida);
      return obter(porta, "/saude").has_value() &&
             (saida.find("captura da janela guardada") != std::string::npos ||
              saida.find("não foi possível guardar a captura da janela") != std::string::npos);
    }));
    // The soft limit was raised to the hard one at start.
    const auto [suave, rigido] = limites_ficheiros(p.pid);
    EXPECT_EQ(rigido, std::to_string(c.rigido));
    EXPECT_EQ(suave, rigido);
    // The count to come back to, once it has settled (the web view still opens files a while).
    std::size_t no_inicio = descritores_abertos(p.pid);
    esperar_ate(20s, [&] {
      std::this_thread::sleep_for(500ms);
      const std::size_t agora = descritores_abertos(p.pid);
      return std::exchange(no_inicio, agora) == agora;
    });

    // Two processes of the other account: many more idle connections than the old soft
    // limit, and request heads begun one byte at a time.
    const long long transbordos_antes = contador_tcp("ListenOverflows");
    ASSERT_GE(transbordos_antes, 0);
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    Inundacao paradas(3000, false), lentas(1000, true);
    std::vector<testing::FilhoOutraConta> filhos;
    for (Inundacao* in : {&paradas, &lentas}) {
      auto filho = testing::iniciar_como_outra_conta(
          [in, porta, saida = tubo[1]] { return in->correr(porta, saida); });
      if (!filho) {
        ::kill(p.pid, SIGKILL);
        PRATOVIA_SEM_OUTRA_CONTA(filho.error());
      }
      filhos.push_back(*filho);
    }
    ::close(tubo[1]);

    // Meanwhile the user's calls, every 200 ms, until both floods are over.
    int chamadas = 0, falhadas = 0;
    std::vector<std::string> falhas;
    std::vector<int> saidas;
    const auto limite = std::chrono::steady_clock::now() + 120s;
    std::vector<bool> acabou(filhos.size(), false);
    while (std::chrono::steady_clock::now() < limite) {
      const int estado = pedir_json(porta, "GET", "/api/estado", "");
      const int enfileirado =
          pedir_json(porta, "POST", "/api/enfileirar", R"({"tipo":"venda","rota":"/api/vendas"})");
      chamadas += 2;
      if (estado != 200) falhas.push_back("GET /api/estado " + std::to_string(estado));
      if (enfileirado != 201)
        falhas.push_back("POST /api/enfileirar " + std::to_string(enfileirado));
      bool todos = true;
      for (std::size_t i = 0; i < filhos.size(); ++i) {
        if (acabou[i]) continue;
        int st = 0;
        if (::waitpid(filhos[i].pid, &st, WNOHANG) == filhos[i].pid) {
          acabou[i] = true;
          saidas.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        } else {
          todos = false;
        }
      }
      if (todos) break;
      std::this_thread::sleep_for(200ms);
    }
    falhadas = static_cast<int>(falhas.size());
    ASSERT_EQ(saidas, (std::vector<int>{0, 0})) << "the floods did not end in time\n"
                                                << onde_esta(p);
    const long long transbordos = contador_tcp("ListenOverflows") - transbordos_antes;
    for (int i = 0; i < 2; ++i) {
      Inundacao::Resumo r;
      ASSERT_EQ(::read(tubo[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
      SCOPED_TRACE(i);
      EXPECT_GE(r.ligadas, 900);
      EXPECT_EQ(r.abertas_no_fim, 0) << "connections the server kept open";
      // Closed within a second of the connect. A connection whose handshake the kernel's full
      // accept queue dropped (ListenOverflows) is tried again by the kernel a second later,
      // before the server has seen it: when the flood overflowed the queue, a few may take up
      // to two.
      EXPECT_LT(r.maximo_ms, transbordos > 0 ? 2000 : 1000)
          << r.acima_de_1s << " over a second; " << transbordos << " queue overflows";
      EXPECT_LE(r.acima_de_1s, r.ligadas / 100);
    }
    ::close(tubo[0]);
    EXPECT_GT(chamadas, 0);
    EXPECT_EQ(falhadas, 0) << (falhas.empty() ? "" : falhas.front()) << "\n" << onde_esta(p);

    // Alive, serving, and its descriptors back near where they were.
    ASSERT_EQ(::kill(p.pid, 0), 0) << ler_ficheiro(p.erros);
    EXPECT_EQ(pedir_json(porta, "GET", "/saude", ""), 200);
    std::size_t no_fim = 0;
    EXPECT_TRUE(esperar_ate(20s,
                            [&] {
                              no_fim = descritores_abertos(p.pid);
                              return no_fim <= no_inicio + 8;
                            }))
        << no_inicio << " descriptors at the start, " << no_fim << " at the end";
    EXPECT_EQ(ler_ficheiro(p.saida).find("Too many open files"), std::string::npos);

    ::kill(p.pid, SIGTERM);
    EXPECT_TRUE(esperar_saida(p.pid, 20s));
    restantes_apos(30s);
  }
}

}  // namespace
}  // namespace pratovia::desktop::teste
