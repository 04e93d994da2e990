#pragma once

// One running instance per user session. The first process takes an exclusive `flock` on
// "<pasta>/<nome>.lock" and listens on the Unix socket "<pasta>/<nome>.sock"; a later launch
// finds the lock taken, hands its arguments and working folder over the socket and ends. Both
// are made and reached through the runtime folder's descriptor (pasta_execucao.hpp), never by
// the folder's path.
//
//   auto r = adquirir_instancia(pasta, "ao.pratovia.desktop", argv, [](auto args, auto pasta) {
//     ... post to the main thread ...
//   });
//   if (std::holds_alternative<OutraInstancia>(*r)) return 0;
//
// Only processes of the same user are heard (the peer's credentials are checked).

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/pasta_execucao.hpp"

namespace pratovia::plataforma {

// Called on the listener's own thread for each later launch.
using AoSegundaInstancia =
    std::function<void(std::vector<std::string> argumentos, std::string pasta_trabalho)>;

class InstanciaUnica {
 public:
  InstanciaUnica(Descritor trinco, Descritor escuta, PastaExecucao pasta, std::string nome_socket,
                 AoSegundaInstancia ao_segunda);
  ~InstanciaUnica();
  InstanciaUnica(const InstanciaUnica&) = delete;
  InstanciaUnica& operator=(const InstanciaUnica&) = delete;

  // The socket's path as other processes name it.
  std::filesystem::path caminho_socket() const { return pasta_.caminho / nome_socket_; }

  // At the start of the exit: later launches are no longer acknowledged (nothing would bring a
  // window forward any more); they wait for the lock instead and start a new instance once
  // this one has gone. The lock is kept until destruction. Once only.
  void deixar_de_atender();

 private:
  void escutar();

  Descritor trinco_;
  Descritor escuta_;
  PastaExecucao pasta_;
  std::string nome_socket_;
  AoSegundaInstancia ao_segunda_;
  std::atomic<bool> a_parar_{false};
  std::thread fio_;
};

// Another instance runs; `entregue` tells whether it acknowledged this launch.
struct OutraInstancia {
  bool entregue = false;
};

using ResultadoInstancia = std::variant<std::unique_ptr<InstanciaUnica>, OutraInstancia>;

// How long a later launch waits for an instance that holds the lock but no longer answers
// (it is ending) before it gives up.
inline constexpr std::chrono::seconds PRAZO_INSTANCIA_A_SAIR{30};

// Fails when the lock file cannot be opened (a link at its name included) or the socket cannot
// be made. While the lock is held and nobody listens on the socket, the launch
// tries again (for up to `espera`): an ending instance's lock comes free and this launch
// becomes the instance.
std::expected<ResultadoInstancia, std::string> adquirir_instancia(
    const PastaExecucao& pasta, std::string_view nome, const std::vector<std::string>& argumentos,
    AoSegundaInstancia ao_segunda, std::chrono::milliseconds espera = PRAZO_INSTANCIA_A_SAIR);

}  // namespace pratovia::plataforma
