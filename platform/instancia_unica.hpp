#pragma once

// One running instance per user session. The first process takes an exclusive `flock` on
// "<pasta>/<nome>.lock" and listens on the Unix socket "<pasta>/<nome>.sock"; a later launch
// finds the lock taken, hands its arguments and working folder over the socket and ends.
//
//   auto r = adquirir_instancia(pasta, "ao.pratovia.desktop", argv, [](auto args, auto pasta) {
//     ... post to the main thread ...
//   });
//   if (std::holds_alternative<OutraInstancia>(*r)) return 0;
//
// Only processes of the same user are heard (the peer's credentials are checked).

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace pratovia::plataforma {

// Called on the listener's own thread for each later launch.
using AoSegundaInstancia =
    std::function<void(std::vector<std::string> argumentos, std::string pasta_trabalho)>;

class InstanciaUnica {
 public:
  InstanciaUnica(int ficheiro_trinco, int socket_escuta, std::filesystem::path caminho_socket,
                 AoSegundaInstancia ao_segunda);
  ~InstanciaUnica();
  InstanciaUnica(const InstanciaUnica&) = delete;
  InstanciaUnica& operator=(const InstanciaUnica&) = delete;

  const std::filesystem::path& caminho_socket() const { return caminho_socket_; }

 private:
  void escutar();

  int trinco_;
  int escuta_;
  std::filesystem::path caminho_socket_;
  AoSegundaInstancia ao_segunda_;
  std::atomic<bool> a_parar_{false};
  std::thread fio_;
};

// Another instance runs; `entregue` tells whether it acknowledged this launch.
struct OutraInstancia {
  bool entregue = false;
};

using ResultadoInstancia = std::variant<std::unique_ptr<InstanciaUnica>, OutraInstancia>;

// Creates `pasta` (mode 0700) when missing. Fails when the lock file cannot be opened or the
// socket cannot be made.
std::expected<ResultadoInstancia, std::string> adquirir_instancia(
    const std::filesystem::path& pasta, std::string_view nome,
    const std::vector<std::string>& argumentos, AoSegundaInstancia ao_segunda);

}  // namespace pratovia::plataforma
