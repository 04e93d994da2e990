// Another account's connections, from whichever loopback address and in whichever way: each is
// answered 403 and closed within a second, without the server waiting for its request, and the
// server is left as it was: its descriptors back, its own user served.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/core/server/fixture.hpp"
#include "tests/support/outra_conta.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia {
namespace {

using testing::ServidorTeste;

std::size_t descritores_abertos() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long long ms_desde(const timespec& a) {
  timespec b{};
  ::clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) * 1000LL + (b.tv_nsec - a.tv_nsec) / 1000000;
}

// How a connection of the other account is made.
struct Modo {
  const char* nome;
  int familia;         // of the client's socket
  const char* origem;  // the source address it binds to (nothing: the system's choice)
  bool envia;          // sends a whole request head
  bool fecha_logo;     // closes right after sending, without reading
};

// Exit codes of the child.
constexpr int RECUSADA_A_TEMPO = 0;
constexpr int SEM_LIGAR = 1;
constexpr int SEM_403 = 2;
constexpr int DEMORADA = 3;

// Runs in the child as the other account (system calls only): `vezes` connections made the
// `modo` way; each must end in the server's close, with 403 when it reads, within 1 s.
int ligar_como(const Modo& modo, std::uint16_t porta, const char* pedido, int vezes) {
  for (int i = 0; i < vezes; ++i) {
    const int s = ::socket(modo.familia, SOCK_STREAM, 0);
    if (s < 0) return SEM_LIGAR;
    sockaddr_storage destino{}, origem{};
    socklen_t t = 0;
    if (modo.familia == AF_INET) {
      auto& d = reinterpret_cast<sockaddr_in&>(destino);
      d.sin_family = AF_INET;
      d.sin_port = htons(porta);
      d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto& o = reinterpret_cast<sockaddr_in&>(origem);
      o.sin_family = AF_INET;
      t = sizeof(sockaddr_in);
      if (modo.origem) {
        ::inet_pton(AF_INET, modo.origem, &o.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&origem), t) != 0) return SEM_LIGAR;
      }
    } else {
      auto& d = reinterpret_cast<sockaddr_in6&>(destino);
      d.sin6_family = AF_INET6;
      d.sin6_port = htons(porta);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &d.sin6_addr);
      t = sizeof(sockaddr_in6);
    }
    timespec inicio{};
    ::clock_gettime(CLOCK_MONOTONIC, &inicio);
    if (::connect(s, reinterpret_cast<sockaddr*>(&destino), t) != 0) return SEM_LIGAR;
    if (modo.envia) (void)::send(s, pedido, std::strlen(pedido), MSG_NOSIGNAL);
    if (modo.fecha_logo) {
      ::close(s);
      continue;
    }
    char resposta[512] = {};
    std::size_t lidos = 0;
    while (true) {
      pollfd p{s, POLLIN, 0};
      const long long resta = 1000 - ms_desde(inicio);
      if (resta <= 0 || ::poll(&p, 1, static_cast<int>(resta)) != 1) return DEMORADA;
      const ssize_t k = ::recv(s, resposta + lidos, sizeof resposta - 1 - lidos, 0);
      if (k <= 0) break;  // closed (or reset after the answer)
      lidos += static_cast<std::size_t>(k);
      if (lidos == sizeof resposta - 1) break;
    }
    ::close(s);
    if (std::strncmp(resposta, "HTTP/1.1 403", 12) != 0) return SEM_403;
  }
  return RECUSADA_A_TEMPO;
}

TEST(OutraContaRapida, EveryWayOfConnectingIsRefusedAtOnceAndLeavesNothingBehind) {
  ServidorTeste s;
  testing::Vigia vigia("another account's connections", std::chrono::seconds(120));
  ASSERT_EQ(s.pedir("GET", "/api/estado").estado, 200u);
  const std::size_t no_inicio = descritores_abertos();
  const std::string pedido = testing::montar_pedido("GET", "/api/fila", "", {}, s.porta());

  const Modo modos[] = {
      {"idle, from 127.0.0.1", AF_INET, nullptr, false, false},
      {"idle, from another loopback address (127.0.0.9)", AF_INET, "127.0.0.9", false, false},
      {"a request, from 127.42.0.1", AF_INET, "127.42.0.1", true, false},
      {"a request over IPv6 to ::ffff:127.0.0.1", AF_INET6, nullptr, true, false},
      {"a request written and the connection closed at once", AF_INET, nullptr, true, true},
  };
  for (const Modo& m : modos) {
    SCOPED_TRACE(m.nome);
    auto saida = testing::correr_como_outra_conta(
        [&] { return ligar_como(m, s.porta(), pedido.c_str(), 50); });
    if (!saida) PRATOVIA_SEM_OUTRA_CONTA(saida.error());
    EXPECT_EQ(*saida, RECUSADA_A_TEMPO);
    // The user's own requests are served between them.
    EXPECT_EQ(s.pedir("GET", "/api/estado").estado, 200u);
  }
  // Nothing of them is left open in the server.
  std::size_t no_fim = 0;
  for (int i = 0; i < 200; ++i) {
    no_fim = descritores_abertos();
    if (no_fim <= no_inicio) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(no_fim, no_inicio);
}

}  // namespace
}  // namespace pratovia
