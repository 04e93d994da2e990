#pragma once

// Printers: the destinations the print system lists, its default destination, a printer's
// printable area and resolution, and print jobs made of one-bit sheets.
//
// The real system is CUPS (libcups): a job's document is CUPS raster, one raster page per
// sheet. Tests use the recording fake of tests/support/plataforma_falsa/impressoras_falsas.hpp.
// Every call may block; each call opens its own connection to the scheduler, so calls may come
// from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::plataforma {

// One destination as the print system lists it.
struct DestinoImpressao {
  std::string nome;
  std::optional<std::string> porta;   // where its jobs go (the device URI); absent when none
  std::optional<std::string> driver;  // make and model; absent when none
  bool remota = false;                // a queue of another print server

  bool operator==(const DestinoImpressao&) const = default;
};

// What a printer tells of its printable area, as it reports it: 0 where it reports nothing.
// The area in pixels needs the resolution too, so whether a paper size was reported at all is
// kept apart (a queue without a driver reports neither).
struct CapacidadesImpressora {
  int largura_px = 0;  // printable width in device pixels
  int altura_px = 0;   // printable height of one sheet in device pixels
  int dpi_x = 0;
  int dpi_y = 0;
  bool indica_papel = false;  // a default paper size (media) was reported

  bool operator==(const CapacidadesImpressora&) const = default;
};

// One sheet: `altura` rows of `largura` pixels, top row first, each row ceil(largura / 8)
// bytes, the leftmost pixel in the most significant bit, a 1 bit black.
struct Folha {
  int largura = 0;
  int altura = 0;
  int dpi_x = 0;
  int dpi_y = 0;
  std::vector<std::uint8_t> bits;

  bool operator==(const Folha&) const = default;
};

std::size_t bytes_por_linha_folha(int largura);

// A started document. Dropping it before `terminar` cancels the job.
class TrabalhoImpressao {
 public:
  virtual ~TrabalhoImpressao() = default;
  virtual std::expected<void, std::string> imprimir_folha(const Folha& folha) = 0;
  // Ends the document and hands the job over; the error says why it was not accepted.
  virtual std::expected<void, std::string> terminar() = 0;
};

class ImpressoraAberta {
 public:
  virtual ~ImpressoraAberta() = default;
  virtual CapacidadesImpressora capacidades() const = 0;
  // Starts a document named `titulo`; with `ficheiro`, the job's output is written to that
  // file instead of being sent to the printer.
  virtual std::expected<std::unique_ptr<TrabalhoImpressao>, std::string> iniciar(
      std::string_view titulo, const std::optional<std::filesystem::path>& ficheiro) = 0;
};

class SistemaImpressao {
 public:
  virtual ~SistemaImpressao() = default;
  // The destinations in the order the system gives them. A print system that cannot be
  // reached, or has no destinations, gives an empty list; the error is a listing that failed.
  virtual std::expected<std::vector<DestinoImpressao>, std::string> listar() const = 0;
  // The default destination's name, if there is one.
  virtual std::optional<std::string> predefinida() const = 0;
  // A printer by its exact name; the error says why there is none of that name.
  virtual std::expected<std::unique_ptr<ImpressoraAberta>, std::string> abrir(
      std::string_view nome) const = 0;
};

std::shared_ptr<const SistemaImpressao> sistema_impressao_cups();

}  // namespace pratovia::plataforma
