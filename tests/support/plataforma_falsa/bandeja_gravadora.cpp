/*
 * Stands in for the tray: criar stores the description and handlers and builds one recording item
 * per usable menu entry, and the test then plays the shell by calling those handlers. Items guard
 * their own state with a mutex, while the factory's fields have none.
 */
#include "tests/support/plataforma_falsa/bandeja_gravadora.hpp"

#include <utility>

namespace pratovia::plataforma {

void ItemBandejaGravador::definir_texto(const std::string& texto) {
  std::lock_guard lock(guarda_);
  texto_ = texto;
  textos_.push_back(texto);
}
void ItemBandejaGravador::definir_marca(bool marcado) {
  std::lock_guard lock(guarda_);
  marcado_ = marcado;
  ++marcacoes_;
}
std::string ItemBandejaGravador::texto() const {
  std::lock_guard lock(guarda_);
  return texto_;
}
bool ItemBandejaGravador::marcado() const {
  std::lock_guard lock(guarda_);
  return marcado_;
}
std::vector<std::string> ItemBandejaGravador::textos() const {
  std::lock_guard lock(guarda_);
  return textos_;
}
int ItemBandejaGravador::marcacoes() const {
  std::lock_guard lock(guarda_);
  return marcacoes_;
}

std::expected<ItensBandeja, std::string> FabricaBandejaGravadora::criar(
    const DescricaoBandeja& descricao, AoMenuBandeja ao_menu, AoIconeBandeja ao_icone) {
  // A refusal leaves the previous description, handlers, items and count as they were.
  if (falhar_) return std::unexpected(std::string("bandeja recusada"));
  ++criadas_;
  descricao_ = descricao;
  ao_menu_ = std::move(ao_menu);
  ao_icone_ = std::move(ao_icone);
  itens_.clear();
  ItensBandeja itens;
  for (const auto& e : descricao.menu) {
    // Separators and entries without an id get no item, though the stored description still has
    // them.
    if (e.tipo == EntradaMenuBandeja::Tipo::separador || e.id.empty()) continue;
    auto item = std::make_shared<ItemBandejaGravador>(e);
    // Both maps share the same object, so the test reads through item() what the application set
    // on its own copy of the pointer.
    itens_[e.id] = item;
    itens[e.id] = item;
  }
  return itens;
}

std::shared_ptr<ItemBandejaGravador> FabricaBandejaGravadora::item(const std::string& id) const {
  auto it = itens_.find(id);
  return it == itens_.end() ? nullptr : it->second;
}
void FabricaBandejaGravadora::clicar(const std::string& id) const {
  if (ao_menu_) ao_menu_(id);
}
void FabricaBandejaGravadora::evento_icone(const EventoIconeBandeja& evento) const {
  if (ao_icone_) ao_icone_(evento);
}
void FabricaBandejaGravadora::largar() {
  ao_menu_ = {};
  ao_icone_ = {};
  ao_anfitriao_ = {};
}
void FabricaBandejaGravadora::definir_anfitriao(bool presente) {
  if (presente == anfitriao_) return;
  anfitriao_ = presente;
  // Calls a copy, so a handler that replaces or drops ao_anfitriao_ does not destroy itself while
  // running.
  if (auto tratador = ao_anfitriao_) tratador(presente);
}

}  // namespace pratovia::plataforma
