#pragma once

// A data file whose very first creation was cut short (a power cut or a kill during the first
// start). When the engine lays out a new file it makes the header durable first, without the
// signature, and writes the signature last, so such a file holds the header of a new file with
// nine zero bytes where the signature goes, and the engine refuses it at every later open. Nothing
// can have been committed to it: the store moves it aside, under a name that says what it is, and
// starts with a new file. A cut before the first sync can also keep the length that the
// header's write gave the empty file without its bytes: a file of no more than a header's length,
// all zeros. The smallest file the engine makes is far longer, so nothing else leaves that.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia {

// Whether these are the first bytes of a file whose creation stopped before its signature was
// written: nine zero bytes, then a header as creation writes it (both commit slots intact, at
// transaction 0, without roots, not in use). A header zeroed by damage has no intact slots.
bool e_criacao_inacabada(std::span<const std::uint8_t> inicio);

// Whether this is the whole of a file that the first write of a creation grew and whose bytes
// were then lost: one to a header's length of zeros.
bool e_primeira_escrita_perdida(std::span<const std::uint8_t> ficheiro);

// The name the file is moved to: "pratovia.zorv.criacao-inacabada-20260301T120000Z" in the same
// folder, with "-1", "-2"... added when that name is taken.
std::filesystem::path nome_criacao_inacabada(const std::filesystem::path& caminho, Instante quando);

// When the file at `caminho` is an unfinished creation (either kind above), moves it aside
// (under its lock, so a file another process holds open is never touched) and gives its new
// path; none otherwise.
Resultado<std::optional<std::filesystem::path>> afastar_criacao_inacabada(
    const std::filesystem::path& caminho, Instante quando);

}  // namespace pratovia
