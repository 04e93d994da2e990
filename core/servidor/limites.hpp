#pragma once

// Request body limits. A route's body extractor reads at most this many bytes; a longer body
// (by its Content-Length, or while a chunked body arrives) is refused with 413 before it is
// held in memory. The limit of a path covers every method on it.

#include <cstdint>

namespace pratovia {

inline constexpr std::uint64_t MIB = 1024 * 1024;

inline constexpr std::uint64_t LIMITE_PADRAO = 2 * MIB;
// One cache value (PUT /api/cache/{chave}).
inline constexpr std::uint64_t LIMITE_CACHE_CHAVE = 64 * MIB;
// A cache import (PUT /api/cache).
inline constexpr std::uint64_t LIMITE_CACHE_LOTE = 256 * MIB;
// A PDF to save and open (POST /api/pdf/abrir).
inline constexpr std::uint64_t LIMITE_PDF = 50 * MIB;
// A PDF to print or preview (POST /api/imprimir, POST /api/previsualizar).
inline constexpr std::uint64_t LIMITE_IMPRESSAO = 20 * MIB;

}  // namespace pratovia
