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

namespace pratovia::plataforma {

namespace {

constexpr std::string_view CABECALHO = "PRATOVIA-INSTANCIA-1";
constexpr std::size_t LIMITE_MENSAGEM = 1 << 20;

std::string texto_errno(std::string_view o_que, int erro) {
  return std::string(o_que) + ": " + std::generic_category().message(erro);
}

std::expected<sockaddr_un, std::string> endereco(const std::filesystem::path& caminho) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& texto = caminho.native();
  if (texto.size() >= sizeof(a.sun_path))
    return std::unexpected("caminho do socket demasiado longo: " + texto);
  std::memcpy(a.sun_path, texto.data(), texto.size());
  return a;
}

void prazo(int fd, std::chrono::milliseconds tempo) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(tempo.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((tempo.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool escrever_tudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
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
    if (n < 0) return std::nullopt;
    if (n == 0) return dados;
    dados.append(bloco, static_cast<std::size_t>(n));
    if (dados.size() > LIMITE_MENSAGEM) return std::nullopt;
  }
}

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
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  bool entregue = false;
  if (escrever_tudo(fd, mensagem)) {
    ::shutdown(fd, SHUT_WR);
    auto resposta = ler_tudo(fd);
    entregue = resposta && *resposta == "ok";
  }
  ::close(fd);
  return OutraInstancia{entregue};
}

}  // namespace

InstanciaUnica::InstanciaUnica(int ficheiro_trinco, int socket_escuta,
                               std::filesystem::path caminho_socket, AoSegundaInstancia ao_segunda)
    : trinco_(ficheiro_trinco),
      escuta_(socket_escuta),
      caminho_socket_(std::move(caminho_socket)),
      ao_segunda_(std::move(ao_segunda)) {
  fio_ = std::thread([this] { escutar(); });
}

InstanciaUnica::~InstanciaUnica() {
  deixar_de_atender();
  ::close(trinco_);
}

void InstanciaUnica::deixar_de_atender() {
  if (a_parar_.exchange(true)) return;
  // Wakes the blocked accept().
  ::shutdown(escuta_, SHUT_RDWR);
  if (fio_.joinable()) fio_.join();
  ::close(escuta_);
  std::error_code ec;
  std::filesystem::remove(caminho_socket_, ec);
}

void InstanciaUnica::escutar() {
  while (!a_parar_.load()) {
    const int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (a_parar_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ucred credenciais{};
    socklen_t tamanho = sizeof credenciais;
    const bool mesmo_utilizador =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credenciais, &tamanho) == 0 &&
        credenciais.uid == ::getuid();
    if (!mesmo_utilizador) {
      ::close(fd);
      continue;
    }
    prazo(fd, std::chrono::seconds(2));
    auto mensagem = ler_tudo(fd);
    std::vector<std::string> partes;
    if (mensagem) partes = partir(*mensagem);
    if (partes.size() >= 2 && partes[0] == CABECALHO) {
      escrever_tudo(fd, "ok");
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
    const std::filesystem::path& pasta, std::string_view nome,
    const std::vector<std::string>& argumentos, AoSegundaInstancia ao_segunda,
    std::chrono::milliseconds espera) {
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  if (!std::filesystem::is_directory(pasta, ec))
    return std::unexpected("não foi possível criar a pasta " + pasta.string());
  ::chmod(pasta.c_str(), 0700);

  const auto caminho_trinco = pasta / (std::string(nome) + ".lock");
  const auto caminho_socket = pasta / (std::string(nome) + ".sock");
  auto a = endereco(caminho_socket);
  if (!a) return std::unexpected(a.error());

  const int trinco = ::open(caminho_trinco.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (trinco < 0) return std::unexpected(texto_errno(caminho_trinco.string(), errno));
  // The holder of the lock answers on the socket; one that holds the lock and does not (it has
  // just started, or it is ending) is asked again until the lock comes free or time runs out.
  const std::string mensagem = mensagem_entrega(argumentos);
  const auto limite = std::chrono::steady_clock::now() + espera;
  while (::flock(trinco, LOCK_EX | LOCK_NB) != 0) {
    const int erro = errno;
    if (erro != EWOULDBLOCK) {
      ::close(trinco);
      return std::unexpected(texto_errno(caminho_trinco.string(), erro));
    }
    auto entregue = entregar(*a, mensagem);
    if (entregue || std::chrono::steady_clock::now() >= limite) {
      ::close(trinco);
      return entregue.value_or(OutraInstancia{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The lock is ours: a socket file left by a process that died is stale.
  std::filesystem::remove(caminho_socket, ec);
  const int escuta = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (escuta < 0) {
    const int erro = errno;
    ::close(trinco);
    return std::unexpected(texto_errno("socket", erro));
  }
  if (::bind(escuta, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 ||
      ::listen(escuta, 8) != 0) {
    const int erro = errno;
    ::close(escuta);
    ::close(trinco);
    return std::unexpected(texto_errno(caminho_socket.string(), erro));
  }
  ::chmod(caminho_socket.c_str(), 0600);
  return std::make_unique<InstanciaUnica>(trinco, escuta, caminho_socket, std::move(ao_segunda));
}

}  // namespace pratovia::plataforma
