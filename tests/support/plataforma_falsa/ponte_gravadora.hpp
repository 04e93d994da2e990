#pragma once

// The command bridge, for tests of the program's side: keeps the calls and their answers.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ponte_webkit.hpp"

namespace pratovia::plataforma {

class PonteGravadora {
 public:
  // Delivers a call to `tratador` as the web view would.
  void chamar(const TratadorPonte& tratador, ChamadaPonte chamada);
  // "ok:<json>" or "erro:<json>" for each answered call, in the order of the answers.
  std::vector<std::string> respostas() const;

 private:
  struct Estado {
    std::mutex guarda;
    std::vector<std::string> respostas;
  };
  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
};

}  // namespace pratovia::plataforma
