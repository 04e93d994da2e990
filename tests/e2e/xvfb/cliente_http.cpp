/*
 * Speaks HTTP/1.1 over a blocking loopback TCP socket, with requests written as raw bytes so that
 * callers control exactly what is sent. A connection is opened by the constructor, written with
 * enviar and read with ler_resposta, which takes one response at a time out of recebido_, the
 * buffer of bytes received but not yet consumed. The free functions at the end build a request and
 * use one connection for each exchange. Failures come back as false or an empty optional, without
 * a reason.
 */
#include "tests/e2e/xvfb/cliente_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace pratovia::e2e {

namespace {

// ASCII case is ignored because header names are case-insensitive. The casts matter: tolower is
// undefined for negative char values.
bool mesmo_nome(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string aparado(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r'))
    t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// The first header with that name wins, and lines without a colon are skipped.
std::optional<std::string> RespostaHttp::cabecalho(std::string_view nome) const {
  std::string_view resto = cabecalhos;
  while (!resto.empty()) {
    const auto fim = resto.find("\r\n");
    const std::string_view linha = resto.substr(0, fim);
    // The last line carries no CRLF, as ler_resposta cuts the block before the blank line, so a
    // missing CRLF means the end.
    resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 2);
    const auto dois_pontos = linha.find(':');
    if (dois_pontos != std::string_view::npos && mesmo_nome(linha.substr(0, dois_pontos), nome))
      return aparado(linha.substr(dois_pontos + 1));
  }
  return std::nullopt;
}

Ligacao::Ligacao(std::uint16_t porta, std::chrono::milliseconds prazo) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Splits the milliseconds: 1500 becomes 1 s and 500000 µs. The limit applies to each socket
  // call, not to a whole response.
  timeval t{static_cast<time_t>(prazo.count() / 1000),
            static_cast<suseconds_t>((prazo.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // -1 marks a connection that never opened; the other methods test for it.
    fd_ = -1;
  }
}

Ligacao::~Ligacao() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close reset the connection at once, dropping unsent data,
  // instead of closing it gradually.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
}

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of a SIGPIPE that would end the process.
bool Ligacao::enviar(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// The peer's close, an error and an elapsed time limit all give false, so callers cannot tell them
// apart.
bool Ligacao::ler_mais() {
  char bloco[16384];
  const ssize_t n = ::recv(fd_, bloco, sizeof bloco, 0);
  if (n <= 0) return false;
  recebido_.append(bloco, static_cast<std::size_t>(n));
  return true;
}

std::optional<RespostaHttp> Ligacao::ler_resposta() {
  if (fd_ < 0) return std::nullopt;
  std::size_t fim_cabecalhos;
  while ((fim_cabecalhos = recebido_.find("\r\n\r\n")) == std::string::npos)
    if (!ler_mais()) return std::nullopt;
  // This view points into recebido_ and dangles once ler_mais grows it, so the status and headers
  // are copied into r before the body is read.
  const std::string_view bloco(recebido_.data(), fim_cabecalhos);
  // "HTTP/1.1 " takes 9 characters and the status code the next 3, hence the minimum of 12.
  if (!bloco.starts_with("HTTP/1.1 ") || bloco.size() < 12) return std::nullopt;
  RespostaHttp r;
  r.estado = std::atoi(std::string(bloco.substr(9, 3)).c_str());
  const auto fim_linha = bloco.find("\r\n");
  if (fim_linha != std::string_view::npos) r.cabecalhos = std::string(bloco.substr(fim_linha + 2));
  std::size_t pos = fim_cabecalhos + 4;

  const auto comprimento = r.cabecalho("Content-Length");
  const auto transferencia = r.cabecalho("Transfer-Encoding");
  if (comprimento) {
    const std::size_t n = std::strtoull(comprimento->c_str(), nullptr, 10);
    while (recebido_.size() < pos + n)
      if (!ler_mais()) return std::nullopt;
    r.corpo = recebido_.substr(pos, n);
    pos += n;
  } else if (transferencia && mesmo_nome(*transferencia, "chunked")) {
    for (;;) {
      std::size_t fim;
      while ((fim = recebido_.find("\r\n", pos)) == std::string::npos)
        if (!ler_mais()) return std::nullopt;
      // Chunk sizes are hexadecimal, and parsing stops at the first other character. For
      // "5\r\nhello\r\n" at position 0, n is 5, pos moves to 3, 10 bytes are awaited and pos ends
      // at 10.
      const std::size_t n = std::strtoull(recebido_.c_str() + pos, nullptr, 16);
      pos = fim + 2;
      while (recebido_.size() < pos + n + 2)
        if (!ler_mais()) return std::nullopt;
      r.corpo += recebido_.substr(pos, n);
      pos += n + 2;
      // Checked after advancing, so the empty line that follows the zero chunk is consumed too.
      if (n == 0) break;
    }
  } else {
    while (ler_mais()) {
    }
    r.corpo = recebido_.substr(pos);
    pos = recebido_.size();
  }
  // Bytes past this response stay buffered for the next call on the same connection.
  recebido_.erase(0, pos);
  return r;
}

// Data arriving meanwhile is read and discarded; only an end of stream or an error counts as
// closed.
bool Ligacao::fechada_pelo_outro(std::chrono::milliseconds prazo) {
  if (fd_ < 0) return true;
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (std::chrono::steady_clock::now() < fim) {
    pollfd p{fd_, POLLIN, 0};
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    // At least 1 ms, since a remainder rounded down to 0 would make poll return at once and the
    // loop spin.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, falta.count()))) <= 0) continue;
    char bloco[4096];
    const ssize_t n = ::recv(fd_, bloco, sizeof bloco, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
  return false;
}

std::optional<RespostaHttp> enviar_bruto(std::uint16_t porta, std::string_view pedido,
                                         std::chrono::milliseconds prazo) {
  Ligacao l(porta, prazo);
  if (!l.ligada() || !l.enviar(pedido)) return std::nullopt;
  return l.ler_resposta();
}

std::string montar_pedido(std::uint16_t porta, std::string_view metodo, std::string_view alvo,
                          std::string_view corpo, const std::vector<std::string>& extra) {
  std::string p = std::string(metodo) + " " + std::string(alvo) + " HTTP/1.1\r\n";
  p += "Host: 127.0.0.1:" + std::to_string(porta) + "\r\nConnection: close\r\n";
  // "Content-Type" has 12 characters, and substr simply returns less for a shorter line.
  const bool tipo_dado = std::ranges::any_of(
      extra, [](const std::string& l) { return mesmo_nome(l.substr(0, 12), "Content-Type"); });
  if (!corpo.empty() && !tipo_dado) p += "Content-Type: application/json\r\n";
  for (const auto& l : extra) p += l + "\r\n";
  // A POST or PUT without a body still states a length of 0.
  if (!corpo.empty() || metodo == "POST" || metodo == "PUT")
    p += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
  p += "\r\n";
  p += corpo;
  return p;
}

std::optional<RespostaHttp> pedir(std::uint16_t porta, std::string_view metodo,
                                  std::string_view alvo, std::string_view corpo,
                                  const std::vector<std::string>& extra) {
  return enviar_bruto(porta, montar_pedido(porta, metodo, alvo, corpo, extra));
}

}  // namespace pratovia::e2e
