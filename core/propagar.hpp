#pragma once

// Passing an error up without burying the happy path.
//
//   PRATOVIA_ATRIBUIR(auto operacao, ler_operacao(a, id));  // the value, or return its error
//   PRATOVIA_VERIFICAR(guardar_cache(a, chave, valor));      // std::expected<void, E>
//
// The CO_ forms do the same inside coroutines, with co_return. The error type of the
// expression must convert to the error type of the function's result.

#include <expected>
#include <utility>

#define PRATOVIA_JUNTAR_(a, b) a##b
#define PRATOVIA_JUNTAR(a, b) PRATOVIA_JUNTAR_(a, b)

#define PRATOVIA_ATRIBUIR_(tmp, lhs, expr, devolver)          \
  auto tmp = (expr);                                          \
  if (!tmp) devolver std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

#define PRATOVIA_ATRIBUIR(lhs, expr) \
  PRATOVIA_ATRIBUIR_(PRATOVIA_JUNTAR(resultado_, __LINE__), lhs, expr, return )
#define PRATOVIA_CO_ATRIBUIR(lhs, expr) \
  PRATOVIA_ATRIBUIR_(PRATOVIA_JUNTAR(resultado_, __LINE__), lhs, expr, co_return )

#define PRATOVIA_VERIFICAR(expr)                             \
  do {                                                       \
    if (auto resultado_ = (expr); !resultado_)               \
      return std::unexpected(std::move(resultado_).error()); \
  } while (0)
#define PRATOVIA_CO_VERIFICAR(expr)                             \
  do {                                                          \
    if (auto resultado_ = (expr); !resultado_)                  \
      co_return std::unexpected(std::move(resultado_).error()); \
  } while (0)
