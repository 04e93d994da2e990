/*
 * Builds the shared state and holds the operations on its changing parts: the bound port, the
 * callback slots and the probe cache. criar_estado comes first, because the other functions
 * dereference the pointers it fills. The slots and the cache are each guarded by a mutex that is
 * released before a callback or a network request runs, while the port is a lone atomic.
 */
#include "core/estado/estado.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace pratovia {

std::expected<EstadoPartilhado, Erro> criar_estado(Configuracao configuracao, OpcoesEstado opcoes) {
  // The clock is not moved from here, because it is called again for iniciado_em once everything
  // else is built.
  auto armazenamento = abrir_armazenamento(configuracao.pasta_dados, opcoes.relogio);
  if (!armazenamento) return std::unexpected(std::move(armazenamento.error()));

  OpcoesClienteWeb opcoes_cliente;
  opcoes_cliente.agente = std::string(AGENTE_PRATOVIA);
  opcoes_cliente.tempo_limite =
      std::chrono::duration_cast<std::chrono::milliseconds>(configuracao.tempo_limite_pedido);
  auto cliente = criar_cliente_web(std::move(opcoes_cliente));
  if (!cliente) return std::unexpected(erro_simples(cliente.error().mensagem));

  auto verificacao = std::make_shared<CacheVerificacao>();
  verificacao->relogio = std::move(opcoes.relogio_monotonico);
  // configuracao is moved from in this initializer, so anything needed from it, such as the folder
  // and the time limit, has to be read above.
  EstadoPartilhado estado{
      .armazenamento = std::make_shared<const Armazenamento>(std::move(*armazenamento)),
      .configuracao = std::make_shared<const Configuracao>(std::move(configuracao)),
      .cliente_web = std::move(*cliente),
      .sincronizando = std::make_shared<std::atomic<bool>>(false),
      .encerrando = std::make_shared<std::atomic<bool>>(false),
      .porta_escuta = std::make_shared<PortaEscuta>(),
      .ultima_verificacao = std::move(verificacao),
      .retorno_login = std::make_shared<Ranhura<RetornoLogin>>(),
      .ouvinte = std::make_shared<Ranhura<OuvinteSincronizacao>>(),
      .iniciado_em = opcoes.relogio(),
  };
  return estado;
}

bool definir_porta_escuta(const EstadoPartilhado& estado, std::uint16_t porta) {
  std::uint32_t vazio = 0;
  // Port 0 is never a bound port; keep it meaning "not yet".
  if (porta == 0) return false;
  // The exchange succeeds only while the value is still 0, so of two racing calls just one gets
  // true. After 4317 is stored, a call with 4318 returns false and changes nothing.
  return estado.porta_escuta->valor.compare_exchange_strong(vazio, porta);
}

std::optional<std::uint16_t> ler_porta_escuta(const EstadoPartilhado& estado) {
  const std::uint32_t v = estado.porta_escuta->valor.load();
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

namespace {

template <class F>
void instalar(Ranhura<F>& ranhura, F funcao) {
  // Allocated before the lock is taken, which keeps the locked part down to a pointer swap.
  auto nova = std::make_shared<const F>(std::move(funcao));
  std::shared_ptr<const F> antiga;
  {
    std::lock_guard lock(ranhura.mutex);
    antiga = std::exchange(ranhura.funcao, std::move(nova));
  }
  // `antiga` is released here, outside the lock (its destructor may run arbitrary code).
}

template <class F>
std::shared_ptr<const F> tomar(Ranhura<F>& ranhura) {
  std::lock_guard lock(ranhura.mutex);
  // The returned copy shares ownership, so the callback stays alive through its call even if
  // another thread replaces it meanwhile.
  return ranhura.funcao;
}

}  // namespace

void instalar_retorno_login(const EstadoPartilhado& estado, RetornoLogin retorno) {
  instalar(*estado.retorno_login, std::move(retorno));
}

void instalar_ouvinte(const EstadoPartilhado& estado, OuvinteSincronizacao ouvinte) {
  instalar(*estado.ouvinte, std::move(ouvinte));
}

bool chamar_retorno_login(const EstadoPartilhado& estado, std::string caminho) {
  auto retorno = tomar(*estado.retorno_login);
  // Two cases count as not installed: a slot never filled, and one filled with an empty
  // std::function, which would throw if called.
  if (!retorno || !*retorno) return false;
  (*retorno)(std::move(caminho));
  return true;
}

void notificar_ouvinte(const EstadoPartilhado& estado, EventoSincronizacao evento) {
  auto ouvinte = tomar(*estado.ouvinte);
  if (!ouvinte || !*ouvinte) return;
  (*ouvinte)(std::move(evento));
}

boost::asio::awaitable<bool> verificar_ligacao(EstadoPartilhado estado) {
  CacheVerificacao& cache = *estado.ultima_verificacao;
  {
    // The lock ends with this block because the coroutine may resume on another thread after the
    // co_await, and a mutex must be unlocked by the thread that locked it. Callers that find the
    // cache stale at the same time therefore each send their own probe, and the last to finish
    // sets the entry.
    std::lock_guard lock(cache.mutex);
    if (cache.ultima) {
      const auto agora = cache.relogio();
      const auto idade =
          std::chrono::duration_cast<std::chrono::seconds>(agora - cache.ultima->quando);
      // The age is cut to whole seconds: 9.9 s counts as 9 and is reused, 10.0 s starts a new
      // probe. A clock reading earlier than the stored one also reuses the answer.
      if (agora < cache.ultima->quando || idade < VALIDADE_SONDA) co_return cache.ultima->online;
    }
  }

  PedidoWeb pedido;
  pedido.metodo = "GET";
  pedido.url = estado.configuracao->cloud_url;
  pedido.tempo_limite = std::chrono::duration_cast<std::chrono::milliseconds>(TEMPO_LIMITE_SONDA);
  // Any status counts, so the body is never waited for.
  pedido.apenas_cabecalhos = true;
  auto resposta = co_await pedir(estado.cliente_web, std::move(pedido));
  const bool online = resposta.has_value();
  // A probe its caller gave up on says nothing about the cloud: it is not kept.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none)
    co_return online;

  {
    std::lock_guard lock(cache.mutex);
    cache.ultima = UltimaVerificacao{online, cache.relogio()};
  }
  co_return online;
}

}  // namespace pratovia
