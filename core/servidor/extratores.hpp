#pragma once

// Extractors: what a handler takes from its request, in this order — the path parameter, the
// query, then the body. Each gives its value or the rejection the handler returns at once:
//
//   PRATOVIA_CO_ATRIBUIR(auto id, parametro_u64(pedido, "id"));           // 400 when not a u64
//   PRATOVIA_CO_ATRIBUIR(auto nova, co_await corpo_registo(pedido, nova_operacao_de_no));
//
// (the PRATOVIA_CO_ macros pass the rejection on as `std::unexpected`, which a handler turns
// into its reply with `co_return std::move(r.error())`; see rotas.hpp for the full pattern.)

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/leitor.hpp"
#include "core/servidor/pedido.hpp"
#include "core/servidor/rejeicoes.hpp"

namespace pratovia {

// Percent-decoding; with `mais_e_espaco` (form encoding) "+" reads as a space. An escape that
// is not "%" and two hexadecimal digits stays as it is.
std::string decodificar_percentagem(std::string_view texto, bool mais_e_espaco);

// Decimal digits with one optional leading "+", at most 2^64 - 1.
std::optional<std::uint64_t> ler_u64_decimal(std::string_view texto);

// A path parameter, percent-decoded; 400 when the decoded bytes are not UTF-8.
Extraido<std::string> parametro_texto(const Pedido& pedido, std::string_view nome);
// A path parameter read as a u64; 400 "Cannot parse `x` to a `u64`" otherwise.
Extraido<std::uint64_t> parametro_u64(const Pedido& pedido, std::string_view nome);

// Reads the form-encoded query into a record with the strict reader: every value is a text,
// a known key given twice, a missing required key or a field's refusal gives 400.
Extraido<void> ler_consulta(const Pedido& pedido, std::string_view tipo,
                            std::span<const json::CampoRegisto> campos);
// A query value read as a u64 (ler_u64_decimal).
json::LerCampo campo_consulta_u64(std::optional<std::uint64_t>& destino);

// Whether a Content-Type value names JSON: application/json or application/...+json,
// parameters allowed.
bool tipo_json(std::string_view content_type);

// The value of a text corpo_json accepted: its tree, or for a long text the value kept as text
// (pointing into `texto`).
json::No raiz_json(std::string_view texto);

// The raw body, up to the route's limit.
boost::asio::awaitable<Extraido<std::string>> corpo_bytes(Pedido& pedido);

// A JSON body, checked whole and kept as its text: 415 without a JSON content type, 400 for
// text that is not one JSON value (or has more after it).
boost::asio::awaitable<Extraido<std::string>> corpo_json(Pedido& pedido);

// A JSON body read as a record by `ler` (const json::No& -> std::expected<T, json::ErroJson>);
// a refusal of the record is 422. A long body's record is read from the text (json::niveis_para),
// so what it takes stays near the body's length however many values it holds.
template <class Ler>
auto corpo_registo(Pedido& pedido, Ler ler) -> boost::asio::awaitable<
    Extraido<typename std::invoke_result_t<Ler&, const json::No&>::value_type>> {
  auto texto = co_await corpo_json(pedido);
  if (!texto) co_return std::unexpected(std::move(texto.error()));
  auto registo = ler(raiz_json(*texto));
  if (!registo) {
    co_return std::unexpected(
        rejeicao(http::status::unprocessable_entity, REJEICAO_DADOS_JSON, registo.error().texto()));
  }
  co_return std::move(*registo);
}

}  // namespace pratovia
