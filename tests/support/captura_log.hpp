#pragma once

// Captures log records while it lives, so a test can assert the records a behaviour writes:
//
//   log::Captura captura;
//   fazer_algo();
//   auto registos = captura.registos();  // level, target, message and fields of each
//
// Records of every thread are captured, in the order they were written.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/log/filtro.hpp"
#include "core/log/log.hpp"

namespace pratovia::log {

class Captura {
 public:
  explicit Captura(Filtro filtro = filtro_tudo());
  ~Captura();
  Captura(const Captura&) = delete;
  Captura& operator=(const Captura&) = delete;

  std::vector<Registo> registos() const;

  // The records whose message is `mensagem`.
  std::vector<Registo> com_mensagem(std::string_view mensagem) const;

  void limpar();

 private:
  struct Estado {
    mutable std::mutex guarda;
    std::vector<Registo> registos;
  };
  std::shared_ptr<Estado> estado_;
  std::uint64_t id_;
};

}  // namespace pratovia::log
