#include "desktop/ponte.hpp"

namespace pratovia::desktop {

namespace {
class ProcessoAdaptado final : public ProcessoDashboard {
 public:
  explicit ProcessoAdaptado(std::unique_ptr<plataforma::Processo> f) : filho_(std::move(f)) {}
  void terminar() override { filho_->terminar(); }
  void esperar() override { filho_->esperar(); }

 private:
  std::unique_ptr<plataforma::Processo> filho_;
};
}  // namespace

std::unique_ptr<ProcessoDashboard> adaptar_processo(std::unique_ptr<plataforma::Processo> filho) {
  return std::make_unique<ProcessoAdaptado>(std::move(filho));
}

std::optional<std::uint16_t> ler_porta_dashboard(Ponte& ponte) {
  std::lock_guard lock(ponte.guarda_porta_dashboard);
  return ponte.porta_dashboard;
}

}  // namespace pratovia::desktop
