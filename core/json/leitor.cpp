#include "core/json/leitor.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "core/json/compacto.hpp"
#include "core/json/cursor.hpp"
#include "core/json/escritor.hpp"

namespace pratovia::json {
namespace {

// Turns byte offsets into lines and columns (columns count bytes from 1). Offsets are asked
// for in parse order, so the scan mostly moves forwards; an offset at or past the end gives the
// place of the last byte. A scan may start inside the text at a place found before.
class Linhas {
 public:
  explicit Linhas(std::string_view texto) : texto_(texto) {}
  Linhas(std::string_view texto, std::size_t deslocamento, Posicao posicao)
      : texto_(texto),
        partida_(deslocamento),
        linha_partida_(posicao.linha),
        inicio_linha_partida_(deslocamento + 1 - posicao.coluna) {
    recomecar();
  }

  Posicao em(std::size_t deslocamento) {
    const bool no_fim = deslocamento >= texto_.size();
    const std::size_t alvo = no_fim ? texto_.size() : deslocamento;
    if (alvo < varrido_) {
      // Back within the line scanned last: no line break lies between.
      if (alvo >= inicio_linha_) {
        varrido_ = alvo;
      } else {
        recomecar();
      }
    }
    for (; varrido_ < alvo; ++varrido_) {
      if (texto_[varrido_] == '\n') {
        ++linha_;
        inicio_linha_ = varrido_ + 1;
      }
    }
    return Posicao{linha_, no_fim ? texto_.size() - inicio_linha_ : alvo - inicio_linha_ + 1};
  }

 private:
  void recomecar() {
    varrido_ = partida_;
    linha_ = linha_partida_;
    inicio_linha_ = inicio_linha_partida_;
  }

  std::string_view texto_;
  std::size_t partida_ = 0;
  std::size_t linha_partida_ = 1;
  std::size_t inicio_linha_partida_ = 0;
  std::size_t varrido_ = 0;
  std::size_t linha_ = 1;
  std::size_t inicio_linha_ = 0;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at line 1,
// column 4: "; the position is given our own way instead.
std::string mensagem_nlohmann(const std::string& completa) {
  std::string_view m = completa;
  if (const auto fim = m.find("] "); m.starts_with("[json.exception.") && fim != m.npos) {
    m.remove_prefix(fim + 2);
  }
  if (m.starts_with("parse error")) {
    if (const auto dois_pontos = m.find(": "); dois_pontos != m.npos) {
      m.remove_prefix(dois_pontos + 2);
    }
  }
  return std::string(m);
}

// What the parser hands on: a whole value, or (when `ao_filho` is set) each element or member
// of the outermost list or object as it completes, which is then not kept.
using AoFilho = std::function<bool(Membro&&)>;

class Construtor : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Reads the value that starts at `base` of `texto` (placed at `posicao_base`); lists and
  // objects `niveis` levels deep or more are kept as their text.
  Construtor(std::string_view texto, std::size_t base, Posicao posicao_base,
             const Progresso& progresso, std::size_t niveis, AoFilho ao_filho = {},
             bool sem_textos = false)
      : sem_textos_(sem_textos),
        texto_(texto),
        base_(base),
        linhas_(texto, base, posicao_base),
        progresso_(progresso),
        niveis_(niveis),
        ao_filho_(std::move(ao_filho)) {}

  bool null() override { return saltando() || valor(No{}); }
  bool boolean(bool v) override {
    if (saltando()) return true;
    No no;
    no.tipo = No::Tipo::booleano;
    no.booleano = v;
    return valor(std::move(no));
  }
  bool number_integer(number_integer_t v) override {
    if (saltando()) return true;
    No no;
    no.tipo = No::Tipo::com_sinal;
    no.com_sinal = v;
    return numero(std::move(no));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (saltando()) return true;
    No no;
    no.tipo = No::Tipo::sem_sinal;
    no.sem_sinal = v;
    return numero(std::move(no));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (saltando()) return true;
    No no;
    no.tipo = No::Tipo::real;
    no.real = v;
    return numero(std::move(no));
  }
  bool string(string_t& v) override {
    if (saltando()) {
      soltar(v);
      return true;
    }
    No no;
    no.tipo = No::Tipo::texto;
    if (sem_textos_) {
      soltar(v);
    } else if (!progresso_.texto) {
      no.texto = std::move(v);
    } else if (progresso_.texto->escapes) {
      no.texto = valor_de(*progresso_.texto);
    } else {
      no.vista = progresso_.texto->conteudo;
    }
    return valor(std::move(no));
  }
  bool binary(binary_t&) override { return valor(No{}); }  // never produced by the JSON parser

  bool start_object(std::size_t) override { return abrir(No::Tipo::objeto); }
  bool start_array(std::size_t) override { return abrir(No::Tipo::lista); }
  bool key(string_t& chave) override {
    if (saltando()) {
      soltar(chave);
      return true;
    }
    Membro membro{progresso_.texto ? valor_de(*progresso_.texto) : std::move(chave),
                  linhas_.em(ultimo_lido()), No{}};
    if (a_entregar()) {
      chave_pendente_ = std::move(membro);
    } else {
      pilha_.back().membros.push_back(std::move(membro));
    }
    return true;
  }
  bool end_object() override { return fechar(); }
  bool end_array() override { return fechar(); }

  bool parse_error(std::size_t posicao, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // `posicao` counts the bytes the parser read, the offending one included.
    posicao += progresso_.saltados;
    erro_ =
        ErroJson{mensagem_nlohmann(e.what()), linhas_.em(base_ + (posicao == 0 ? 0 : posicao - 1))};
    return false;
  }

  std::optional<ErroJson> erro_;
  std::optional<No> raiz_;
  std::size_t fim_raiz_ = 0;  // offset just past the outermost value

 private:
  // Offset of the last byte the parser took.
  std::size_t ultimo_lido() const {
    return base_ + (progresso_.lidos == 0 ? 0 : progresso_.lidos - 1);
  }

  // Inside a list or object kept as text: its values are only counted.
  bool saltando() const { return a_saltar_ > 0; }
  // The values completed now go to `ao_filho_`.
  bool a_entregar() const { return ao_filho_ && pilha_.size() == 1; }

  bool abrir(No::Tipo tipo) {
    if (pilha_.size() + a_saltar_ >= PROFUNDIDADE_MAXIMA) {
      erro_ = ErroJson{"recursion limit exceeded", linhas_.em(ultimo_lido())};
      return false;
    }
    if (saltando()) {
      ++a_saltar_;
      return true;
    }
    if (pilha_.size() >= niveis_) {
      a_saltar_ = 1;
      saltado_.tipo = tipo;
      saltado_.documento = texto_;
      saltado_.inicio = ultimo_lido();
      saltado_.posicao_inicio = linhas_.em(ultimo_lido());
      return true;
    }
    No no;
    no.tipo = tipo;
    pilha_.push_back(std::move(no));
    return true;
  }

  bool fechar() {
    if (saltando()) {
      if (--a_saltar_ > 0) return true;
      No no = std::move(saltado_);
      saltado_ = No{};
      no.fim_deslocamento = ultimo_lido();
      no.fim = linhas_.em(ultimo_lido());
      return colocar(std::move(no), ultimo_lido());
    }
    No no = std::move(pilha_.back());
    pilha_.pop_back();
    no.fim = linhas_.em(ultimo_lido());
    return colocar(std::move(no), ultimo_lido());
  }

  bool valor(No no) {
    no.fim = linhas_.em(ultimo_lido());
    return colocar(std::move(no), ultimo_lido());
  }

  // A number is only known to have ended once the byte after it was read, unless it runs to
  // the end of the text.
  bool numero(No no) {
    std::size_t ultimo = ultimo_lido();
    if (!progresso_.fim && progresso_.lidos > 1) --ultimo;
    no.fim = linhas_.em(ultimo);
    return colocar(std::move(no), ultimo);
  }

  bool colocar(No no, std::size_t ultimo) {
    if (pilha_.empty()) {
      raiz_ = std::move(no);
      fim_raiz_ = ultimo + 1;
      return true;
    }
    No& pai = pilha_.back();
    if (a_entregar()) {
      if (pai.tipo == No::Tipo::lista) return ao_filho_(Membro{{}, {}, std::move(no)});
      chave_pendente_.valor = std::move(no);
      return ao_filho_(std::move(chave_pendente_));
    }
    if (pai.tipo == No::Tipo::lista) {
      pai.elementos.push_back(std::move(no));
    } else {
      pai.membros.back().valor = std::move(no);
    }
    return true;
  }

  bool sem_textos_;  // strings are only checked
  std::string_view texto_;
  std::size_t base_;
  Linhas linhas_;
  const Progresso& progresso_;
  std::size_t niveis_;
  AoFilho ao_filho_;
  std::vector<No> pilha_;
  Membro chave_pendente_;
  std::size_t a_saltar_ = 0;  // depth inside the list or object being kept as text
  No saltado_;                // that list or object
};

// Runs the parser over `texto` from offset `base`.
void analisar(std::string_view texto, std::size_t base, Construtor& construtor,
              Progresso& progresso) {
  analisar_com_cursor(texto.substr(base), construtor, progresso);
}

// Walks the elements or members of a list or object kept as text, one at a time.
std::expected<void, ErroJson> percorrer_texto(
    const No& no, const std::function<std::expected<void, ErroJson>(Membro&&)>& visita) {
  std::optional<ErroJson> recusa;
  auto ao_filho = [&](Membro&& m) {
    auto r = visita(std::move(m));
    if (r) return true;
    recusa = std::move(r.error());
    return false;
  };
  const std::string_view texto = no.documento.substr(0, no.fim_deslocamento + 1);
  Progresso progresso;
  Construtor construtor(texto, no.inicio, no.posicao_inicio, progresso, 1, ao_filho);
  analisar(texto, no.inicio, construtor, progresso);
  if (recusa) return std::unexpected(std::move(*recusa));
  // The text was read whole before it was kept.
  if (construtor.erro_) std::abort();
  return {};
}

bool espaco_json(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How the reader's messages name the value it found ("integer `5`", "string \"a\"", "map").
std::string descrever(const No& no) {
  switch (no.tipo) {
    case No::Tipo::nulo:
      return "null";
    case No::Tipo::booleano:
      return fmt::format("boolean `{}`", no.booleano);
    case No::Tipo::sem_sinal:
      return fmt::format("integer `{}`", no.sem_sinal);
    case No::Tipo::com_sinal:
      return fmt::format("integer `{}`", no.com_sinal);
    case No::Tipo::real:
      return fmt::format("floating point `{}`", no.real);
    case No::Tipo::texto: {
      std::string citado = "string ";
      citado += nlohmann::json(std::string(texto_de(no)))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return citado;
    }
    case No::Tipo::lista:
      return "sequence";
    case No::Tipo::objeto:
      return "map";
  }
  std::abort();
}

ErroJson erro_valor(const No& no, std::string_view esperado) {
  return ErroJson{fmt::format("invalid value: {}, expected {}", descrever(no), esperado), no.fim};
}

// A non-negative integer up to `maximo`, or the reader's refusal.
std::expected<void, ErroJson> inteiro_sem_sinal(const No& no, std::uint64_t maximo,
                                                std::string_view esperado, std::uint64_t& destino) {
  if (no.tipo == No::Tipo::sem_sinal) {
    if (no.sem_sinal > maximo) return std::unexpected(erro_valor(no, esperado));
    destino = no.sem_sinal;
    return {};
  }
  if (no.tipo == No::Tipo::com_sinal) {
    if (no.com_sinal < 0) return std::unexpected(erro_valor(no, esperado));
    destino = static_cast<std::uint64_t>(no.com_sinal);
    return {};
  }
  return std::unexpected(erro_tipo(no, esperado));
}

}  // namespace

std::string ErroJson::texto() const {
  if (posicao.linha == 0) return mensagem;
  return fmt::format("{} at line {} column {}", mensagem, posicao.linha, posicao.coluna);
}

std::expected<Documento, ErroJson> ler_documento(std::string_view texto) {
  return ler_documento(texto, PROFUNDIDADE_MAXIMA);
}

namespace {

std::expected<Documento, ErroJson> analisar_documento(std::string_view texto, std::size_t niveis,
                                                      bool sem_textos) {
  // nlohmann skips a byte-order mark; a record text must not start with one.
  if (texto.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ErroJson{"expected value", Posicao{1, 1}});
  }
  Progresso progresso;
  Construtor construtor(texto, 0, Posicao{1, 1}, progresso, niveis, {}, sem_textos);
  Linhas linhas(texto);
  try {
    analisar(texto, 0, construtor, progresso);
  } catch (const std::exception& e) {
    return std::unexpected(ErroJson{e.what(), linhas.em(progresso.lidos)});
  }
  if (construtor.erro_) return std::unexpected(std::move(*construtor.erro_));
  if (!construtor.raiz_) {
    return std::unexpected(ErroJson{"EOF while parsing a value", linhas.em(texto.size())});
  }
  Documento documento{std::move(*construtor.raiz_), std::nullopt};
  for (std::size_t i = construtor.fim_raiz_; i < texto.size(); ++i) {
    if (!espaco_json(texto[i])) {
      documento.resto = linhas.em(i);
      break;
    }
  }
  return documento;
}

}  // namespace

std::expected<Documento, ErroJson> ler_documento(std::string_view texto, std::size_t niveis) {
  return analisar_documento(texto, niveis, false);
}

std::expected<void, ErroJson> verificar_documento(std::string_view texto) {
  auto documento = analisar_documento(texto, 0, true);
  if (!documento) return std::unexpected(std::move(documento.error()));
  if (documento->resto) return std::unexpected(erro_resto(*documento->resto));
  return {};
}

std::size_t niveis_para(std::string_view texto) {
  return texto.size() <= ARVORE_ATE ? PROFUNDIDADE_MAXIMA : 0;
}

std::string_view texto_de(const No& no) {
  return no.vista ? *no.vista : std::string_view(no.texto);
}

bool guardado_como_texto(const No& no) {
  return !no.documento.empty();
}

std::expected<void, ErroJson> para_cada_elemento(
    const No& lista, const std::function<std::expected<void, ErroJson>(const No&)>& visita) {
  if (!guardado_como_texto(lista)) {
    for (const No& elemento : lista.elementos) {
      if (auto r = visita(elemento); !r) return r;
    }
    return {};
  }
  return percorrer_texto(lista, [&](Membro&& m) { return visita(m.valor); });
}

ErroJson erro_resto(Posicao posicao) {
  return ErroJson{"trailing characters", posicao};
}

nlohmann::json para_valor(const No& no) {
  if (guardado_como_texto(no)) {
    // Read whole before: the same value, key order and repeated keys as below.
    return nlohmann::json::parse(
        no.documento.substr(no.inicio, no.fim_deslocamento + 1 - no.inicio));
  }
  switch (no.tipo) {
    case No::Tipo::nulo:
      return nullptr;
    case No::Tipo::booleano:
      return no.booleano;
    case No::Tipo::sem_sinal:
      return no.sem_sinal;
    case No::Tipo::com_sinal:
      return no.com_sinal;
    case No::Tipo::real:
      return no.real;
    case No::Tipo::texto:
      return std::string(texto_de(no));
    case No::Tipo::lista: {
      nlohmann::json lista = nlohmann::json::array();
      for (const No& elemento : no.elementos) lista.push_back(para_valor(elemento));
      return lista;
    }
    case No::Tipo::objeto: {
      nlohmann::json objeto = nlohmann::json::object();
      for (const Membro& membro : no.membros) objeto[membro.chave] = para_valor(membro.valor);
      return objeto;
    }
  }
  std::abort();
}

std::expected<nlohmann::json, ErroJson> ler_valor(std::string_view texto) {
  auto documento = ler_documento(texto);
  if (!documento) return std::unexpected(std::move(documento.error()));
  if (documento->resto) return std::unexpected(erro_resto(*documento->resto));
  return para_valor(documento->raiz);
}

ErroJson erro_tipo(const No& no, std::string_view esperado) {
  return ErroJson{fmt::format("invalid type: {}, expected {}", descrever(no), esperado), no.fim};
}

namespace {

// One member of a record object: the field of its name is read, a second member of that name
// is refused, a name no field has is passed over.
std::expected<void, ErroJson> ler_membro(std::span<const CampoRegisto> campos,
                                         std::vector<bool>& vistos, const Membro& membro) {
  for (std::size_t i = 0; i < campos.size(); ++i) {
    if (campos[i].nome != membro.chave) continue;
    if (vistos[i]) {
      return std::unexpected(
          ErroJson{fmt::format("duplicate field `{}`", campos[i].nome), membro.posicao_chave});
    }
    vistos[i] = true;
    return campos[i].ler(membro.valor);
  }
  return {};
}

// The first required field that no member gave, placed at the object's end.
std::expected<void, ErroJson> verificar_obrigatorios(std::span<const CampoRegisto> campos,
                                                     const std::vector<bool>& vistos,
                                                     const No& no) {
  for (std::size_t i = 0; i < campos.size(); ++i) {
    if (campos[i].obrigatorio && !vistos[i]) {
      return std::unexpected(ErroJson{fmt::format("missing field `{}`", campos[i].nome), no.fim});
    }
  }
  return {};
}

// ler_registo over a list or object kept as text: its values are read one at a time, in the
// same order and with the same refusals as from the nodes.
std::expected<void, ErroJson> ler_registo_de_texto_guardado(const No& no, std::string_view nome,
                                                            std::span<const CampoRegisto> campos,
                                                            std::size_t minimo_elementos) {
  if (no.tipo == No::Tipo::lista) {
    std::size_t quantos = 0;
    (void)percorrer_texto(no, [&](Membro&&) -> std::expected<void, ErroJson> {
      ++quantos;
      return {};
    });
    if (quantos > campos.size() || quantos < minimo_elementos) {
      return std::unexpected(
          ErroJson{fmt::format("invalid length {}, expected struct {} with {} elements", quantos,
                               nome, campos.size()),
                   no.fim});
    }
    std::size_t i = 0;
    return percorrer_texto(no, [&](Membro&& m) { return campos[i++].ler(m.valor); });
  }
  std::vector<bool> vistos(campos.size(), false);
  auto lido =
      percorrer_texto(no, [&](Membro&& membro) { return ler_membro(campos, vistos, membro); });
  if (!lido) return lido;
  return verificar_obrigatorios(campos, vistos, no);
}

}  // namespace

std::expected<void, ErroJson> ler_registo(const No& no, std::string_view nome,
                                          std::span<const CampoRegisto> campos,
                                          std::size_t minimo_elementos) {
  if (guardado_como_texto(no)) {
    return ler_registo_de_texto_guardado(no, nome, campos, minimo_elementos);
  }
  if (no.tipo == No::Tipo::lista) {
    const auto esperado = fmt::format("struct {} with {} elements", nome, campos.size());
    if (no.elementos.size() > campos.size() || no.elementos.size() < minimo_elementos) {
      return std::unexpected(ErroJson{
          fmt::format("invalid length {}, expected {}", no.elementos.size(), esperado), no.fim});
    }
    for (std::size_t i = 0; i < no.elementos.size(); ++i) {
      if (auto lido = campos[i].ler(no.elementos[i]); !lido) return lido;
    }
    return {};
  }
  if (no.tipo != No::Tipo::objeto)
    return std::unexpected(erro_tipo(no, fmt::format("struct {}", nome)));

  std::vector<bool> vistos(campos.size(), false);
  for (const Membro& membro : no.membros) {
    if (auto lido = ler_membro(campos, vistos, membro); !lido) return lido;
  }
  return verificar_obrigatorios(campos, vistos, no);
}

std::expected<void, ErroJson> ler_registo_de_texto(std::string_view texto, std::string_view nome,
                                                   std::span<const CampoRegisto> campos,
                                                   std::size_t minimo_elementos) {
  // Checked whole first (a syntax error anywhere comes before a field's refusal); a long text
  // is then read from the text itself, a short one from its tree (one pass).
  auto documento = ler_documento(texto, niveis_para(texto));
  if (!documento) return std::unexpected(std::move(documento.error()));
  if (auto lido = ler_registo(documento->raiz, nome, campos, minimo_elementos); !lido) {
    return lido;
  }
  if (documento->resto) return std::unexpected(erro_resto(*documento->resto));
  return {};
}

LerCampo campo_u64(std::uint64_t& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    std::uint64_t valor = 0;
    auto lido = inteiro_sem_sinal(no, std::numeric_limits<std::uint64_t>::max(), "u64", valor);
    if (!lido) return std::unexpected(std::move(lido.error()));
    destino = valor;
    return {};
  };
}

LerCampo campo_u32(std::uint32_t& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    std::uint64_t valor = 0;
    auto lido = inteiro_sem_sinal(no, std::numeric_limits<std::uint32_t>::max(), "u32", valor);
    if (!lido) return std::unexpected(std::move(lido.error()));
    destino = static_cast<std::uint32_t>(valor);
    return {};
  };
}

LerCampo campo_u16(std::uint16_t& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    std::uint64_t valor = 0;
    auto lido = inteiro_sem_sinal(no, std::numeric_limits<std::uint16_t>::max(), "u16", valor);
    if (!lido) return std::unexpected(std::move(lido.error()));
    destino = static_cast<std::uint16_t>(valor);
    return {};
  };
}

LerCampo campo_i64(std::int64_t& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    if (no.tipo == No::Tipo::com_sinal) {
      destino = no.com_sinal;
      return {};
    }
    if (no.tipo == No::Tipo::sem_sinal) {
      if (no.sem_sinal > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(erro_valor(no, "i64"));
      }
      destino = static_cast<std::int64_t>(no.sem_sinal);
      return {};
    }
    return std::unexpected(erro_tipo(no, "i64"));
  };
}

LerCampo campo_booleano(bool& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    if (no.tipo != No::Tipo::booleano) return std::unexpected(erro_tipo(no, "a boolean"));
    destino = no.booleano;
    return {};
  };
}

LerCampo campo_texto(std::string& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    if (no.tipo != No::Tipo::texto) return std::unexpected(erro_tipo(no, "a string"));
    destino = texto_de(no);
    return {};
  };
}

LerCampo campo_texto_opcional(std::optional<std::string>& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    if (no.tipo == No::Tipo::nulo) {
      destino.reset();
      return {};
    }
    if (no.tipo != No::Tipo::texto) return std::unexpected(erro_tipo(no, "a string"));
    destino = texto_de(no);
    return {};
  };
}

LerCampo campo_u64_opcional(std::optional<std::uint64_t>& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    if (no.tipo == No::Tipo::nulo) {
      destino.reset();
      return {};
    }
    std::uint64_t valor = 0;
    auto lido = inteiro_sem_sinal(no, std::numeric_limits<std::uint64_t>::max(), "u64", valor);
    if (!lido) return std::unexpected(std::move(lido.error()));
    destino = valor;
    return {};
  };
}

LerCampo campo_valor(nlohmann::json& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    destino = para_valor(no);
    return {};
  };
}

void escrever_no_compacto(std::string& saida, const No& no) {
  if (guardado_como_texto(no)) {
    compactar(saida, no.documento.substr(no.inicio, no.fim_deslocamento + 1 - no.inicio));
    return;
  }
  if (no.tipo == No::Tipo::texto) {
    // Straight from the node (no copy of a long string), in one allocation when nothing needs
    // escaping.
    const std::string_view texto = texto_de(no);
    saida.reserve(saida.size() + texto.size() + 2);
    escrever_texto(saida, texto);
    return;
  }
  escrever_valor(saida, para_valor(no));
}

LerCampo campo_valor_compacto(std::string& destino) {
  return [&destino](const No& no) -> std::expected<void, ErroJson> {
    destino.clear();
    escrever_no_compacto(destino, no);
    return {};
  };
}

LerCampo campo_ignorado() {
  return [](const No&) -> std::expected<void, ErroJson> { return {}; };
}

}  // namespace pratovia::json
