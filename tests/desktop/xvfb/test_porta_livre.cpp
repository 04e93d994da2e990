// The window tests' port: ten consecutive ports that the server can take, each with its [::1]
// twin free, even when every local port of connections is in TIME_WAIT or the twins of a block
// are held. Tried in a network namespace of the test's own (root, as CI), where the range of
// local ports can be narrowed and filled.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/porta_gemea.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/desktop/xvfb/programa.hpp"
#include "tests/support/rede_propria.hpp"

namespace pratovia::desktop::teste {
namespace {

// Whether the server could listen on `porta`: a bind on 127.0.0.1 with SO_REUSEADDR, as its
// listener makes, and its twin held.
bool servidor_pode_usar(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  testing::PortaOcupada fecho(fd);
  const int um = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  auto gemea = plataforma::reservar_gemea(porta);
  return gemea && gemea->detida();
}

// Connections to a listener of 127.0.0.1:`destino` until no local port is left, each closed by
// the connecting side first: its local port then stays in TIME_WAIT. How many were made.
std::expected<int, std::string> encher_de_time_wait(std::uint16_t destino) {
  auto escuta = testing::ocupar(destino);
  if (!escuta) return std::unexpected("listen on 127.0.0.1:" + std::to_string(destino) + " failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(destino);
  // Past the range's size, local ports are being reused.
  for (int feitas = 0; feitas <= 65536; ++feitas) {
    testing::PortaOcupada cliente(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(cliente.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno == EADDRNOTAVAIL) return feitas;
      return std::unexpected("connect: " + std::generic_category().message(errno));
    }
    testing::PortaOcupada aceite(::accept(escuta->fd(), nullptr, nullptr));
    if (aceite.fd() < 0) return std::unexpected(std::string("accept failed"));
    { testing::PortaOcupada primeiro = std::move(cliente); }
  }
  return std::unexpected(std::string("local ports in TIME_WAIT are reused"));
}

TEST(PortaLivre, TenPortsTheServerCanTakeWhateverTheLocalPortsAndTwinsHold) {
  struct Caso {
    const char* nome;
    const char* portas_locais;          // the namespace's local port range
    bool time_wait;                     // every one of them left in TIME_WAIT
    std::vector<std::uint16_t> gemeas;  // [::1] ports held
  };
  const std::vector<Caso> casos = {
      // About 5,300 were in TIME_WAIT when ten free ones in a row could not be found.
      {"every local port in TIME_WAIT", "20000 25999", true, {}},
      {"the twins of the block above the local ports held", "20000 65525", false, {65530}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    std::string erro;
    std::uint16_t porta = 0;
    std::vector<std::uint16_t> recusadas;
    std::thread([&] {
      if (auto rede = testing::entrar_em_rede_propria(); !rede) {
        erro = rede.error();
        return;
      }
      if (auto r =
              testing::definir_na_rede("/proc/sys/net/ipv4/ip_local_port_range", c.portas_locais);
          !r) {
        erro = r.error();
        return;
      }
      if (c.time_wait) {
        // Not even on the loopback may a connection take a port still in TIME_WAIT.
        if (auto r = testing::definir_na_rede("/proc/sys/net/ipv4/tcp_tw_reuse", "0"); !r) {
          erro = r.error();
          return;
        }
        auto feitas = encher_de_time_wait(9999);
        if (!feitas || *feitas < 6000) {
          erro = feitas ? "only " + std::to_string(*feitas) + " local ports were used"
                        : feitas.error();
          return;
        }
      }
      std::vector<plataforma::PortaGemea> detidas;
      for (std::uint16_t g : c.gemeas) {
        auto gemea = plataforma::reservar_gemea(g);
        if (!gemea || !gemea->detida()) {
          erro = "[::1]:" + std::to_string(g) + " could not be held";
          return;
        }
        detidas.push_back(std::move(*gemea));
      }
      porta = porta_livre();
      for (int k = 0; porta != 0 && k < 10; ++k)
        if (!servidor_pode_usar(static_cast<std::uint16_t>(porta + k)))
          recusadas.push_back(static_cast<std::uint16_t>(porta + k));
    }).join();
    ASSERT_TRUE(erro.empty()) << erro;
    ASSERT_NE(porta, 0) << "no ten ports found";
    EXPECT_LE(porta + 9, 65535);
    EXPECT_EQ(recusadas, std::vector<std::uint16_t>{}) << "from " << porta;
  }
}

}  // namespace
}  // namespace pratovia::desktop::teste
