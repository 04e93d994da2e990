/*
 * Runs an HTTP server with one accepting thread and one thread per connection, which parses
 * requests, asks the current handler for bytes and sends them unchanged. The handler, the recorded
 * requests and the connection table share one mutex, and a condition variable wakes waiting tests
 * when a request is recorded or a connection's loop ends. A test can also write directly to a
 * connection's socket from its own thread. Connections stay in the table until destruction, so
 * numbers are not reused and descriptors are closed after their threads are joined.
 */
#include "tests/support/servidor_cru.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pratovia::testing {

// `extra` sits just before the blank line, hence the "\r\n" each of its lines must bring. The
// length is in bytes: 2 for "{}".
std::string resposta_crua(unsigned estado, std::string_view corpo, std::string_view extra) {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", estado,
      corpo.size(), extra, corpo);
}

namespace cru {

char minuscula(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string em_minusculas(std::string_view texto) {
  std::string s(texto);
  for (auto& c : s) c = minuscula(c);
  return s;
}

// send may accept part of the bytes, so the view shrinks until it is empty. MSG_NOSIGNAL makes a
// closed peer a false return instead of a SIGPIPE that would by default end the process.
bool enviar_tudo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shared by the table, the serving thread and whoever looks it up; the flags are atomic because
// they are set without the mutex.
struct Ligacao {
  int fd = -1;
  std::size_t numero = 0;
  std::atomic<bool> encerrada{false};  // the server's side was ended by the test
  std::atomic<bool> fechada{false};    // the client closed it
  std::thread fio;
};

}  // namespace cru

using cru::Ligacao;

struct ServidorCru::Estado {
  int escuta = -1;
  std::uint16_t porta = 0;
  std::thread aceitar;
  mutable std::mutex guarda;
  mutable std::condition_variable mudou;
  Resposta resposta = [](RecordedRequest const&) { return resposta_crua(200, "{}"); };
  std::vector<RecordedRequest> pedidos;
  std::map<std::size_t, std::shared_ptr<Ligacao>> ligacoes;
  bool a_parar = false;

  // Body of one connection's thread. `lido` keeps bytes received but not yet consumed, so requests
  // sent back to back are served in turn from the same buffer.
  void servir(std::shared_ptr<Ligacao> l) {
    std::string lido;
    char bloco[16 * 1024];
    while (true) {
      const auto fim_cabecalhos = lido.find("\r\n\r\n");
      if (fim_cabecalhos == std::string::npos) {
        const ssize_t n = ::recv(l->fd, bloco, sizeof bloco, 0);
        if (n <= 0) break;
        lido.append(bloco, static_cast<std::size_t>(n));
        continue;
      }
      RecordedRequest p;
      p.connection = l->numero;
      const std::string_view cabeca(lido.data(), fim_cabecalhos);
      std::size_t inicio = 0;
      std::size_t comprimento = 0;
      bool primeira = true;
      while (inicio <= cabeca.size()) {
        auto fim = cabeca.find("\r\n", inicio);
        // The last header line has no "\r\n" within `cabeca`; taking the size as its end pushes
        // `inicio` past it and stops the loop.
        if (fim == std::string_view::npos) fim = cabeca.size();
        const auto linha = cabeca.substr(inicio, fim - inicio);
        inicio = fim + 2;
        if (primeira) {
          primeira = false;
          const auto a = linha.find(' ');
          const auto b = linha.find(' ', a + 1);
          // For "GET /x HTTP/1.1", a is 3 and b is 6, giving the method "GET" and the target "/x".
          p.method = std::string(linha.substr(0, a));
          p.target = std::string(linha.substr(a + 1, b - a - 1));
          continue;
        }
        const auto dois_pontos = linha.find(':');
        if (dois_pontos == std::string_view::npos) continue;
        std::string nome(linha.substr(0, dois_pontos));
        auto valor = linha.substr(dois_pontos + 1);
        while (!valor.empty() && valor.front() == ' ') valor.remove_prefix(1);
        // Compared in lower case but recorded as sent. Without this header the body is taken as
        // empty.
        if (cru::em_minusculas(nome) == "content-length") comprimento = std::stoul(std::string(valor));
        p.headers.emplace_back(std::move(nome), std::string(valor));
      }
      // The 4 is the blank-line separator: headers ending at offset 50 with a 10-byte body make
      // 64. Bytes beyond that belong to the next request.
      const std::size_t total = fim_cabecalhos + 4 + comprimento;
      while (lido.size() < total) {
        const ssize_t n = ::recv(l->fd, bloco, sizeof bloco, 0);
        if (n <= 0) break;
        lido.append(bloco, static_cast<std::size_t>(n));
      }
      // The client stopped in mid-body, so the partial request is not recorded.
      if (lido.size() < total) break;
      p.body = lido.substr(fim_cabecalhos + 4, comprimento);
      lido.erase(0, total);
      p.received = std::chrono::steady_clock::now();
      // A request on a connection the server has ended never reaches it.
      if (l->encerrada.load()) continue;
      Resposta r;
      {
        std::lock_guard lock(guarda);
        // Copied so that the handler runs unlocked; it may be slow or call this server's own
        // locking methods.
        r = resposta;
      }
      const std::string bytes = r(p);
      {
        std::lock_guard lock(guarda);
        // Recorded before the reply goes out, so a client that has its answer can rely on the
        // request being listed.
        pedidos.push_back(std::move(p));
      }
      mudou.notify_all();
      if (!cru::enviar_tudo(l->fd, bytes)) break;
    }
    l->fechada.store(true);
    mudou.notify_all();
  }

  void aceitar_ligacoes() {
    while (true) {
      const int fd = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      // Held from the stop check through thread creation: either the destructor's copy of the
      // table includes this connection, or a_parar is seen here and the socket is closed.
      std::lock_guard lock(guarda);
      if (a_parar) {
        ::close(fd);
        return;
      }
      auto l = std::make_shared<Ligacao>();
      l->fd = fd;
      l->numero = ligacoes.size() + 1;
      ligacoes[l->numero] = l;
      l->fio = std::thread([this, l] { servir(l); });
    }
  }
};

ServidorCru::ServidorCru() : estado_(std::make_shared<Estado>()) {
  auto& e = *estado_;
  e.escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tamanho = sizeof endereco;
  // Binding to port 0 lets the kernel choose a free port, which getsockname then writes back into
  // `endereco`.
  if (e.escuta < 0 || ::bind(e.escuta, reinterpret_cast<sockaddr*>(&endereco), tamanho) != 0 ||
      ::listen(e.escuta, 16) != 0 ||
      ::getsockname(e.escuta, reinterpret_cast<sockaddr*>(&endereco), &tamanho) != 0)
    throw std::runtime_error("ServidorCru: não foi possível escutar");
  e.porta = ntohs(endereco.sin_port);
  e.aceitar = std::thread([&e] { e.aceitar_ligacoes(); });
}

// The lock is dropped before joining because the threads take it too. Shutting down the listener
// wakes accept4, and shutting down each connection wakes its recv; closing comes after the join,
// so no thread can touch a descriptor number that has been reused.
ServidorCru::~ServidorCru() {
  auto& e = *estado_;
  std::vector<std::shared_ptr<Ligacao>> ligacoes;
  {
    std::lock_guard lock(e.guarda);
    e.a_parar = true;
    for (auto& [n, l] : e.ligacoes) ligacoes.push_back(l);
  }
  ::shutdown(e.escuta, SHUT_RDWR);
  e.aceitar.join();
  ::close(e.escuta);
  for (auto& l : ligacoes) {
    ::shutdown(l->fd, SHUT_RDWR);
    l->fio.join();
    ::close(l->fd);
  }
}

std::uint16_t ServidorCru::porta() const {
  return estado_->porta;
}

std::string ServidorCru::url(std::string_view caminho) const {
  return fmt::format("http://127.0.0.1:{}{}", estado_->porta, caminho);
}

void ServidorCru::responder(Resposta resposta) {
  std::lock_guard lock(estado_->guarda);
  estado_->resposta = std::move(resposta);
}

std::vector<RecordedRequest> ServidorCru::pedidos() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->pedidos;
}

std::size_t ServidorCru::ligacoes_aceites() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->ligacoes.size();
}

bool ServidorCru::esperar_pedidos(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock lock(estado_->guarda);
  // Returns at once when enough requests are already recorded; otherwise the result is the
  // condition's value when the limit expires.
  return estado_->mudou.wait_for(lock, limite, [&] { return estado_->pedidos.size() >= n; });
}

bool ServidorCru::esperar_fecho(std::size_t ligacao, std::chrono::milliseconds limite) const {
  std::unique_lock lock(estado_->guarda);
  return estado_->mudou.wait_for(lock, limite, [&] {
    auto it = estado_->ligacoes.find(ligacao);
    // A number not accepted yet is waited for as well, so an unknown connection gives false after
    // the limit.
    return it != estado_->ligacoes.end() && it->second->fechada.load();
  });
}

bool ServidorCru::escrever_sem_pedido(std::size_t ligacao, std::string bytes, bool fechar,
                                      std::chrono::milliseconds limite) {
  std::shared_ptr<Ligacao> l;
  {
    std::lock_guard lock(estado_->guarda);
    auto it = estado_->ligacoes.find(ligacao);
    if (it == estado_->ligacoes.end()) return false;
    l = it->second;
  }
  // Set before the bytes leave, so a request the client sends in reaction is dropped by servir,
  // neither recorded nor answered.
  if (fechar) l->encerrada.store(true);
  if (!cru::enviar_tudo(l->fd, bytes)) return false;
  // Ends the sending side alone; servir keeps receiving and can still notice the client's close.
  if (fechar) ::shutdown(l->fd, SHUT_WR);
  // Acknowledged by the client's end: the bytes (and the FIN) are in its socket.
  const auto prazo = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < prazo) {
    int por_confirmar = 0;
    tcp_info info{};
    socklen_t tamanho = sizeof info;
    if (::ioctl(l->fd, TIOCOUTQ, &por_confirmar) != 0 ||
        ::getsockopt(l->fd, IPPROTO_TCP, TCP_INFO, &info, &tamanho) != 0)
      return false;
    // The FIN is unsent in ESTABLISHED and unacknowledged in FIN_WAIT1 or LAST_ACK; having left
    // these states means it was confirmed.
    const bool fin_confirmado = info.tcpi_state != TCP_ESTABLISHED &&
                                info.tcpi_state != TCP_FIN_WAIT1 && info.tcpi_state != TCP_LAST_ACK;
    if (por_confirmar == 0 && (!fechar || fin_confirmado)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace pratovia::testing
