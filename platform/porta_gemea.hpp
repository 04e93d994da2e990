#pragma once

// The [::1] twin of a loopback port. The program's listeners are on 127.0.0.1, but the web
// view resolves the name localhost to ::1 first: whoever listens on [::1] at the same port
// answers in their place. Holding a socket bound (not listening) there keeps every other bind
// off it, SO_REUSEADDR, SO_REUSEPORT and the [::] wildcard included, and a connection to it is
// refused at once, so clients fall back to 127.0.0.1.
//
//   auto gemea = reservar_gemea(porta);
//   if (!gemea) ...            // the twin is taken: the port counts as taken
//   guardar(std::move(*gemea)); // held for as long as the port is served

#include <cstdint>
#include <expected>
#include <system_error>

namespace pratovia::plataforma {

class PortaGemea {
 public:
  PortaGemea() = default;  // holds nothing: the computer has no IPv6 loopback
  explicit PortaGemea(int descritor) : descritor_(descritor) {}
  ~PortaGemea();
  PortaGemea(PortaGemea&& outra) noexcept;
  PortaGemea& operator=(PortaGemea&& outra) noexcept;
  PortaGemea(const PortaGemea&) = delete;
  PortaGemea& operator=(const PortaGemea&) = delete;

  // False when there is no IPv6 loopback and so nothing to hold.
  bool detida() const { return descritor_ >= 0; }

 private:
  int descritor_ = -1;
};

// Binds [::1]:porta (IPV6_V6ONLY, no address reuse, close-on-exec, not listening). Where the
// computer has no IPv6 loopback (the bind fails with EADDRNOTAVAIL or EAFNOSUPPORT) nobody can
// listen there: an empty holder. Any other failure (EADDRINUSE above all) is the error.
std::expected<PortaGemea, std::error_code> reservar_gemea(std::uint16_t porta);

}  // namespace pratovia::plataforma
