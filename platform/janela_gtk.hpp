#pragma once

// Web-view windows: one GTK window holding one WebKitGTK web view, found again by its label.
// The program's own pages come from a custom scheme whose answers the caller supplies; the
// web view keeps its website data (caches, service workers) in the folders it is given.
//
//   FabricaJanelasGtk fabrica(opcoes_web);
//   auto janela = fabrica.criar(descricao, [](Janela& j, EventoJanela& e) { ... });
//
// Every operation runs on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/icone_rgba.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace pratovia::plataforma {

using ResultadoJanela = std::expected<void, std::string>;

enum class TipoEventoJanela {
  pedido_fecho,      // the user asked to close the window: it closes unless impedir_fecho is set
  pagina_carregada,  // the web view finished loading `url`
  // The web view's page process ended (`motivo`): the view shows nothing more and starts no
  // new process until it is sent somewhere.
  fim_processo_pagina,
};

// Why a page process ended.
enum class MotivoFimPagina {
  falhou,   // it crashed or was killed
  memoria,  // it went over its memory limit
  pedido,   // the program asked it to end
};

struct EventoJanela {
  TipoEventoJanela tipo;
  std::string url;             // pagina_carregada; fim_processo_pagina: the page it showed
  bool impedir_fecho = false;  // pedido_fecho: set by the handler to keep the window
  MotivoFimPagina motivo = MotivoFimPagina::falhou;  // fim_processo_pagina
  // fim_processo_pagina: a navigation asked for while the first page was loading was held and
  // has now been made, so the view is already on its way somewhere.
  bool navegacao_solta = false;
};

// A download of a window's web view, as its download handler sees it: once when it is
// requested (the handler may replace `destino`; its answer true lets it go on there, false
// cancels it) and once when it has ended.
enum class TipoTransferencia { pedida, terminada };

struct EventoTransferencia {
  TipoTransferencia tipo = TipoTransferencia::pedida;
  std::string url;
  // pedida: where the web view proposes to save the file (its download folder joined with the
  // name the server suggested; no file name when it suggested none).
  std::filesystem::path destino;
  // terminada: the file's final path, when the download had one, and whether it succeeded.
  std::optional<std::filesystem::path> caminho_final;
  bool sucesso = false;
};

// Called on the main thread.
using TratadorTransferencia = std::function<bool(EventoTransferencia& evento)>;

class Janela {
 public:
  virtual ~Janela() = default;
  virtual const std::string& rotulo() const = 0;
  virtual ResultadoJanela mostrar() = 0;
  virtual ResultadoJanela esconder() = 0;
  virtual ResultadoJanela desminimizar() = 0;
  // Iconifies the window into the dock or taskbar, where it stays reachable; a hidden window
  // keeps the state for when it is shown.
  virtual ResultadoJanela minimizar() = 0;
  virtual ResultadoJanela focar() = 0;
  virtual ResultadoJanela navegar(const std::string& url) = 0;
  virtual bool visivel() const = 0;
  // The address the web view shows (or is loading).
  virtual std::string url_atual() const = 0;
  // Saves the web view's visible region as a PNG file; `feito` gets the outcome later, on the
  // main thread.
  virtual void capturar_png(std::filesystem::path destino,
                            std::function<void(ResultadoJanela)> feito) = 0;
  // Runs the body of an async JavaScript function in the page, with `argumentos` as its string
  // parameters; `feito` gets the value it resolves to as text, later, on the main thread. A
  // window that runs no scripts answers an error.
  virtual void executar_funcao_js(
      std::string corpo, std::map<std::string, std::string> argumentos,
      std::function<void(std::expected<std::string, std::string>)> feito) {
    (void)corpo;
    (void)argumentos;
    feito(std::unexpected("esta janela não executa scripts"));
  }
  // Closes and destroys the window (at exit); drops the download handler.
  virtual void destruir() = 0;
  // Hands the web view's downloads to `tratador` instead of saving them silently in the
  // download folder. Without one, the web view's own behaviour applies.
  virtual void definir_tratador_transferencias(TratadorTransferencia tratador) = 0;
};

struct DescricaoJanela {
  std::string rotulo;
  std::string titulo;
  std::string url;  // the first page
  int largura = 800;
  int altura = 600;
  int largura_minima = 0;
  int altura_minima = 0;
  bool maximizada = false;
  bool centrada = false;
  bool visivel = true;
  bool minimizada = false;  // shown iconified (with `visivel`)
  // The window's own icon, at each size it has (the system picks one per place it shows it);
  // none: the factory's default icon.
  std::vector<IconeRgba> icones;
};

using TratadorEventoJanela = std::function<void(Janela&, EventoJanela&)>;

class FabricaJanelas {
 public:
  virtual ~FabricaJanelas() = default;
  virtual std::expected<std::shared_ptr<Janela>, std::string> criar(
      const DescricaoJanela& descricao, TratadorEventoJanela tratador) = 0;
  // The icon of the program's windows that have none of their own, at each size it has.
  virtual void definir_icones_padrao(std::vector<IconeRgba> icones) = 0;
};

// An answer of the custom scheme.
struct RespostaEsquema {
  std::vector<std::uint8_t> conteudo;
  std::string tipo;  // content type
};

struct OpcoesWeb {
  std::string esquema;  // e.g. "pratovia": the scheme of the program's own pages
  // The answer for a path of that scheme (the part after the host), or nothing for a 404.
  std::function<std::optional<RespostaEsquema>(std::string_view caminho)> servir;
  std::filesystem::path pasta_dados;  // website data (local storage, service workers)
  std::filesystem::path pasta_cache;  // the disk cache
  std::filesystem::path pasta_service_workers;
  // Called with each new web view and its window's label before the first page loads (the
  // command bridge and the download handler attach here).
  std::function<void(WebKitWebView* vista, const std::string& rotulo)> preparar_vista;
};

class FabricaJanelasGtk final : public FabricaJanelas {
 public:
  explicit FabricaJanelasGtk(OpcoesWeb opcoes);
  ~FabricaJanelasGtk() override;
  std::expected<std::shared_ptr<Janela>, std::string> criar(const DescricaoJanela& descricao,
                                                            TratadorEventoJanela tratador) override;
  void definir_icones_padrao(std::vector<IconeRgba> icones) override;

  struct Contexto;

 private:
  std::shared_ptr<Contexto> contexto_;
};

// A DRM render node (/dev/dri/renderD*): a GPU that WebKit can draw with, and the kernel
// driver behind it ("i915", "amdgpu", "virtio_gpu", "vgem"…; empty when unknown).
struct NoRenderizacao {
  std::filesystem::path caminho;
  std::string driver;
};

// The machine's render nodes, in name order; none where there is no GPU (a virtual machine
// without one, a container, Xvfb on a server), where Mesa draws in software.
std::vector<NoRenderizacao> nos_renderizacao(
    const std::filesystem::path& pasta_dri = "/dev/dri",
    const std::filesystem::path& pasta_drm = "/sys/class/drm");

}  // namespace pratovia::plataforma
