#pragma once

// Child processes, for tests: records what it was asked to start and what was done to the
// processes it handed out; none of them runs.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/processo_filho.hpp"

namespace pratovia::plataforma {

// Records what it was asked to start; answers an error when `erro` is set.
class IniciadorFalso final : public IniciadorProcessos {
 public:
  std::expected<std::unique_ptr<Processo>, std::string> iniciar(
      const DescricaoProcesso& descricao) override;
  std::vector<DescricaoProcesso> pedidos() const;
  // "terminar" and "esperar" calls on the processes it handed out, in order.
  std::vector<std::string> operacoes() const;
  void falhar(std::optional<std::string> erro);

 private:
  mutable std::mutex guarda_;
  std::vector<DescricaoProcesso> pedidos_;
  std::shared_ptr<std::vector<std::string>> operacoes_ =
      std::make_shared<std::vector<std::string>>();
  std::optional<std::string> erro_;
};

}  // namespace pratovia::plataforma
