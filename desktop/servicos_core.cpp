#include "desktop/servicos_core.hpp"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/servidor/servidor.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "desktop/aplicacao.hpp"

namespace pratovia::desktop {

namespace {

// The running server, kept in the managed state so that a stop signal can close its listener.
struct ServidorEmServico {
  ServidorIniciado iniciado;
};

}  // namespace

Resultado<std::uint16_t> iniciar_servidor_local(const Aplicacao& app, EstadoPartilhado estado) {
  auto futuro = boost::asio::co_spawn(app.tempo_execucao(), iniciar_servidor(std::move(estado)),
                                      boost::asio::use_future);
  Resultado<ServidorIniciado> iniciado = std::unexpected(erro_simples("servidor não iniciado"));
  try {
    iniciado = futuro.get();
  } catch (const std::exception& e) {
    return std::unexpected(erro_simples(e.what()));
  }
  if (!iniciado) return std::unexpected(std::move(iniciado.error()));
  const std::uint16_t porta = iniciado->porta;
  app.gerir(std::make_shared<ServidorEmServico>(ServidorEmServico{std::move(*iniciado)}));
  return porta;
}

void iniciar_trabalhador_sincronizacao(EstadoPartilhado estado) {
  iniciar_sincronizacao(std::move(estado));
}

void parar_servicos_core(const Aplicacao& app) {
  if (auto servidor = app.estado<ServidorEmServico>()) servidor->iniciado.parar();
}

}  // namespace pratovia::desktop
