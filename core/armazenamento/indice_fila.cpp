#include "core/armazenamento/indice_fila.hpp"

#include <cstdint>
#include <mutex>

#include "core/armazenamento/comum.hpp"
#include "core/propagar.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

std::shared_ptr<IndiceFila> nova_indice_fila() {
  return std::make_shared<IndiceFila>();
}

namespace {

// A reading of the exact compact form the store writes (`operacao_para_json`): the 15 members in
// their order, no white space. It answers only when it is sure: the record is then one the
// strict reader accepts, and its `estado` is given. Anything else (an escape other than the
// short ones, white space, a number with an exponent, a deep payload, a byte the reader would
// refuse, another member order) is left to the full decode, which has the last word.
class LeituraCompacta {
 public:
  explicit LeituraCompacta(std::string_view texto) : t_(texto) {}

  // The `estado` when the text is surely a readable record; none when unsure.
  std::optional<std::string> estado() {
    std::optional<std::string> estado;
    const bool ok =
        literal("{\"id\":") && inteiro(UINT64_MAX) && literal(",\"tipo\":") && texto() &&
        literal(",\"entidade\":") && texto_ou_nulo() && literal(",\"metodo\":") && texto() &&
        literal(",\"rota\":") && texto() && literal(",\"payload\":") && valor(2) &&
        literal(",\"token\":") && texto_ou_nulo() && literal(",\"utilizador_id\":") &&
        texto_ou_nulo() && literal(",\"chave_idempotencia\":") && texto_ou_nulo() &&
        literal(",\"id_local\":") && texto_ou_nulo() && literal(",\"estado\":") &&
        texto_simples(estado) && literal(",\"tentativas\":") && inteiro(UINT32_MAX) &&
        literal(",\"ultimo_erro\":") && texto_ou_nulo() && literal(",\"criado_em\":") && texto() &&
        literal(",\"atualizado_em\":") && texto() && literal("}") && p_ == t_.size();
    if (!ok) return std::nullopt;
    return estado;
  }

 private:
  // Containers deeper than this are left to the full decode and its own limit.
  static constexpr int PROFUNDIDADE_SEGURA = 100;
  // Longer numbers could overflow a double.
  static constexpr std::size_t DIGITOS_SEGUROS = 300;

  int byte(std::size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : -1; }
  bool digito(std::size_t i) const { return byte(i) >= '0' && byte(i) <= '9'; }

  bool literal(std::string_view l) {
    if (t_.substr(p_, l.size()) != l) return false;
    p_ += l.size();
    return true;
  }

  // An unsigned integer without a sign or leading zeros, up to `maximo`.
  bool inteiro(std::uint64_t maximo) {
    if (!digito(p_) || (byte(p_) == '0' && digito(p_ + 1))) return false;
    std::uint64_t v = 0;
    for (; digito(p_); ++p_) {
      const std::uint64_t d = static_cast<std::uint64_t>(byte(p_) - '0');
      if (v > (maximo - d) / 10) return false;
      v = v * 10 + d;
    }
    return true;
  }

  // The UTF-8 sequence at p_ (lead byte >= 0x80), by the ranges the reader accepts.
  bool utf8() {
    const int c = byte(p_);
    int n = 0, min2 = 0x80, max2 = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) min2 = 0xA0;
      if (c == 0xED) max2 = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) min2 = 0x90;
      if (c == 0xF4) max2 = 0x8F;
    } else {
      return false;
    }
    for (int i = 1; i <= n; ++i) {
      const int b = byte(p_ + i);
      if (b < (i == 1 ? min2 : 0x80) || b > (i == 1 ? max2 : 0xBF)) return false;
    }
    p_ += n + 1;
    return true;
  }

  // A string; `simples` (when given) receives its text and refuses any escape.
  bool cadeia(std::string* simples) {
    if (byte(p_) != '"') return false;
    const std::size_t inicio = ++p_;
    while (true) {
      const int c = byte(p_);
      if (c == '"') break;
      if (c < 0x20) return false;  // the end, or a control byte
      if (c == '\\') {
        if (simples) return false;
        const int e = byte(p_ + 1);
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return false;
        p_ += 2;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++p_;
      }
    }
    if (simples) simples->assign(t_.substr(inicio, p_ - inicio));
    ++p_;
    return true;
  }

  bool texto() { return cadeia(nullptr); }
  bool texto_ou_nulo() { return literal("null") || cadeia(nullptr); }
  bool texto_simples(std::optional<std::string>& destino) {
    std::string s;
    if (!cadeia(&s)) return false;
    destino = std::move(s);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?, short enough to be finite.
  bool numero() {
    const std::size_t inicio = p_;
    if (byte(p_) == '-') ++p_;
    if (!digito(p_)) return false;
    if (byte(p_) == '0') {
      ++p_;
    } else {
      while (digito(p_)) ++p_;
    }
    if (byte(p_) == '.') {
      ++p_;
      if (!digito(p_)) return false;
      while (digito(p_)) ++p_;
    }
    return byte(p_) != 'e' && byte(p_) != 'E' && p_ - inicio <= DIGITOS_SEGUROS;
  }

  // Any JSON value, `profundidade` being the level a container here would have.
  bool valor(int profundidade) {
    switch (byte(p_)) {
      case '"':
        return texto();
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '[':
      case '{': {
        if (profundidade > PROFUNDIDADE_SEGURA) return false;
        const bool objeto = byte(p_) == '{';
        const char fecho = objeto ? '}' : ']';
        ++p_;
        if (byte(p_) == fecho) {
          ++p_;
          return true;
        }
        while (true) {
          if (objeto && !(texto() && literal(":"))) return false;
          if (!valor(profundidade + 1)) return false;
          if (byte(p_) == fecho) {
            ++p_;
            return true;
          }
          if (!literal(",")) return false;
        }
      }
      default:
        return numero();
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

std::optional<std::string> estado_compacto(std::string_view texto) {
  return LeituraCompacta(texto).estado();
}

ClasseRegisto classificar_registo(std::string_view texto) {
  if (auto estado = estado_compacto(texto)) return estado;
  auto o = operacao_de_json(texto);
  if (!o) return std::nullopt;
  return std::move(o->estado);
}

void ConteudoIndice::retirar(std::uint64_t id) {
  if (ilegiveis.erase(id) > 0) {
    --total;
    return;
  }
  for (auto it = por_estado.begin(); it != por_estado.end(); ++it) {
    if (it->second.erase(id) == 0) continue;
    if (it->second.empty()) por_estado.erase(it);
    --total;
    return;
  }
}

void ConteudoIndice::colocar(std::uint64_t id, const ClasseRegisto& classe) {
  retirar(id);
  if (classe) {
    auto it = por_estado.find(*classe);
    if (it == por_estado.end()) it = por_estado.emplace(*classe, std::set<std::uint64_t>()).first;
    it->second.insert(id);
  } else {
    ilegiveis.insert(id);
  }
  ++total;
}

const std::set<std::uint64_t>* ConteudoIndice::ids_em(std::string_view estado) const {
  const auto it = por_estado.find(estado);
  return it == por_estado.end() ? nullptr : &it->second;
}

namespace {

Resultado<LeituraOutbox> comecar_leitura(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::unexpected(erro_motor(outbox.error()));
  return LeituraOutbox{std::move(*rx), std::move(*outbox), false};
}

// One pass over the snapshot, in ascending id (so every id goes in at the end of its set).
Resultado<ConteudoIndice> construir(const TabelaOutbox& outbox) {
  ConteudoIndice c;
  auto it = outbox.iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  while (true) {
    auto par = it->next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) break;
    auto id = (*par)->first.value();
    if (!id) return std::unexpected(erro_motor(id.error()));
    auto texto = (*par)->second.value();
    if (!texto) return std::unexpected(erro_motor(texto.error()));
    const ClasseRegisto classe = classificar_registo(*texto);
    std::set<std::uint64_t>& ids = classe ? c.por_estado[*classe] : c.ilegiveis;
    ids.emplace_hint(ids.end(), *id);
    ++c.total;
  }
  return c;
}

// The index serves a snapshot when it is built and holds as many records as the table.
bool serve(const IndiceFila& indice, const LeituraOutbox& leitura) {
  return indice.conteudo && indice.conteudo->total == leitura.outbox.len();
}

}  // namespace

Resultado<LeituraOutbox> ler_outbox(const Armazenamento& a,
                                    const std::function<void(const ConteudoIndice&)>& copiar) {
  IndiceFila& indice = *a.indice;
  {
    std::shared_lock partilhado(indice.porta);
    PRATOVIA_ATRIBUIR(auto leitura, comecar_leitura(a));
    if (serve(indice, leitura)) {
      copiar(*indice.conteudo);
      leitura.com_indice = true;
      return leitura;
    }
  }
  // Built from a snapshot taken while no commit that changes the outbox can happen, so it is
  // the index of the last commit.
  std::unique_lock exclusivo(indice.porta);
  PRATOVIA_ATRIBUIR(auto leitura, comecar_leitura(a));
  if (!serve(indice, leitura)) {
    indice.conteudo.reset();
    // A table that cannot be walked leaves no index: the caller walks it as it always did,
    // and meets the same failure where the walk reaches it.
    if (auto c = construir(leitura.outbox)) indice.conteudo = std::move(*c);
  }
  if (indice.conteudo) {
    copiar(*indice.conteudo);
    leitura.com_indice = true;
  }
  return leitura;
}

void descartar_indice_fila(const Armazenamento& a) {
  std::unique_lock exclusivo(a.indice->porta);
  a.indice->conteudo.reset();
}

Resultado<EscritaOutbox> EscritaOutbox::comecar(const Armazenamento& a) {
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  return EscritaOutbox(a.indice, std::move(*tx));
}

EscritaOutbox::EscritaOutbox(EscritaOutbox&& outra) noexcept
    : indice_(std::move(outra.indice_)),
      tx_(std::exchange(outra.tx_, std::nullopt)),
      desistiu_(outra.desistiu_),
      alteracoes_(std::move(outra.alteracoes_)) {}

EscritaOutbox::~EscritaOutbox() {
  if (!tx_) return;
  tx_.reset();  // aborted: the engine throws the changes away
  if (desistiu_) return;
  // Given up on the way by a failure: the index is dropped, as after every failed write.
  std::unique_lock exclusivo(indice_->porta);
  indice_->conteudo.reset();
}

Resultado<void> EscritaOutbox::confirmar() && {
  std::unique_lock exclusivo(indice_->porta);
  zorv::WriteTransaction tx = std::move(*tx_);
  tx_.reset();
  if (auto c = std::move(tx).commit(); !c) {
    // Whether any of it reached the file is not known here: rebuild from what readers see.
    indice_->conteudo.reset();
    return std::unexpected(erro_motor(c.error()));
  }
  if (indice_->conteudo) {
    for (const auto& [id, classe] : alteracoes_) {
      if (classe) {
        indice_->conteudo->colocar(id, *classe);
      } else {
        indice_->conteudo->retirar(id);
      }
    }
  }
  return {};
}

}  // namespace pratovia
