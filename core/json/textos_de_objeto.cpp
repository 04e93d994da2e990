#include "core/json/textos_de_objeto.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/json/percurso.hpp"

namespace pratovia::json {
namespace {

constexpr std::size_t NENHUM = static_cast<std::size_t>(-1);

// Follows the walk with a level count and the place whose value comes next. What a place
// found is dropped whenever its key (or its parent's) comes again, so what is left at the end
// is what the last of repeated keys holds.
class ProcuraDeTextos final : public Percurso {
 public:
  explicit ProcuraDeTextos(std::span<const Lugar> lugares)
      : lugares_(lugares), achados_(lugares.size()) {
    for (const Lugar& l : lugares)
      maior_nome_ = std::max({maior_nome_, l.pai.size(), l.chave.size()});
  }

  bool abrir(bool objeto) override {
    // Not an object: nothing to find, whatever follows.
    if (nivel_ == 0 && !objeto) return false;
    if (nivel_ == 1 && objeto && pai_seguinte_) dentro_de_ = chave_pai_;
    ++nivel_;
    nada_a_seguir();
    return true;
  }
  bool fechar() override {
    --nivel_;
    if (nivel_ == 1) dentro_de_ = {};
    return true;
  }
  bool texto(const TextoNoDocumento& valor) override {
    if (nivel_ == 0) return false;
    if (lugar_seguinte_ != NENHUM) achados_[lugar_seguinte_] = valor;
    nada_a_seguir();
    return true;
  }
  bool escalar() override {
    if (nivel_ == 0) return false;
    nada_a_seguir();
    return true;
  }

  bool chave(const TextoNoDocumento& lida) override {
    nada_a_seguir();
    if (nivel_ == 1) {
      const std::string_view chave = valor_da_chave(lida);
      for (std::size_t i = 0; i < lugares_.size(); ++i) {
        const Lugar& l = lugares_[i];
        if (l.pai.empty() && l.chave == chave) {
          achados_[i].reset();
          lugar_seguinte_ = i;
        } else if (!l.pai.empty() && l.pai == chave) {
          // The parent's last value is the one that counts: what an earlier one held goes.
          achados_[i].reset();
          pai_seguinte_ = true;
          chave_pai_ = l.pai;
        }
      }
    } else if (nivel_ == 2 && !dentro_de_.empty()) {
      const std::string_view chave = valor_da_chave(lida);
      for (std::size_t i = 0; i < lugares_.size(); ++i) {
        if (lugares_[i].pai == dentro_de_ && lugares_[i].chave == chave) {
          achados_[i].reset();
          lugar_seguinte_ = i;
        }
      }
    }
    return true;
  }

  std::vector<std::optional<TextoNoDocumento>>& achados() { return achados_; }

 private:
  void nada_a_seguir() {
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
  }

  // A key with escapes is decoded only when it is short enough to be a name (an escape takes
  // at most six bytes for each byte it stands for).
  std::string_view valor_da_chave(const TextoNoDocumento& lida) {
    if (!lida.escapes) return lida.conteudo;
    if (lida.conteudo.size() > 6 * maior_nome_) return {};
    chave_com_escapes_ = valor_de(lida);
    return chave_com_escapes_;
  }

  std::span<const Lugar> lugares_;
  std::vector<std::optional<TextoNoDocumento>> achados_;
  std::size_t maior_nome_ = 0;
  std::size_t nivel_ = 0;                // levels open
  std::size_t lugar_seguinte_ = NENHUM;  // the place whose value comes next
  bool pai_seguinte_ = false;            // the value that comes next is a parent's
  std::string_view chave_pai_;           // that parent
  std::string_view dentro_de_;           // the parent whose object is open at level 2
  std::string chave_com_escapes_;
};

}  // namespace

std::optional<std::vector<std::optional<TextoNoDocumento>>> textos_de_objeto(
    std::string_view texto, std::span<const Lugar> lugares, bool prefixo) {
  ProcuraDeTextos procura(lugares);
  const FimDoPercurso fim = percorrer_json(texto, procura);
  if (fim != FimDoPercurso::aceite && !(prefixo && fim == FimDoPercurso::cortado))
    return std::nullopt;
  return std::move(procura.achados());
}

}  // namespace pratovia::json
