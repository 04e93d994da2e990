#include "core/json/compacto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/cursor.hpp"
#include "core/json/escritor.hpp"
#include "core/texto.hpp"

namespace pratovia::json {
namespace {

// How the compact text is made, in time proportional to the text whatever its depth:
//
// Every value is written once, in arrival order, straight into the output. Lists and objects
// whose keys already arrive in ascending order (the common case) are then final. An object
// that needs reordering (or drops a repeated key) is fixed when it closes:
//   - a small one (below OBJETO_PEQUENO bytes of output) is rewritten in place: a bounded cost
//     per object, however deep it lies;
//   - a larger one is left as written and noted as a record: where it lies and where each
//     member it keeps lies, in key order. Its bytes are never moved while the text is read, so
//     enclosing objects do not copy them again.
// When records were noted, one last pass writes the output anew, each record's members in key
// order, copying every byte once.
constexpr std::size_t OBJETO_PEQUENO = 4096;

// A range of the output (offsets from where this value's text begins), or a record's header.
struct Par {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// A record in `registos`: its members' pairs (first byte of the key's quote, one past the
// member's last byte) in key order, then {member count, index of its first descendant record},
// then {'{' offset, one past '}'}. Records are appended as objects close, so a record's
// descendants lie just before it, from that index on.

// The next byte of a key's value as escrever_texto wrote it (`p` past the opening quote), or -1
// at the closing quote.
int proximo_byte(const char*& p) {
  const char c = *p;
  if (c == '"') return -1;
  if (c != '\\') {
    ++p;
    return static_cast<unsigned char>(c);
  }
  const char e = p[1];
  p += 2;
  switch (e) {
    case 'b':
      return '\b';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case 'u': {
      int v = 0;
      for (int i = 0; i < 4; ++i) v = v * 16 + digito_hexadecimal(p[i]);
      p += 4;
      return v;
    }
    default:  // '"' and '\\'
      return static_cast<unsigned char>(e);
  }
}

// Compares two written keys by their values' bytes (as std::string orders them); each points at
// its opening quote.
int comparar_chaves(const char* a, const char* b) {
  ++a;
  ++b;
  while (true) {
    while (*a == *b && *a != '"' && *a != '\\') {
      ++a;
      ++b;
    }
    const int x = proximo_byte(a);
    const int y = proximo_byte(b);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

class Compactador final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Compactador(std::string& saida, const Progresso& progresso)
      : saida_(saida), base_(saida.size()), progresso_(progresso) {}

  bool null() override {
    antes_do_valor();
    saida_ += "null";
    return true;
  }
  bool boolean(bool v) override {
    antes_do_valor();
    saida_ += v ? "true" : "false";
    return true;
  }
  bool number_integer(number_integer_t v) override {
    antes_do_valor();
    saida_ += fmt::format_int(v).str();
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    antes_do_valor();
    saida_ += fmt::format_int(v).str();
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    antes_do_valor();
    // nlohmann's own shortest form ("2.5", "1e+100", null for an overflow to infinity).
    escrever_valor(saida_, nlohmann::json(v));
    return true;
  }
  bool string(string_t& v) override {
    antes_do_valor();
    if (!progresso_.texto) {
      escrever_texto(saida_, v);
      soltar(v);
    } else if (progresso_.texto->escapes) {
      escrever_texto(saida_, valor_de(*progresso_.texto));
    } else {
      // Checked by the cursor: nothing in it needs escaping.
      saida_ += '"';
      saida_ += progresso_.texto->conteudo;
      saida_ += '"';
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON parser

  bool start_object(std::size_t) override {
    abrir(true, '{');
    return true;
  }
  bool start_array(std::size_t) override {
    abrir(false, '[');
    return true;
  }
  bool key(string_t& lida) override {
    Nivel& n = pilha_.back();
    if (!n.vazio) saida_ += ',';
    n.vazio = false;
    posicoes_.push_back(posicao());
    if (progresso_.texto) {
      escrever_texto(saida_, valor_de(*progresso_.texto));
    } else {
      escrever_texto(saida_, lida);
      soltar(lida);
    }
    saida_ += ':';
    return true;
  }
  bool end_array() override {
    pilha_.pop_back();
    saida_ += ']';
    return true;
  }
  bool end_object() override {
    const Nivel n = pilha_.back();
    pilha_.pop_back();
    saida_ += '}';
    fechar_objeto(n);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool ha_registos() const { return !registos_.empty(); }

  // The last pass, when records were noted: this value's text with their members in order.
  std::string reescrever() const {
    std::string nova;
    nova.reserve(saida_.size() - base_);
    const auto filhos = filhos_de(0, static_cast<std::uint32_t>(registos_.size()));
    escrever_trecho(nova, 0, posicao(), filhos);
    return nova;
  }

 private:
  struct Nivel {
    bool objeto = false;
    bool vazio = true;
    std::uint32_t inicio = 0;            // offset of the opening bracket
    std::uint32_t primeira_chave = 0;    // index of its first member in `posicoes_`
    std::uint32_t primeiro_registo = 0;  // size of `registos_` when it opened
  };

  std::uint32_t posicao() const {
    const std::size_t p = saida_.size() - base_;
    // Bodies and stored values are far below 4 GiB.
    if (p > std::numeric_limits<std::uint32_t>::max()) std::abort();
    return static_cast<std::uint32_t>(p);
  }
  const char* em(std::uint32_t p) const { return saida_.data() + base_ + p; }
  int comparar(const Par& x, const Par& y) const { return comparar_chaves(em(x.a), em(y.a)); }

  // A list's comma; an object's value follows its key.
  void antes_do_valor() {
    if (pilha_.empty()) return;
    Nivel& n = pilha_.back();
    if (n.objeto) return;
    if (!n.vazio) saida_ += ',';
    n.vazio = false;
  }

  void abrir(bool objeto, char parentese) {
    antes_do_valor();
    pilha_.push_back({objeto, true, posicao(), static_cast<std::uint32_t>(posicoes_.size()),
                      static_cast<std::uint32_t>(registos_.size())});
    saida_ += parentese;
  }

  void fechar_objeto(const Nivel& n) {
    const std::uint32_t fim = posicao();
    const std::span<const std::uint32_t> chaves(posicoes_.data() + n.primeira_chave,
                                                posicoes_.size() - n.primeira_chave);
    bool em_ordem = true;
    for (std::size_t i = 1; i < chaves.size() && em_ordem; ++i)
      em_ordem = comparar_chaves(em(chaves[i - 1]), em(chaves[i])) < 0;
    if (em_ordem) {
      posicoes_.resize(n.primeira_chave);
      return;
    }
    // Each member runs to the comma before the next one, the last to the closing brace.
    std::vector<Par>& membros = fim - n.inicio < OBJETO_PEQUENO ? pares_ : registos_;
    const std::size_t desde = membros.size();
    for (std::size_t i = 0; i < chaves.size(); ++i)
      membros.push_back({chaves[i], i + 1 < chaves.size() ? chaves[i + 1] - 1 : fim - 1});
    posicoes_.resize(n.primeira_chave);
    // Equal keys stay in arrival order; the last of them is the one kept.
    const auto ordenados = std::span(membros).subspan(desde);
    std::ranges::sort(ordenados, [this](const Par& x, const Par& y) {
      const int c = comparar(x, y);
      return c < 0 || (c == 0 && x.a < y.a);
    });
    std::size_t ficam = desde;
    for (std::size_t i = desde; i < membros.size(); ++i) {
      if (i + 1 < membros.size() && comparar(membros[i], membros[i + 1]) == 0) continue;
      membros[ficam++] = membros[i];
    }
    membros.resize(ficam);
    if (&membros == &registos_) {
      const auto quantos = static_cast<std::uint32_t>(ficam - desde);
      registos_.push_back({quantos, n.primeiro_registo});
      registos_.push_back({n.inicio, fim});
      return;
    }
    // Small: rewritten in place (it ends the output, and holds no record).
    if (registos_.size() != n.primeiro_registo) std::abort();
    reescrito_.clear();
    reescrito_ += '{';
    for (std::size_t i = desde; i < pares_.size(); ++i) {
      if (i > desde) reescrito_ += ',';
      reescrito_.append(em(pares_[i].a), pares_[i].b - pares_[i].a);
    }
    reescrito_ += '}';
    pares_.clear();
    saida_.resize(base_ + n.inicio);
    saida_ += reescrito_;
  }

  // The records directly inside `registos_[primeiro, fim)` (every record there and nothing
  // around it), in the order they lie in the text.
  std::vector<std::uint32_t> filhos_de(std::uint32_t primeiro, std::uint32_t fim) const {
    std::vector<std::uint32_t> filhos;
    while (fim > primeiro) {
      const std::uint32_t cabeca = fim - 2;
      filhos.push_back(cabeca);
      fim = registos_[cabeca].b;
    }
    std::ranges::reverse(filhos);
    return filhos;
  }

  // Writes the text from `de` to `ate`, each record in it (`filhos`, in order) rewritten.
  void escrever_trecho(std::string& nova, std::uint32_t de, std::uint32_t ate,
                       std::span<const std::uint32_t> filhos) const {
    for (const std::uint32_t cabeca : filhos) {
      const Par lugar = registos_[cabeca + 1];
      nova.append(em(de), lugar.a - de);
      escrever_registo(nova, cabeca);
      de = lugar.b;
    }
    nova.append(em(de), ate - de);
  }

  void escrever_registo(std::string& nova, std::uint32_t cabeca) const {
    const std::uint32_t quantos = registos_[cabeca].a;
    const std::uint32_t primeiro_membro = cabeca - quantos;
    const auto filhos = filhos_de(registos_[cabeca].b, primeiro_membro);
    const auto inicio_de = [this](std::uint32_t filho) { return registos_[filho + 1].a; };
    nova += '{';
    for (std::uint32_t i = primeiro_membro; i < cabeca; ++i) {
      const Par membro = registos_[i];
      if (i > primeiro_membro) nova += ',';
      const auto de = std::ranges::lower_bound(filhos, membro.a, {}, inicio_de);
      const auto ate = std::ranges::lower_bound(filhos, membro.b, {}, inicio_de);
      escrever_trecho(nova, membro.a, membro.b, std::span(de, ate));
    }
    nova += '}';
  }

  std::string& saida_;
  const std::size_t base_;  // where this value's text begins in `saida_`
  const Progresso& progresso_;
  std::vector<Nivel> pilha_;
  std::vector<std::uint32_t> posicoes_;  // where each member of the open objects begins
  std::vector<Par> registos_;
  std::vector<Par> pares_;  // a small object's members while it is rewritten
  std::string reescrito_;   // and its new text
};

// A string without escapes is its own compact form: the parser would give back the same bytes
// (it checked their UTF-8) and the writer would escape none of them (a quote, a backslash or a
// control byte can only appear escaped).
bool texto_sem_escapes(std::string_view valor) {
  return valor.size() >= 2 && valor.front() == '"' && valor.back() == '"' &&
         valor.find('\\') == std::string_view::npos;
}

std::string_view sem_espacos(std::string_view texto) {
  const auto inicio = texto.find_first_not_of(" \t\n\r");
  if (inicio == std::string_view::npos) return {};
  return texto.substr(inicio, texto.find_last_not_of(" \t\n\r") + 1 - inicio);
}

// Compacts `texto` onto `saida`; `corpo`, when given, holds `texto` and is released once read.
void compactar_em(std::string& saida, std::string_view texto, std::string* corpo) {
  if (texto_sem_escapes(sem_espacos(texto))) {
    saida += sem_espacos(texto);
    return;
  }
  // The compact text is rarely longer than the text (only numbers like 1e5 grow).
  saida.reserve(saida.size() + texto.size());
  const std::size_t base = saida.size();
  Progresso progresso;
  Compactador compactador(saida, progresso);
  if (!analisar_com_cursor(texto, compactador, progresso)) std::abort();
  if (!compactador.ha_registos()) return;
  if (corpo) std::string().swap(*corpo);
  std::string nova = compactador.reescrever();
  if (base == 0) {
    saida = std::move(nova);
  } else {
    saida.resize(base);
    saida += nova;
  }
}

}  // namespace

void soltar(std::string& texto) {
  if (texto.capacity() >= LIMIAR_SOLTAR) std::string().swap(texto);
}

void compactar(std::string& saida, std::string_view texto) {
  compactar_em(saida, texto, nullptr);
}

std::string compactar(std::string texto) {
  const std::string_view valor = sem_espacos(texto);
  if (texto_sem_escapes(valor)) {
    const std::size_t inicio = static_cast<std::size_t>(valor.data() - texto.data());
    texto.erase(inicio + valor.size());
    texto.erase(0, inicio);
    return texto;
  }
  std::string saida;
  compactar_em(saida, texto, &texto);
  return saida;
}

}  // namespace pratovia::json
