#pragma once

// The desktop state every web-view command receives: the shared state, the dashboard's child
// process once it runs, the local server's port and the dashboard's port once it answers.
// Registered once by the set-up, after the tray and before the window.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/estado/estado.hpp"
#include "platform/ponte_webkit.hpp"
#include "platform/porta_gemea.hpp"
#include "platform/processo_filho.hpp"

namespace pratovia::desktop {

// The dashboard's child process as the exit handler stops it.
class ProcessoDashboard {
 public:
  virtual ~ProcessoDashboard() = default;
  // Kills the child (its whole process group); errors are the caller's to discard.
  virtual void terminar() = 0;
  // Waits for it to end, with no time limit, and reaps it.
  virtual void esperar() = 0;
};

struct Ponte {
  EstadoPartilhado estado;
  std::mutex guarda_processo;
  std::unique_ptr<ProcessoDashboard> processo_dashboard;  // filled by the dashboard launcher
  std::uint16_t porta_servidor = 0;                       // never changes
  std::mutex guarda_porta_dashboard;
  std::optional<std::uint16_t> porta_dashboard;  // once the dashboard answers

  Ponte(EstadoPartilhado e, std::uint16_t porta) : estado(std::move(e)), porta_servidor(porta) {}
};

class Aplicacao;

// One call of the command bridge: the manifest's permission check (the program's own pages,
// the running dashboard's exact origin), then the dispatcher; the answer is handed to the
// main loop. A refusal rejects with the JSON string of "Command {} not allowed by ACL", an
// unknown name with "Command {} not found".
void tratar_chamada_ponte(const Aplicacao& app, plataforma::ChamadaPonte chamada,
                          plataforma::ResponderPonte responder);

// The launcher's child as the exit handler sees it, holding its port's [::1] twin as long as
// it lives. The launcher keeps a share of the child to watch it.
std::unique_ptr<ProcessoDashboard> adaptar_processo(std::shared_ptr<plataforma::Processo> filho,
                                                    plataforma::PortaGemea gemea = {});

// The dashboard's port, copied under its lock.
std::optional<std::uint16_t> ler_porta_dashboard(Ponte& ponte);

}  // namespace pratovia::desktop
