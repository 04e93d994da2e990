#include "core/json/textos_de_objeto.hpp"

#include <algorithm>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/json/compacto.hpp"

namespace pratovia::json {
namespace {

constexpr std::size_t NENHUM = static_cast<std::size_t>(-1);

// Follows the parser's events with a level count and the place whose value comes next; the
// answers of a place are dropped whenever its key (or its parent's) comes again, so what is
// left at the end is what the last of repeated keys holds.
class ProcuraDeTextos final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ProcuraDeTextos(std::span<const Lugar> lugares, const Progresso& progresso)
      : lugares_(lugares), progresso_(progresso), achados_(lugares.size()) {
    for (const Lugar& l : lugares)
      maior_nome_ = std::max({maior_nome_, l.pai.size(), l.chave.size()});
  }

  bool null() override { return escalar(); }
  bool boolean(bool) override { return escalar(); }
  bool number_integer(number_integer_t) override { return escalar(); }
  bool number_unsigned(number_unsigned_t) override { return escalar(); }
  bool number_float(number_float_t, const string_t&) override { return escalar(); }
  bool binary(binary_t&) override { return escalar(); }  // never produced by the JSON parser

  bool string(string_t& v) override {
    if (nivel_ == 0) return false;  // not an object: nothing to find
    if (lugar_seguinte_ != NENHUM) {
      TextoEncontrado& achado = achados_[lugar_seguinte_].emplace();
      if (progresso_.texto) {
        achado.no_texto = progresso_.texto;
      } else {
        achado.lido.assign(v);
      }
    }
    soltar(v);
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
    return true;
  }

  bool start_object(std::size_t) override {
    if (nivel_ == 1 && pai_seguinte_) dentro_de_ = chave_pai_;
    ++nivel_;
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (nivel_ == 0) return false;
    ++nivel_;
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
    return true;
  }
  bool end_object() override { return fechar(); }
  bool end_array() override { return fechar(); }

  bool key(string_t& lida) override {
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
    if (nivel_ == 1) {
      const std::string_view chave = chave_de(lida);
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
      const std::string_view chave = chave_de(lida);
      for (std::size_t i = 0; i < lugares_.size(); ++i) {
        if (lugares_[i].pai == dentro_de_ && lugares_[i].chave == chave) {
          achados_[i].reset();
          lugar_seguinte_ = i;
        }
      }
    }
    soltar(lida);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    erro_ = true;
    return false;
  }

  bool objeto() const { return objeto_ && !erro_; }
  std::vector<std::optional<TextoEncontrado>>& achados() { return achados_; }

 private:
  bool escalar() {
    if (nivel_ == 0) return false;
    lugar_seguinte_ = NENHUM;
    pai_seguinte_ = false;
    return true;
  }

  bool fechar() {
    --nivel_;
    if (nivel_ == 1) dentro_de_ = {};
    if (nivel_ == 0) objeto_ = true;
    return true;
  }

  // A key the parser passed over is long: only one short enough to decode to a name could be
  // one (an escape takes at most six bytes for each byte it stands for).
  std::string_view chave_de(const std::string& lida) {
    if (!progresso_.texto) return lida;
    const TextoNoDocumento& t = *progresso_.texto;
    if (!t.escapes) return t.conteudo;
    if (t.conteudo.size() > 6 * maior_nome_) return {};
    chave_longa_ = valor_de(t);
    return chave_longa_;
  }

  std::span<const Lugar> lugares_;
  const Progresso& progresso_;
  std::vector<std::optional<TextoEncontrado>> achados_;
  std::size_t maior_nome_ = 0;
  std::size_t nivel_ = 0;                // levels open
  std::size_t lugar_seguinte_ = NENHUM;  // the place whose value comes next
  bool pai_seguinte_ = false;            // the value that comes next is a parent's
  std::string_view chave_pai_;           // that parent
  std::string_view dentro_de_;           // the parent whose object is open at level 2
  std::string chave_longa_;
  bool objeto_ = false;  // the outermost object closed
  bool erro_ = false;
};

}  // namespace

std::optional<std::vector<std::optional<TextoEncontrado>>> textos_de_objeto(
    std::string_view texto, std::span<const Lugar> lugares) {
  Progresso progresso;
  ProcuraDeTextos procura(lugares, progresso);
  if (!analisar_com_cursor(texto, procura, progresso, /*estrito=*/true) || !procura.objeto()) {
    return std::nullopt;
  }
  return std::move(procura.achados());
}

}  // namespace pratovia::json
