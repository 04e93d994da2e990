#include "desktop/servicos_core.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log/log.hpp"
#include "core/servidor/servidor.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "desktop/aplicacao.hpp"

namespace pratovia::desktop {

namespace {

// The running server, kept in the managed state so that a stop signal can close its listener
// and end the sync worker, which shares its state.
struct ServidorEmServico {
  ServidorIniciado iniciado;
  EstadoPartilhado estado;
};

// A request in flight ends within the client's time limit; a little more for recording it.
constexpr std::chrono::seconds FOLGA_FIM_PEDIDO{2};

}  // namespace

Resultado<std::uint16_t> iniciar_servidor_local(const Aplicacao& app, EstadoPartilhado estado) {
  auto futuro = boost::asio::co_spawn(app.tempo_execucao(), iniciar_servidor(estado),
                                      boost::asio::use_future);
  Resultado<ServidorIniciado> iniciado = std::unexpected(erro_simples("servidor não iniciado"));
  try {
    iniciado = futuro.get();
  } catch (const std::exception& e) {
    return std::unexpected(erro_simples(e.what()));
  }
  if (!iniciado) return std::unexpected(std::move(iniciado.error()));
  const std::uint16_t porta = iniciado->porta;
  app.gerir(std::make_shared<ServidorEmServico>(
      ServidorEmServico{std::move(*iniciado), std::move(estado)}));
  return porta;
}

void iniciar_trabalhador_sincronizacao(EstadoPartilhado estado) {
  iniciar_sincronizacao(std::move(estado));
}

void parar_servicos_core(const Aplicacao& app) {
  auto servidor = app.estado<ServidorEmServico>();
  if (!servidor) return;
  servidor->iniciado.parar();
  const EstadoPartilhado& estado = servidor->estado;
  const auto limite = std::chrono::duration_cast<std::chrono::milliseconds>(
      estado.configuracao->tempo_limite_pedido + FOLGA_FIM_PEDIDO);
  if (!encerrar_sincronizacao(estado, limite))
    log::aviso("pratovia_desktop", "a sincronização em curso não terminou a tempo da saída");
}

}  // namespace pratovia::desktop
