#pragma once

// The local server answers only the account that runs the program: it listens on 127.0.0.1,
// which every account of the computer reaches, and its routes read the queue, enqueue work
// that the sync sends with the restaurant's token, and open files and pages on the user's
// desktop. Each accepted connection is judged once, by the owner of the socket at its other
// end; a refused one is answered 403 and nothing of it reaches a handler.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "core/servidor/respostas.hpp"
#include "platform/dono_ligacao.hpp"

namespace pratovia {

inline constexpr std::string_view MENSAGEM_OUTRA_CONTA =
    "O servidor local do Pratovia só atende o utilizador que o abriu.";

enum class DecisaoPar { servir, outra_conta, desconhecido };

// Served only when the peer's socket was found and belongs to `proprio`. A socket that was
// not found, or that shows inode 0 (closed by its process already, shown with uid 0), says
// nothing about who opened it: refused, never taken for root.
DecisaoPar decidir_par(const std::optional<plataforma::DonoSocket>& dono, uid_t proprio);

// The accounts already warned about, so that a refused account is logged once, not per
// request. Shared by the accept loop's connections.
class RecusasAvisadas {
 public:
  // True the first time for `uid` (nothing: a peer of unknown account).
  bool primeira(std::optional<uid_t> uid);

 private:
  std::mutex mutex_;
  std::set<std::optional<uid_t>> vistas_;
};

// Looks the peer of the accepted socket up and judges it against the program's own user;
// logs a refusal (once per account). True when the connection is to be served.
bool admitir_par(int descritor, RecusasAvisadas& avisadas);

// When the port that the server had to skip is held by another account, warns so, naming the
// port: a page opened at that port would talk to that account's program.
void avisar_se_de_outra_conta(std::uint16_t porta);

// 403 {"message": MENSAGEM_OUTRA_CONTA}, closing the connection.
Resposta recusa_outra_conta();

}  // namespace pratovia
