#include "core/json/compacto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/cursor.hpp"
#include "core/json/escritor.hpp"

namespace pratovia::json {
namespace {

class Compactador final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Compactador(std::string& saida, std::size_t tamanho, const Progresso& progresso)
      : saida_(saida), tamanho_(tamanho), progresso_(progresso) {}

  bool null() override {
    destino() += "null";
    return true;
  }
  bool boolean(bool v) override {
    destino() += v ? "true" : "false";
    return true;
  }
  bool number_integer(number_integer_t v) override {
    destino() += fmt::format_int(v).str();
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    destino() += fmt::format_int(v).str();
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    // nlohmann's own shortest form ("2.5", "1e+100", null for an overflow to infinity).
    escrever_valor(destino(), nlohmann::json(v));
    return true;
  }
  bool string(string_t& v) override {
    std::string& alvo = destino();
    if (!progresso_.texto) {
      escrever_texto(alvo, v);
      soltar(v);
    } else if (progresso_.texto->escapes) {
      escrever_texto(alvo, valor_de(*progresso_.texto));
    } else {
      // Checked by the cursor: nothing in it needs escaping.
      alvo += '"';
      alvo += progresso_.texto->conteudo;
      alvo += '"';
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON parser

  bool start_object(std::size_t) override {
    abrir().objeto = true;
    return true;
  }
  bool start_array(std::size_t) override {
    abrir();
    return true;
  }
  bool key(string_t& lida) override {
    std::string chave = progresso_.texto ? valor_de(*progresso_.texto) : std::move(lida);
    Nivel& n = pilha_.back();
    n.membros.push_back({posicao(n.chaves), posicao(n.texto)});
    n.chaves += chave;
    escrever_texto(n.texto, chave);
    n.texto += ':';
    return true;
  }
  bool end_array() override {
    Nivel n = std::move(pilha_.back());
    pilha_.pop_back();
    std::string& alvo = destino();
    if (alvo.empty()) {
      // The outermost value, or the first element: no copy of what was written.
      n.texto.insert(n.texto.begin(), '[');
      n.texto += ']';
      alvo = std::move(n.texto);
    } else {
      alvo += '[';
      alvo += n.texto;
      alvo += ']';
    }
    return true;
  }
  bool end_object() override {
    Nivel n = std::move(pilha_.back());
    pilha_.pop_back();
    const std::size_t total = n.membros.size();
    auto chave = [&n, total](std::size_t i) {
      const std::size_t fim = i + 1 < total ? n.membros[i + 1][0] : n.chaves.size();
      return std::string_view(n.chaves).substr(n.membros[i][0], fim - n.membros[i][0]);
    };
    auto membro = [&n, total](std::size_t i) {
      const std::size_t fim = i + 1 < total ? n.membros[i + 1][1] : n.texto.size();
      return std::string_view(n.texto).substr(n.membros[i][1], fim - n.membros[i][1]);
    };
    std::vector<std::uint32_t> ordem(total);
    for (std::size_t i = 0; i < total; ++i) ordem[i] = static_cast<std::uint32_t>(i);
    // Equal keys stay in arrival order; the last of them is the one kept.
    std::ranges::stable_sort(ordem,
                             [&](std::uint32_t a, std::uint32_t b) { return chave(a) < chave(b); });
    std::string& alvo = destino();
    alvo.reserve(alvo.size() + n.texto.size() + total + 2);
    alvo += '{';
    bool primeiro = true;
    for (std::size_t k = 0; k < total; ++k) {
      if (k + 1 < total && chave(ordem[k]) == chave(ordem[k + 1])) continue;
      if (!primeiro) alvo += ',';
      primeiro = false;
      alvo += membro(ordem[k]);
    }
    alvo += '}';
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Nivel {
    bool objeto = false;
    std::string texto;   // a list's elements with their commas; an object's members, back to back
    std::string chaves;  // an object's keys as read, back to back
    std::vector<std::array<std::uint32_t, 2>> membros;  // where each key and member starts
  };

  static std::uint32_t posicao(const std::string& s) {
    // Bodies and stored values are far below 4 GiB.
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
    return static_cast<std::uint32_t>(s.size());
  }

  Nivel& abrir() {
    Nivel& n = pilha_.emplace_back();
    // The outermost list or object holds nearly all of the text.
    if (pilha_.size() == 1) n.texto.reserve(tamanho_);
    return n;
  }

  // Where the next value goes: the output, after the key just written, or after a comma.
  std::string& destino() {
    if (pilha_.empty()) return saida_;
    Nivel& n = pilha_.back();
    if (!n.objeto && !n.texto.empty()) n.texto += ',';
    return n.texto;
  }

  std::string& saida_;
  std::size_t tamanho_;
  const Progresso& progresso_;
  std::vector<Nivel> pilha_;
};

}  // namespace

void soltar(std::string& texto) {
  if (texto.capacity() >= LIMIAR_SOLTAR) std::string().swap(texto);
}

namespace {

// A string without escapes is its own compact form: the parser would give back the same bytes
// (it checked their UTF-8) and the writer would escape none of them (a quote, a backslash or a
// control byte can only appear escaped).
bool texto_sem_escapes(std::string_view valor) {
  return valor.size() >= 2 && valor.front() == '"' && valor.back() == '"' &&
         valor.find('\\') == std::string_view::npos;
}

}  // namespace

void compactar(std::string& saida, std::string_view texto) {
  const auto inicio = texto.find_first_not_of(" \t\n\r");
  const auto fim = texto.find_last_not_of(" \t\n\r");
  if (inicio != std::string_view::npos &&
      texto_sem_escapes(texto.substr(inicio, fim + 1 - inicio))) {
    saida += texto.substr(inicio, fim + 1 - inicio);
    return;
  }
  // The compact text is rarely longer than the text (only numbers like 1e5 grow).
  saida.reserve(saida.size() + texto.size());
  Progresso progresso;
  Compactador compactador(saida, texto.size(), progresso);
  if (!analisar_com_cursor(texto, compactador, progresso)) std::abort();
}

std::string compactar(std::string texto) {
  const auto inicio = texto.find_first_not_of(" \t\n\r");
  const auto fim = texto.find_last_not_of(" \t\n\r");
  if (inicio != std::string::npos &&
      texto_sem_escapes(std::string_view(texto).substr(inicio, fim + 1 - inicio))) {
    texto.erase(fim + 1);
    texto.erase(0, inicio);
    return texto;
  }
  std::string saida;
  compactar(saida, texto);
  return saida;
}

}  // namespace pratovia::json
