#pragma once

// A warning whose cause can last (a full disk fails every write): the first occurrence is
// logged at once, later ones at most once per interval, each with the number of occurrences
// left out since the last line.
//
//   static log::AvisoLimitado aviso(ALVO, "não foi possível guardar a operação");
//   aviso.avisar(erro.texto());

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia::log {

class AvisoLimitado {
 public:
  using Relogio = std::function<std::chrono::steady_clock::time_point()>;

  AvisoLimitado(std::string alvo, std::string mensagem,
                std::chrono::steady_clock::duration intervalo = std::chrono::minutes(1),
                Relogio relogio = {});

  // Logs the warning with `causa` as its "erro" field, unless one was logged less than the
  // interval ago.
  void avisar(std::string_view causa);

 private:
  std::string alvo_;
  std::string mensagem_;
  std::chrono::steady_clock::duration intervalo_;
  Relogio relogio_;
  std::mutex guarda_;
  std::optional<std::chrono::steady_clock::time_point> ultimo_;
  std::uint64_t omitidos_ = 0;
};

}  // namespace pratovia::log
