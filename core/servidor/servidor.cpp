#include "core/servidor/servidor.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/execucao/corrotinas.hpp"
#include "core/log/log.hpp"
#include "core/servidor/admissao.hpp"
#include "core/servidor/conexao.hpp"
#include "core/servidor/utilizador_proprio.hpp"
#include "core/texto.hpp"
#include "platform/descritores.hpp"
#include "platform/porta_gemea.hpp"

namespace pratovia {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view ALVO_LOG = "pratovia_core::servidor";
constexpr auto como_tupla = asio::as_tuple(asio::use_awaitable);

// Children that the program starts (the web view's processes, the dashboard, the browser that
// the URL opener starts) must not inherit the server's sockets: a listener held by a browser
// that outlives the program would keep the port, and a restarted program would move up.
void fechar_ao_executar(int descritor) {
  ::fcntl(descritor, F_SETFD, ::fcntl(descritor, F_GETFD) | FD_CLOEXEC);
}

// SO_REUSEADDR, so that a restart binds the port that its last run's connections hold in
// TIME_WAIT (the server closes first, at quit or at a kill): without it every quick restart
// moves one port up. On Linux the option lets a bind through only beside sockets that are not
// listening and set it too: a port with a listener, or with a socket bound without it, stays
// its owner's, and sharing a listening port would need SO_REUSEPORT. The [::1] twin goes
// without it: it is there to keep every other bind off that address.
boost::system::error_code abrir_escuta(tcp::acceptor& escuta, std::uint16_t porta) {
  boost::system::error_code ec;
  escuta.open(tcp::v4(), ec);
  if (!ec) fechar_ao_executar(escuta.native_handle());
  if (!ec) escuta.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) escuta.bind(tcp::endpoint(asio::ip::address_v4::loopback(), porta), ec);
  if (!ec) escuta.listen(FILA_ESCUTA, ec);
  if (ec) {
    boost::system::error_code ignorado;
    escuta.close(ignorado);
  }
  return ec;
}

// The port counts as free only when its [::1] twin is free too: clients that reach the server
// by the name localhost try ::1 first. The twin is held for as long as the listener serves.
boost::system::error_code abrir_com_gemea(tcp::acceptor& escuta, std::uint16_t porta,
                                          std::optional<plataforma::PortaGemea>& gemea) {
  if (auto ec = abrir_escuta(escuta, porta)) return ec;
  boost::system::error_code ec;
  const std::uint16_t ligada = escuta.local_endpoint(ec).port();
  auto reservada = plataforma::reservar_gemea(ligada);
  if (!ec && reservada) {
    gemea = std::move(*reservada);
    return {};
  }
  if (!reservada)
    ec = boost::system::error_code(reservada.error().value(), boost::system::generic_category());
  boost::system::error_code ignorado;
  escuta.close(ignorado);
  return ec;
}

// The pause after the process or the system ran out of descriptors at accept: short, since
// connections end all the time, and long enough that the loop does not spin.
constexpr auto PAUSA_ESCASSEZ = std::chrono::milliseconds(50);

// Connections taken one after the other without going back to the run-time.
constexpr int ACEITES_SEGUIDOS = 64;

bool sem_descritores(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Out of descriptors: the spare is freed so that the connection at the head of the queue can
// be accepted and closed (its client sees the close at once rather than waiting), then taken
// again. The listener is non-blocking once an asynchronous accept ran on it.
void largar_pendente(int escuta, plataforma::ReservaDescritores& sobressalente) {
  sobressalente.libertar();
  const int pendente = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (pendente >= 0) responder_e_fechar(pendente, bytes_servidor_cheio());
  (void)sobressalente.completar();
}

// The descriptor of an accepted socket, taken from Asio to be answered and closed by hand.
int largar_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  const int descritor = socket.release(ec);
  if (!ec) return descritor;
  socket.close(ec);
  return -1;
}

bool falha_passageira(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

struct ControloServidor {
  std::shared_ptr<tcp::acceptor> escuta;
};

void ServidorIniciado::parar() const {
  if (!controlo) return;
  auto escuta = controlo->escuta;
  asio::post(escuta->get_executor(), [escuta] {
    boost::system::error_code ignorado;
    escuta->close(ignorado);
  });
}

asio::awaitable<Resultado<ServidorIniciado>> iniciar_servidor(EstadoPartilhado estado,
                                                              PrazosConexao prazos) {
  auto router = montar_rotas(estado);
  const std::uint32_t base = estado.configuracao->porta;
  auto executor = co_await asio::this_coro::executor;

  // The listener lives on a strand, so that parar() from another thread cannot race the
  // accept loop.
  auto escuta = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
  boost::system::error_code ultimo_erro;
  std::optional<plataforma::PortaGemea> gemea;
  bool aberta = false;
  for (std::uint32_t k = 0; k < PORTAS_CANDIDATAS && base + k <= 65535; ++k) {
    // With base 0 each try asks the system again: ports 1 to 9 are not candidates.
    const std::uint32_t candidata = base == 0 ? 0 : base + k;
    ultimo_erro = abrir_com_gemea(*escuta, static_cast<std::uint16_t>(candidata), gemea);
    if (!ultimo_erro) {
      aberta = true;
      break;
    }
    if (candidata != 0 && ultimo_erro.value() == EADDRINUSE)
      avisar_se_de_outra_conta(static_cast<std::uint16_t>(candidata));
  }
  if (!aberta) {
    const std::uint32_t fim = std::min<std::uint32_t>(base + PORTAS_CANDIDATAS - 1, 65535);
    co_return std::unexpected(erro_simples(
        fmt::format("não foi possível abrir o servidor local nas portas {}\u2013{}: {}", base, fim,
                    tornar_utf8_valido(ultimo_erro.message()))));
  }

  // With base 0 the system chose the port: the one clients connect to is the bound one.
  boost::system::error_code ec;
  const std::uint16_t porta = escuta->local_endpoint(ec).port();
  definir_porta_escuta(estado, porta);
  log::info(ALVO_LOG, "servidor local do Pratovia à escuta", {{"porta", porta}});
  // The twin goes with the serve task: dropping the returned value does not free it.
  asio::co_spawn(
      escuta->get_executor(), executar_servidor(escuta, std::move(router), executor, prazos),
      [gemea = std::make_shared<plataforma::PortaGemea>(std::move(*gemea))](std::exception_ptr) {});
  co_return ServidorIniciado{porta, std::make_shared<ControloServidor>(ControloServidor{escuta})};
}

asio::awaitable<void> executar_servidor(std::shared_ptr<tcp::acceptor> escuta,
                                        std::shared_ptr<const Router> router,
                                        asio::any_io_executor conexoes, PrazosConexao prazos) {
  try {
    boost::system::error_code ec_porta;
    const std::uint16_t porta = escuta->local_endpoint(ec_porta).port();
    asio::steady_timer pausa(escuta->get_executor());
    auto avisadas = std::make_shared<RecusasAvisadas>();
    auto lotacao = std::make_shared<LotacaoLigacoes>(
        ligacoes_permitidas(plataforma::limite_descritores().atual));
    // One descriptor kept for the moment the process has none left: freed, it lets the
    // pending connection be accepted and dropped, instead of the listener staying readable
    // for ever with nothing taken from its queue.
    plataforma::ReservaDescritores sobressalente(1);
    AvisoEscassez aviso_escassez;
    // Made now, while memory and descriptors are plenty, not at the first refusal.
    (void)bytes_recusa_outra_conta();
    (void)bytes_servidor_cheio();
    auto admitir = [&](tcp::socket socket) {
      fechar_ao_executar(socket.native_handle());
      // Judged here, before the client can close: a peer that is gone shows inode 0. Another
      // account's connection is answered and closed at once: it never waits for a request and
      // holds no place.
      if (!admitir_par(socket.native_handle(), *avisadas)) {
        responder_e_fechar(largar_socket(socket), bytes_recusa_outra_conta());
        return;
      }
      auto vaga = LotacaoLigacoes::ocupar(lotacao);
      if (!vaga) {
        responder_e_fechar(largar_socket(socket), bytes_servidor_cheio());
        return;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(
          executor, servir_conexao(std::move(socket), router, porta, prazos),
          [vaga = std::shared_ptr<LotacaoLigacoes::Vaga>(std::move(vaga))](std::exception_ptr) {});
    };
    // After each wake-up the connections already queued are taken without waiting again (a few
    // dozen at a time), so that a flood does not fill the kernel's queue: a handshake dropped
    // there costs its client a second, the user's included.
    boost::system::error_code ec_modo;
    escuta->non_blocking(true, ec_modo);
    int seguidas = 0;
    while (true) {
      // Each connection on a strand of its own: its handler and close watch share the socket.
      tcp::socket socket(asio::make_strand(conexoes));
      boost::system::error_code ec = asio::error::would_block;
      if (!ec_modo && seguidas < ACEITES_SEGUIDOS) escuta->accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        seguidas = 0;
        std::tie(ec) = co_await escuta->async_accept(socket, como_tupla);
      } else {
        ++seguidas;
      }
      if (!escuta->is_open()) co_return;  // stopped by parar()
      if (falha_passageira(ec)) continue;
      if (sem_descritores(ec)) {
        if (aviso_escassez.devido(std::chrono::steady_clock::now()))
          log::erro(ALVO_LOG, fmt::format("accept error: {}", tornar_utf8_valido(ec.message())),
                    {{"ligacoes", static_cast<std::uint64_t>(lotacao->abertas())}});
        largar_pendente(escuta->native_handle(), sobressalente);
        pausa.expires_after(PAUSA_ESCASSEZ);
        co_await pausa.async_wait(como_tupla);
        continue;
      }
      if (ec) {
        log::erro(ALVO_LOG, fmt::format("accept error: {}", tornar_utf8_valido(ec.message())));
        pausa.expires_after(std::chrono::seconds(1));
        co_await pausa.async_wait(como_tupla);
        continue;
      }
      (void)sobressalente.completar();
      // A failure with one connection (no memory for its task, say) drops that connection,
      // never the server.
      try {
        admitir(std::move(socket));
      } catch (const std::exception& e) {
        log::erro(ALVO_LOG, "falha ao aceitar uma ligação",
                  {{"erro", tornar_utf8_valido(e.what())}});
      }
    }
  } catch (const std::exception& e) {
    log::erro(ALVO_LOG, fmt::format("servidor local terminou: {}", tornar_utf8_valido(e.what())));
  }
}

}  // namespace pratovia
