// The HTTP client's connections: curl's callbacks that open and close every socket of the
// client and that run on the connection a request is about to go out on, new or pooled. Here
// a connection is refused (`ligacao_permitida`), an idle pooled one that already holds bytes
// or its peer's end of stream is dropped, and the request sent again on a new connection.
// Apart so that "why was this connection not reused" has one place to look. The callbacks
// are set on each transfer in Nucleo::adicionar (cliente_web_pedidos.cpp), and a dropped
// connection comes back here from Nucleo::recolher_concluidas (cliente_web_curl.cpp).

#include "core/estado/cliente_web_interno.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pratovia::detalhe_cliente_web {

namespace {

std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> endereco_de(
    sockaddr const* endereco, std::size_t tamanho) {
  if (endereco->sa_family == AF_INET && tamanho >= sizeof(sockaddr_in)) {
    auto const* a = reinterpret_cast<sockaddr_in const*>(endereco);
    return std::pair{
        boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr))),
        ntohs(a->sin_port)};
  }
  if (endereco->sa_family == AF_INET6 && tamanho >= sizeof(sockaddr_in6)) {
    auto const* a = reinterpret_cast<sockaddr_in6 const*>(endereco);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
    return std::pair{boost::asio::ip::address(boost::asio::ip::address_v6(bytes, a->sin6_scope_id)),
                     ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

// Opens every socket of the client, so that it knows each connection's socket, pooled ones
// included; when the request says which addresses it accepts, only for one of those.
curl_socket_t abrir_socket(void* dados, curlsocktype, curl_sockaddr* endereco) {
  auto* t = static_cast<Transferencia*>(dados);
  auto const& permitida = t->pedido.ligacao_permitida;
  if (permitida) {
    auto destino = endereco_de(&endereco->addr, endereco->addrlen);
    if (!destino || !permitida(destino->first, destino->second)) return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      ::socket(endereco->family, endereco->socktype | SOCK_CLOEXEC, endereco->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  t->nucleo.load()->sockets.insert(fd);
  t->abertas.push_back(fd);
  return fd;
}

// Curl closes a connection long after the transfer that opened it; the client outlives them all.
int fechar_socket(void* dados, curl_socket_t fd) {
  static_cast<Nucleo*>(dados)->sockets.erase(fd);
  return ::close(fd);
}

namespace {

// The socket of the connection from this local port to that address (curl names the connection
// only by its addresses), or none.
std::optional<curl_socket_t> socket_da_ligacao(Nucleo const& nucleo, int porta_local,
                                               boost::asio::ip::address const& ip_remoto,
                                               int porta_remota) {
  for (curl_socket_t fd : nucleo.sockets) {
    sockaddr_storage local{};
    sockaddr_storage remoto{};
    socklen_t tl = sizeof(local);
    socklen_t tr = sizeof(remoto);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &tl) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remoto), &tr) != 0)
      continue;
    auto l = endereco_de(reinterpret_cast<sockaddr const*>(&local), tl);
    auto r = endereco_de(reinterpret_cast<sockaddr const*>(&remoto), tr);
    if (l && r && l->second == porta_local && r->first == ip_remoto && r->second == porta_remota)
      return fd;
  }
  return std::nullopt;
}

// Whether an idle connection already holds something: bytes nobody asked for (a 408 or 400 a
// server or balancer writes at its idle timeout, a stray answer) or its peer's end of stream.
// Either would be read as the answer of the request about to be sent.
bool tem_algo_por_ler(curl_socket_t fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // a byte, or 0 for the end of stream
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

// Called for every request of the transfer (redirects too) on the connection it will use,
// just before the request is sent.
int antes_do_pedido(void* dados, char* ip_remoto, char*, int porta_remota, int porta_local) {
  auto* t = static_cast<Transferencia*>(dados);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(ip_remoto ? ip_remoto : "", ec);
  if (auto const& permitida = t->pedido.ligacao_permitida) {
    if (ec || porta_remota < 0 || porta_remota > 65535 ||
        !permitida(ip, static_cast<std::uint16_t>(porta_remota))) {
      t->ligacao_recusada = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (ec) return CURL_PREREQFUNC_OK;
  Nucleo const& nucleo = *t->nucleo.load();
  auto fd = socket_da_ligacao(nucleo, porta_local, ip, porta_remota);
  // A connection opened for this request has had no time to go stale; one curl watches for
  // another transfer now (several HTTP/2 requests share it) holds that transfer's bytes.
  if (!fd || std::find(t->abertas.begin(), t->abertas.end(), *fd) != t->abertas.end() ||
      nucleo.tomadas.contains(*fd))
    return CURL_PREREQFUNC_OK;
  if (tem_algo_por_ler(*fd)) {
    // Aborting before anything is sent makes curl close this connection.
    t->ligacao_velha = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::optional<ResultadoWeb> Nucleo::repetir_em_ligacao_nova(
    std::shared_ptr<Transferencia> const& t) {
  // Whatever waited there was no answer to this request: it goes again, on a connection of
  // its own, never one from the pool.
  curl_multi_remove_handle(multi, t->easy);
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  t->ligacao_velha = false;
  if (auto falha = reenviar(t)) return std::unexpected(std::move(*falha));
  return std::nullopt;
}

}  // namespace pratovia::detalhe_cliente_web
