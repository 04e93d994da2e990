#pragma once

// Who listens on a loopback port: the listening sockets that a connection to localhost:porta
// can reach (127.0.0.1, 0.0.0.0, ::1, :: and their v4-mapped forms), read from /proc/net/tcp
// and /proc/net/tcp6, matched against the sockets that a process and its descendants hold
// open (/proc/<pid>/fd). A readiness probe that connects only says that someone listens;
// this says whether it is the child the program started.

#include <sys/types.h>

#include <cstdint>
#include <set>

namespace pratovia::plataforma {

// The inodes of the LISTEN sockets at `porta` that a connection to localhost:porta can reach.
std::set<unsigned long> escutas_na_porta(std::uint16_t porta);

// The inodes of the sockets open in process `raiz` and in each of its descendants.
std::set<unsigned long> sockets_da_arvore(pid_t raiz);

// True when something listens at `porta` and every such listener belongs to `raiz` or one of
// its descendants.
bool escuta_pertence_a(std::uint16_t porta, pid_t raiz);

}  // namespace pratovia::plataforma
