#pragma once

// Whose socket is at the other end of a local TCP connection, asked of the kernel through the
// socket-diagnostics netlink (NETLINK_SOCK_DIAG): one exact lookup by the connection's four
// addresses and ports, a few microseconds, cheap enough for every accepted connection (a
// scan of /proc/net/tcp takes milliseconds).
//
//   auto dono = dono_do_par(socket_aceite);
//   if (!dono) ...                       // the lookup itself failed (no netlink)
//   else if (!*dono) ...                 // no such socket: the peer is gone
//   else if ((*dono)->uid == geteuid())  // the same account

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

namespace pratovia::plataforma {

struct DonoSocket {
  uid_t uid = 0;
  // 0 for a socket that its process has already closed (it lingers in the kernel, shown
  // with uid 0): such a peer says nothing about who opened it.
  std::uint64_t inode = 0;
};

// The owner of the socket at the other end of the connected TCP socket `descritor` (IPv4,
// IPv6 and v4-mapped IPv6); nothing when the kernel knows no such socket.
std::expected<std::optional<DonoSocket>, std::error_code> dono_do_par(int descritor);

// The owners of every TCP socket bound at `porta` on an address that a connection to
// localhost:porta reaches (127.0.0.1, ::1, the wildcards), in any state: listening, connected,
// and, where the kernel lists them, bound without listening.
std::expected<std::vector<DonoSocket>, std::error_code> donos_da_porta(std::uint16_t porta);

}  // namespace pratovia::plataforma
