#pragma once

// A deliberately plain HTTP/1.1 client over raw sockets, so that tests can send exactly the
// bytes they mean (malformed requests included) to the program's local server.
//
// Every socket is closed with a reset (SO_LINGER 0): neither side lingers in TIME_WAIT. A
// restarted program binds its port over its own TIME_WAIT anyway (its listener sets
// SO_REUSEADDR); the program tests check that with connections closed the ordinary way.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pratovia::e2e {

struct RespostaHttp {
  int estado = 0;
  std::string cabecalhos;  // the header block as received, without the status line
  std::string corpo;

  // The value of the first header of this name (case-insensitive), trimmed.
  std::optional<std::string> cabecalho(std::string_view nome) const;
};

// A connected socket to 127.0.0.1:<porta>, reset when it goes.
class Ligacao {
 public:
  explicit Ligacao(std::uint16_t porta,
                   std::chrono::milliseconds prazo = std::chrono::milliseconds(10000));
  ~Ligacao();
  Ligacao(const Ligacao&) = delete;
  Ligacao& operator=(const Ligacao&) = delete;

  bool ligada() const { return fd_ >= 0; }
  // Sends every byte; false once the connection failed.
  bool enviar(std::string_view bytes);
  // Reads one response: the headers, then the body by Content-Length, chunks or the close.
  std::optional<RespostaHttp> ler_resposta();
  // True when the peer closed (or reset) the connection within `prazo`.
  bool fechada_pelo_outro(std::chrono::milliseconds prazo);

 private:
  bool ler_mais();
  int fd_ = -1;
  std::string recebido_;
};

// One request on a new connection, as given, byte for byte; the response, or nothing when
// the connection failed or no complete response came within `prazo`.
std::optional<RespostaHttp> enviar_bruto(
    std::uint16_t porta, std::string_view pedido,
    std::chrono::milliseconds prazo = std::chrono::milliseconds(10000));

// A well-formed request: Host 127.0.0.1:<porta>, Connection close, Content-Length, and a JSON
// content type when there is a body; `extra` lines ("Name: value") are added as given.
std::string montar_pedido(std::uint16_t porta, std::string_view metodo, std::string_view alvo,
                          std::string_view corpo = {}, const std::vector<std::string>& extra = {});

std::optional<RespostaHttp> pedir(std::uint16_t porta, std::string_view metodo,
                                  std::string_view alvo, std::string_view corpo = {},
                                  const std::vector<std::string>& extra = {});

}  // namespace pratovia::e2e
