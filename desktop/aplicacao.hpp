#pragma once

// The application handle: the desktop shell's cheaply copied handle to the running program.
// It reaches the main loop (post a task, exit), the windows by label, the managed state by
// type, the notifier, the per-user folders, the shell's asynchronous run-time and the
// start-up services. A copy may be moved to any thread.
//
//   Aplicacao app(std::move(servicos));
//   app.gerir(std::make_shared<EstadoNativo>());
//   if (auto nativo = app.estado<EstadoNativo>()) ...
//   app.publicar([app] { mostrar_janela(app); });

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "desktop/cache_webview.hpp"
#include "manifest/contexto.hpp"
#include "platform/arranque_sessao.hpp"
#include "platform/bandeja_appindicator.hpp"
#include "platform/dialogo_guardar.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/laco_gtk.hpp"
#include "platform/notificacoes.hpp"

namespace pratovia::desktop {

class Aplicacao;

// The local HTTP server's start: the bound port, or the start's error.
using IniciarServidor =
    std::function<Resultado<std::uint16_t>(const Aplicacao& app, EstadoPartilhado estado)>;
// The sync worker's start; returns at once.
using IniciarSincronizacao = std::function<void(EstadoPartilhado estado)>;
// A resolved per-user folder, or the resolver's error text.
using ResolverPasta = std::function<std::expected<std::filesystem::path, std::string>()>;

// What the platform and the core give the shell. Tests pass fakes for each.
struct Servicos {
  std::shared_ptr<plataforma::LacoPrincipal> laco;
  std::shared_ptr<plataforma::FabricaJanelas> janelas;
  std::shared_ptr<plataforma::Notificador> notificador;
  std::shared_ptr<plataforma::FabricaBandeja> bandejas;         // none: no tray is built
  std::shared_ptr<plataforma::ArranqueSessao> arranque;         // start with the session
  std::shared_ptr<plataforma::DialogoGuardar> dialogo_guardar;  // none: downloads are cancelled
  ResolverPasta pasta_dados;  // roaming application data + identifier
  ResolverPasta pasta_local;  // local application data + identifier
  OperacoesFicheiros ficheiros = operacoes_ficheiros_reais();
  std::vector<std::string> argumentos;  // the process's arguments, its own path first
  std::shared_ptr<const manifesto::ApplicationManifest> contexto;
  IniciarServidor iniciar_servidor;
  IniciarSincronizacao iniciar_sincronizacao;
  // Threads of the asynchronous run-time, made on first use.
  int fios_execucao = 4;
};

using TratadorJanela = std::function<void(const Aplicacao& app, plataforma::Janela& janela,
                                          plataforma::EventoJanela& evento)>;

class Aplicacao {
 public:
  explicit Aplicacao(Servicos servicos);

  // ---- managed state: one value per type; the first registration stays ----
  template <class T>
  bool gerir(std::shared_ptr<T> valor) const {
    return gerir_tipo(typeid(T), std::move(valor));
  }
  template <class T>
  std::shared_ptr<T> estado() const {
    return std::static_pointer_cast<T>(estado_tipo(typeid(T)));
  }

  // ---- windows ----
  void definir_tratador_janela(TratadorJanela tratador) const;
  // Builds a window (main thread) and registers it under its label.
  Resultado<std::shared_ptr<plataforma::Janela>> criar_janela(
      const plataforma::DescricaoJanela& descricao) const;
  std::shared_ptr<plataforma::Janela> janela(std::string_view rotulo) const;
  std::vector<std::shared_ptr<plataforma::Janela>> janelas() const;

  // ---- main loop ----
  bool publicar(std::function<void()> tarefa) const;
  bool executar_e_esperar(std::function<void()> tarefa) const;
  void sair(int codigo) const;
  plataforma::LacoPrincipal& laco() const;

  // ---- the rest of the shell ----
  plataforma::Notificador& notificador() const;
  std::expected<std::filesystem::path, std::string> pasta_dados() const;
  std::expected<std::filesystem::path, std::string> pasta_local() const;
  const OperacoesFicheiros& ficheiros() const;
  const std::vector<std::string>& argumentos() const;
  const std::shared_ptr<const manifesto::ApplicationManifest>& contexto() const;
  const Servicos& servicos() const;

  // The shell's asynchronous run-time: a multi-threaded io_context made on first use.
  boost::asio::io_context& tempo_execucao() const;
  // Stops it and joins its threads (at exit).
  void parar_tempo_execucao() const;

 private:
  struct Nucleo;
  explicit Aplicacao(std::shared_ptr<Nucleo> nucleo) : nucleo_(std::move(nucleo)) {}
  bool gerir_tipo(std::type_index tipo, std::shared_ptr<void> valor) const;
  std::shared_ptr<void> estado_tipo(std::type_index tipo) const;

  std::shared_ptr<Nucleo> nucleo_;
};

}  // namespace pratovia::desktop
