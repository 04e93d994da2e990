#pragma once

// An HTTP/1.1 peer for tests that writes raw bytes, also on a connection where no request is
// waiting: what a server or a balancer does at its idle timeout ("408" or "400" with
// "Connection: close"), or a stray answer nobody asked for.
//
//   pratovia::testing::ServidorCru par;
//   par.responder([](auto const& p) { return pratovia::testing::resposta_crua(200, "{}"); });
//   ... a request to par.url("/x") ends; its connection waits in the client's pool ...
//   par.escrever_sem_pedido(1, pratovia::testing::resposta_crua(201, R"({"_id":"F"})"));
//
// Connections are kept open until the client closes them or the test ends one; each request
// on them is recorded and answered by the handler's bytes, sent as they are. On 127.0.0.1 and an
// ephemeral port; every member is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/test_http_server.hpp"

namespace pratovia::testing {

// "HTTP/1.1 <estado> X", Content-Type application/json, Content-Length, `extra` (whole header
// lines, each ending in "\r\n"), then `corpo`.
std::string resposta_crua(unsigned estado, std::string_view corpo, std::string_view extra = {});

class ServidorCru {
 public:
  // The reply's bytes for one request.
  using Resposta = std::function<std::string(RecordedRequest const&)>;

  // Answers every request 200 "{}" until `responder` is called.
  ServidorCru();
  ~ServidorCru();
  ServidorCru(ServidorCru const&) = delete;
  ServidorCru& operator=(ServidorCru const&) = delete;

  std::uint16_t porta() const;
  // "http://127.0.0.1:<porta>" followed by `caminho`.
  std::string url(std::string_view caminho = "") const;

  void responder(Resposta resposta);

  // Every request in arrival order; `connection` counts connections from 1, in accept order.
  std::vector<RecordedRequest> pedidos() const;
  std::size_t ligacoes_aceites() const;
  bool esperar_pedidos(std::size_t n, std::chrono::milliseconds limite) const;
  // Waits until the client has closed connection `ligacao`.
  bool esperar_fecho(std::size_t ligacao, std::chrono::milliseconds limite) const;

  // Writes `bytes` on connection `ligacao` (which must wait for a request now), and with
  // `fechar` ends the server's side of it: a request sent there afterwards is never read.
  // Returns once the client's end has acknowledged all of it, so the bytes (and the end of
  // stream) already wait in the client's socket; false when that did not happen in time.
  bool escrever_sem_pedido(std::size_t ligacao, std::string bytes, bool fechar = false,
                           std::chrono::milliseconds limite = std::chrono::seconds(10));

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace pratovia::testing
