/*
 * Lists CUPS destinations, opens one by name and prints one-bit sheets to it as a CUPS raster
 * stream. Opening a printer copies its destination out of the listing and reads its capabilities
 * once; starting a document then yields a job object that either writes the stream to a file or
 * sends it over HTTP to the scheduler. Both kinds of job put each sheet through the same header
 * and pixel writer. A job has to be ended with `terminar`, since the destructor of an unfinished
 * scheduler job cancels it.
 */
#include "platform/impressoras_cups.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <cups/cups.h>
#include <cups/raster.h>

namespace pratovia::plataforma {

// Rounds up to whole bytes: 8 pixels need 1 byte and 9 need 2, (9 + 7) / 8. The cast comes before
// the addition so that a width near the int limit cannot overflow; zero or negative widths give 0.
std::size_t bytes_por_linha_folha(int largura) {
  return largura <= 0 ? 0 : (static_cast<std::size_t>(largura) + 7) / 8;
}

namespace {

constexpr int ESPERA_LIGACAO_MS = 10000;

struct FecharHttp {
  void operator()(http_t* h) const { httpClose(h); }
};
using Ligacao = std::unique_ptr<http_t, FecharHttp>;

// cupsFreeDests must be told how many entries the array has, so the deleter carries the count that
// came with the list.
struct LibertarDestinos {
  int quantos;
  void operator()(cups_dest_t* d) const { cupsFreeDests(quantos, d); }
};

struct LibertarInfo {
  void operator()(cups_dinfo_t* i) const { cupsFreeDestInfo(i); }
};

// A connection of our own to the scheduler that CUPS_SERVER, client.conf or the default names.
Ligacao ligar() {
  return Ligacao(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              ESPERA_LIGACAO_MS, nullptr));
}

// Falls back to the numeric status when libcups has no text, so that the error is never an empty
// string.
std::string ultimo_erro_cups() {
  const char* t = cupsLastErrorString();
  return t && *t ? t : "erro " + std::to_string(static_cast<int>(cupsLastError()));
}

// An option that is present but empty counts as absent, so callers need to handle just one "no
// value" case.
std::optional<std::string> opcao(const cups_dest_t& d, const char* nome) {
  const char* v = cupsGetOption(nome, d.num_options, d.options);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The destinations of the scheduler, instances left out (they are saved option sets of a
// printer, not printers). An unreachable scheduler or one without printers lists nothing.
std::expected<std::vector<cups_dest_t*>, std::string> destinos(
    http_t* http, std::unique_ptr<cups_dest_t, LibertarDestinos>& dono) {
  // The returned pointers point into this array, which `dono` owns: the caller must keep `dono`
  // alive for as long as it uses them.
  cups_dest_t* lista = nullptr;
  int n = cupsGetDests2(http, &lista);
  dono = std::unique_ptr<cups_dest_t, LibertarDestinos>(lista, LibertarDestinos{n});
  // A count of zero is ambiguous, so the last status decides. Not found, service unavailable and
  // internal error are read as an empty list; another status above the success range makes the
  // listing fail.
  if (n == 0) {
    ipp_status_t e = cupsLastError();
    if (e > IPP_STATUS_OK_EVENTS_COMPLETE && e != IPP_STATUS_ERROR_NOT_FOUND &&
        e != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE && e != IPP_STATUS_ERROR_INTERNAL)
      return std::unexpected(ultimo_erro_cups());
  }
  std::vector<cups_dest_t*> v;
  for (int i = 0; i < n; ++i)
    if (!lista[i].instance) v.push_back(&lista[i]);
  return v;
}

int pontos_por_resolucao(int valor, ipp_res_t unidade) {
  // There are 2.54 cm in an inch: 118 dots per cm give 299.72, rounded to 300.
  if (unidade == IPP_RES_PER_CM) return static_cast<int>(std::lround(valor * 2.54));
  return valor;
}

// Hundredths of a millimetre at `dpi` dots per inch, in whole pixels.
int pixeis(int centesimos_mm, int dpi) {
  if (centesimos_mm <= 0 || dpi <= 0) return 0;
  // An inch is 2540 hundredths of a millimetre, so 21000 (210 mm) at 300 dpi is 2480.3, rounded to
  // 2480. The sum is done in double and clamped afterwards, as converting an out-of-range double
  // to int is undefined.
  double v = std::round(static_cast<double>(centesimos_mm) * dpi / 2540.0);
  return v > 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

// Without destination information everything stays at zero. The resolution is read first because
// the paper size can be turned into pixels only with it.
CapacidadesImpressora ler_capacidades(http_t* http, cups_dest_t* d, cups_dinfo_t* info) {
  CapacidadesImpressora c;
  if (!info) return c;
  // The printer's default resolution is preferred; the first supported value stands in when no
  // default is reported.
  ipp_attribute_t* res = cupsFindDestDefault(http, d, info, "printer-resolution");
  if (!res) res = cupsFindDestSupported(http, d, info, "printer-resolution");
  if (res && ippGetValueTag(res) == IPP_TAG_RESOLUTION) {
    int y = 0;
    ipp_res_t unidade = IPP_RES_PER_INCH;
    int x = ippGetResolution(res, 0, &y, &unidade);
    c.dpi_x = pontos_por_resolucao(x, unidade);
    c.dpi_y = pontos_por_resolucao(y, unidade);
  }
  cups_size_t papel{};
  // Media sizes and margins come in hundredths of a millimetre, and the margins are taken off to
  // leave the printable area. With no resolution known the pixel sizes are 0, yet `indica_papel`
  // still records that a paper was reported.
  if (cupsGetDestMediaDefault(http, d, info, 0, &papel)) {
    c.indica_papel = true;
    c.largura_px = pixeis(papel.width - papel.left - papel.right, c.dpi_x);
    c.altura_px = pixeis(papel.length - papel.top - papel.bottom, c.dpi_y);
  }
  return c;
}

cups_page_header2_t cabecalho_folha(const Folha& f) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  int dx = f.dpi_x > 0 ? f.dpi_x : 72;
  int dy = f.dpi_y > 0 ? f.dpi_y : 72;
  h.HWResolution[0] = static_cast<unsigned>(dx);
  h.HWResolution[1] = static_cast<unsigned>(dy);
  h.cupsPageSize[0] = static_cast<float>(f.largura * 72.0 / dx);
  h.cupsPageSize[1] = static_cast<float>(f.altura * 72.0 / dy);
  h.PageSize[0] = static_cast<unsigned>(std::lround(h.cupsPageSize[0]));
  h.PageSize[1] = static_cast<unsigned>(std::lround(h.cupsPageSize[1]));
  // The box is left, bottom, right, top; the first two stay 0, so it covers the whole page.
  h.ImagingBoundingBox[2] = h.PageSize[0];
  h.ImagingBoundingBox[3] = h.PageSize[1];
  h.NumCopies = 1;
  h.cupsWidth = static_cast<unsigned>(f.largura);
  h.cupsHeight = static_cast<unsigned>(f.altura);
  h.cupsBitsPerColor = 1;
  h.cupsBitsPerPixel = 1;
  h.cupsBytesPerLine = static_cast<unsigned>(bytes_por_linha_folha(f.largura));
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  // In the K colour space a set bit is black, which is the meaning of the bits in Folha, so the
  // rows go out without inversion.
  h.cupsColorSpace = CUPS_CSPACE_K;
  h.cupsNumColors = 1;
  return h;
}

std::expected<void, std::string> escrever_folha(cups_raster_t* raster, const Folha& f) {
  // The buffer must be exactly rows times bytes per row: 9 × 2 pixels take 4 bytes. The check
  // comes before the header is written, so a malformed sheet leaves the stream untouched.
  std::size_t linha = bytes_por_linha_folha(f.largura);
  if (f.largura <= 0 || f.altura <= 0 ||
      f.bits.size() != linha * static_cast<std::size_t>(f.altura))
    return std::unexpected("folha sem tamanho válido");
  cups_page_header2_t h = cabecalho_folha(f);
  if (!cupsRasterWriteHeader2(raster, &h))
    return std::unexpected("o cabeçalho da folha não foi escrito");
  // libcups takes a non-const buffer but does not change it.
  auto* bits = const_cast<unsigned char*>(f.bits.data());
  // The whole sheet goes in one call, which returns the number of bytes taken; a smaller number
  // means the stream broke.
  if (cupsRasterWritePixels(raster, bits, static_cast<unsigned>(f.bits.size())) != f.bits.size())
    return std::unexpected("as linhas da folha não foram escritas");
  return {};
}

// Output to a file: the same raster stream a print job would carry.
class TrabalhoFicheiro final : public TrabalhoImpressao {
 public:
  // Takes over both the descriptor and the raster stream. They are closed separately, because
  // closing the raster does not close the descriptor it was opened on.
  TrabalhoFicheiro(int fd, cups_raster_t* raster) : fd_(fd), raster_(raster) {}
  ~TrabalhoFicheiro() override { fechar(); }

  std::expected<void, std::string> imprimir_folha(const Folha& folha) override {
    auto r = escrever_folha(raster_, folha);
    if (!r) return std::unexpected(r.error() + " (" + std::strerror(errno) + ")");
    return r;
  }

  std::expected<void, std::string> terminar() override {
    // The raster stream is closed first, while its descriptor is still open; fsync then makes
    // write errors that the kernel had deferred show up here.
    if (raster_) cupsRasterClose(raster_);
    raster_ = nullptr;
    bool sincronizado = ::fsync(fd_) == 0;
    // Saved at once because close may overwrite errno. If close fails too, its error is the one
    // reported.
    int erro = errno;
    bool fechado = ::close(fd_) == 0;
    if (!fechado) erro = errno;
    fd_ = -1;
    if (!sincronizado || !fechado) return std::unexpected(std::strerror(erro));
    return {};
  }

 private:
  // After `terminar` both members are already reset, so the destructor's call does nothing.
  void fechar() {
    if (raster_) cupsRasterClose(raster_);
    if (fd_ >= 0) ::close(fd_);
    raster_ = nullptr;
    fd_ = -1;
  }
  int fd_;
  cups_raster_t* raster_;
};

// The raster library calls this to write its output. CONTINUE means that the server is still
// taking the document; any other status becomes -1, which makes the raster write fail.
ssize_t escrever_pedido(void* contexto, unsigned char* dados, size_t tamanho) {
  auto* http = static_cast<http_t*>(contexto);
  if (cupsWriteRequestData(http, reinterpret_cast<const char*>(dados), tamanho) !=
      HTTP_STATUS_CONTINUE)
    return -1;
  return static_cast<ssize_t>(tamanho);
}

// A job on the scheduler: created, then one document streamed as CUPS raster.
class TrabalhoCups final : public TrabalhoImpressao {
 public:
  // Owns the connection and the raster stream but borrows the destination and its information from
  // ImpressoraCups, which must therefore outlive the job.
  TrabalhoCups(Ligacao http, cups_dest_t* destino, cups_dinfo_t* info, int id,
               cups_raster_t* raster)
      : http_(std::move(http)), destino_(destino), info_(info), id_(id), raster_(raster) {}

  ~TrabalhoCups() override {
    // The raster's callback holds a raw pointer to the connection, so the raster has to go before
    // `http_` is reset.
    if (raster_) cupsRasterClose(raster_);
    if (!terminado_) {
      // Closing the connection breaks the document off; the job is then cancelled on a
      // connection of its own, so nothing of it is printed.
      http_.reset();
      if (Ligacao outra = ligar()) cupsCancelDestJob(outra.get(), destino_, id_);
    }
  }

  std::expected<void, std::string> imprimir_folha(const Folha& folha) override {
    auto r = escrever_folha(raster_, folha);
    if (!r) return std::unexpected(r.error() + " (" + ultimo_erro_cups() + ")");
    return r;
  }

  std::expected<void, std::string> terminar() override {
    // The raster must be closed before the document is finished on the same connection.
    cupsRasterClose(raster_);
    raster_ = nullptr;
    ipp_status_t estado = cupsFinishDestDocument(http_.get(), destino_, info_);
    // Set whatever the status was, so the destructor no longer tries to cancel the job.
    terminado_ = true;
    if (estado > IPP_STATUS_OK_EVENTS_COMPLETE) return std::unexpected(ultimo_erro_cups());
    return {};
  }

 private:
  Ligacao http_;
  cups_dest_t* destino_;
  cups_dinfo_t* info_;
  int id_;
  cups_raster_t* raster_;
  bool terminado_ = false;
};

class ImpressoraCups final : public ImpressoraAberta {
 public:
  ImpressoraCups(Ligacao http, cups_dest_t* destino, cups_dinfo_t* info)
      : http_(std::move(http)), destino_(destino), info_(info) {
    // Read once here; `capacidades` later answers from this copy without asking the scheduler.
    capacidades_ = ler_capacidades(http_.get(), destino_, info_.get());
  }
  // The destination is a separate array of one entry made by cupsCopyDest, hence the count of 1.
  ~ImpressoraCups() override { cupsFreeDests(1, destino_); }

  CapacidadesImpressora capacidades() const override { return capacidades_; }

  std::expected<std::unique_ptr<TrabalhoImpressao>, std::string> iniciar(
      std::string_view titulo, const std::optional<std::filesystem::path>& ficheiro) override {
    // File output skips the queue checks below, as the scheduler takes no part in it.
    if (ficheiro) return iniciar_ficheiro(*ficheiro);
    // A stopped queue would take the job and print nothing: refuse it now rather than answer
    // that it printed.
    if (opcao(*destino_, "printer-state") == "5")
      return std::unexpected("a fila está parada" + motivo());
    // This and the state check read the options copied when the printer was opened, so they
    // describe the queue as it was then.
    if (opcao(*destino_, "printer-is-accepting-jobs") == "false")
      return std::unexpected("a fila não aceita trabalhos" + motivo());
    // The job gets a connection of its own, which stays occupied by the document until it ends and
    // passes to TrabalhoCups.
    Ligacao http = ligar();
    if (!http) return std::unexpected("sem ligação ao serviço de impressão");
    int id = 0;
    std::string nome(titulo);
    // Success needs both a status in the success range and a positive job id, since the id is what
    // later calls and the cancellation use.
    if (cupsCreateDestJob(http.get(), destino_, info_.get(), &id, nome.c_str(), 0, nullptr) >
            IPP_STATUS_OK_EVENTS_COMPLETE ||
        id <= 0)
      return std::unexpected(ultimo_erro_cups());
    // The final 1 marks this as the job's last document. CONTINUE is the answer that lets the data
    // follow.
    if (cupsStartDestDocument(http.get(), destino_, info_.get(), id, nome.c_str(),
                              "application/vnd.cups-raster", 0, nullptr,
                              1) != HTTP_STATUS_CONTINUE) {
      // Copied before the cancellation, whose own CUPS calls would replace the last error.
      std::string erro = ultimo_erro_cups();
      http.reset();
      if (Ligacao outra = ligar()) cupsCancelDestJob(outra.get(), destino_, id);
      return std::unexpected(erro);
    }
    cups_raster_t* raster =
        cupsRasterOpenIO(&escrever_pedido, http.get(), CUPS_RASTER_WRITE_COMPRESSED);
    // The job already exists on the scheduler by now, so this failure also has to cancel it, on a
    // fresh connection once the one with the open document is dropped.
    if (!raster) {
      http.reset();
      if (Ligacao outra = ligar()) cupsCancelDestJob(outra.get(), destino_, id);
      return std::unexpected("o documento não pôde ser começado");
    }
    return std::make_unique<TrabalhoCups>(std::move(http), destino_, info_.get(), id, raster);
  }

 private:
  std::string motivo() const {
    auto m = opcao(*destino_, "printer-state-message");
    return m ? ": " + *m : "";
  }

  // An existing file is emptied. The descriptor belongs to this method until TrabalhoFicheiro
  // takes it, so a failed raster open closes it here.
  std::expected<std::unique_ptr<TrabalhoImpressao>, std::string> iniciar_ficheiro(
      const std::filesystem::path& ficheiro) {
    int fd = ::open(ficheiro.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    if (!raster) {
      ::close(fd);
      return std::unexpected("o ficheiro não pôde ser começado");
    }
    return std::make_unique<TrabalhoFicheiro>(fd, raster);
  }

  Ligacao http_;
  cups_dest_t* destino_;
  std::unique_ptr<cups_dinfo_t, LibertarInfo> info_;
  CapacidadesImpressora capacidades_;
};

class SistemaCups final : public SistemaImpressao {
 public:
  std::expected<std::vector<DestinoImpressao>, std::string> listar() const override {
    Ligacao http = ligar();
    // No connection counts as no printers; a listing that fails after connecting is an error.
    if (!http) return std::vector<DestinoImpressao>{};
    std::unique_ptr<cups_dest_t, LibertarDestinos> dono(nullptr, LibertarDestinos{0});
    auto lista = destinos(http.get(), dono);
    if (!lista) return std::unexpected(lista.error());
    std::vector<DestinoImpressao> v;
    for (cups_dest_t* d : *lista) {
      DestinoImpressao e;
      e.nome = d->name ? d->name : "";
      e.porta = opcao(*d, "device-uri");
      // A queue made without a device gets this placeholder: it has no port.
      if (e.porta == "file:///dev/null") e.porta.reset();
      e.driver = opcao(*d, "printer-make-and-model");
      // The value is a bit mask written as a decimal number; the remote bit marks a queue that
      // belongs to another server.
      if (auto tipo = opcao(*d, "printer-type"))
        e.remota = (std::strtoul(tipo->c_str(), nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
      v.push_back(std::move(e));
    }
    return v;
  }

  std::optional<std::string> predefinida() const override {
    Ligacao http = ligar();
    if (!http) return std::nullopt;
    // With neither name nor instance given, CUPS looks up the default destination. The result is a
    // single allocated entry that must be freed here.
    cups_dest_t* d = cupsGetNamedDest(http.get(), nullptr, nullptr);
    if (!d) return std::nullopt;
    std::optional<std::string> nome;
    if (d->name && *d->name) nome = d->name;
    cupsFreeDests(1, d);
    return nome;
  }

  std::expected<std::unique_ptr<ImpressoraAberta>, std::string> abrir(
      std::string_view nome) const override {
    Ligacao http = ligar();
    if (!http) return std::unexpected("sem ligação ao serviço de impressão");
    std::unique_ptr<cups_dest_t, LibertarDestinos> dono(nullptr, LibertarDestinos{0});
    auto lista = destinos(http.get(), dono);
    if (!lista) return std::unexpected(lista.error());
    for (cups_dest_t* d : *lista) {
      if (!d->name || std::string_view(d->name) != nome) continue;
      // `dono` frees the whole list on return, so the printer needs its own copy. The information
      // is requested for that copy; if it comes back null the printer still opens, with its
      // capabilities at zero.
      cups_dest_t* copia = nullptr;
      cupsCopyDest(d, 0, &copia);
      if (!copia) return std::unexpected("sem memória");
      cups_dinfo_t* info = cupsCopyDestInfo(http.get(), copia);
      return std::make_unique<ImpressoraCups>(std::move(http), copia, info);
    }
    return std::unexpected("não há destino com esse nome");
  }
};

}  // namespace

std::shared_ptr<const SistemaImpressao> sistema_impressao_cups() {
  // One stateless object shared by all callers; the language makes its first initialisation
  // thread-safe.
  static const auto unico = std::make_shared<const SistemaCups>();
  return unico;
}

}  // namespace pratovia::plataforma
