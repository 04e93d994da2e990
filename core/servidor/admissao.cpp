/*
 * Decides how many connections may be served at once, counts them, and turns away the rest.
 * ligacoes_permitidas derives the maximum from the open-file limit, and ocupar gives out places
 * against it. Each of the two refusals is serialised on first use and kept, and responder_e_fechar
 * can send either without blocking.
 */
#include "core/servidor/admissao.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <string>

#include <boost/beast/http/write.hpp>

#include "core/servidor/respostas.hpp"
#include "core/servidor/utilizador_proprio.hpp"

namespace pratovia {

namespace {

// Below this many, the limit leaves no room for a reserve: a quarter of it is served.
constexpr std::size_t MINIMO_LIGACOES = 16;

std::string serializar(Resposta r) {
  r.prepare_payload();
  std::ostringstream s;
  s << r;
  return s.str();
}

}  // namespace

std::size_t ligacoes_permitidas(rlim_t limite) {
  if (limite == RLIM_INFINITY) return MAXIMO_LIGACOES;
  // With a limit of 1024 the reserve is 256 and the remaining 768 is capped to 512. With 140 the
  // reserve of 128 leaves 12, too few, so a quarter, 35, is served.
  const rlim_t reserva = std::max<rlim_t>(RESERVA_DESCRITORES, limite / 4);
  if (limite >= reserva + MINIMO_LIGACOES)
    return static_cast<std::size_t>(std::min<rlim_t>(limite - reserva, MAXIMO_LIGACOES));
  return std::max<std::size_t>(1, static_cast<std::size_t>(limite / 4));
}

std::unique_ptr<LotacaoLigacoes::Vaga> LotacaoLigacoes::ocupar(
    const std::shared_ptr<LotacaoLigacoes>& lotacao) {
  std::size_t abertas = lotacao->abertas_.load();
  do {
    // A failed exchange reloads abertas, so the limit is checked again before each attempt and two
    // racing callers cannot both take the last place.
    if (abertas >= lotacao->maximo_) return nullptr;
  } while (!lotacao->abertas_.compare_exchange_weak(abertas, abertas + 1));
  return std::make_unique<Vaga>(lotacao);
}

std::string_view bytes_recusa_outra_conta() {
  static const std::string bytes = serializar(recusa_outra_conta());
  return bytes;
}

std::string_view bytes_servidor_cheio() {
  static const std::string bytes = [] {
    Resposta r = resposta_mensagem(http::status::service_unavailable, MENSAGEM_SERVIDOR_CHEIO);
    r.set(http::field::retry_after, "1");
    r.keep_alive(false);
    return serializar(std::move(r));
  }();
  return bytes;
}

void responder_e_fechar(int descritor, std::string_view resposta) {
  if (descritor < 0) return;
  std::array<char, 16 * 1024> lixo;
  // At most four reads, 64 KiB in all, so a client that keeps sending cannot hold the caller here.
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::recv(descritor, lixo.data(), lixo.size(), MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  while (!resposta.empty()) {
    const ssize_t n =
        ::send(descritor, resposta.data(), resposta.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resposta.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(descritor, SHUT_WR);
  ::close(descritor);
}

bool AvisoEscassez::devido(std::chrono::steady_clock::time_point agora) {
  // escrito_ makes the first call due whatever the clock says; after that, exactly one minute is
  // enough.
  if (escrito_ && agora - ultimo_ < std::chrono::minutes(1)) return false;
  escrito_ = true;
  ultimo_ = agora;
  return true;
}

}  // namespace pratovia
