#pragma once

// Helpers shared by the store's source files; not for callers outside the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/armazenamento/armazenamento.hpp"
#include "core/tempo.hpp"

namespace pratovia {

// Texts the store is given as keys must be UTF-8: the engine keeps text keys in that form and
// would refuse them anyway. `o_que` names the text in the message ("a chave da cache").
Resultado<void> verificar_texto(std::string_view texto, std::string_view o_que);

// Now as RFC 3339 text, one reading of the store's clock.
std::string agora_texto(const Relogio& relogio);

// One `meta` value in its own committed write transaction.
Resultado<void> guardar_meta(const Armazenamento& a, std::string_view chave, std::uint64_t valor);

// Walks an outbox iterator from the oldest id, decoding every record and handing it to `visita`
// with its id; a record that cannot be read ends the walk with its error.
template <class Iterador, class Visita>
Resultado<void> percorrer_operacoes(Iterador& it, Visita&& visita) {
  while (true) {
    auto par = it.next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) return {};
    auto texto = (*par)->second.value();
    if (!texto) return std::unexpected(erro_motor(texto.error()));
    auto o = operacao_de_json(*texto);
    if (!o) return std::unexpected(erro_json(o.error()));
    auto chave = (*par)->first.value();
    if (!chave) return std::unexpected(erro_motor(chave.error()));
    visita(*chave, std::move(*o));
  }
}

// The highest key of a u64-keyed table (read or write side), if any.
template <class Tabela>
Resultado<std::optional<std::uint64_t>> ultima_chave(const Tabela& tabela) {
  auto it = tabela.iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  auto ultimo = it->next_back();
  if (!ultimo) return std::unexpected(erro_motor(ultimo.error()));
  if (!*ultimo) return std::optional<std::uint64_t>();
  auto chave = (*ultimo)->first.value();
  if (!chave) return std::unexpected(erro_motor(chave.error()));
  return std::optional<std::uint64_t>(*chave);
}

}  // namespace pratovia
