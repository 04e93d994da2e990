#pragma once

// The embedded front-end files (only the start page) and how the shell serves them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::manifesto {

// Key: the file's path inside the front-end folder, with a leading "/". Bytes: the file,
// Brotli-compressed, in constant data of the program image.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// A content-security hash of a page (none in this program).
struct CspHash {
  std::string algorithm;
  std::string value;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::vector<CspHash> shared_hashes;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes;

  // Called once when the shell's event loop is ready; nothing to do here.
  void on_shell_ready() const {}

  // Exact, byte-for-byte key match; decodes afresh on every call. Nothing when the key is
  // unknown or the stored bytes do not decode.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // Every entry once, in table order, with its stored (compressed) bytes.
  std::span<const AssetEntry> list_entries() const { return entries; }

  // The shared hashes plus those held for exactly this page key.
  std::vector<CspHash> hashes_for_page(std::string_view key) const;
};

inline constexpr std::string_view CHAVE_PAGINA_INICIAL = "/index.html";

// The program's table: "/index.html" holding the start page.
AssetTable tabela_recursos();

// Brotli (RFC 7932) decoding of a whole stream; nothing when the stream is damaged or
// truncated.
std::optional<std::vector<std::uint8_t>> descomprimir_brotli(std::span<const std::uint8_t> dados);

// A page of the window's own origin as the shell serves it.
struct PaginaServida {
  std::string chave;  // the asset key that answered
  std::vector<std::uint8_t> conteudo;
};

// Serves a request path of the program's own origin: drops one trailing "/", percent-
// decodes, takes "index.html" for an empty path, then tries the path, the path + ".html",
// the path + "/index.html" and finally "/index.html". Nothing when all four miss.
std::optional<PaginaServida> servir_pagina(const AssetTable& tabela, std::string_view caminho);

// The content type to answer an asset with, from its key's extension.
std::string_view tipo_conteudo(std::string_view chave);

}  // namespace pratovia::manifesto
