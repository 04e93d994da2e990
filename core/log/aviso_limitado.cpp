/*
 * Limits how often one lasting warning is logged: a call inside the interval only raises a
 * counter, and the next call let through logs its cause with that count and starts counting again
 * from zero.
 */
#include "core/log/aviso_limitado.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/texto.hpp"

namespace pratovia::log {

AvisoLimitado::AvisoLimitado(std::string alvo, std::string mensagem,
                             std::chrono::steady_clock::duration intervalo, Relogio relogio)
    : alvo_(std::move(alvo)),
      mensagem_(std::move(mensagem)),
      intervalo_(intervalo),
      relogio_(relogio ? std::move(relogio)
                       : Relogio([] { return std::chrono::steady_clock::now(); })) {}

void AvisoLimitado::avisar(std::string_view causa) {
  std::uint64_t omitidos = 0;
  {
    std::lock_guard lock(guarda_);
    const auto agora = relogio_();
    if (ultimo_ && agora - *ultimo_ < intervalo_) {
      ++omitidos_;
      return;
    }
    ultimo_ = agora;
    omitidos = std::exchange(omitidos_, 0);
  }
  // Logged after the lock is released, so a slow sink does not hold up other callers.
  aviso(alvo_, mensagem_, {{"erro", tornar_utf8_valido(causa)}, {"omitidos", omitidos}});
}

}  // namespace pratovia::log
