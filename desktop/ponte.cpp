#include "desktop/ponte.hpp"

namespace pratovia::desktop {

std::optional<std::uint16_t> ler_porta_dashboard(Ponte& ponte) {
  std::lock_guard lock(ponte.guarda_porta_dashboard);
  return ponte.porta_dashboard;
}

}  // namespace pratovia::desktop
