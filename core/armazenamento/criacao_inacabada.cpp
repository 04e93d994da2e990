/*
 * Recognises a data file left by a creation that never finished and renames it out of the way. Two
 * predicates judge bytes alone, without touching the disk; `afastar_criacao_inacabada` reads the
 * start of the file through the engine, asks both, and renames on a match. A file that is missing,
 * empty, unreadable or refused by the open gives none; only a failed rename is an error.
 */
#include "core/armazenamento/criacao_inacabada.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/texto.hpp"
#include "engine/file_backend.hpp"
#include "engine/tree_store/page_store/header.hpp"

namespace pratovia {

namespace {

bool slot_vazio(const zorv::CommitSlot& slot) {
  return !slot.user_root && !slot.system_root && !slot.freed_root && slot.transaction_id == 0;
}

}  // namespace

bool e_criacao_inacabada(std::span<const std::uint8_t> inicio) {
  // Must come first: taking `first` of a span shorter than the count is undefined.
  if (inicio.size() < zorv::DB_HEADER_SIZE) return false;
  const auto assinatura = inicio.first(zorv::MAGICNUMBER.size());
  if (std::any_of(assinatura.begin(), assinatura.end(), [](std::uint8_t b) { return b != 0; }))
    return false;
  auto lido = zorv::FileHeader::from_bytes(inicio.first<zorv::DB_HEADER_SIZE>());
  if (!lido) return false;
  const auto& [cabecalho, danos] = *lido;
  // A damaged slot cannot show that nothing was committed, so one is enough to leave the file
  // alone.
  if (danos.primary_corrupted || danos.secondary_corrupted) return false;
  if (cabecalho.recovery_required) return false;
  return slot_vazio(cabecalho.slots[0]) && slot_vazio(cabecalho.slots[1]);
}

bool e_primeira_escrita_perdida(std::span<const std::uint8_t> ficheiro) {
  // `all_of` is true for an empty range, hence the separate test for empty.
  return !ficheiro.empty() && ficheiro.size() <= zorv::DB_HEADER_SIZE &&
         std::all_of(ficheiro.begin(), ficheiro.end(), [](std::uint8_t b) { return b == 0; });
}

std::filesystem::path nome_criacao_inacabada(const std::filesystem::path& caminho,
                                             Instante quando) {
  // Fractions of a second are dropped: 12:00:00.900 gives 120000.
  const auto segundos = std::chrono::floor<std::chrono::seconds>(quando);
  const auto dia = std::chrono::floor<std::chrono::days>(segundos);
  const std::chrono::year_month_day data(dia);
  const std::chrono::hh_mm_ss hora(segundos - dia);
  const std::string base = fmt::format(
      "{}.criacao-inacabada-{:04}{:02}{:02}T{:02}{:02}{:02}Z", caminho.filename().string(),
      int(data.year()), unsigned(data.month()), unsigned(data.day()), hora.hours().count(),
      hora.minutes().count(), hora.seconds().count());
  std::filesystem::path destino = caminho.parent_path() / base;
  std::error_code ec;
  // Each pass tests one candidate and builds the next: with the base name and "-1" taken, the
  // third test finds "-2" free.
  for (int n = 1; n <= 1000 && std::filesystem::exists(destino, ec); ++n)
    destino = caminho.parent_path() / fmt::format("{}-{}", base, n);
  return destino;
}

Resultado<std::optional<std::filesystem::path>> afastar_criacao_inacabada(
    const std::filesystem::path& caminho, Instante quando) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(caminho, ec)) return std::nullopt;
  // The lock stays held until the file has its new name.
  auto ficheiro = zorv::FileBackend::open_path(caminho);
  if (!ficheiro) return std::nullopt;
  auto tamanho = (*ficheiro)->len();
  if (!tamanho || *tamanho == 0) return std::nullopt;
  // The cap keeps the read inside a file shorter than a header.
  auto inicio = (*ficheiro)->read(0, std::min<std::uint64_t>(*tamanho, zorv::DB_HEADER_SIZE));
  if (!inicio) return std::nullopt;
  // Read to a header's length: all of the file only when it is no longer than that.
  const bool inteiro = *tamanho <= zorv::DB_HEADER_SIZE;
  // Without `inteiro`, a long file that merely starts with a header's length of zeros would pass
  // the second test.
  if (!e_criacao_inacabada(*inicio) && !(inteiro && e_primeira_escrita_perdida(*inicio)))
    return std::nullopt;

  const std::filesystem::path destino = nome_criacao_inacabada(caminho, quando);
  std::filesystem::rename(caminho, destino, ec);
  if (ec) {
    return std::unexpected(erro_com_causa(
        fmt::format("não foi possível pôr de lado {}", tornar_utf8_valido(caminho.string())),
        erro_simples(tornar_utf8_valido(ec.message()))));
  }
  return destino;
}

}  // namespace pratovia
