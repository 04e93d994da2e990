#pragma once

// A print system for tests: printers given by the test, and a record of every job, with the
// sheets it received, in the order the jobs were started. Failures can be injected at each
// step, and a hook runs when a job starts (a test holds a job there to see who waits).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/impressoras_cups.hpp"

namespace pratovia::plataforma {

struct ImpressoraFalsa {
  DestinoImpressao destino;
  CapacidadesImpressora capacidades;
};

struct TrabalhoGravado {
  std::string impressora;
  std::string titulo;
  std::optional<std::filesystem::path> ficheiro;
  std::vector<Folha> folhas;
  bool terminado = false;
  bool cancelado = false;
};

struct FalhasImpressao {
  std::optional<std::string> listagem = {};
  std::optional<std::string> inicio = {};
  std::optional<int> folha = {};  // the n-th sheet of a job (from 1) fails
  std::optional<std::string> fim = {};
};

class SistemaImpressaoFalso final : public SistemaImpressao {
 public:
  SistemaImpressaoFalso(std::vector<ImpressoraFalsa> impressoras,
                        std::optional<std::string> predefinida);

  void definir_falhas(FalhasImpressao falhas);
  // Called on the job's thread, with the job's title, when a job starts.
  void ao_iniciar(std::function<void(const std::string& titulo)> gancho);

  std::vector<TrabalhoGravado> trabalhos() const;
  int aberturas() const;

  std::expected<std::vector<DestinoImpressao>, std::string> listar() const override;
  std::optional<std::string> predefinida() const override;
  std::expected<std::unique_ptr<ImpressoraAberta>, std::string> abrir(
      std::string_view nome) const override;

 private:
  friend class ImpressoraFalsaAberta;
  friend class TrabalhoFalso;

  std::vector<ImpressoraFalsa> impressoras_;
  std::optional<std::string> predefinida_;
  mutable std::mutex guarda_;
  FalhasImpressao falhas_;
  std::function<void(const std::string&)> gancho_;
  mutable std::vector<TrabalhoGravado> trabalhos_;
  mutable int aberturas_ = 0;
};

}  // namespace pratovia::plataforma
