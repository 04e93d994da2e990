#pragma once

// Holding ports on 127.0.0.1 the way another program would (bound and listening), to see
// where the server goes when they are taken.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pratovia::testing {

class PortaOcupada {
 public:
  explicit PortaOcupada(int fd) : fd_(fd) {}
  PortaOcupada(PortaOcupada&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PortaOcupada& operator=(PortaOcupada&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~PortaOcupada() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

inline std::optional<PortaOcupada> ocupar(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in e{};
  e.sin_family = AF_INET;
  e.sin_port = htons(porta);
  e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return PortaOcupada(fd);
}

// Takes `n` consecutive ports from `base`; nothing when one of them is in use.
inline std::optional<std::vector<PortaOcupada>> ocupar_bloco(std::uint32_t base, unsigned n) {
  std::vector<PortaOcupada> v;
  for (unsigned k = 0; k < n; ++k) {
    auto p = ocupar(static_cast<std::uint16_t>(base + k));
    if (!p) return std::nullopt;
    v.push_back(std::move(*p));
  }
  return v;
}

// A base with ten consecutive free ports, all of them held by the returned sockets.
inline std::optional<std::pair<std::uint16_t, std::vector<PortaOcupada>>> bloco_livre() {
  const std::uint32_t inicio = 20000 + (static_cast<std::uint32_t>(::getpid()) * 131) % 10000;
  for (std::uint32_t base = inicio; base < 64000; base += 17) {
    if (auto bloco = ocupar_bloco(base, 10)) {
      return std::make_pair(static_cast<std::uint16_t>(base), std::move(*bloco));
    }
  }
  return std::nullopt;
}

}  // namespace pratovia::testing
