/*
 * Binds a TCP socket to the IPv6 loopback at the given port and returns it in a move-only holder
 * whose destructor closes it, so the port stays taken for as long as the holder lives.
 */
#include "platform/porta_gemea.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pratovia::plataforma {

PortaGemea::~PortaGemea() {
  if (descritor_ >= 0) ::close(descritor_);
}

PortaGemea::PortaGemea(PortaGemea&& outra) noexcept
    : descritor_(std::exchange(outra.descritor_, -1)) {}

PortaGemea& PortaGemea::operator=(PortaGemea&& outra) noexcept {
  if (this != &outra) {
    if (descritor_ >= 0) ::close(descritor_);
    descritor_ = std::exchange(outra.descritor_, -1);
  }
  return *this;
}

namespace {
bool sem_ipv6(int erro) {
  return erro == EADDRNOTAVAIL || erro == EAFNOSUPPORT;
}
}  // namespace

std::expected<PortaGemea, std::error_code> reservar_gemea(std::uint16_t porta) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int erro = errno;
    if (sem_ipv6(erro)) return PortaGemea{};
    return std::unexpected(std::error_code(erro, std::generic_category()));
  }
  // The holder owns the descriptor from here on, so the failing returns below close it without a
  // call of their own.
  PortaGemea gemea(fd);
  const int so_v6 = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &so_v6, sizeof so_v6);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(porta);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Copied first, because closing the socket on the way out may overwrite errno.
    const int erro = errno;
    if (sem_ipv6(erro)) return PortaGemea{};
    return std::unexpected(std::error_code(erro, std::generic_category()));
  }
  return gemea;
}

}  // namespace pratovia::plataforma
