/*
 * Keeps the program's shared core behind a handle whose copies all point to the same object.
 * Managed values, windows and the asynchronous run-time each have their own mutex, while the
 * services are set in the constructor and only read here afterwards. Window events travel from the
 * platform through a weak reference to the core, then to the currently installed handler. The
 * run-time is built on the first request and ended by parar_tempo_execucao or, failing that, by
 * the core's destructor.
 */
#include "desktop/aplicacao.hpp"

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace pratovia::desktop {

struct Aplicacao::Nucleo {
  Servicos servicos;

  mutable std::mutex guarda_estado;
  std::map<std::type_index, std::shared_ptr<void>> geridos;

  mutable std::mutex guarda_janelas;
  std::vector<std::shared_ptr<plataforma::Janela>> janelas;
  TratadorJanela tratador_janela;

  std::mutex guarda_execucao;
  std::unique_ptr<boost::asio::io_context> execucao;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> trabalho;
  std::vector<std::thread> fios;

  ~Nucleo() {
    // Dropping the work guard and stopping the context makes each run() return, which the joins
    // below wait for.
    trabalho.reset();
    if (execucao) execucao->stop();
    // The last handle may go away on a thread of the run-time itself.
    for (auto& f : fios) {
      if (!f.joinable()) continue;
      if (f.get_id() == std::this_thread::get_id())
        f.detach();
      else
        f.join();
    }
  }
};

Aplicacao::Aplicacao(Servicos servicos) : nucleo_(std::make_shared<Nucleo>()) {
  nucleo_->servicos = std::move(servicos);
}

bool Aplicacao::gerir_tipo(std::type_index tipo, std::shared_ptr<void> valor) const {
  std::lock_guard lock(nucleo_->guarda_estado);
  // emplace leaves an existing entry alone and reports false, so a second value of the same type
  // does not replace the first.
  return nucleo_->geridos.emplace(tipo, std::move(valor)).second;
}

std::shared_ptr<void> Aplicacao::estado_tipo(std::type_index tipo) const {
  std::lock_guard lock(nucleo_->guarda_estado);
  auto it = nucleo_->geridos.find(tipo);
  // Null tells the caller that nothing was registered under this type. The cast in `estado` relies
  // on the key being the typeid of the type that was stored.
  if (it == nucleo_->geridos.end()) return nullptr;
  return it->second;
}

void Aplicacao::definir_tratador_janela(TratadorJanela tratador) const {
  std::lock_guard lock(nucleo_->guarda_janelas);
  nucleo_->tratador_janela = std::move(tratador);
}

Resultado<std::shared_ptr<plataforma::Janela>> Aplicacao::criar_janela(
    const plataforma::DescricaoJanela& descricao) const {
  if (!nucleo_->servicos.janelas) return std::unexpected(erro_simples("sem fábrica de janelas"));
  // The window holds the core weakly: the core holds the window.
  std::weak_ptr<Nucleo> fraco = nucleo_;
  auto janela = nucleo_->servicos.janelas->criar(
      descricao, [fraco](plataforma::Janela& j, plataforma::EventoJanela& e) {
        auto nucleo = fraco.lock();
        if (!nucleo) return;
        TratadorJanela tratador;
        {
          // The handler is copied under the lock and called after its release. Called inside, a
          // handler that asks for a window by label would wait on the mutex its own thread already
          // holds.
          std::lock_guard lock(nucleo->guarda_janelas);
          tratador = nucleo->tratador_janela;
        }
        if (!tratador) return;
        // This handle owns a share of the core, so the core outlives the handler's call even if
        // the other handles go away meanwhile.
        Aplicacao app(nucleo);
        tratador(app, j, e);
      });
  if (!janela) return std::unexpected(erro_simples(janela.error()));
  // Locked only once the window is built, because an event raised during creation takes the same
  // mutex. Until the push below, `janela` does not find the new window.
  std::lock_guard lock(nucleo_->guarda_janelas);
  nucleo_->janelas.push_back(*janela);
  return *janela;
}

std::shared_ptr<plataforma::Janela> Aplicacao::janela(std::string_view rotulo) const {
  std::lock_guard lock(nucleo_->guarda_janelas);
  // Labels are not checked for duplicates at registration; the window registered first is the one
  // returned.
  for (const auto& j : nucleo_->janelas)
    if (j->rotulo() == rotulo) return j;
  return nullptr;
}

std::vector<std::shared_ptr<plataforma::Janela>> Aplicacao::janelas() const {
  std::lock_guard lock(nucleo_->guarda_janelas);
  // Returns a copy, so the caller can go through the windows without the lock while others are
  // added.
  return nucleo_->janelas;
}

bool Aplicacao::publicar(std::function<void()> tarefa) const {
  return nucleo_->servicos.laco->publicar(std::move(tarefa));
}

bool Aplicacao::executar_e_esperar(std::function<void()> tarefa) const {
  return plataforma::executar_e_esperar(*nucleo_->servicos.laco, std::move(tarefa));
}

void Aplicacao::sair(int codigo) const {
  nucleo_->servicos.laco->sair(codigo);
}

plataforma::LacoPrincipal& Aplicacao::laco() const {
  return *nucleo_->servicos.laco;
}

plataforma::Notificador& Aplicacao::notificador() const {
  return *nucleo_->servicos.notificador;
}

std::expected<std::filesystem::path, std::string> Aplicacao::pasta_dados() const {
  // Calling an empty std::function would throw, so an absent resolver is turned into an error text
  // here.
  if (!nucleo_->servicos.pasta_dados) return std::unexpected("pasta de dados desconhecida");
  return nucleo_->servicos.pasta_dados();
}

std::expected<std::filesystem::path, std::string> Aplicacao::pasta_local() const {
  if (!nucleo_->servicos.pasta_local) return std::unexpected("pasta local desconhecida");
  return nucleo_->servicos.pasta_local();
}

const OperacoesFicheiros& Aplicacao::ficheiros() const {
  return nucleo_->servicos.ficheiros;
}

const std::vector<std::string>& Aplicacao::argumentos() const {
  return nucleo_->servicos.argumentos;
}

const std::shared_ptr<const manifesto::ApplicationManifest>& Aplicacao::contexto() const {
  return nucleo_->servicos.contexto;
}

const Servicos& Aplicacao::servicos() const {
  return nucleo_->servicos;
}

boost::asio::io_context& Aplicacao::tempo_execucao() const {
  // Held through the whole set-up, so threads asking at the same time get one context and one set
  // of threads.
  std::lock_guard lock(nucleo_->guarda_execucao);
  if (!nucleo_->execucao) {
    // A setting of 0 or less still gives one thread; without any, posted work would never run.
    const int fios = std::max(1, nucleo_->servicos.fios_execucao);
    nucleo_->execucao = std::make_unique<boost::asio::io_context>(fios);
    // Without the guard, run() would return as soon as no work was pending and the threads would
    // end early.
    nucleo_->trabalho.emplace(nucleo_->execucao->get_executor());
    for (int i = 0; i < fios; ++i)
      nucleo_->fios.emplace_back([io = nucleo_->execucao.get()] { io->run(); });
  }
  return *nucleo_->execucao;
}

void Aplicacao::parar_tempo_execucao() const {
  std::vector<std::thread> fios;
  {
    std::lock_guard lock(nucleo_->guarda_execucao);
    if (!nucleo_->execucao) return;
    nucleo_->trabalho.reset();
    nucleo_->execucao->stop();
    // The threads are taken out so that the joins happen without the lock; a task still finishing
    // may call tempo_execucao meanwhile. Call this from outside the run-time, since a thread
    // cannot join itself. The stopped context stays in place, so later requests return it and
    // start no new threads.
    fios = std::move(nucleo_->fios);
  }
  for (auto& f : fios)
    if (f.joinable()) f.join();
}

}  // namespace pratovia::desktop
