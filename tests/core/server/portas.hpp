#pragma once

// Holding ports on 127.0.0.1 the way another program would (bound and listening), to see
// where the server goes when they are taken.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
  int fd() const { return fd_; }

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

// How another program may hold a port: listening on one loopback address, on a wildcard, or
// not at all.
enum class Tomada {
  v4_loopback,
  v6_loopback,
  v4_curinga,
  v6_curinga_so_v6,
  v6_curinga_duplo,
  nenhuma
};

// Each way, named, for the tables of the port searches; every way but the last takes the port.
struct CasoTomada {
  const char* nome;
  Tomada tomada;
};
inline constexpr CasoTomada CASOS_TOMADA[] = {
    {"127.0.0.1 only", Tomada::v4_loopback},
    {"::1 only", Tomada::v6_loopback},
    {"0.0.0.0", Tomada::v4_curinga},
    {"[::], IPv6 only", Tomada::v6_curinga_so_v6},
    {"[::], both families", Tomada::v6_curinga_duplo},
    {"neither", Tomada::nenhuma},
};

// A listener at `porta` in the way `tomada` says (address reuse on, as servers set it); nothing
// for Tomada::nenhuma or when the bind fails.
inline std::optional<PortaOcupada> ocupar_como(Tomada tomada, std::uint16_t porta) {
  if (tomada == Tomada::nenhuma) return std::nullopt;
  const bool v6 = tomada != Tomada::v4_loopback && tomada != Tomada::v4_curinga;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  PortaOcupada ocupada(fd);
  const int um = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  int r = -1;
  if (v6) {
    const int so_v6 = tomada == Tomada::v6_curinga_duplo ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &so_v6, sizeof so_v6);
    sockaddr_in6 e{};
    e.sin6_family = AF_INET6;
    e.sin6_port = htons(porta);
    e.sin6_addr = tomada == Tomada::v6_loopback ? in6addr_loopback : in6addr_any;
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  } else {
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(tomada == Tomada::v4_loopback ? INADDR_LOOPBACK : INADDR_ANY);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  }
  if (r != 0 || ::listen(fd, 1) != 0) return std::nullopt;
  return ocupada;
}

// A plain bind at `porta` on 127.0.0.1 (v6 false) or [::1] (v6 true, IPv6 only): 0, or the
// errno of its failure.
inline int ligar_simples(bool v6, std::uint16_t porta) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  PortaOcupada fecho(fd);
  int r = 0;
  if (v6) {
    const int um = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
    sockaddr_in6 e{};
    e.sin6_family = AF_INET6;
    e.sin6_port = htons(porta);
    e.sin6_addr = in6addr_loopback;
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  } else {
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(porta);
    e.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&e), sizeof e);
  }
  return r == 0 ? 0 : errno;
}

// Whether a plain bind at `porta` goes through on 127.0.0.1 (v6 false) or [::1] (v6 true).
inline bool livre_em(bool v6, std::uint16_t porta) {
  return ligar_simples(v6, porta) == 0;
}

// Whether someone holds [::1]:porta: a plain bind there fails with EADDRINUSE. Any other outcome
// fails, a computer without an IPv6 loopback (where no bind on ::1 goes through) included.
inline ::testing::AssertionResult gemea_tomada(std::uint16_t porta) {
  const int erro = ligar_simples(true, porta);
  if (erro == 0)
    return ::testing::AssertionFailure() << "[::1]:" << porta << " is free: the twin is not held";
  if (erro != EADDRINUSE)
    return ::testing::AssertionFailure() << "a bind on [::1]:" << porta << " failed with "
                                         << std::strerror(erro) << ", not as a held port does";
  return ::testing::AssertionSuccess();
}

// Whether /proc/net/tcp lists a socket in TIME_WAIT (state 06) at 127.0.0.1:porta.
inline bool em_time_wait(std::uint16_t porta) {
  char local[16];
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), porta);
  std::ifstream tabela("/proc/net/tcp");
  std::string linha;
  std::getline(tabela, linha);  // the heading
  while (std::getline(tabela, linha)) {
    std::istringstream campos(linha);
    std::string numero, endereco, remoto, estado;
    campos >> numero >> endereco >> remoto >> estado;
    if (endereco == local && estado == "06") return true;
  }
  return false;
}

// Waits (up to 5 s) for a socket in TIME_WAIT at 127.0.0.1:porta: the close that leaves it
// may still be on its way.
inline bool esperar_time_wait(std::uint16_t porta) {
  for (int i = 0; i < 500; ++i) {
    if (em_time_wait(porta)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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

// A base with ten consecutive free ports, free on ::1 too, all of them held on 127.0.0.1 by the
// returned sockets.
inline std::optional<std::pair<std::uint16_t, std::vector<PortaOcupada>>> bloco_livre() {
  const std::uint32_t inicio = 20000 + (static_cast<std::uint32_t>(::getpid()) * 131) % 10000;
  for (std::uint32_t base = inicio; base < 64000; base += 17) {
    bool gemeas_livres = true;
    for (unsigned k = 0; k < 10 && gemeas_livres; ++k)
      gemeas_livres = livre_em(true, static_cast<std::uint16_t>(base + k));
    if (!gemeas_livres) continue;
    if (auto bloco = ocupar_bloco(base, 10)) {
      return std::make_pair(static_cast<std::uint16_t>(base), std::move(*bloco));
    }
  }
  return std::nullopt;
}

}  // namespace pratovia::testing
