#pragma once

// A recording stand-in for the desktop opener: every call is kept, in order, and each kind
// of call can be made to fail with a given text.
//
//   auto gravador = std::make_shared<pratovia::testing::AbridorGravador>();
//   pratovia::testing::AbridorInstalado instalado(gravador);  // restored on scope exit
//   ... code that opens something ...
//   EXPECT_EQ(gravador->chamadas().at(0).alvo, "https://pratovia.ao");

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/abridor.hpp"

namespace pratovia::testing {

struct ChamadaAbridor {
  enum class Tipo { abrir, mostrar_item } tipo;
  std::string alvo;
  bool operator==(const ChamadaAbridor&) const = default;
};

class AbridorGravador final : public Abridor {
 public:
  ResultadoArranque abrir(const std::string& alvo) override;
  ResultadoArranque mostrar_item(const std::filesystem::path& item) override;

  std::vector<ChamadaAbridor> chamadas() const;
  void falhar_abrir(std::optional<std::string> texto);
  void falhar_mostrar(std::optional<std::string> texto);

 private:
  mutable std::mutex mutex_;
  std::vector<ChamadaAbridor> chamadas_;
  std::optional<std::string> falha_abrir_;
  std::optional<std::string> falha_mostrar_;
};

// Installs an opener for the life of the object, then puts the system's back.
class AbridorInstalado {
 public:
  explicit AbridorInstalado(std::shared_ptr<Abridor> abridor) { usar_abridor(std::move(abridor)); }
  ~AbridorInstalado() { usar_abridor(nullptr); }
  AbridorInstalado(const AbridorInstalado&) = delete;
  AbridorInstalado& operator=(const AbridorInstalado&) = delete;
};

}  // namespace pratovia::testing
