/*
 * Gives the caller a private network in a fixed order: a new namespace, then "lo" switched on,
 * then polling until ::1 can be bound. A failed step ends the sequence with an error text and
 * nothing is undone, so the thread stays in the new namespace once unshare has succeeded. A
 * separate helper writes one kernel setting through its file.
 */
#include "tests/support/rede_propria.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace pratovia::testing {

namespace {
std::string texto_errno(std::string_view o_que) {
  return std::string(o_que) + ": " + std::generic_category().message(errno);
}

bool ipv6_pronto() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A system without IPv6 sockets also counts as not ready.
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is left at 0, so success depends on the address being usable and not on a particular
  // port being free.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

std::expected<void, std::string> entrar_em_rede_propria() {
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(texto_errno("unshare(CLONE_NEWNET)"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(texto_errno("socket"));
  ifreq pedido{};
  std::strncpy(pedido.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them; the write is skipped when
  // the read fails.
  const bool ligado = ::ioctl(fd, SIOCGIFFLAGS, &pedido) == 0 &&
                      (pedido.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &pedido) == 0);
  // The text is built before close, which may overwrite errno.
  const std::string erro = ligado ? "" : texto_errno("SIOCSIFFLAGS lo");
  ::close(fd);
  if (!ligado) return std::unexpected(erro);
  // ::1 comes with the interface; wait for it rather than assume it is there at once.
  for (int i = 0; i < 100 && !ipv6_pronto(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ipv6_pronto()) return std::unexpected(std::string("::1 did not come up on lo"));
  return {};
}

std::expected<void, std::string> definir_na_rede(const std::filesystem::path& ficheiro,
                                                 const std::string& valor) {
  std::ofstream f(ficheiro);
  f << valor;
  // The kernel judges the value when it is handed over: at the close.
  f.close();
  // A stream's failure state persists, so this one check covers opening, writing and closing.
  if (!f) return std::unexpected(texto_errno("writing " + valor + " to " + ficheiro.string()));
  return {};
}

}  // namespace pratovia::testing
