/*
 * Keeps one running instance per name with a file lock, and passes the arguments of later launches
 * to the holder over a Unix socket. `adquirir_instancia` either wins the lock, binds the socket
 * and returns an InstanciaUnica whose thread serves it, or connects to the holder and delivers its
 * folder and arguments. A message is a header, the folder and the arguments separated by NUL
 * bytes, ended by closing the sending side and answered with "ok". The lock decides who owns the
 * socket file, so that file is replaced or removed only while the lock is held.
 */
#include "platform/instancia_unica.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace pratovia::plataforma {

namespace {

constexpr std::string_view CABECALHO = "PRATOVIA-INSTANCIA-1";
// 1 MiB; `ler_tudo` gives up on a longer message, so a peer cannot make it grow without bound.
constexpr std::size_t LIMITE_MENSAGEM = 1 << 20;

std::string texto_errno(std::string_view o_que, int erro) {
  return std::string(o_que) + ": " + std::generic_category().message(erro);
}

std::expected<sockaddr_un, std::string> endereco(const std::string& texto) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Equality is refused too, because the path needs a terminating NUL: where sun_path has 108
  // bytes, 107 is the longest path. The zeroed structure supplies that NUL.
  if (texto.size() >= sizeof(a.sun_path))
    return std::unexpected("caminho do socket demasiado longo: " + texto);
  std::memcpy(a.sun_path, texto.data(), texto.size());
  return a;
}

// Splits the time into seconds and microseconds: 2500 ms become 2 s and 500000 µs. The limit
// applies to each blocking call, not to the whole exchange.
void prazo(int fd, std::chrono::milliseconds tempo) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(tempo.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((tempo.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// The socket's own form: a peer that went away must not raise SIGPIPE.
bool enviar_tudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take just part of the data, so the loop goes on with what is left.
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; nothing on a time-out, an error or an oversize message.
std::optional<std::string> ler_tudo(int fd) {
  std::string dados;
  char bloco[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, bloco, sizeof bloco, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO also arrives here, as a failed recv.
    if (n < 0) return std::nullopt;
    if (n == 0) return dados;
    dados.append(bloco, static_cast<std::size_t>(n));
    if (dados.size() > LIMITE_MENSAGEM) return std::nullopt;
  }
}

// Consecutive NULs keep an empty part between them: "x", NUL, NUL, "y" gives "x", "" and "y".
std::vector<std::string> partir(std::string_view dados) {
  std::vector<std::string> partes;
  while (!dados.empty()) {
    const auto fim = dados.find('\0');
    partes.emplace_back(dados.substr(0, fim));
    if (fim == std::string_view::npos) break;
    dados.remove_prefix(fim + 1);
  }
  return partes;
}

std::string mensagem_entrega(const std::vector<std::string>& argumentos) {
  std::string mensagem(CABECALHO);
  mensagem.push_back('\0');
  // With an error code, current_path returns an empty path instead of throwing when the folder
  // cannot be read.
  std::error_code ec;
  mensagem += std::filesystem::current_path(ec).native();
  for (const auto& arg : argumentos) {
    mensagem.push_back('\0');
    mensagem += arg;
  }
  return mensagem;
}

// One hand-over attempt: nothing when nobody listens on the socket (yet, or any more).
std::optional<OutraInstancia> entregar(const sockaddr_un& a, const std::string& mensagem) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OutraInstancia{};
  prazo(fd, std::chrono::seconds(5));
  // A failed connection is the one case that returns nothing, which makes `adquirir_instancia` try
  // again. Once connected, the attempt is final, delivered or not.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  bool entregue = false;
  // Closing the sending side afterwards is what ends the message, as the receiver reads until end
  // of stream. Its reply ends in the same way, when it closes the connection.
  if (enviar_tudo(fd, mensagem)) {
    ::shutdown(fd, SHUT_WR);
    auto resposta = ler_tudo(fd);
    entregue = resposta && *resposta == "ok";
  }
  ::close(fd);
  return OutraInstancia{entregue};
}

}  // namespace

InstanciaUnica::InstanciaUnica(Descritor trinco, Descritor escuta, PastaExecucao pasta,
                               std::string nome_socket, AoSegundaInstancia ao_segunda)
    : trinco_(std::move(trinco)),
      escuta_(std::move(escuta)),
      pasta_(std::move(pasta)),
      nome_socket_(std::move(nome_socket)),
      ao_segunda_(std::move(ao_segunda)) {
  // Started in the body, once the members that the thread uses have been initialised.
  fio_ = std::thread([this] { escutar(); });
}

InstanciaUnica::~InstanciaUnica() {
  deixar_de_atender();
}

void InstanciaUnica::deixar_de_atender() {
  // The exchange lets just the first call do the work, so the destructor may follow an explicit
  // call.
  if (a_parar_.exchange(true)) return;
  // Wakes the blocked accept().
  ::shutdown(escuta_.fd(), SHUT_RDWR);
  // The thread must be gone before the listening descriptor is replaced, because `escutar` uses
  // it. The second-instance callback runs on that thread, so it must not call this method.
  if (fio_.joinable()) fio_.join();
  escuta_ = Descritor();
  // `trinco_` is still held here, so no new instance can have put its own socket under this name
  // yet.
  remover_ficheiro(pasta_, nome_socket_);
}

void InstanciaUnica::escutar() {
  while (!a_parar_.load()) {
    const int fd = ::accept4(escuta_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The shutdown that stops the thread shows up as a failed accept, told apart by the flag.
      // Other failures, such as running out of descriptors, wait a little so that the loop does
      // not spin.
      if (a_parar_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ucred credenciais{};
    socklen_t tamanho = sizeof credenciais;
    // The kernel supplies the peer's uid, so a connection from another account is dropped before
    // anything is read from it.
    const bool mesmo_utilizador =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credenciais, &tamanho) == 0 &&
        credenciais.uid == ::getuid();
    if (!mesmo_utilizador) {
      ::close(fd);
      continue;
    }
    // Connections are served one at a time on this thread, so a silent peer must not hold up the
    // rest.
    prazo(fd, std::chrono::seconds(2));
    auto mensagem = ler_tudo(fd);
    std::vector<std::string> partes;
    if (mensagem) partes = partir(*mensagem);
    // The header and the folder are required; arguments may be absent.
    if (partes.size() >= 2 && partes[0] == CABECALHO) {
      // The reply and the close come before the callback, so the sender does not wait for it. The
      // next connection does, as the callback runs on this thread.
      enviar_tudo(fd, "ok");
      std::string pasta = std::move(partes[1]);
      std::vector<std::string> argumentos(std::make_move_iterator(partes.begin() + 2),
                                          std::make_move_iterator(partes.end()));
      ::close(fd);
      if (ao_segunda_) ao_segunda_(std::move(argumentos), std::move(pasta));
      continue;
    }
    ::close(fd);
  }
}

std::expected<ResultadoInstancia, std::string> adquirir_instancia(
    const PastaExecucao& pasta, std::string_view nome, const std::vector<std::string>& argumentos,
    AoSegundaInstancia ao_segunda, std::chrono::milliseconds espera) {
  const std::string nome_trinco = std::string(nome) + ".lock";
  const std::string nome_socket = std::string(nome) + ".sock";
  const auto caminho_socket = pasta.caminho / nome_socket;
  // Connecting and binding use this address; `caminho_socket` only appears in an error text.
  auto a = endereco(caminho_pelo_descritor(pasta, nome_socket));
  if (!a) return std::unexpected(a.error());

  auto trinco = abrir_ficheiro(pasta, nome_trinco);
  if (!trinco) return std::unexpected(trinco.error());
  // The holder of the lock answers on the socket; one that holds the lock and does not (it has
  // just started, or it is ending) is asked again until the lock comes free or time runs out.
  const std::string mensagem = mensagem_entrega(argumentos);
  const auto limite = std::chrono::steady_clock::now() + espera;
  // The lock belongs to the open descriptor and lasts until it is closed, so a process that dies
  // releases it without any clean-up.
  while (::flock(trinco->fd(), LOCK_EX | LOCK_NB) != 0) {
    const int erro = errno;
    if (erro != EWOULDBLOCK)
      return std::unexpected(texto_errno((pasta.caminho / nome_trinco).string(), erro));
    auto entregue = entregar(*a, mensagem);
    // Tested after the attempt, so even a zero `espera` tries once. With 250 ms and quick
    // refusals, the attempts fall at about 0, 100, 200 and 300 ms, and the last one gives up.
    if (entregue || std::chrono::steady_clock::now() >= limite)
      return entregue.value_or(OutraInstancia{});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The lock is ours: a socket file left by a process that died is stale.
  remover_ficheiro(pasta, nome_socket);
  Descritor escuta(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!escuta) return std::unexpected(texto_errno("socket", errno));
  // Between taking the lock and listen, other launches are refused a connection and retry in the
  // loop above.
  if (::bind(escuta.fd(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 ||
      ::listen(escuta.fd(), 8) != 0)
    return std::unexpected(texto_errno(caminho_socket.string(), errno));
  // Nobody else can plant a link in the folder (it is the user's alone), so the name is still
  // the socket just bound.
  ::fchmodat(pasta.descritor(), nome_socket.c_str(), 0600, 0);
  // The lock's descriptor moves into the object, so the lock lasts as long as the object keeps it.
  return std::make_unique<InstanciaUnica>(std::move(*trinco), std::move(escuta), pasta, nome_socket,
                                          std::move(ao_segunda));
}

}  // namespace pratovia::plataforma
