/*
 * Feeds a text to nlohmann's SAX parser byte by byte while looking ahead at its strings. Stepping
 * past an opening quote finds the closing one; a long string that passes the check is noted in the
 * Progresso shared by the cursor's copies, and the next dereference jumps to its closing quote.
 * The parser then sees an empty string, and the real value is taken from the Progresso, through
 * valor_de when it holds escapes.
 */
#include "core/json/cursor.hpp"

#include <cstdint>

#include "core/texto.hpp"

namespace pratovia::json {
namespace {

// The code unit of "\uXXXX" at `p` (which points at the backslash), or -1.
long unidade(const char* p, const char* fim) {
  if (fim - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long valor = 0;
  for (int i = 2; i < 6; ++i) {
    const int d = digito_hexadecimal(p[i]);
    if (d < 0) return -1;
    valor = valor * 16 + d;
  }
  return valor;
}

bool alta(long u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool baixa(long u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

const char* fecho_do_texto(const char* p, const char* fim) {
  for (; p < fim; ++p) {
    if (*p == '"') return p;
    if (*p == '\\') ++p;
  }
  return nullptr;
}

// Expects content delimited by fecho_do_texto, where a backslash always has a byte after it, so
// reading p[1] stays inside the text.
bool texto_valido(std::string_view conteudo) {
  const char* p = conteudo.data();
  const char* const fim = p + conteudo.size();
  while (p < fim) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) return false;
    if (c != '\\') {
      ++p;
      continue;
    }
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    const long u = unidade(p, fim);
    // A low half may only follow a high one, so meeting it first is a refusal.
    if (u < 0 || baixa(u)) return false;
    if (!alta(u)) {
      p += 6;
    } else if (baixa(unidade(p + 6, fim))) {
      p += 12;
    } else {
      return false;
    }
  }
  // The loop lets bytes from 0x80 up pass unchecked; their sequences are judged here.
  return utf8_valido(conteudo);
}

namespace {

// Packs a code point into one to four bytes, six bits in each continuation byte: 0xE9 becomes 0xC3
// 0xA9.
void utf8(std::string& saida, std::uint32_t ponto) {
  if (ponto < 0x80) {
    saida += static_cast<char>(ponto);
  } else if (ponto < 0x800) {
    saida += static_cast<char>(0xC0 | (ponto >> 6));
    saida += static_cast<char>(0x80 | (ponto & 0x3F));
  } else if (ponto < 0x10000) {
    saida += static_cast<char>(0xE0 | (ponto >> 12));
    saida += static_cast<char>(0x80 | ((ponto >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (ponto & 0x3F));
  } else {
    saida += static_cast<char>(0xF0 | (ponto >> 18));
    saida += static_cast<char>(0x80 | ((ponto >> 12) & 0x3F));
    saida += static_cast<char>(0x80 | ((ponto >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (ponto & 0x3F));
  }
}

}  // namespace

std::string valor_de(const TextoNoDocumento& texto) {
  if (!texto.escapes) return std::string(texto.conteudo);
  // Checked by texto_valido: every escape is whole and every surrogate has its pair.
  std::string saida;
  // Enough for the whole result, as no escape decodes to more bytes than it takes up.
  saida.reserve(texto.conteudo.size());
  const char* p = texto.conteudo.data();
  const char* const fim = p + texto.conteudo.size();
  while (p < fim) {
    if (*p != '\\') {
      saida += *p++;
      continue;
    }
    switch (p[1]) {
      case 'b':
        saida += '\b';
        break;
      case 'f':
        saida += '\f';
        break;
      case 'n':
        saida += '\n';
        break;
      case 'r':
        saida += '\r';
        break;
      case 't':
        saida += '\t';
        break;
      case 'u': {
        const long u = unidade(p, fim);
        if (alta(u)) {
          const long b = unidade(p + 6, fim);
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          utf8(saida, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) +
                          (static_cast<std::uint32_t>(b) - 0xDC00));
          p += 12;
        } else {
          utf8(saida, static_cast<std::uint32_t>(u));
          p += 6;
        }
        continue;
      }
      default:  // '"', '\\' and '/' stand for themselves
        saida += p[1];
    }
    p += 2;
  }
  return saida;
}

Cursor::reference Cursor::operator*() const {
  Progresso& g = *progresso;
  // The jump waits for this read, so `texto` is set and `saltados` grows only once the parser is
  // inside the string.
  if (g.saltar_para) {
    g.saltados += static_cast<std::size_t>(g.saltar_para - p);
    p = g.saltar_para;
    g.saltar_para = nullptr;
    g.texto = g.a_saltar;
    g.lidos = static_cast<std::size_t>(p - g.inicio);
  }
  return *p;
}

Cursor& Cursor::operator++() {
  Progresso& g = *progresso;
  // A quote before fora_desde is a closing or escaped one. With "a" at offset 0, the opening quote
  // sets fora_desde to 3, so the quote at 2 opens nothing.
  const bool abre = *p == '"' && p >= g.fora_desde;
  ++p;
  g.lidos = static_cast<std::size_t>(p - g.inicio);
  if (abre) {
    // Without this, a short string after a long one would be given the long one's value.
    g.texto.reset();
    const char* fecho = fecho_do_texto(p, g.fim_texto);
    g.fora_desde = fecho ? fecho + 1 : g.fim_texto;
    // Short strings are left to the parser without a look at their bytes.
    const std::string_view conteudo(p, fecho ? fecho - p : 0);
    if (fecho && conteudo.size() >= TEXTO_LONGO && texto_valido(conteudo)) {
      g.saltar_para = fecho;
      g.a_saltar = TextoNoDocumento{conteudo, conteudo.find('\\') != std::string_view::npos};
    }
  }
  return *this;
}

// Expects a fresh Progresso: the counters are not reset here. It keeps pointers into `parte`,
// whose bytes must outlive any use of `progresso.texto`.
bool analisar_com_cursor(std::string_view parte, nlohmann::json_sax<nlohmann::json>& sax,
                         Progresso& progresso) {
  progresso.inicio = parte.data();
  progresso.fim_texto = parte.data() + parte.size();
  progresso.fora_desde = parte.data();
  const Cursor inicio{parte.data(), &progresso};
  const Cursor fim{parte.data() + parte.size(), &progresso};
  return nlohmann::json::sax_parse(inicio, fim, &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
}

}  // namespace pratovia::json
