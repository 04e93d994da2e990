/*
 * Plays a print system in memory: abrir hands out a printer, its iniciar adds a record to
 * trabalhos_, and the job object fills that record sheet by sheet. Printers and jobs hold a
 * reference to the system and use its mutex and injected failures, so the system has to outlive
 * them. The log and the counter are mutable because the interface opens printers through const
 * methods.
 */
#include "tests/support/plataforma_falsa/impressoras_falsas.hpp"

namespace pratovia::plataforma {

// Finds its record by index, since a pointer into trabalhos_ would dangle when a later job makes
// the vector grow. Records are only appended, so the index stays right.
class TrabalhoFalso final : public TrabalhoImpressao {
 public:
  TrabalhoFalso(const SistemaImpressaoFalso& dono, std::size_t indice)
      : dono_(dono), indice_(indice) {}

  ~TrabalhoFalso() override {
    std::lock_guard bloqueio(dono_.guarda_);
    auto& t = dono_.trabalhos_[indice_];
    // A job dropped before terminar succeeded counts as cancelled, including one whose terminar
    // was made to fail.
    if (!t.terminado) t.cancelado = true;
  }

  std::expected<void, std::string> imprimir_folha(const Folha& folha) override {
    std::lock_guard bloqueio(dono_.guarda_);
    // Refused sheets count too. With falhas_.folha at 2, sheet 1 is stored, sheet 2 is refused and
    // sheet 3 is stored again, as the counter has moved on to 3.
    ++folhas_;
    if (dono_.falhas_.folha && *dono_.falhas_.folha == folhas_)
      return std::unexpected("folha recusada");
    dono_.trabalhos_[indice_].folhas.push_back(folha);
    return {};
  }

  std::expected<void, std::string> terminar() override {
    std::lock_guard bloqueio(dono_.guarda_);
    if (dono_.falhas_.fim) return std::unexpected(*dono_.falhas_.fim);
    dono_.trabalhos_[indice_].terminado = true;
    return {};
  }

 private:
  const SistemaImpressaoFalso& dono_;
  std::size_t indice_;
  int folhas_ = 0;
};

class ImpressoraFalsaAberta final : public ImpressoraAberta {
 public:
  ImpressoraFalsaAberta(const SistemaImpressaoFalso& dono, ImpressoraFalsa impressora)
      : dono_(dono), impressora_(std::move(impressora)) {}

  CapacidadesImpressora capacidades() const override { return impressora_.capacidades; }

  std::expected<std::unique_ptr<TrabalhoImpressao>, std::string> iniciar(
      std::string_view titulo, const std::optional<std::filesystem::path>& ficheiro) override {
    // The hook is copied under the lock and called outside it, so a test can hold a job there
    // while other threads still use the system. Failures are read after it returns, so those set
    // in the meantime apply to this job.
    std::function<void(const std::string&)> gancho;
    {
      std::lock_guard bloqueio(dono_.guarda_);
      gancho = dono_.gancho_;
    }
    if (gancho) gancho(std::string(titulo));
    std::lock_guard bloqueio(dono_.guarda_);
    // A refused start leaves no record in trabalhos_.
    if (dono_.falhas_.inicio) return std::unexpected(*dono_.falhas_.inicio);
    dono_.trabalhos_.push_back({impressora_.destino.nome, std::string(titulo), ficheiro, {}});
    // Still under the lock of the push_back, so the last index is this job's own.
    return std::make_unique<TrabalhoFalso>(dono_, dono_.trabalhos_.size() - 1);
  }

 private:
  const SistemaImpressaoFalso& dono_;
  ImpressoraFalsa impressora_;
};

SistemaImpressaoFalso::SistemaImpressaoFalso(std::vector<ImpressoraFalsa> impressoras,
                                             std::optional<std::string> predefinida)
    : impressoras_(std::move(impressoras)), predefinida_(std::move(predefinida)) {}

void SistemaImpressaoFalso::definir_falhas(FalhasImpressao falhas) {
  std::lock_guard bloqueio(guarda_);
  falhas_ = std::move(falhas);
}

void SistemaImpressaoFalso::ao_iniciar(std::function<void(const std::string&)> gancho) {
  std::lock_guard bloqueio(guarda_);
  gancho_ = std::move(gancho);
}

std::vector<TrabalhoGravado> SistemaImpressaoFalso::trabalhos() const {
  std::lock_guard bloqueio(guarda_);
  return trabalhos_;
}

int SistemaImpressaoFalso::aberturas() const {
  std::lock_guard bloqueio(guarda_);
  return aberturas_;
}

std::expected<std::vector<DestinoImpressao>, std::string> SistemaImpressaoFalso::listar() const {
  std::lock_guard bloqueio(guarda_);
  if (falhas_.listagem) return std::unexpected(*falhas_.listagem);
  std::vector<DestinoImpressao> v;
  for (const auto& i : impressoras_) v.push_back(i.destino);
  return v;
}

std::optional<std::string> SistemaImpressaoFalso::predefinida() const {
  // Read without the lock: it is set in the constructor and no method here changes it.
  return predefinida_;
}

std::expected<std::unique_ptr<ImpressoraAberta>, std::string> SistemaImpressaoFalso::abrir(
    std::string_view nome) const {
  std::lock_guard bloqueio(guarda_);
  // Counts attempts, so a name that matches no printer raises it as well.
  ++aberturas_;
  for (const auto& i : impressoras_)
    if (i.destino.nome == nome) return std::make_unique<ImpressoraFalsaAberta>(*this, i);
  return std::unexpected("não há destino com esse nome");
}

}  // namespace pratovia::plataforma
