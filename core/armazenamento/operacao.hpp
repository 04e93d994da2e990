#pragma once

// The queued operation: one cloud request the dashboard asked for, its identities and its
// progress through the queue, and its JSON forms (the compact text stored in `outbox` and
// answered after an enqueue, and the object value the listings show).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/armazenamento/payload.hpp"
#include "core/json/leitor.hpp"

namespace pratovia {

// Queue states (field `estado`).
inline constexpr std::string_view ESTADO_PENDENTE = "pendente";
inline constexpr std::string_view ESTADO_ERRO = "erro";
inline constexpr std::string_view ESTADO_RECUSADA = "recusada";
inline constexpr std::string_view ESTADO_SINCRONIZADO = "sincronizado";
inline constexpr std::string_view ESTADO_DESCARTADA = "descartada";

// "recusada", "descartada" and "sincronizado" end an operation's part in the sync pass.
bool estado_final(std::string_view estado);

// Fields in declaration order, which is also the member order of the stored text.
struct Operacao {
  std::uint64_t id = 0;
  std::string tipo;
  std::optional<std::string> entidade;
  std::string metodo;
  std::string rota;
  PayloadJson payload;  // null: no body
  std::optional<std::string> token;
  std::optional<std::string> utilizador_id;
  std::optional<std::string> chave_idempotencia;
  std::optional<std::string> id_local;
  std::string estado;
  std::uint32_t tentativas = 0;
  std::optional<std::string> ultimo_erro;
  std::string criado_em;
  std::string atualizado_em;

  bool operator==(const Operacao&) const = default;
};

// What a caller supplies for a new operation; the enqueue completes it into an Operacao.
struct NovaOperacao {
  std::string tipo;
  std::optional<std::string> entidade;
  std::string metodo{"POST"};
  std::string rota;
  PayloadJson payload;
  std::optional<std::string> token;
  std::optional<std::string> utilizador_id;
  std::optional<std::string> chave_idempotencia;
  std::optional<std::string> id_local;

  bool operator==(const NovaOperacao&) const = default;
};

// "POST", the method of a NovaOperacao read without one.
std::string_view metodo_padrao();

// The compact text: "{", the 15 members in declaration order, "}", no white space, absent
// optional texts as null. Writing to memory does not fail; the error is kept for callers.
std::expected<std::string, json::ErroJson> operacao_para_json(const Operacao& operacao);

// The same text, built around the payload's own text, which the call takes over: no copy of
// the payload when its buffer has room for the other members.
std::string operacao_em_json(Operacao operacao);

// The compact text in two parts: the members before the payload's value, ending in
// `"payload":`, and those after it, from the comma on.
struct PartesOperacao {
  std::string antes;
  std::string depois;
};
PartesOperacao partes_operacao(const Operacao& operacao);
// The parts around a payload's text, in one allocation.
std::string juntar_partes(const PartesOperacao& partes, std::string_view payload);

// The same 15 members as an object value (ordered by key when written).
nlohmann::json operacao_para_valor(const Operacao& operacao);

// Reads a stored text (object, or array of the 15 values); refusals carry the reader's texts.
std::expected<Operacao, json::ErroJson> operacao_de_json(std::string_view texto);

// Whether operacao_de_json accepts the text, with the same refusal when not; the payload is
// checked but not kept.
std::expected<void, json::ErroJson> verificar_operacao(std::string_view texto);

// Reads a NovaOperacao: only `tipo` and `rota` are required; an array needs at least `tipo`,
// `entidade`, `metodo` and `rota`.
std::expected<NovaOperacao, json::ErroJson> nova_operacao_de_json(std::string_view texto);

// The same from a value already parsed by the strict reader (a member of a larger body).
std::expected<NovaOperacao, json::ErroJson> nova_operacao_de_no(const json::No& no);

}  // namespace pratovia
