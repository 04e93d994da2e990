/*
 * Forks a child, drops it from root to `nobody` and runs a caller's function there, then turns its
 * wait status into an exit code or an error text. The ways in share iniciar_como_outra_conta:
 * correr_como_outra_conta waits at once, reter_como_outra_conta parks the child on a pipe until
 * largar, and pedir_como_outra_conta has it make a loopback request and hand the answer back
 * through a pipe. The child leaves by _exit, so the parent's exit handlers do not run in it.
 */
#include "tests/support/outra_conta.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pratovia::testing {

namespace {

// Exit codes of the child for a failed switch (the action's own codes stay below them).
constexpr int SEM_TROCA = 120;

// Raw system calls: the glibc wrappers would signal the parent's other threads, which the
// child does not have.
bool trocar_para_nobody() {
  // Groups first, then gid, then uid: once the uid is no longer 0 the process loses the
  // capabilities the first two calls need. Setting the real, effective and saved ids together
  // leaves no root id to return to.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return false;
  if (::syscall(SYS_setresgid, GID_NOGROUP, GID_NOGROUP, GID_NOGROUP) != 0) return false;
  if (::syscall(SYS_setresuid, UID_NOBODY, UID_NOBODY, UID_NOBODY) != 0) return false;
  return ::geteuid() == UID_NOBODY;
}

// A write may take only part of the bytes, so it loops over the rest. An error other than EINTR
// ends it without a report.
void escrever_tudo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

}  // namespace

// Returns only in the parent. The pid it hands out has to be waited for with esperar, or the ended
// child stays a zombie.
std::expected<FilhoOutraConta, std::string> iniciar_como_outra_conta(
    const std::function<int()>& acao) {
  if (::geteuid() != 0) return std::unexpected("o teste não corre como root");
  const pid_t filho = ::fork();
  if (filho < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (filho == 0) {
    ::alarm(30);  // a backstop for a child that would hang
    if (!trocar_para_nobody()) ::_exit(SEM_TROCA);
    ::_exit(acao());
  }
  return FilhoOutraConta{filho};
}

std::expected<int, std::string> correr_como_outra_conta(const std::function<int()>& acao) {
  auto filho = iniciar_como_outra_conta(acao);
  if (!filho) return std::unexpected(filho.error());
  return filho->esperar();
}

FilhoRetido::FilhoRetido(FilhoOutraConta filho, int pronto, int fim)
    : filho_(filho), pronto_(pronto), fim_(fim) {}

// Leaves `outro` with pid -1 and both descriptors at -1, so its destructor neither closes the
// pipes nor waits for the child now owned here.
FilhoRetido::FilhoRetido(FilhoRetido&& outro) noexcept
    : filho_(std::exchange(outro.filho_, FilhoOutraConta{})),
      pronto_(std::exchange(outro.pronto_, -1)),
      fim_(std::exchange(outro.fim_, -1)) {}

FilhoRetido::~FilhoRetido() {
  if (filho_.pid > 0) (void)largar();
}

// Reading 0 bytes means the child ended without writing its byte. That shows as end of file
// because the parent closed its own copy of the write end after the fork.
bool FilhoRetido::esperar_pronto() {
  char b = 0;
  ssize_t n;
  while ((n = ::read(pronto_, &b, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

std::expected<int, std::string> FilhoRetido::largar() {
  // The pipes close before the wait: closing fim_ is what wakes the child, and waiting first would
  // last until its alarm went off.
  for (int* fd : {&pronto_, &fim_}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  auto saida = filho_.esperar();
  filho_.pid = -1;
  return saida;
}

std::expected<FilhoRetido, std::string> reter_como_outra_conta(
    const std::function<bool()>& preparar, const std::function<int()>& ao_largar) {
  int pronto[2], fim[2];
  if (::pipe2(pronto, O_CLOEXEC) != 0) return std::unexpected("pipe2 falhou");
  if (::pipe2(fim, O_CLOEXEC) != 0) {
    ::close(pronto[0]);
    ::close(pronto[1]);
    return std::unexpected("pipe2 falhou");
  }
  // The child has to close its own copy of fim[1]: while it held that write end, its read of
  // fim[0] would never see end of file. It exits with 2 when `preparar` fails and 3 when the ready
  // byte cannot be sent.
  auto filho = iniciar_como_outra_conta([&]() -> int {
    ::close(pronto[0]);
    ::close(fim[1]);
    if (!preparar()) return 2;
    const char b = 'k';
    if (::write(pronto[1], &b, 1) != 1) return 3;
    char c;
    while (::read(fim[0], &c, 1) < 0 && errno == EINTR) {
    }
    return ao_largar ? ao_largar() : 0;
  });
  ::close(pronto[1]);
  ::close(fim[0]);
  if (!filho) {
    ::close(pronto[0]);
    ::close(fim[1]);
    return std::unexpected(filho.error());
  }
  return FilhoRetido(*filho, pronto[0], fim[1]);
}

std::expected<int, std::string> FilhoOutraConta::esperar() {
  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  // The exit status means something only after a normal end, so signals are sorted out first. An
  // action returning 5 gives 5, status 120 becomes the account error, and a child stopped by its
  // alarm is reported with signal 14.
  if (WIFSIGNALED(estado))
    return std::unexpected("o filho terminou pelo sinal " + std::to_string(WTERMSIG(estado)));
  if (WEXITSTATUS(estado) == SEM_TROCA)
    return std::unexpected("não foi possível mudar para a conta nobody");
  return WEXITSTATUS(estado);
}

std::expected<RespostaCrua, std::string> pedir_como_outra_conta(std::uint16_t porta,
                                                                std::string_view pedido) {
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return std::unexpected("pipe2 falhou");
  // Everything the child needs is made before the fork. The answer is read after the child
  // ends: it must fit the pipe (64 KiB), as a refusal does.
  const std::string bytes(pedido);
  auto feito = correr_como_outra_conta([&]() -> int {
    ::close(tubo[0]);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 2;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    // The limit applies to each read. One that times out fails with EAGAIN and ends the loop as a
    // close does, so the child still exits with 0 and the parent gets what had arrived.
    timeval limite{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    escrever_tudo(s, bytes.data(), bytes.size());
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(s, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      escrever_tudo(tubo[1], buffer, static_cast<std::size_t>(n));
    }
    return 0;
  });
  ::close(tubo[1]);
  RespostaCrua r;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(tubo[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(tubo[0]);
  if (!feito) return std::unexpected(feito.error());
  if (*feito != 0)
    return std::unexpected("a ligação falhou no filho (" + std::to_string(*feito) + ")");
  // For "HTTP/1.1 403 Forbidden" the prefix takes 9 characters and substr(9, 3) is "403"; the size
  // check makes sure those three exist.
  if (r.bytes.starts_with("HTTP/1.1 ") && r.bytes.size() >= 12)
    r.estado = static_cast<unsigned>(std::stoul(r.bytes.substr(9, 3)));
  if (auto fim = r.bytes.find("\r\n\r\n"); fim != std::string::npos)
    r.corpo = r.bytes.substr(fim + 4);
  return r;
}

bool dar_a_outra_conta(const std::filesystem::path& caminho) {
  return ::lchown(caminho.c_str(), UID_NOBODY, GID_NOGROUP) == 0;
}

}  // namespace pratovia::testing
