#pragma once

// An operation's body, held as its compact JSON text (as the store writes it: object members in
// key order, no white space) instead of a tree of values, so that a large body costs about its
// own length. It is read from the request straight into that form, stored and answered as it
// is, sent by the sync pass as the request body, and made into a value only where a listing
// needs one.

#include <concepts>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace pratovia {

struct PayloadJson;

// What a PayloadJson can be made from or compared with: anything nlohmann::json can be made of.
template <class T>
concept ValorPayload = !std::same_as<std::remove_cvref_t<T>, PayloadJson> &&
                       std::constructible_from<nlohmann::json, T>;

struct PayloadJson {
  // The compact text; "null" means no body.
  std::string texto{"null"};

  PayloadJson() = default;
  // Written from a value, for callers and tests: `n.payload = {{"mesa", 4}};`.
  PayloadJson(const nlohmann::json& valor);  // NOLINT(google-explicit-constructor)
  PayloadJson(nlohmann::json::initializer_list_t valor);
  template <ValorPayload T>
  requires(!std::same_as<std::remove_cvref_t<T>, nlohmann::json>)
      PayloadJson(T&& valor)  // NOLINT(google-explicit-constructor)
      : PayloadJson(nlohmann::json(std::forward<T>(valor))) {}

  // A text already in the compact form (the reader's or the store's); not checked again.
  static PayloadJson de_texto_compacto(std::string texto);

  bool nulo() const { return texto == "null"; }
  // The value, parsed from the text.
  nlohmann::json valor() const;

  // The compact form is one text per value, so equal texts are equal values.
  bool operator==(const PayloadJson&) const = default;
  template <ValorPayload T>
  friend bool operator==(const PayloadJson& payload, const T& valor) {
    return payload.valor() == nlohmann::json(valor);
  }
};

// The text, for test failure messages.
std::ostream& operator<<(std::ostream& saida, const PayloadJson& payload);

}  // namespace pratovia
