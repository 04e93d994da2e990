#pragma once

// A network namespace of the test's own, with its loopback (127.0.0.1 and ::1) up: the
// program's fixed ports (the dashboard's 4321) are then the test's alone, whatever runs beside
// it. The X server stays reachable through its socket file.

#include <expected>
#include <string>

namespace pratovia::testing {

// Moves the calling thread, and every thread and process it starts from then on, into a new
// network namespace and brings its loopback up. Needs CAP_SYS_ADMIN (the tests run as root).
std::expected<void, std::string> entrar_em_rede_propria();

}  // namespace pratovia::testing
