/*
 * Converts queued operations between their structs and JSON. On the way out, `partes_operacao`
 * lays out the compact text in two halves around the payload, and both text writers splice the
 * payload's own text between them, while `operacao_para_valor` builds an object value instead. On
 * the way in, tables bind each member name to a field of the struct being filled, and the `json`
 * reader does the parsing; one table serves stored records, the other new operations, from text or
 * from a parsed node. A new member has to be added to the halves, the object value and the table
 * alike.
 */
#include "core/armazenamento/operacao.hpp"

#include <iterator>

#include "core/json/escritor.hpp"

namespace pratovia {
namespace {

// `rota` is required and sits fourth, so an array of three values could not supply it; everything
// from `payload` on may be left off.
constexpr std::size_t MINIMO_ELEMENTOS_NOVA = 4;  // tipo, entidade, metodo, rota

}  // namespace

// The comparison is exact, so "erro", an empty text or an unknown state is not final, and the
// listing and count of pending operations include it.
bool estado_final(std::string_view estado) {
  return estado == ESTADO_RECUSADA || estado == ESTADO_DESCARTADA || estado == ESTADO_SINCRONIZADO;
}

std::string_view metodo_padrao() {
  return "POST";
}

// Each half is first written as a complete object, leaving commas and escaping to the writer, and
// only then trimmed where the payload goes.
PartesOperacao partes_operacao(const Operacao& o) {
  std::string antes = json::EscritorObjeto()
                          .sem_sinal("id", o.id)
                          .texto("tipo", o.tipo)
                          .texto_opcional("entidade", o.entidade)
                          .texto("metodo", o.metodo)
                          .texto("rota", o.rota)
                          .terminar();
  // The closing brace becomes a comma: `"rota":"/x"}` turns into `"rota":"/x","payload":`.
  antes.back() = ',';
  antes += "\"payload\":";
  std::string depois = json::EscritorObjeto()
                           .texto_opcional("token", o.token)
                           .texto_opcional("utilizador_id", o.utilizador_id)
                           .texto_opcional("chave_idempotencia", o.chave_idempotencia)
                           .texto_opcional("id_local", o.id_local)
                           .texto("estado", o.estado)
                           .sem_sinal("tentativas", o.tentativas)
                           .texto_opcional("ultimo_erro", o.ultimo_erro)
                           .texto("criado_em", o.criado_em)
                           .texto("atualizado_em", o.atualizado_em)
                           .terminar();
  // The opening brace becomes the comma after the payload; this half's closing brace then closes
  // the whole record.
  depois.front() = ',';
  return {std::move(antes), std::move(depois)};
}

// The payload goes in unchecked, so it must already be one JSON value; an empty text would leave
// `"payload":,`.
std::string juntar_partes(const PartesOperacao& partes, std::string_view payload) {
  std::string texto;
  texto.reserve(partes.antes.size() + payload.size() + partes.depois.size());
  texto += partes.antes;
  texto += payload;
  texto += partes.depois;
  return texto;
}

std::expected<std::string, json::ErroJson> operacao_para_json(const Operacao& o) {
  return juntar_partes(partes_operacao(o), o.payload.texto);
}

std::string operacao_em_json(Operacao o) {
  const PartesOperacao partes = partes_operacao(o);
  // The halves do not contain the payload, so its text can be moved out of `o`, which is this
  // call's own object.
  std::string texto = std::move(o.payload.texto);
  // In place when the buffer has room (a record given back by the enqueue has it).
  texto.reserve(partes.antes.size() + texto.size() + partes.depois.size());
  // Shifts the payload right to make room in front; with the full size reserved, neither this nor
  // the append reallocates.
  texto.insert(0, partes.antes);
  texto += partes.depois;
  return texto;
}

nlohmann::json operacao_para_valor(const Operacao& o) {
  // Absent texts become null instead of being skipped, so the object has its 15 keys whatever the
  // operation holds.
  const auto opcional = [](const std::optional<std::string>& t) -> nlohmann::json {
    if (!t) return nullptr;
    return *t;
  };
  nlohmann::json valor = nlohmann::json::object();
  valor["id"] = o.id;
  valor["tipo"] = o.tipo;
  valor["entidade"] = opcional(o.entidade);
  valor["metodo"] = o.metodo;
  valor["rota"] = o.rota;
  valor["payload"] = o.payload.valor();
  valor["token"] = opcional(o.token);
  valor["utilizador_id"] = opcional(o.utilizador_id);
  valor["chave_idempotencia"] = opcional(o.chave_idempotencia);
  valor["id_local"] = opcional(o.id_local);
  valor["estado"] = o.estado;
  valor["tentativas"] = o.tentativas;
  valor["ultimo_erro"] = opcional(o.ultimo_erro);
  valor["criado_em"] = o.criado_em;
  valor["atualizado_em"] = o.atualizado_em;
  return valor;
}

namespace {

// The fields of a stored record, read into `o`; `payload` reads the payload's field.
std::expected<void, json::ErroJson> ler_operacao(std::string_view texto, Operacao& o,
                                                 json::LerCampo payload) {
  using namespace json;
  // The order matters: a record given as an array is matched by position. The flag marks members
  // that must be present.
  const CampoRegisto campos[] = {
      {"id", true, campo_u64(o.id)},
      {"tipo", true, campo_texto(o.tipo)},
      {"entidade", false, campo_texto_opcional(o.entidade)},
      {"metodo", true, campo_texto(o.metodo)},
      {"rota", true, campo_texto(o.rota)},
      {"payload", true, std::move(payload)},
      {"token", false, campo_texto_opcional(o.token)},
      {"utilizador_id", false, campo_texto_opcional(o.utilizador_id)},
      {"chave_idempotencia", false, campo_texto_opcional(o.chave_idempotencia)},
      {"id_local", false, campo_texto_opcional(o.id_local)},
      {"estado", true, campo_texto(o.estado)},
      {"tentativas", true, campo_u32(o.tentativas)},
      {"ultimo_erro", false, campo_texto_opcional(o.ultimo_erro)},
      {"criado_em", true, campo_texto(o.criado_em)},
      {"atualizado_em", true, campo_texto(o.atualizado_em)},
  };
  // The minimum is the whole table, so a stored array must bring all 15 values, optional ones
  // included.
  return ler_registo_de_texto(texto, "Operacao", campos, std::size(campos));
}

}  // namespace

std::expected<Operacao, json::ErroJson> operacao_de_json(std::string_view texto) {
  Operacao o;
  // If the reading fails, the partly filled `o` is discarded and only the error leaves.
  auto lido = ler_operacao(texto, o, json::campo_valor_compacto(o.payload.texto));
  if (!lido) return std::unexpected(std::move(lido.error()));
  return o;
}

std::expected<void, json::ErroJson> verificar_operacao(std::string_view texto) {
  // The whole text, payload included, is checked before any field is read.
  Operacao o;
  // Same table as `operacao_de_json`, so both accept the same records; `o` is only scratch space
  // here.
  return ler_operacao(texto, o, json::campo_ignorado());
}

namespace {

// Reads into `nova`, which holds the defaults of the fields left out.
template <typename Ler>
std::expected<NovaOperacao, json::ErroJson> ler_nova(Ler ler) {
  using namespace json;
  NovaOperacao n;
  // Set before the reading, so "POST" stays when `metodo` is left out and is overwritten when it
  // is given.
  n.metodo = std::string(metodo_padrao());
  const CampoRegisto campos[] = {
      {"tipo", true, campo_texto(n.tipo)},
      {"entidade", false, campo_texto_opcional(n.entidade)},
      {"metodo", false, campo_texto(n.metodo)},
      {"rota", true, campo_texto(n.rota)},
      {"payload", false, campo_valor_compacto(n.payload.texto)},
      {"token", false, campo_texto_opcional(n.token)},
      {"utilizador_id", false, campo_texto_opcional(n.utilizador_id)},
      {"chave_idempotencia", false, campo_texto_opcional(n.chave_idempotencia)},
      {"id_local", false, campo_texto_opcional(n.id_local)},
  };
  // The span and the field readers refer to locals of this call, so `ler` must finish with them
  // before returning.
  auto lido = ler(std::span<const CampoRegisto>(campos));
  if (!lido) return std::unexpected(std::move(lido.error()));
  return n;
}

}  // namespace

std::expected<NovaOperacao, json::ErroJson> nova_operacao_de_json(std::string_view texto) {
  return ler_nova([&](std::span<const json::CampoRegisto> campos) {
    return json::ler_registo_de_texto(texto, "NovaOperacao", campos, MINIMO_ELEMENTOS_NOVA);
  });
}

// Shares the table and the minimum with the text form, so a nested operation follows the same
// field rules.
std::expected<NovaOperacao, json::ErroJson> nova_operacao_de_no(const json::No& no) {
  return ler_nova([&](std::span<const json::CampoRegisto> campos) {
    return json::ler_registo(no, "NovaOperacao", campos, MINIMO_ELEMENTOS_NOVA);
  });
}

}  // namespace pratovia
