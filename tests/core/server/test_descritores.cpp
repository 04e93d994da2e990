// The local server when the process runs out of descriptors: it stays up, drops what it cannot
// take instead of spinning on it, still tells its own user apart with one descriptor to spare,
// and serves again once descriptors are free. And the share of the open-file limit it serves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/servidor/admissao.hpp"
#include "tests/core/server/fixture.hpp"
#include "tests/core/server/sem_descritores_sanitizador.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia {
namespace {

using testing::ServidorTeste;

TEST(LigacoesPermitidas, LeaveAReserveOfDescriptorsAtEveryLimit) {
  for (rlim_t limite : {rlim_t{32}, rlim_t{64}, rlim_t{144}, rlim_t{256}, rlim_t{1024},
                        rlim_t{20000}, rlim_t{1048576}}) {
    const std::size_t n = ligacoes_permitidas(limite);
    SCOPED_TRACE(limite);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, MAXIMO_LIGACOES);
    // At least a quarter of the limit, and never less than the fixed reserve once the limit
    // allows one, stays for the rest of the program.
    EXPECT_LE(n, limite - limite / 4);
    if (limite >= 2 * RESERVA_DESCRITORES) {
      EXPECT_LE(n + RESERVA_DESCRITORES, limite);
    }
  }
  EXPECT_EQ(ligacoes_permitidas(384), 384u - 128u);
  EXPECT_EQ(ligacoes_permitidas(1024), MAXIMO_LIGACOES);
}

// The soft open-file limit lowered for the test and put back after it.
class LimiteBaixo {
 public:
  explicit LimiteBaixo(rlim_t atual) {
    ::getrlimit(RLIMIT_NOFILE, &antes_);
    rlimit novo = antes_;
    novo.rlim_cur = atual;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &novo) == 0;
  }
  ~LimiteBaixo() { ::setrlimit(RLIMIT_NOFILE, &antes_); }
  bool ok() const { return ok_; }

 private:
  rlimit antes_{};
  bool ok_ = false;
};

// Descriptors of /dev/null taken until the process has none left.
class Enchimento {
 public:
  // Takes what is free, and goes on taking for a moment what the server's threads give back
  // (the server side of an earlier connection closing).
  void encher() {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < fim) {
      tomar();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void tomar() {
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        erro_ = errno;
        return;
      }
      fds_.push_back(fd);
    }
  }
  void soltar(std::size_t n) {
    while (n-- > 0 && !fds_.empty()) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~Enchimento() { soltar(fds_.size()); }
  int erro() const { return erro_; }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  int erro_ = 0;
};

// What a client of the user's own account saw: a status, a close without one, or nothing.
enum Visto {
  FECHADA_SEM_RESPOSTA = 0,
  SEM_FIM = 1,
  ERRO_LIGAR = 2,
  ESTADO_200 = 20,
  ESTADO_503 = 53,
  OUTRO_ESTADO = 99
};

// A forked child of the same account (the test process has no descriptor to connect with):
// it gives back `largar` descriptors the parent holds, connects, asks GET /api/estado and
// reads until the server closes or 5 s pass. Keeps to system calls.
int cliente_num_filho(std::uint16_t porta, const std::vector<int>& largar) {
  const pid_t pid = ::fork();
  if (pid < 0) return ERRO_LIGAR;
  if (pid == 0) {
    for (int fd : largar) ::close(fd);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) ::_exit(ERRO_LIGAR);
    timeval limite{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(ERRO_LIGAR);
    char pedido[128];
    const int n = std::snprintf(pedido, sizeof pedido,
                                "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", porta);
    (void)::send(s, pedido, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    char resposta[512] = {};
    std::size_t lidos = 0;
    while (lidos < sizeof resposta - 1) {
      const ssize_t k = ::recv(s, resposta + lidos, sizeof resposta - 1 - lidos, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(SEM_FIM);
      if (k <= 0) break;
      lidos += static_cast<std::size_t>(k);
      if (std::strstr(resposta, "\r\n\r\n") && std::strncmp(resposta, "HTTP/1.1 200", 12) == 0)
        break;  // the answer of a kept connection: no close follows
    }
    if (lidos < 12) ::_exit(FECHADA_SEM_RESPOSTA);
    if (std::strncmp(resposta, "HTTP/1.1 200", 12) == 0) ::_exit(ESTADO_200);
    if (std::strncmp(resposta, "HTTP/1.1 503", 12) == 0) ::_exit(ESTADO_503);
    ::_exit(OUTRO_ESTADO);
  }
  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

TEST(ServidorSemDescritores, StaysUpDropsWhatItCannotTakeAndServesOnceDescriptorsAreFree) {
  PRATOVIA_SEM_DESCRITORES_NO_SANITIZADOR();
  LimiteBaixo limite(256);
  ASSERT_TRUE(limite.ok()) << std::strerror(errno);
  ServidorTeste s;
  // The first request opens what the peer check keeps for later ones.
  ASSERT_EQ(s.pedir("GET", "/api/estado").estado, 200u);

  log::Captura captura;
  Enchimento cheio;
  testing::Vigia vigia("the server without descriptors", std::chrono::seconds(120),
                       [&] { cheio.soltar(cheio.fds().size()); });
  cheio.encher();
  ASSERT_EQ(cheio.erro(), EMFILE);

  // Not one descriptor left: accept fails with EMFILE. The connection waiting in the queue is
  // taken with the spare and closed, not left to hang; the server does not end. Twice, and
  // the failure is logged once.
  for (int i = 0; i < 2; ++i) {
    const int visto = cliente_num_filho(s.porta(), cheio.fds());
    EXPECT_TRUE(visto == ESTADO_503 || visto == FECHADA_SEM_RESPOSTA)
        << "attempt " << i << ": " << visto;
  }
  const auto erros = captura.com_mensagem("accept error: Too many open files");
  EXPECT_EQ(erros.size(), 1u);

  // One descriptor free, the connection's (the spare was taken back after the drops): the
  // user's own request is told apart and answered, the peer check asking through the socket it
  // kept and needing none of its own.
  cheio.soltar(1);
  EXPECT_EQ(cliente_num_filho(s.porta(), cheio.fds()), ESTADO_200);
  EXPECT_TRUE(captura
                  .com_mensagem("não foi possível saber a que conta pertence uma ligação; "
                                "recusada")
                  .empty());

  // All free again: served as before, many times over (no place was lost on the way).
  cheio.soltar(cheio.fds().size());
  for (int i = 0; i < 300; ++i) {
    auto r = s.pedir("GET", "/api/estado");
    ASSERT_EQ(r.estado, 200u) << i;
  }
}

// A runaway client of the user's own that keeps every place taken: what comes over the limit
// is answered 503 at once rather than left waiting, and served again once a place is free.
TEST(ServidorSemDescritores, ConnectionsOverTheLimitAreAnswered503AtOnce) {
  LimiteBaixo limite(256);
  ASSERT_TRUE(limite.ok()) << std::strerror(errno);
  ServidorTeste s;
  const std::size_t lugares = ligacoes_permitidas(256);
  testing::Vigia vigia("the connections over the limit", std::chrono::seconds(120));

  // A child of the same account opens that many connections and holds them, idle.
  int pronto[2], fim[2];
  ASSERT_EQ(::pipe(pronto), 0);
  ASSERT_EQ(::pipe(fim), 0);
  const std::uint16_t porta = s.porta();
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    ::close(pronto[0]);
    ::close(fim[1]);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < lugares; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    }
    char b = 1;
    (void)::write(pronto[1], &b, 1);
    (void)::read(fim[0], &b, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(pronto[1]);
  ::close(fim[0]);
  char b = 0;
  ASSERT_EQ(::read(pronto[0], &b, 1), 1);

  // Every place is taken once the server has accepted them all.
  bool cheio = false;
  for (int i = 0; i < 500 && !cheio; ++i) {
    auto r = s.pedir("GET", "/api/estado");
    cheio = r.estado == 503u;
    if (cheio) {
      EXPECT_EQ(r.cabecalho("retry-after"), "1");
      EXPECT_EQ(r.json(), nlohmann::json({{"message", MENSAGEM_SERVIDOR_CHEIO}}));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(cheio) << lugares << " connections held, and still served";

  ::close(fim[1]);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  // The places come back as the server sees the connections close.
  bool servido = false;
  for (int i = 0; i < 500 && !servido; ++i) {
    servido = s.pedir("GET", "/api/estado").estado == 200u;
    if (!servido) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(servido);
}

}  // namespace
}  // namespace pratovia
