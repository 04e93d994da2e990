// The server's port across restarts and against another account: a restart binds the port that
// its last run's connections left in TIME_WAIT; what another account holds on the port keeps it
// from the server, or shares only a bind that can never listen; and while the server listens,
// nobody else binds the port or its [::1] twin, whatever options they set.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/core/server/fixture.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/support/outra_conta.hpp"

namespace pratovia::testing {
namespace {

TEST(PortaReaberta, ARestartBindsTheBasePortThatItsLastRunLeftInTimeWait) {
  auto bloco = bloco_livre();
  ASSERT_TRUE(bloco);
  const std::uint16_t base = bloco->first;
  bloco->second.clear();
  // The first run finds the port free; each later one, the TIME_WAIT of the run before.
  for (int corrida = 0; corrida < 3; ++corrida) {
    SCOPED_TRACE("run " + std::to_string(corrida));
    std::optional<Ligacao> mantida;
    {
      ServidorTeste s(ServidorTeste::Opcoes{.porta = base, .cloud_url = {}, .iniciar = true});
      ASSERT_EQ(s.porta(), base);
      mantida.emplace(base);
      mantida->enviar(montar_pedido("GET", "/saude", "", {}, base));
      const auto r = mantida->ler();
      ASSERT_EQ(r.estado, 200u);
      ASSERT_FALSE(r.fechou);
    }
    // The server went with the connection still kept: its side closed first, so once the
    // client closes too, the server's side waits in TIME_WAIT on the port.
    ASSERT_TRUE(mantida->fechada());
    mantida->fechar();
    ASSERT_TRUE(esperar_time_wait(base));
    ASSERT_EQ(ligar_simples(false, base), EADDRINUSE) << "nothing holds the port";
  }
}

// A socket as another account makes it, on the loopback address or the wildcard of a family.
struct SocketAlheio {
  int familia;
  bool curinga;  // 0.0.0.0, or [::] for both families
  bool reutilizar_endereco, reutilizar_porta;
};

// Made in the child (system calls only): the bound socket, or -errno.
int ligar_alheio(const SocketAlheio& a, std::uint16_t porta) {
  const int fd = ::socket(a.familia, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  const int um = 1, zero = 0;
  if (a.reutilizar_endereco) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  if (a.reutilizar_porta) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &um, sizeof um);
  int r = -1;
  if (a.familia == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, a.curinga ? &zero : &um, sizeof um);
    sockaddr_in6 e{};
    e.sin6_family = AF_INET6;
    e.sin6_port = htons(porta);
    e.sin6_addr = a.curinga ? in6addr_any : in6addr_loopback;
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  } else {
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(a.curinga ? INADDR_ANY : INADDR_LOOPBACK);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  }
  if (r == 0) return fd;
  const int erro = errno;
  ::close(fd);
  return -erro;
}

// Exit codes of the other account's child.
constexpr int RECUSADO = 0;  // the bind or listen failed with EADDRINUSE
constexpr int CONSEGUIU = 10;
constexpr int OUTRO_ERRO = 11;

int saida_de(int r) {
  if (r >= 0) return CONSEGUIU;
  return r == -EADDRINUSE ? RECUSADO : OUTRO_ERRO;
}

// Measured on Linux 6.18: the listener's SO_REUSEADDR lets its bind through only beside a socket
// that set the option too and does not listen, and that socket can no longer listen once the
// server does. Anything else another account holds moves the server to the next port; a
// socket on [::1] or [::] does so through the twin, which sets no option.
TEST(PortaReaberta, WhatAnotherAccountHoldsOnThePortMovesTheServerOrCanNeverListenThere) {
  struct Caso {
    const char* nome;
    SocketAlheio socket;
    bool escuta;
    bool fica_na_base;
  };
  const Caso casos[] = {
      {"127.0.0.1, bound", {AF_INET, false, false, false}, false, false},
      {"127.0.0.1, bound with SO_REUSEPORT", {AF_INET, false, false, true}, false, false},
      {"127.0.0.1, listening", {AF_INET, false, false, false}, true, false},
      {"127.0.0.1, listening with SO_REUSEADDR", {AF_INET, false, true, false}, true, false},
      {"127.0.0.1, listening with both options", {AF_INET, false, true, true}, true, false},
      {"0.0.0.0, bound", {AF_INET, true, false, false}, false, false},
      {"[::1], bound", {AF_INET6, false, false, false}, false, false},
      {"[::1], bound with SO_REUSEADDR", {AF_INET6, false, true, false}, false, false},
      {"[::], both families, bound with SO_REUSEADDR", {AF_INET6, true, true, false}, false, false},
      {"127.0.0.1, bound with SO_REUSEADDR", {AF_INET, false, true, false}, false, true},
      {"0.0.0.0, bound with SO_REUSEADDR", {AF_INET, true, true, false}, false, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto bloco = bloco_livre();
    ASSERT_TRUE(bloco);
    const std::uint16_t base = bloco->first;
    bloco->second.clear();

    int fd = -1;
    // Let go, a socket that was only bound tries to listen: it can while the server is not
    // on the base port.
    auto filho = reter_como_outra_conta(
        [&] {
          fd = ligar_alheio(c.socket, base);
          return fd >= 0 && (!c.escuta || ::listen(fd, 8) == 0);
        },
        [&] { return c.escuta ? CONSEGUIU : saida_de(::listen(fd, 8) == 0 ? 0 : -errno); });
    if (!filho) PRATOVIA_SEM_OUTRA_CONTA(filho.error());
    ASSERT_TRUE(filho->esperar_pronto());

    ServidorTeste s(ServidorTeste::Opcoes{.porta = base, .cloud_url = {}, .iniciar = false});
    auto r = s.iniciar();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem;
    const std::uint16_t esperada = c.fica_na_base ? base : base + 1;
    EXPECT_EQ(r->porta, esperada);
    EXPECT_TRUE(gemea_tomada(r->porta));
    // A connection to the port reaches the server.
    Ligacao l(r->porta);
    l.enviar(montar_pedido("GET", "/saude", "", {}, r->porta));
    const auto saude = l.ler();
    EXPECT_EQ(saude.estado, 200u);
    if (saude.estado == 200u) {
      EXPECT_EQ(saude.json().at("porta"), r->porta);
    }

    auto saida = filho->largar();
    ASSERT_TRUE(saida.has_value()) << saida.error();
    EXPECT_EQ(*saida, c.fica_na_base ? RECUSADO : CONSEGUIU);
    r->parar();
  }
}

TEST(PortaReaberta, WhileTheServerListensAnotherAccountBindsNeitherItsPortNorTheTwin) {
  ServidorTeste s;
  const std::uint16_t porta = s.porta();
  const struct {
    const char* nome;
    SocketAlheio socket;
  } tentativas[] = {
      {"127.0.0.1", {AF_INET, false, false, false}},
      {"127.0.0.1 with SO_REUSEADDR", {AF_INET, false, true, false}},
      {"127.0.0.1 with SO_REUSEPORT", {AF_INET, false, false, true}},
      {"127.0.0.1 with both options", {AF_INET, false, true, true}},
      {"0.0.0.0 with both options", {AF_INET, true, true, true}},
      {"[::1] with SO_REUSEADDR", {AF_INET6, false, true, false}},
      {"[::1] with SO_REUSEPORT", {AF_INET6, false, false, true}},
      {"[::], both families, with both options", {AF_INET6, true, true, true}},
  };
  for (const auto& t : tentativas) {
    SCOPED_TRACE(t.nome);
    auto saida = correr_como_outra_conta([&] {
      const int fd = ligar_alheio(t.socket, porta);
      if (fd >= 0) ::close(fd);
      return saida_de(fd);
    });
    if (!saida) PRATOVIA_SEM_OUTRA_CONTA(saida.error());
    EXPECT_EQ(*saida, RECUSADO);
  }
  EXPECT_EQ(s.pedir("GET", "/saude").estado, 200u);
}

}  // namespace
}  // namespace pratovia::testing
