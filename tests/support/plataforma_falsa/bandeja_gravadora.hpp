#pragma once

// A recording fake of the tray: keeps the description and the handlers, hands out items that
// record their texts and marks, and lets the test click entries and the icon.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bandeja_appindicator.hpp"

namespace pratovia::plataforma {

class ItemBandejaGravador final : public ItemBandeja {
 public:
  explicit ItemBandejaGravador(const EntradaMenuBandeja& entrada)
      : texto_(entrada.texto), marcado_(entrada.marcado) {}
  void definir_texto(const std::string& texto) override;
  void definir_marca(bool marcado) override;
  std::string texto() const;
  bool marcado() const;
  std::vector<std::string> textos() const;  // each text set, in order
  int marcacoes() const;                    // how many times the mark was set

 private:
  mutable std::mutex guarda_;
  std::string texto_;
  bool marcado_;
  std::vector<std::string> textos_;
  int marcacoes_ = 0;
};

class FabricaBandejaGravadora final : public FabricaBandeja {
 public:
  std::expected<ItensBandeja, std::string> criar(const DescricaoBandeja& descricao,
                                                 AoMenuBandeja ao_menu,
                                                 AoIconeBandeja ao_icone) override;
  bool anfitriao_presente() override { return anfitriao_; }
  void ao_mudar_anfitriao(AoMudarAnfitriao tratador) override {
    ao_anfitriao_ = std::move(tratador);
  }
  // As a tray host appearing (true) or going away (false): reported when it changes.
  void definir_anfitriao(bool presente);

  void falhar(bool f) { falhar_ = f; }
  int criadas() const { return criadas_; }
  const std::optional<DescricaoBandeja>& descricao() const { return descricao_; }
  std::shared_ptr<ItemBandejaGravador> item(const std::string& id) const;
  // As the shell does on a click of the entry or an event of the icon.
  void clicar(const std::string& id) const;
  void evento_icone(const EventoIconeBandeja& evento) const;
  // Drops the handlers (they hold the application handle), so a test ends without a cycle.
  void largar();

 private:
  bool falhar_ = false;
  int criadas_ = 0;
  std::optional<DescricaoBandeja> descricao_;
  std::map<std::string, std::shared_ptr<ItemBandejaGravador>> itens_;
  AoMenuBandeja ao_menu_;
  AoIconeBandeja ao_icone_;
  bool anfitriao_ = true;
  AoMudarAnfitriao ao_anfitriao_;
};

}  // namespace pratovia::plataforma
