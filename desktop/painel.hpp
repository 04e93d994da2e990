#pragma once

// The dashboard launcher: finds the dashboard package, starts its server as a child process
// tied to the program's life, waits for its port and points the window at it, or at the
// local console page when the package is missing, cannot start or does not answer in time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/janela_gtk.hpp"
#include "platform/porta_gemea.hpp"
#include "platform/processo_filho.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view MENSAGEM_SEM_PACOTE =
    "bundle do dashboard não encontrado; a usar a consola local";
inline constexpr std::string_view MENSAGEM_NODE_FALHOU =
    "não foi possível arrancar o Node empacotado";
inline constexpr std::string_view MENSAGEM_NAO_PRONTO =
    "o dashboard não ficou pronto; a usar a consola local";
inline constexpr std::string_view MENSAGEM_PRONTO = "dashboard empacotado pronto";
inline constexpr std::string_view MENSAGEM_ESCUTA_ALHEIA =
    "a porta do dashboard é de outro processo; a usar a consola local";
inline constexpr std::string_view MENSAGEM_SEM_GEMEA =
    "nenhuma porta do dashboard tem o gémeo [::1] livre (outro programa ou outra conta ocupa-o); "
    "a usar a consola local";
inline constexpr std::string_view MENSAGEM_DASHBOARD_TERMINOU =
    "o dashboard terminou; a usar a consola local";
inline constexpr std::string_view MENSAGEM_ENDERECO_INVALIDO = "endereço do painel inválido";
inline constexpr std::string_view MENSAGEM_NAVEGACAO_FALHOU =
    "não foi possível abrir o painel na janela";

// The launcher's limits; tests shorten them.
struct OpcoesLancador {
  std::uint16_t porta_preferida = 4321;
  std::chrono::milliseconds espera{45'000};
  std::chrono::milliseconds tentativa{400};
  std::chrono::milliseconds pausa{250};
  std::shared_ptr<plataforma::IniciadorProcessos> iniciador = plataforma::iniciador_processos();
};

// Where the program was built; fixed at build time.
struct PastasConstrucao {
  std::filesystem::path programa;  // the build tree's folder that holds the program
  std::filesystem::path fonte;     // desktop/ of the source tree
  // The installed data folder (<prefix>/share/pratovia-desktop) relative to the installed
  // program's folder (<prefix>/bin).
  std::filesystem::path dados_instalados;
};

// The build of this program.
PastasConstrucao pastas_construcao();

// The folders that may hold the dashboard package after PRATOVIA_APP, in this order, for the
// program at `programa` (nothing when its path is unknown): app/ beside it, app/ in the installed
// data folder found from its folder, and desktop/app of the source tree, but only for the program
// of the build tree itself: a copy installed elsewhere never reaches into the tree it was built
// from.
std::vector<std::filesystem::path> locais_pacote(
    const std::optional<std::filesystem::path>& programa, const PastasConstrucao& construcao);

// The first candidate holding server/server.js as a file: the value of PRATOVIA_APP (as set;
// empty means the current folder; not valid UTF-8 means none), then `locais` in order.
std::optional<std::filesystem::path> procurar_pacote(
    const std::optional<std::string>& valor_ambiente,
    const std::vector<std::filesystem::path>& locais);

// The same with the process's environment and the executable's own path. Main thread.
std::optional<std::filesystem::path> procurar_pacote_dashboard();

// How often the system is asked for a port while the twin of the one it gave is taken.
inline constexpr int PEDIDOS_PORTA_SISTEMA = 5;

// The dashboard's port and its [::1] twin, which the program holds for as long as the child
// serves there: the window goes to the port by the name localhost, which the web view
// resolves to ::1 first.
struct PortaDashboard {
  std::uint16_t porta = 0;
  plataforma::PortaGemea gemea;
};

// The preferred port when it can be bound on 127.0.0.1 and its [::1] twin is free, else one
// the system picks whose twin is free (asked again while it is not); nothing when every port
// tried has its twin taken: whoever holds it would answer the window in the dashboard's place.
std::optional<PortaDashboard> escolher_porta_dashboard(std::uint16_t preferida);

// True once a connection to 127.0.0.1:porta succeeds within the limits (a probe that the kernel
// connected to itself does not count).
bool esperar_dashboard(std::uint16_t porta, const OpcoesLancador& opcoes);

// The launcher thread's body: every outcome shows as log records, `Ponte` writes and one
// navigation of the window. No dashboard starts when no port with a twin of ours is found. A
// port that answers is taken only when everything listening there for localhost belongs to the
// child (or its descendants); otherwise the child is ended and the window shows the console.
// The running child, for the watch, once it serves.
std::shared_ptr<plataforma::Processo> arrancar_dashboard(
    const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
    std::filesystem::path pasta_dados, std::optional<std::filesystem::path> pacote,
    std::uint16_t porta_servidor, const OpcoesLancador& opcoes = {});

// The watch over a serving child (run on the launcher thread): when the child ends, its port
// is forgotten at once (no command is granted to its origin any more, the tray and a sign-in
// return no longer go there), the window is sent to the console and a warning gives the exit
// code or signal. Nothing of it when the program's exit handler ended the child.
void vigiar_dashboard(const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
                      std::shared_ptr<plataforma::Processo> filho, std::uint16_t porta_servidor);

// Starts the launcher thread, which is never joined.
void arrancar_lancador_dashboard(const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
                                 std::filesystem::path pasta_dados,
                                 std::optional<std::filesystem::path> pacote,
                                 std::uint16_t porta_servidor);

}  // namespace pratovia::desktop
