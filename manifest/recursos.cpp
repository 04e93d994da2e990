/*
 * Serves the embedded front-end files from a table of Brotli-compressed entries. A request path is
 * normalised and turned into a few candidate keys, each looked up exactly, and the first entry
 * that decodes answers. Nothing is cached, so every hit decompresses again into a fresh buffer
 * that the caller owns.
 */
#include "manifest/recursos.hpp"

#include "manifest/pagina_inicial_br.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace pratovia::manifesto {

namespace {

// Constant-initialised: the generated array's length is part of its declaration.
constexpr std::array<AssetEntry, 1> ENTRADAS = {
    AssetEntry{CHAVE_PAGINA_INICIAL, std::span<const std::uint8_t>(gerado::pagina_inicial_br)}};

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string descodificar_percentagem(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied as it stands.
    // Decoding is a single pass: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = valor_hex(s[i + 1]), b = valor_hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        r.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    r.push_back(s[i]);
  }
  return r;
}

bool termina_em(std::string_view s, std::string_view sufixo) {
  return s.size() >= sufixo.size() && s.substr(s.size() - sufixo.size()) == sufixo;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> descomprimir_brotli(std::span<const std::uint8_t> dados) {
  // The deleter frees the decoder state on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> estado(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!estado) return std::nullopt;

  std::vector<std::uint8_t> saida;
  std::array<std::uint8_t, 16384> bloco;
  const std::uint8_t* entrada = dados.data();
  std::size_t disponivel = dados.size();
  while (true) {
    std::uint8_t* destino = bloco.data();
    std::size_t livre = bloco.size();
    // The call advances entrada and destino and lowers disponivel and livre, so the next round
    // resumes where the input stopped, while the output block is reused from its start.
    auto resultado = BrotliDecoderDecompressStream(estado.get(), &disponivel, &entrada, &livre,
                                                   &destino, nullptr);
    // destino now points just past the bytes written, so a partly filled block adds only those.
    saida.insert(saida.end(), bloco.data(), destino);
    switch (resultado) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not what was stored.
        if (disponivel != 0) return std::nullopt;
        return saida;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Continues the while loop, not the switch: the block was full and has been emptied into
        // saida.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
  for (const AssetEntry& e : entries)
    if (e.key == key) return descomprimir_brotli(e.stored);
  return std::nullopt;
}

std::vector<CspHash> AssetTable::hashes_for_page(std::string_view key) const {
  std::vector<CspHash> r = shared_hashes;
  // The map's transparent std::less<> allows the search by string_view without building a string.
  if (auto it = page_hashes.find(key); it != page_hashes.end())
    r.insert(r.end(), it->second.begin(), it->second.end());
  return r;
}

AssetTable tabela_recursos() {
  // entries is only a view, but ENTRADAS has static storage, so copies of the table stay valid for
  // the whole run.
  return AssetTable{.entries = ENTRADAS, .shared_hashes = {}, .page_hashes = {}};
}

std::optional<PaginaServida> servir_pagina(const AssetTable& tabela, std::string_view caminho) {
  // Done before decoding, so only a literal "/" is dropped; one written as "%2F" stays in the
  // path.
  if (termina_em(caminho, "/")) caminho.remove_suffix(1);
  std::string caminho_descodificado = descodificar_percentagem(caminho);
  std::string_view p = caminho_descodificado;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string base = p.empty() ? std::string("index.html") : std::string(p);

  // For "/sobre/" the keys are "/sobre", "/sobre.html", "/sobre/index.html" and "/index.html". The
  // order matters: an exact file wins, and the start page answers whatever nothing else does.
  const std::string tentativas[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                    "/index.html"};
  for (const std::string& chave : tentativas)
    if (auto conteudo = tabela.lookup(chave)) return PaginaServida{chave, std::move(*conteudo)};
  return std::nullopt;
}

// The suffix comparison is case-sensitive, so a key ending in ".PNG" gets the generic type.
std::string_view tipo_conteudo(std::string_view chave) {
  if (termina_em(chave, ".html")) return "text/html; charset=utf-8";
  if (termina_em(chave, ".css")) return "text/css; charset=utf-8";
  if (termina_em(chave, ".js")) return "text/javascript; charset=utf-8";
  if (termina_em(chave, ".png")) return "image/png";
  if (termina_em(chave, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace pratovia::manifesto
