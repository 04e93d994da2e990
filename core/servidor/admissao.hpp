#pragma once

// How many connections the local server holds, and what it does with those it will not serve.
// Every connection the server keeps open holds a descriptor, and the rest of the program (the
// store's file, the sync worker's sockets, GLib, the window, notifications, the dashboard
// child) needs descriptors too: the server serves at most a share of the open-file limit at
// once and leaves the rest in reserve.
//
// Only the program's own account is served; another account's connections are answered 403
// and closed at once, so they never hold a place and cannot take the user's. A connection over
// the limit is answered 503 and closed at once as well: nothing is left waiting in the kernel's
// queue behind it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace pratovia {

// Descriptors the server never takes: at least this many, or a quarter of the limit.
inline constexpr rlim_t RESERVA_DESCRITORES = 128;
// Connections served at once, at most, however high the limit: far above what the window, a
// browser and the dashboard open, and low enough that the program's descriptor numbers stay
// below 1024, where a library that waits with select (and its FD_SET) could still meet one.
inline constexpr std::size_t MAXIMO_LIGACOES = 512;

inline constexpr std::string_view MENSAGEM_SERVIDOR_CHEIO =
    "O servidor local do Pratovia tem demasiadas ligações abertas; tente de novo dentro de "
    "momentos.";

// The connections to serve at once under the soft open-file limit `limite`.
std::size_t ligacoes_permitidas(rlim_t limite);

// The count of connections being served. A Vaga is one of them, given back when it goes.
class LotacaoLigacoes {
 public:
  explicit LotacaoLigacoes(std::size_t maximo) : maximo_(maximo) {}

  class Vaga {
   public:
    explicit Vaga(std::shared_ptr<LotacaoLigacoes> lotacao) : lotacao_(std::move(lotacao)) {}
    Vaga(Vaga&&) noexcept = default;
    Vaga& operator=(Vaga&&) noexcept = default;
    ~Vaga() {
      if (lotacao_) lotacao_->abertas_.fetch_sub(1);
    }

   private:
    std::shared_ptr<LotacaoLigacoes> lotacao_;
  };

  // A place for one more connection, or nothing when all are taken.
  static std::unique_ptr<Vaga> ocupar(const std::shared_ptr<LotacaoLigacoes>& lotacao);

  std::size_t abertas() const { return abertas_.load(); }
  std::size_t maximo() const { return maximo_; }

 private:
  std::size_t maximo_;
  std::atomic<std::size_t> abertas_{0};
};

// The whole answer (status line, headers, body) of a refused connection.
std::string_view bytes_recusa_outra_conta();
std::string_view bytes_servidor_cheio();

// Answers the accepted connection `descritor` with `resposta` and closes it, without waiting:
// what the client sent so far is read and dropped (so the close is not a reset that could
// discard the answer), the answer is written as far as the socket takes it at once, and the
// descriptor is closed.
void responder_e_fechar(int descritor, std::string_view resposta);

// Writes the record of a shortage of descriptors at accept at most once a minute.
class AvisoEscassez {
 public:
  // True when the record is due now.
  bool devido(std::chrono::steady_clock::time_point agora);

 private:
  std::chrono::steady_clock::time_point ultimo_{};
  bool escrito_ = false;
};

}  // namespace pratovia
