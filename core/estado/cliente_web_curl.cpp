// The HTTP client's engine: one libcurl multi handle driven by Boost.Asio on the client's own
// thread. Curl says which sockets to watch and when to wake it (ao_socket, ao_temporizador),
// Asio waits and hands the events back (armar, acao, acao_tempo), and every finished transfer
// is collected here (recolher_concluidas): ended, or handed back for its next request when a
// redirect is followed or a stale pooled connection was dropped. Apart because it is the
// machinery under every request, with no rule of its own about what a request or an answer
// may be.

#include "core/estado/cliente_web_interno.hpp"

#include "core/log/log.hpp"

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace pratovia {

namespace asio = boost::asio;

namespace detalhe_cliente_web {

[[noreturn]] void invariante_quebrada(char const* mensagem) {
  log::erro("pratovia_core::cliente_web", mensagem);
  std::abort();
}

namespace {

void iniciar_curl_global() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      invariante_quebrada("curl_global_init falhou");
  });
}

}  // namespace

// One socket that curl asked us to watch. Curl owns the descriptor; the Asio
// object only borrows it and is released (never closed) when curl is done with it.
struct Tomada {
  explicit Tomada(asio::io_context& io, curl_socket_t fd) : descritor(io), fd(fd) {}
  asio::posix::stream_descriptor descritor;
  curl_socket_t fd;
  bool viva = true;
  bool quer_ler = false;
  bool quer_escrever = false;
  bool espera_leitura = false;
  bool espera_escrita = false;
};

namespace {

int ao_socket(CURL*, curl_socket_t fd, int o_que, void* dados, void* dados_socket) {
  auto* nucleo = static_cast<Nucleo*>(dados);
  auto* tomada = static_cast<Tomada*>(dados_socket);
  if (o_que == CURL_POLL_REMOVE) {
    // Curl calls this before it closes the descriptor: stop watching it now.
    auto it = nucleo->tomadas.find(fd);
    if (it != nucleo->tomadas.end()) {
      it->second->viva = false;
      it->second->descritor.release();
      nucleo->tomadas.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Tomada> atual;
  if (!tomada) {
    atual = std::make_shared<Tomada>(nucleo->io, fd);
    boost::system::error_code ec;
    atual->descritor.assign(fd, ec);
    if (ec) return -1;
    nucleo->tomadas[fd] = atual;
    curl_multi_assign(nucleo->multi, fd, atual.get());
  } else {
    atual = nucleo->tomadas.at(fd);
  }
  atual->quer_ler = (o_que & CURL_POLL_IN) != 0;
  atual->quer_escrever = (o_que & CURL_POLL_OUT) != 0;
  nucleo->armar(atual);
  return 0;
}

int ao_temporizador(CURLM*, long ms, void* dados) {
  auto* nucleo = static_cast<Nucleo*>(dados);
  if (ms < 0) {
    nucleo->temporizador.cancel();
    return 0;
  }
  nucleo->temporizador.expires_after(std::chrono::milliseconds(ms));
  nucleo->temporizador.async_wait([nucleo](boost::system::error_code ec) {
    if (!ec) nucleo->acao_tempo();
  });
  return 0;
}

}  // namespace

Nucleo::~Nucleo() {
  if (fio.joinable()) {
    if (fio.get_id() == std::this_thread::get_id())
      invariante_quebrada("o cliente HTTP foi destruído no seu próprio fio");
    asio::post(io, [this] { encerrar(); });
    trabalho.reset();
    fio.join();
  } else {
    encerrar();
  }
}

void Nucleo::encerrar() {
  for (auto& [easy, t] : ativas) curl_multi_remove_handle(multi, easy);
  ativas.clear();
  if (multi) curl_multi_cleanup(multi);  // closes the idle connections (through ao_socket)
  multi = nullptr;
  if (partilha) curl_share_cleanup(partilha);
  partilha = nullptr;
  for (auto& [fd, tomada] : tomadas) {
    tomada->viva = false;
    tomada->descritor.release();
  }
  tomadas.clear();
  temporizador.cancel();
}

void Nucleo::armar(std::shared_ptr<Tomada> const& tomada) {
  if (!tomada->viva) return;
  if (tomada->quer_ler && !tomada->espera_leitura) {
    tomada->espera_leitura = true;
    tomada->descritor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [this, tomada](boost::system::error_code ec) {
                                   tomada->espera_leitura = false;
                                   if (ec || !tomada->viva) return;
                                   if (tomada->quer_ler) acao(tomada, CURL_CSELECT_IN);
                                   armar(tomada);
                                 });
  }
  if (tomada->quer_escrever && !tomada->espera_escrita) {
    tomada->espera_escrita = true;
    tomada->descritor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, tomada](boost::system::error_code ec) {
                                   tomada->espera_escrita = false;
                                   if (ec || !tomada->viva) return;
                                   if (tomada->quer_escrever) acao(tomada, CURL_CSELECT_OUT);
                                   armar(tomada);
                                 });
  }
  // Asio's reactor is edge-triggered; that is enough because curl reads until the socket
  // would block, or sets a zero timeout when it stops early with data left.
}

void Nucleo::acao(std::shared_ptr<Tomada> const& tomada, int mascara) {
  if (!multi) return;
  int correndo = 0;
  curl_multi_socket_action(multi, tomada->fd, mascara, &correndo);
  recolher_concluidas();
}

void Nucleo::acao_tempo() {
  if (!multi) return;
  int correndo = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &correndo);
  recolher_concluidas();
}

void Nucleo::recolher_concluidas() {
  int restantes = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &restantes)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = ativas.find(easy);
    if (it == ativas.end()) invariante_quebrada("transferência concluída desconhecida");
    auto t = it->second;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t->ligacao_velha) {
      auto fim = repetir_em_ligacao_nova(t);
      if (!fim) continue;  // sent again on a new connection
      terminar(std::move(t), std::move(*fim));
      continue;
    }
    if (rc == CURLE_OK && t->redireciona_aqui) {
      auto fim = redirecionar(t);
      if (!fim) continue;  // sent again to the new address
      terminar(std::move(t), std::move(*fim));
      continue;
    }
    ResultadoWeb resultado = [&]() -> ResultadoWeb {
      if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->parou_nos_cabecalhos)) {
        long estado = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &estado);
        if (estado > 0) t->resposta.estado = static_cast<unsigned>(estado);
        return std::move(t->resposta);
      }
      if (rc == CURLE_WRITE_ERROR && t->corpo_recusado)
        return std::unexpected(erro(TipoErroWeb::corpo_demasiado_grande,
                                    fmt::format("a resposta de {} excede {} bytes", t->anfitriao,
                                                *t->pedido.tamanho_maximo_corpo)));
      return std::unexpected(erro_de_curl(*t, rc));
    }();
    terminar(std::move(t), std::move(resultado));
  }
}

// Hands the transfer, already out of the multi handle, back to it for its next request, within
// what is left of its one time limit.
std::optional<ErroWeb> Nucleo::reenviar(std::shared_ptr<Transferencia> const& t) {
  auto restante = std::chrono::duration_cast<std::chrono::milliseconds>(
      t->prazo - std::chrono::steady_clock::now());
  if (restante < std::chrono::milliseconds(1))
    return erro(TipoErroWeb::tempo_esgotado, texto_tempo_esgotado(*t));
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(restante.count()));
  t->resposta = RespostaWeb{};
  t->bloco_final = false;
  t->erro_curl[0] = '\0';
  t->abertas.clear();
  // Same easy handle, so the same method, headers and body go out again.
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK)
    return erro(TipoErroWeb::interno, "não foi possível iniciar o pedido HTTP");
  return std::nullopt;
}

void Nucleo::terminar(std::shared_ptr<Transferencia> t, ResultadoWeb resultado) {
  curl_multi_remove_handle(multi, t->easy);
  ativas.erase(t->easy);
  // The easy handle is tied to this thread's share handle: free it here.
  curl_easy_cleanup(std::exchange(t->easy, nullptr));
  auto concluir = std::move(t->concluir);
  t.reset();
  concluir(std::move(resultado));
}

void Nucleo::cancelar(std::shared_ptr<Transferencia> const& t) {
  if (!ativas.contains(t->easy)) return;
  // Removing an unfinished transfer makes curl close its connection.
  terminar(t, std::unexpected(erro(TipoErroWeb::cancelado, "pedido cancelado")));
}

}  // namespace detalhe_cliente_web

std::expected<ClienteWeb, ErroWeb> criar_cliente_web(OpcoesClienteWeb opcoes) {
  using detalhe_cliente_web::erro;
  using detalhe_cliente_web::iniciar_curl_global;
  using detalhe_cliente_web::Nucleo;
  iniciar_curl_global();
  auto nucleo = std::make_shared<Nucleo>(std::move(opcoes));
  nucleo->multi = curl_multi_init();
  nucleo->partilha = curl_share_init();
  if (!nucleo->multi || !nucleo->partilha)
    return std::unexpected(erro(TipoErroWeb::interno, "não foi possível criar o cliente HTTP"));
  // Used from the client's thread only, so the share needs no lock callbacks.
  curl_share_setopt(nucleo->partilha, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(nucleo->multi, CURLMOPT_SOCKETFUNCTION, detalhe_cliente_web::ao_socket);
  curl_multi_setopt(nucleo->multi, CURLMOPT_SOCKETDATA, nucleo.get());
  curl_multi_setopt(nucleo->multi, CURLMOPT_TIMERFUNCTION, detalhe_cliente_web::ao_temporizador);
  curl_multi_setopt(nucleo->multi, CURLMOPT_TIMERDATA, nucleo.get());
  curl_multi_setopt(nucleo->multi, CURLMOPT_MAXCONNECTS, 16L);
  try {
    nucleo->fio = std::thread([n = nucleo.get()] { n->io.run(); });
  } catch (std::system_error const& e) {
    return std::unexpected(
        erro(TipoErroWeb::interno, "não foi possível iniciar o cliente HTTP", e.what()));
  }
  return ClienteWeb{std::move(nucleo)};
}

}  // namespace pratovia
