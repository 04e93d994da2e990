#pragma once

// A network namespace of the test's own, with its loopback (127.0.0.1 and ::1) up: the
// program's fixed ports (the dashboard's 4321) are then the test's alone, whatever runs beside
// it. The X server stays reachable through its socket file.

#include <expected>
#include <filesystem>
#include <string>

namespace pratovia::testing {

// Moves the calling thread, and every thread and process it starts from then on, into a new
// network namespace and brings its loopback up. Needs CAP_SYS_ADMIN (the tests run as root).
std::expected<void, std::string> entrar_em_rede_propria();

// Writes a setting of the namespace under /proc/sys (the local port range, IPv6 on a link);
// what went wrong when the kernel did not take it.
std::expected<void, std::string> definir_na_rede(const std::filesystem::path& ficheiro,
                                                 const std::string& valor);

}  // namespace pratovia::testing
