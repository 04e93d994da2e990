#pragma once

// The tray icon and its menu: a StatusNotifierItem through libayatana-appindicator, whose
// GtkMenu the host reads over D-Bus. The factory keeps every tray it builds for its own life.
// AppIndicator hosts open the menu on any click and give the program no click event of the
// icon's own; the icon must be a file, so the picture is written to a PNG first.
//
//   FabricaBandejaAppIndicator fabrica(pasta_execucao);
//   auto itens = fabrica.criar(descricao, [](const std::string& id) { ... }, {});
//   itens->at("estado")->definir_texto("Com internet");   // main thread

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/anfitriao_bandeja.hpp"
#include "platform/icone_rgba.hpp"
#include "platform/pasta_execucao.hpp"

namespace pratovia::plataforma {

struct EntradaMenuBandeja {
  enum class Tipo { item, marcavel, separador };
  Tipo tipo = Tipo::item;
  std::string id;
  std::string texto;
  bool ativo = true;
  bool marcado = false;  // check items only
};

struct DescricaoBandeja {
  std::string id;
  std::string dica;  // the tooltip (the indicator's title)
  std::vector<EntradaMenuBandeja> menu;
  std::optional<IconeRgba> icone;  // none: no icon is set
};

struct EventoIconeBandeja {
  enum class Tipo { clique, duplo_clique, entrar, mover, sair };
  enum class Botao { esquerdo, direito, meio };
  enum class Estado { premido, solto };
  Tipo tipo = Tipo::clique;
  Botao botao = Botao::esquerdo;
  Estado estado = Estado::solto;
};

// A menu entry the program changes later; main thread only.
class ItemBandeja {
 public:
  virtual ~ItemBandeja() = default;
  virtual void definir_texto(const std::string& texto) = 0;
  // Sets a check item's mark without reporting it as a click.
  virtual void definir_marca(bool marcado) = 0;
};

// Called on the main thread with the clicked entry's id.
using AoMenuBandeja = std::function<void(const std::string& id)>;
using AoIconeBandeja = std::function<void(const EventoIconeBandeja& evento)>;
// The entries that have an id, by id.
using ItensBandeja = std::map<std::string, std::shared_ptr<ItemBandeja>>;
// Called on the main thread when a tray host appears or goes away.
using AoMudarAnfitriao = std::function<void(bool presente)>;

class FabricaBandeja {
 public:
  virtual ~FabricaBandeja() = default;
  // Main thread. Builds the menu and the icon and keeps them.
  virtual std::expected<ItensBandeja, std::string> criar(const DescricaoBandeja& descricao,
                                                         AoMenuBandeja ao_menu,
                                                         AoIconeBandeja ao_icone) = 0;
  // Main thread. Whether anything on this desktop shows the icon now (a tray host); without
  // one, the icon and its menu cannot be reached.
  virtual bool anfitriao_presente() = 0;
  // Replaces the handler of the host's changes.
  virtual void ao_mudar_anfitriao(AoMudarAnfitriao tratador) = 0;
};

class FabricaBandejaAppIndicator final : public FabricaBandeja {
 public:
  // The icon's PNG goes into `pasta_icone` (the per-user runtime folder), through its
  // descriptor.
  explicit FabricaBandejaAppIndicator(PastaExecucao pasta_icone);
  ~FabricaBandejaAppIndicator() override;

  std::expected<ItensBandeja, std::string> criar(const DescricaoBandeja& descricao,
                                                 AoMenuBandeja ao_menu,
                                                 AoIconeBandeja ao_icone) override;
  bool anfitriao_presente() override;
  void ao_mudar_anfitriao(AoMudarAnfitriao tratador) override;

  struct Bandeja;

 private:
  AnfitriaoBandeja& anfitriao();

  PastaExecucao pasta_icone_;
  std::vector<std::unique_ptr<Bandeja>> bandejas_;
  std::unique_ptr<AnfitriaoBandeja> anfitriao_;  // made at first use, on the main thread
};

// Writes the picture as the PNG file `nome` of `pasta` (gravar_ficheiro: encoded in memory,
// written beside and renamed, no link followed).
std::expected<void, std::string> escrever_png(const IconeRgba& icone, const PastaExecucao& pasta,
                                              std::string_view nome);

}  // namespace pratovia::plataforma
