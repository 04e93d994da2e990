#include "platform/dono_ligacao.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace pratovia::plataforma {

namespace {

std::error_code erro_do_sistema(int erro = errno) {
  return std::error_code(erro, std::generic_category());
}

class Descritor {
 public:
  explicit Descritor(int fd) : fd_(fd) {}
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descritor(Descritor&& outro) noexcept : fd_(std::exchange(outro.fd_, -1)) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  Descritor& operator=(Descritor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Pedido {
  nlmsghdr cabecalho;
  inet_diag_req_v2 corpo;
};

struct Extremo {
  int familia = AF_INET;
  std::array<std::uint32_t, 4> endereco{};  // network order, as the kernel keeps it
  std::uint16_t porta = 0;                  // network order
};

// A v4-mapped IPv6 address is looked up as the IPv4 address it carries: the kernel keeps
// such connections in its IPv4 tables.
std::optional<Extremo> extremo(const sockaddr_storage& a) {
  Extremo e;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    e.endereco[0] = v4.sin_addr.s_addr;
    e.porta = v4.sin_port;
    return e;
  }
  if (a.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  e.porta = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    std::memcpy(&e.endereco[0], &v6.sin6_addr.s6_addr[12], 4);
    return e;
  }
  e.familia = AF_INET6;
  std::memcpy(e.endereco.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
  return e;
}

std::expected<Descritor, std::error_code> abrir_diagnostico() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(erro_do_sistema());
  return Descritor(fd);
}

std::expected<void, std::error_code> enviar(const Descritor& nl, Pedido& pedido) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  pedido.cabecalho.nlmsg_len = sizeof pedido;
  pedido.cabecalho.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  pedido.corpo.sdiag_protocol = IPPROTO_TCP;
  while (::sendto(nl.get(), &pedido, sizeof pedido, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) < 0) {
    if (errno != EINTR) return std::unexpected(erro_do_sistema());
  }
  return {};
}

// Reads replies until the kernel is done, handing each socket's record to `cada`. An error
// reply of ENOENT (no such socket) ends the list empty.
template <typename F>
std::expected<void, std::error_code> receber(const Descritor& nl, bool lista, F&& cada,
                                             std::uint32_t sequencia = 0) {
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  while (true) {
    const ssize_t n = ::recv(nl.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(erro_do_sistema());
    }
    int resto = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, resto);
         m = NLMSG_NEXT(m, resto)) {
      // A reply left over from an earlier question on a kept socket is not this one's.
      if (sequencia != 0 && m->nlmsg_seq != sequencia) continue;
      if (m->nlmsg_type == NLMSG_DONE) return {};
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        if (e->error == 0 || e->error == -ENOENT) return {};
        return std::unexpected(erro_do_sistema(-e->error));
      }
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      cada(*static_cast<const inet_diag_msg*>(NLMSG_DATA(m)));
      if (!lista) return {};
    }
    if (n == 0) return {};
  }
}

bool alcancavel_v4(std::uint32_t endereco) {
  return endereco == htonl(INADDR_LOOPBACK) || endereco == htonl(INADDR_ANY);
}

bool alcancavel(const inet_diag_msg& m) {
  if (m.idiag_family == AF_INET) return alcancavel_v4(m.id.idiag_src[0]);
  in6_addr a;
  std::memcpy(&a, m.id.idiag_src, sizeof a);
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  std::uint32_t v4;
  std::memcpy(&v4, &a.s6_addr[12], 4);
  return alcancavel_v4(v4);
}

// The socket the process asks the kernel through, kept from one lookup to the next: a lookup
// then needs no descriptor of its own, and a process that has run out of them can still tell
// its own user's connections from others'. One lookup at a time; dropped after any failure.
struct DiagnosticoPartilhado {
  std::mutex guarda;
  std::optional<Descritor> socket;
  std::uint32_t sequencia = 0;
};

DiagnosticoPartilhado& diagnostico_partilhado() {
  static DiagnosticoPartilhado d;
  return d;
}

}  // namespace

std::expected<std::optional<DonoSocket>, std::error_code> dono_do_par(int descritor) {
  sockaddr_storage local{}, remoto{};
  socklen_t t_local = sizeof local, t_remoto = sizeof remoto;
  if (::getsockname(descritor, reinterpret_cast<sockaddr*>(&local), &t_local) != 0)
    return std::unexpected(erro_do_sistema());
  if (::getpeername(descritor, reinterpret_cast<sockaddr*>(&remoto), &t_remoto) != 0) {
    // The peer went away before the lookup: nobody to serve.
    if (errno == ENOTCONN) return std::nullopt;
    return std::unexpected(erro_do_sistema());
  }
  const auto nosso = extremo(local);
  const auto dele = extremo(remoto);
  if (!nosso || !dele || nosso->familia != dele->familia)
    return std::unexpected(erro_do_sistema(EAFNOSUPPORT));

  auto& fio = diagnostico_partilhado();
  std::lock_guard lock(fio.guarda);
  if (!fio.socket) {
    auto nl = abrir_diagnostico();
    if (!nl) return std::unexpected(nl.error());
    fio.socket.emplace(std::move(*nl));
  }
  if (++fio.sequencia == 0) fio.sequencia = 1;
  // The peer's socket, as the kernel would find it for a packet from us to it: its own
  // address and port are the source, ours the destination.
  Pedido pedido{};
  pedido.cabecalho.nlmsg_flags = NLM_F_REQUEST;
  pedido.cabecalho.nlmsg_seq = fio.sequencia;
  pedido.corpo.sdiag_family = static_cast<std::uint8_t>(dele->familia);
  pedido.corpo.idiag_states = ~0u;
  pedido.corpo.id.idiag_sport = dele->porta;
  pedido.corpo.id.idiag_dport = nosso->porta;
  std::memcpy(pedido.corpo.id.idiag_src, dele->endereco.data(), sizeof dele->endereco);
  std::memcpy(pedido.corpo.id.idiag_dst, nosso->endereco.data(), sizeof nosso->endereco);
  pedido.corpo.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  pedido.corpo.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (auto r = enviar(*fio.socket, pedido); !r) {
    fio.socket.reset();
    return std::unexpected(r.error());
  }

  std::optional<DonoSocket> dono;
  auto r = receber(
      *fio.socket, false,
      [&](const inet_diag_msg& m) {
        // Only the socket asked for counts.
        if (m.id.idiag_sport != dele->porta || m.id.idiag_dport != nosso->porta) return;
        dono = DonoSocket{m.idiag_uid, m.idiag_inode};
      },
      fio.sequencia);
  if (!r) {
    fio.socket.reset();
    return std::unexpected(r.error());
  }
  return dono;
}

std::expected<std::vector<DonoSocket>, std::error_code> donos_da_porta(std::uint16_t porta) {
  std::vector<DonoSocket> donos;
  for (int familia : {AF_INET, AF_INET6}) {
    auto nl = abrir_diagnostico();
    if (!nl) return std::unexpected(nl.error());
    Pedido pedido{};
    pedido.cabecalho.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    pedido.corpo.sdiag_family = static_cast<std::uint8_t>(familia);
    // Every state bit: sockets bound without listening are listed since Linux 6.7 (bit 13),
    // an unknown bit before.
    pedido.corpo.idiag_states = ~0u;
    if (auto r = enviar(*nl, pedido); !r) return std::unexpected(r.error());
    auto r = receber(*nl, true, [&](const inet_diag_msg& m) {
      if (ntohs(m.id.idiag_sport) == porta && alcancavel(m))
        donos.push_back(DonoSocket{m.idiag_uid, m.idiag_inode});
    });
    if (!r) return std::unexpected(r.error());
  }
  return donos;
}

}  // namespace pratovia::plataforma
