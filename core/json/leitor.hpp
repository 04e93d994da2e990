#pragma once

// The strict JSON reader for typed records.
//
// nlohmann::json is lenient where a typed record must not be: it keeps the last of two equal
// keys, has no depth limit, accepts a byte-order mark and converts numbers silently. This
// reader parses the text once into a tree (`No`) that keeps every member in arrival order with
// its position, then reads a record from the tree field by field:
//   - a field given twice is refused ("duplicate field `x`"), unknown members are skipped;
//   - required fields are checked in declaration order ("missing field `x`");
//   - a record may also be written as an array of its field values in declaration order;
//   - integers are refused when negative, fractional or out of the field's range;
//   - arrays and objects nest at most PROFUNDIDADE_MAXIMA levels ("recursion limit exceeded");
//   - only JSON white space may follow the value ("trailing characters").
// Every refusal ends with the line and column where reading stopped.
//
// A later record reads itself like this (see operacao_de_json):
//
//   Resumo r;
//   const CampoRegisto campos[] = {{"pendentes", true, campo_u64(r.pendentes)}, ...};
//   auto lido = ler_registo_de_texto(texto, "Resumo", campos, std::size(campos));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pratovia::json {

// Deepest nesting of arrays and objects accepted; the outermost value counts as level 1.
inline constexpr std::size_t PROFUNDIDADE_MAXIMA = 127;

// A place in the text: line from 1, column in bytes from 1 (0 before the first byte).
struct Posicao {
  std::size_t linha = 0;
  std::size_t coluna = 0;
};

// A refusal of the reader (or, with no position, an error of the writer).
struct ErroJson {
  std::string mensagem;
  Posicao posicao;

  // "mensagem at line L column C" (only the message when there is no position).
  std::string texto() const;
};

struct Membro;

// One parsed value. Objects keep their members in arrival order, duplicates included.
struct No {
  enum class Tipo { nulo, booleano, sem_sinal, com_sinal, real, texto, lista, objeto };

  Tipo tipo = Tipo::nulo;
  bool booleano = false;
  std::uint64_t sem_sinal = 0;
  std::int64_t com_sinal = 0;  // only negative values and "-0" arrive here
  double real = 0;
  std::string texto;
  // A string without escapes read from a text is not copied: it is this view into the text,
  // and `texto` stays empty. Read a string's value with texto_de.
  std::optional<std::string_view> vista;
  std::vector<No> elementos;
  std::vector<Membro> membros;
  Posicao fim;  // last byte of the value (the closing bracket for arrays and objects)

  // A list or object kept as its text (see ler_documento with `niveis`): it lies in
  // `documento` from its opening bracket at `inicio` (placed at `posicao_inicio`) to its
  // closing one at `fim_deslocamento`; `elementos` and `membros` stay empty. The record
  // readers go through it without making a node of each value.
  std::string_view documento;
  std::size_t inicio = 0;
  std::size_t fim_deslocamento = 0;
  Posicao posicao_inicio;
};

// A string's value.
std::string_view texto_de(const No& no);

// Whether `no` is a list or object kept as its text.
bool guardado_como_texto(const No& no);

struct Membro {
  std::string chave;
  Posicao posicao_chave;  // the closing quote of the key
  No valor;
};

// A parsed text: the value and, when something other than white space follows it, the
// position of the first such byte.
struct Documento {
  No raiz;
  std::optional<Posicao> resto;
};

// Parses one JSON value (syntax and depth; trailing text is reported in `resto`).
std::expected<Documento, ErroJson> ler_documento(std::string_view texto);

// The same check, keeping as nodes only the lists and objects less than `niveis` levels deep;
// deeper ones are kept as their text (0: the value itself). The memory it takes does not grow
// with the number of values. The nodes point into `texto`, which must outlive them.
std::expected<Documento, ErroJson> ler_documento(std::string_view texto, std::size_t niveis);

// Texts up to this length are read as a whole tree (its nodes take a few times the text);
// longer ones as text, one level at a time.
inline constexpr std::size_t ARVORE_ATE = 64 * 1024;
// The `niveis` for ler_documento by that rule.
std::size_t niveis_para(std::string_view texto);

// The checks of ler_documento, then the trailing-text one, keeping nothing of the value (no
// string is held once read): for a text that is only passed on.
std::expected<void, ErroJson> verificar_documento(std::string_view texto);

// Hands each element of a list (a node or one kept as text) to `visita`, in order; the first
// refusal ends the walk and is given back. Elements kept as text are read
// one at a time.
std::expected<void, ErroJson> para_cada_elemento(
    const No& lista, const std::function<std::expected<void, ErroJson>(const No&)>& visita);

// The error for text after the value.
ErroJson erro_resto(Posicao posicao);

// A free JSON value: objects become maps ordered by key (a repeated key keeps its last value),
// integers in the 64-bit ranges stay integers.
nlohmann::json para_valor(const No& no);

// A free value's compact text (escrever_valor of para_valor), written as it is read: lists
// and objects kept as text are never made into a tree.
void escrever_no_compacto(std::string& saida, const No& no);

// Reads a whole text as a free value (depth limit and trailing text included).
std::expected<nlohmann::json, ErroJson> ler_valor(std::string_view texto);

// ---- typed records ----

// Reads one field's value into its destination.
using LerCampo = std::function<std::expected<void, ErroJson>(const No&)>;

struct CampoRegisto {
  std::string_view nome;
  bool obrigatorio;  // refused when missing; otherwise the destination keeps its default
  LerCampo ler;
};

// Reads a record from an object or an array. `nome` is the record's type name ("Operacao");
// the errors call it "struct Operacao". An array must hold at least `minimo_elementos` values
// and at most one per field.
std::expected<void, ErroJson> ler_registo(const No& no, std::string_view nome,
                                          std::span<const CampoRegisto> campos,
                                          std::size_t minimo_elementos);

// ler_documento, then ler_registo on its value, then the trailing-text check.
std::expected<void, ErroJson> ler_registo_de_texto(std::string_view texto, std::string_view nome,
                                                   std::span<const CampoRegisto> campos,
                                                   std::size_t minimo_elementos);

// Field readers. Integers must be integers in range; texts must be strings; an optional text
// is a string or null (absent); a boolean must be true or false; a free value is any value.
LerCampo campo_u64(std::uint64_t& destino);
LerCampo campo_u32(std::uint32_t& destino);
LerCampo campo_u16(std::uint16_t& destino);
LerCampo campo_i64(std::int64_t& destino);
LerCampo campo_booleano(bool& destino);
LerCampo campo_texto(std::string& destino);
LerCampo campo_texto_opcional(std::optional<std::string>& destino);
LerCampo campo_u64_opcional(std::optional<std::uint64_t>& destino);
LerCampo campo_valor(nlohmann::json& destino);
// A free value as its compact text (escrever_no_compacto).
LerCampo campo_valor_compacto(std::string& destino);
// Any value, not kept.
LerCampo campo_ignorado();

// The type error of a value that is not of the kind `esperado` names ("a string", "u64").
ErroJson erro_tipo(const No& no, std::string_view esperado);

}  // namespace pratovia::json
