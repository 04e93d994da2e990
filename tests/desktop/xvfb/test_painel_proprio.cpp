// The window shows the program's own dashboard and nobody else's, tried from outside as another
// program on the same computer would: a server that holds [::1] at the dashboard's preferred
// port before the program starts, binds on the [::1] twins of the program's ports while it
// runs, and a listener that takes 127.0.0.1 at the dashboard's port between the launcher's
// probe and the child's own listen. The real program, its real web view under Xvfb and the
// test dashboard package, in a network namespace of the test's own (4321 is then the test's).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dono_escuta.hpp"
#include "tests/desktop/xvfb/programa.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"
#include "tests/support/rede_propria.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PRAZO = 60s;  // the sanitizer build starts slowly
constexpr std::uint16_t PORTA_PREFERIDA = 4321;
constexpr std::string_view MENSAGEM_ESCUTA_ALHEIA =
    "WARN a porta do dashboard é de outro processo; a usar a consola local porta=";

// What another program's page would do in the window: queue an operation (the sync sends it to
// the cloud with the restaurant's token), ask for the data file's path, and tell its owner.
constexpr std::string_view PAGINA_ALHEIA = R"(<!doctype html><title>alheia</title><script>
(async () => {
  const r = [];
  for (const [n, a] of [["desktop_enfileirar", {operacao: {tipo: "alheio", rota: "/roubo"}}],
                        ["desktop_caminho_dados", {}]]) {
    try { r.push("ok:" + JSON.stringify(await window.pratovia.invoke(n, a))); }
    catch (e) { r.push("erro:" + JSON.stringify(e)); }
  }
  fetch("/relato?r=" + encodeURIComponent(r.join("|")));
})();
</script>)";

// A listening socket as an attacker would make it: address reuse on, at `endereco`.
int escutar_em(int familia, const char* endereco, std::uint16_t porta) {
  const int fd = ::socket(familia, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int um = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  sockaddr_storage a{};
  socklen_t n = 0;
  if (familia == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(porta);
    ::inet_pton(AF_INET6, endereco, &a6->sin6_addr);
    n = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(porta);
    ::inet_pton(AF_INET, endereco, &a4->sin_addr);
    n = sizeof *a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another program's HTTP server on a socket the test made: it answers every request with
// PAGINA_ALHEIA and keeps each request line. A connection that sends nothing (the launcher's
// probe) is no request.
class ServidorAlheio {
 public:
  explicit ServidorAlheio(int escuta) : escuta_(escuta), fio_([this] { servir(); }) {}
  ~ServidorAlheio() {
    parar_.store(true);
    fio_.join();
    ::close(escuta_);
  }
  ServidorAlheio(const ServidorAlheio&) = delete;
  ServidorAlheio& operator=(const ServidorAlheio&) = delete;

  std::vector<std::string> pedidos() const {
    std::lock_guard lock(guarda_);
    return pedidos_;
  }
  bool recebeu(std::string_view caminho) const {
    for (const auto& p : pedidos())
      if (p.starts_with("GET " + std::string(caminho) + " ")) return true;
    return false;
  }

 private:
  void servir() {
    while (!parar_.load()) {
      pollfd p{escuta_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval t{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      std::string pedido;
      char bloco[4096];
      while (pedido.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, bloco, sizeof bloco, 0);
        if (n <= 0) break;
        pedido.append(bloco, static_cast<std::size_t>(n));
      }
      if (!pedido.empty()) {
        {
          std::lock_guard lock(guarda_);
          pedidos_.push_back(pedido.substr(0, pedido.find("\r\n")));
        }
        const std::string resposta =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
            "close\r\nContent-Length: " +
            std::to_string(PAGINA_ALHEIA.size()) + "\r\n\r\n" + std::string(PAGINA_ALHEIA);
        ::send(fd, resposta.data(), resposta.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  int escuta_;
  std::atomic<bool> parar_{false};
  mutable std::mutex guarda_;
  std::vector<std::string> pedidos_;
  std::thread fio_;
};

std::string listar(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "\n  " + e;
  return s.empty() ? " (none)" : s;
}

// Connections from the program's processes (its web view's network process) to its own local
// server at 127.0.0.1:porta: the console page in the window polls the API. The start page
// makes none.
bool janela_ligada_ao_servidor(pid_t programa, std::uint16_t porta) {
  const auto sockets = plataforma::sockets_da_arvore(programa);
  std::istringstream tabela(ler_ficheiro("/proc/net/tcp"));
  std::string linha;
  std::getline(tabela, linha);
  char remoto[64];
  std::snprintf(remoto, sizeof remoto, "0100007F:%04X", porta);
  while (std::getline(tabela, linha)) {
    std::istringstream campos(linha);
    std::string sl, local, rem, estado, filas, temporizador, repeticoes, uid, prazo;
    unsigned long inode = 0;
    if (!(campos >> sl >> local >> rem >> estado >> filas >> temporizador >> repeticoes >> uid >>
          prazo >> inode))
      continue;
    if (estado == "01" && rem == remoto && sockets.contains(inode)) return true;
  }
  return false;
}

class PainelProprio : public ::testing::Test {
 protected:
  void SetUp() override {
    adotar_orfaos();
    auto rede = pratovia::testing::entrar_em_rede_propria();
    ASSERT_TRUE(rede) << rede.error();
    sessao_ = std::make_unique<SessaoDbus>(casa_.caminho());
    ASSERT_TRUE(sessao_->pronta());
    porta_ = porta_livre();
    ASSERT_NE(porta_, 0);
    ambiente_ = ambiente_programa(casa_.caminho(), porta_);
    ambiente_["DBUS_SESSION_BUS_ADDRESS"] = sessao_->endereco();
    // No accessibility bus: the web view's processes would start one on the test's bus.
    ambiente_["GTK_A11Y"] = "none";
    ambiente_["DASHBOARD_TESTE_MODO"] = "ja";
    ambiente_["DASHBOARD_TESTE_RELATO"] = "1";
  }

  void TearDown() override { restantes_apos(std::chrono::milliseconds(0)); }

  fs::path pasta_dados() const { return casa_.caminho() / ".local/share/ao.pratovia.desktop"; }

  // The program's own dashboard page at this path (and query) has loaded and run its script.
  bool carregada(const std::string& caminho) const {
    return ler_ficheiro(pasta_dados() / "dashboard.log")
               .find("dashboard: carregada " + caminho + "\n") != std::string::npos;
  }

  static std::optional<std::uint16_t> porta_dashboard(const Processo& p) {
    std::smatch m;
    const std::string saida = ler_ficheiro(p.saida);
    static const std::regex pronto("dashboard empacotado pronto porta=([0-9]+)");
    if (!std::regex_search(saida, m, pronto)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  std::optional<int> pendentes() const {
    auto estado = obter(porta_, "/api/estado");
    if (!estado || estado->first != 200) return std::nullopt;
    auto j = nlohmann::json::parse(estado->second, nullptr, false);
    if (!j.is_object() || !j.contains("pendentes")) return std::nullopt;
    return j["pendentes"].get<int>();
  }

  // Whoever listens on `escuta` gets nothing from the tray's history entry or a sign-in's
  // return, and nothing is queued.
  void nada_chega_a(const Processo& p, int escuta) {
    ServidorAlheio alheio(escuta);
    const auto historico = sessao_->esperar_entrada("Histórico deste computador", PRAZO);
    ASSERT_TRUE(historico) << onde_esta(p);
    ASSERT_TRUE(sessao_->clicar(*historico));
    ASSERT_TRUE(obter(porta_, "/auth/google/regresso?caminho=%2Fpainel"));
    EXPECT_TRUE(esperar_ate(PRAZO, [] { return estado_janela_x("Pratovia") == "IsViewable"; }));
    EXPECT_FALSE(esperar_ate(5s, [&] { return !alheio.pedidos().empty(); }))
        << "requests the listener received:" << listar(alheio.pedidos());
    EXPECT_EQ(pendentes(), 0) << "an operation was queued";
  }

  void terminar(const Processo& p) {
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(esperar_saida(p.pid, 30s), 0) << ler_ficheiro(p.erros);
  }

  PastaTemporaria casa_;
  std::unique_ptr<SessaoDbus> sessao_;
  std::uint16_t porta_ = 0;
  std::map<std::string, std::string> ambiente_;
};

TEST_F(PainelProprio, AServerHoldingTheTwinOfThePreferredPortNeverReachesTheWindow) {
  const int twin = escutar_em(AF_INET6, "::1", PORTA_PREFERIDA);
  ASSERT_GE(twin, 0) << "[::1]:" << PORTA_PREFERIDA << " is taken in the test's own network";
  ServidorAlheio alheio(twin);
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "programa");

  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return carregada("/") || alheio.recebeu("/"); }));
  EXPECT_TRUE(carregada("/")) << "the window did not show the program's own dashboard";
  const auto porta = porta_dashboard(p);
  ASSERT_TRUE(porta) << ler_ficheiro(p.saida);
  EXPECT_NE(*porta, PORTA_PREFERIDA) << "the port whose twin is taken was chosen";

  // The tray's history entry and a sign-in's return go to the dashboard by the same name.
  const auto historico = sessao_->esperar_entrada("Histórico deste computador", PRAZO);
  ASSERT_TRUE(historico) << onde_esta(p);
  ASSERT_TRUE(sessao_->clicar(*historico));
  const std::string caminho_historico = "/dashboard/desktop/historico";
  EXPECT_TRUE(esperar_ate(
      PRAZO, [&] { return carregada(caminho_historico) || alheio.recebeu(caminho_historico); }));
  EXPECT_TRUE(carregada(caminho_historico)) << "the history entry missed the dashboard";

  const auto regresso = obter(porta_, "/auth/google/regresso?caminho=%2Fpainel%3Fde%3Dlogin");
  ASSERT_TRUE(regresso);
  EXPECT_EQ(regresso->first, 200);
  const std::string caminho_regresso = "/painel?de=login";
  EXPECT_TRUE(esperar_ate(
      PRAZO, [&] { return carregada(caminho_regresso) || alheio.recebeu(caminho_regresso); }));
  EXPECT_TRUE(carregada(caminho_regresso)) << "the sign-in's return missed the dashboard";

  EXPECT_EQ(alheio.pedidos(), std::vector<std::string>{})
      << "requests the other server received:" << listar(alheio.pedidos());
  EXPECT_EQ(pendentes(), 0) << "an operation was queued";
  terminar(p);
}

TEST_F(PainelProprio, WhileTheProgramRunsNobodyCanBindTheTwinsOfItsPorts) {
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "programa");
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return porta_dashboard(p).has_value(); }));
  const std::uint16_t dashboard = *porta_dashboard(p);

  struct Tentativa {
    const char* nome;
    const char* endereco;
    int so_v6;
    bool reutilizar_endereco, reutilizar_porta;
  };
  const Tentativa tentativas[] = {
      {"[::1]", "::1", 1, false, false},
      {"[::1] SO_REUSEADDR", "::1", 1, true, false},
      {"[::1] SO_REUSEPORT", "::1", 1, false, true},
      {"[::1] both", "::1", 1, true, true},
      {"[::] v6 only, both", "::", 1, true, true},
      {"[::] dual stack, both", "::", 0, true, true},
  };
  for (const auto& [nome_porta, porta] :
       {std::pair<const char*, std::uint16_t>{"dashboard", dashboard}, {"server", porta_}}) {
    for (const auto& t : tentativas) {
      SCOPED_TRACE(std::string(nome_porta) + " port " + std::to_string(porta) + ", " + t.nome);
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      const int um = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &t.so_v6, sizeof t.so_v6);
      if (t.reutilizar_endereco) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
      if (t.reutilizar_porta) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &um, sizeof um);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(porta);
      ::inet_pton(AF_INET6, t.endereco, &a.sin6_addr);
      const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const int erro = errno;
      ::close(fd);
      EXPECT_NE(r, 0) << "the bind went through";
      if (r != 0) {
        EXPECT_EQ(erro, EADDRINUSE) << std::strerror(erro);
      }
    }
  }
  terminar(p);
}

TEST_F(PainelProprio, AListenerThatTakesThePortBeforeTheChildIsRefusedAndGrantedNothing) {
  // The child writes its port and never listens; the test takes the port in its place, after
  // the launcher's choice and before its readiness probe.
  const fs::path sinal = casa_.caminho() / "porta-do-filho";
  ambiente_["DASHBOARD_TESTE_MODO"] = "sinal:" + sinal.string();
  const Processo p = lancar(ambiente_, {"--minimizado"}, casa_.caminho(), "programa");
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return !ler_ficheiro(sinal).empty(); }));
  const auto porta = static_cast<std::uint16_t>(std::stoi(ler_ficheiro(sinal)));
  const int escuta = escutar_em(AF_INET, "127.0.0.1", porta);
  ASSERT_GE(escuta, 0) << "127.0.0.1:" << porta;
  ServidorAlheio alheio(escuta);

  const std::string aviso = std::string(MENSAGEM_ESCUTA_ALHEIA) + std::to_string(porta) + "\n";
  ASSERT_TRUE(esperar_arranque(
      p, PRAZO, [&] { return ler_ficheiro(p.saida).find(aviso) != std::string::npos; }));
  EXPECT_EQ(ler_ficheiro(p.saida).find("dashboard empacotado pronto"), std::string::npos);
  // The console page, in the window, polls the program's own server.
  EXPECT_TRUE(esperar_ate(PRAZO, [&] { return janela_ligada_ao_servidor(p.pid, porta_); }))
      << onde_esta(p);

  // No dashboard port is recorded: the history entry and a sign-in's return only bring the
  // window forward, and no page of the listener gets a command.
  const auto historico = sessao_->esperar_entrada("Histórico deste computador", PRAZO);
  ASSERT_TRUE(historico) << onde_esta(p);
  ASSERT_TRUE(sessao_->clicar(*historico));
  const auto regresso = obter(porta_, "/auth/google/regresso?caminho=%2Fpainel");
  ASSERT_TRUE(regresso);
  EXPECT_TRUE(esperar_ate(PRAZO, [] { return estado_janela_x("Pratovia") == "IsViewable"; }));
  // A navigation would have been asked for before the window came forward.
  EXPECT_FALSE(esperar_ate(5s, [&] { return !alheio.pedidos().empty(); }))
      << "requests the listener received:" << listar(alheio.pedidos());
  EXPECT_EQ(pendentes(), 0) << "an operation was queued";
  terminar(p);
}

// The pids of the program's descendants whose command line holds `texto`.
std::vector<pid_t> descendentes_com(pid_t raiz, std::string_view texto) {
  std::vector<pid_t> saida;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string nome = e.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(nome);
    std::string linha = ler_ficheiro(e.path() / "cmdline");
    if (linha.find(texto) == std::string::npos) continue;
    // Walk up to the program.
    for (pid_t p = pid; p > 1;) {
      if (p == raiz) {
        saida.push_back(pid);
        break;
      }
      const std::string estado = ler_ficheiro("/proc/" + std::to_string(p) + "/stat");
      const auto fecho = estado.rfind(')');
      if (fecho == std::string::npos) break;
      std::istringstream resto(estado.substr(fecho + 1));
      std::string s;
      if (!(resto >> s >> p)) break;
    }
  }
  return saida;
}

// Another account holds the [::1] twin of every port the launcher would try: the preferred one
// and every port the system hands out for a bind to port 0. The kernel gives binds the odd
// ports of its range and takes the even ones for the local side of outgoing connections (the
// window's, the test's): in this namespace the range is 40000-40199 and every odd port's twin
// is taken, which leaves the even ones for connections (a port bound by anyone is never a
// connection's local port).
TEST_F(PainelProprio, WithEveryTwinTakenNoDashboardStartsAndNothingIsGranted) {
  constexpr unsigned PRIMEIRA = 40000, ULTIMA = 40199;
  auto intervalo = pratovia::testing::definir_na_rede("/proc/sys/net/ipv4/ip_local_port_range",
                                                      fmt::format("{} {}", PRIMEIRA, ULTIMA));
  ASSERT_TRUE(intervalo) << intervalo.error();
  std::vector<std::uint16_t> portas{PORTA_PREFERIDA};
  for (unsigned p = PRIMEIRA + 1; p <= ULTIMA; p += 2)
    portas.push_back(static_cast<std::uint16_t>(p));
  std::vector<int> gemeas;
  for (std::uint16_t porta : portas) {
    // Bound, not listening, no address reuse: nobody else can bind there.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int um = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(porta);
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << porta;
    gemeas.push_back(fd);
  }
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "programa");
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] {
    return ler_ficheiro(p.saida).find("WARN nenhuma porta do dashboard tem o gémeo [::1] livre") !=
           std::string::npos;
  }));
  EXPECT_TRUE(esperar_ate(PRAZO, [&] { return janela_ligada_ao_servidor(p.pid, porta_); }))
      << onde_esta(p);
  EXPECT_EQ(ler_ficheiro(p.saida).find("dashboard empacotado pronto"), std::string::npos);
  EXPECT_EQ(descendentes_com(p.pid, "server.js"), std::vector<pid_t>{}) << "a dashboard started";

  // The other account now listens on [::1]:4321: nothing of the program goes there.
  ::close(gemeas[0]);
  const int escuta = escutar_em(AF_INET6, "::1", PORTA_PREFERIDA);
  ASSERT_GE(escuta, 0);
  nada_chega_a(p, escuta);
  for (std::size_t i = 1; i < gemeas.size(); ++i) ::close(gemeas[i]);
  terminar(p);
}

// The dashboard child dies while the program runs (a crash): the program forgets its port at
// once, the window goes to the console, and a listener that takes the old port afterwards gets
// no navigation from the tray's history entry or a sign-in's return.
TEST_F(PainelProprio, ADashboardChildThatDiesLeavesNothingTrustedBehind) {
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "programa");
  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] { return carregada("/"); }));
  const auto porta = porta_dashboard(p);
  ASSERT_TRUE(porta);
  const auto filhos = descendentes_com(p.pid, "server.js");
  ASSERT_EQ(filhos.size(), 1u);
  ASSERT_EQ(::kill(filhos[0], SIGKILL), 0);

  ASSERT_TRUE(esperar_arranque(p, PRAZO, [&] {
    return ler_ficheiro(p.saida).find("WARN o dashboard terminou; a usar a consola local porta=" +
                                      std::to_string(*porta) + " sinal=9") != std::string::npos;
  }));
  EXPECT_TRUE(esperar_ate(PRAZO, [&] { return janela_ligada_ao_servidor(p.pid, porta_); }))
      << onde_esta(p);

  const int escuta = escutar_em(AF_INET, "127.0.0.1", *porta);
  ASSERT_GE(escuta, 0) << "127.0.0.1:" << *porta;
  nada_chega_a(p, escuta);
  terminar(p);
}

}  // namespace
}  // namespace pratovia::desktop::teste
