#pragma once

// Local ids and cloud replies: the pure functions with which the sync pass finds the local ids
// an operation refers to, rewrites them into cloud ids, reads the cloud id and the error
// message out of a reply, and decides whether a failed operation's back-off has run out.
//
// A local id is "local_" followed by exactly 32 ASCII hex digits, not followed by a further
// ASCII letter or digit. The dashboard makes them for records created offline; the program
// only recognises them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/armazenamento/operacao.hpp"
#include "core/tempo.hpp"

namespace pratovia {

inline constexpr std::string_view PREFIXO_ID_LOCAL = "local_";
inline constexpr std::size_t TAMANHO_ID_LOCAL = 38;

// Longest part of a reply body kept as an error message, in characters.
inline constexpr std::size_t LIMITE_MENSAGEM_RESPOSTA = 300;

// Longest back-off: 2^8 seconds.
inline constexpr std::uint32_t EXPOENTE_MAXIMO_ESPERA = 8;

using MapaIdsLocais = std::unordered_map<std::string, std::string>;

// Byte offsets of the local ids in `texto`, in order; ids never overlap.
std::vector<std::size_t> posicoes_ids_locais(std::string_view texto);

// The distinct local ids of `texto` in order of first appearance (exact comparison, so ids
// differing in the case of their hex digits are different ids).
std::vector<std::string> extrair_ids_locais(std::string_view texto);

// Walks an operation's references: the route's ids, then the payload's, each skipped when it
// is the operation's own `id_local`. `posicao` starts at 0 and is advanced by each call; none
// when the references are used up. An id in both lists is given twice.
std::optional<std::string_view> proximo_id_referenciado(const std::vector<std::string>& da_rota,
                                                        const std::vector<std::string>& do_payload,
                                                        const std::optional<std::string>& id_local,
                                                        std::size_t& posicao);

struct RotaReescrita {
  std::string rota;
  PayloadJson payload;
};

// Every local id found in `rota` or in the payload's compact text that the map knows becomes
// its cloud id, at every occurrence of its 38 characters in either text (also one that runs on
// into a further letter, which on its own is no reference). In the route the cloud id goes in
// as it is; in the payload it goes in as JSON string content (quotes, backslashes and control
// characters escaped), so the payload stays the same JSON shape.
RotaReescrita substituir_ids_locais(std::string_view rota, PayloadJson payload,
                                    const MapaIdsLocais& mapa);

// The first non-empty string among the reply's "_id", data._id, documento._id, pedido._id.
// Both readings of a reply take one pass over it and keep no tree of it, whatever its depth;
// a repeated key counts by its last value, as it would in a tree.
//
// `cortado`: the body is only the first part of a longer reply (the client keeps the first
// LIMITE_CORPO_RESPOSTA bytes). It is then read as far as it goes, and a string that ended
// before the cut counts as in a whole body (json::textos_de_objeto, `prefixo`); a body that is
// no JSON before the cut gives none, as a whole one would.
std::optional<std::string> extrair_id_cloud(std::string_view corpo, bool cortado = false);

// A JSON object's string "message", whole; otherwise the body's first 300 characters. A cut
// body (`cortado`) is read as extrair_id_cloud reads it.
std::string mensagem_erro_resposta(std::string_view corpo, bool cortado = false);

// The first `limite` characters (scalar values) of valid UTF-8 text.
std::string_view primeiros_caracteres(std::string_view texto, std::size_t limite);

// True when the operation may be sent at `agora`: never tried, 2^min(tentativas, 8) whole
// seconds after `atualizado_em`, or `atualizado_em` after `agora` in whole seconds (the clock
// went back). An unreadable time counts as the Unix epoch.
bool pronta_para_envio(const Operacao& operacao, Instante agora);

}  // namespace pratovia
