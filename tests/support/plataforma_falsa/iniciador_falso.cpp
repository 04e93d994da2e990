#include "tests/support/plataforma_falsa/iniciador_falso.hpp"

#include <utility>

namespace pratovia::plataforma {
namespace {

// Shares ownership of the log but only refers to the starter's mutex, so the starter has to be
// alive when terminar or esperar is called.
class ProcessoFalso final : public Processo {
 public:
  explicit ProcessoFalso(std::shared_ptr<std::vector<std::string>> ops, std::mutex& guarda)
      : ops_(std::move(ops)), guarda_(guarda) {}
  int pid() const override { return 0; }
  void terminar() override {
    std::lock_guard lock(guarda_);
    ops_->push_back("terminar");
  }
  void esperar() override {
    std::lock_guard lock(guarda_);
    ops_->push_back("esperar");
  }
  // Returns at once with 0 and leaves no entry in the log, unlike esperar.
  FimProcesso aguardar_fim() override { return {0, std::nullopt}; }

 private:
  std::shared_ptr<std::vector<std::string>> ops_;
  std::mutex& guarda_;
};

}  // namespace

std::expected<std::unique_ptr<Processo>, std::string> IniciadorFalso::iniciar(
    const DescricaoProcesso& descricao) {
  std::lock_guard lock(guarda_);
  // Stored before the error check, so failed starts appear in pedidos() too.
  pedidos_.push_back(descricao);
  if (erro_) return std::unexpected(*erro_);
  return std::make_unique<ProcessoFalso>(operacoes_, guarda_);
}

std::vector<DescricaoProcesso> IniciadorFalso::pedidos() const {
  std::lock_guard lock(guarda_);
  return pedidos_;
}

std::vector<std::string> IniciadorFalso::operacoes() const {
  std::lock_guard lock(guarda_);
  return *operacoes_;
}

void IniciadorFalso::falhar(std::optional<std::string> erro) {
  std::lock_guard lock(guarda_);
  erro_ = std::move(erro);
}

}  // namespace pratovia::plataforma
