#pragma once

// Starting the built program as a user would, in a temporary home, and watching it from
// outside: its output, its X windows (xwininfo), its exit and what it leaves running.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop::teste {

// A free port on 127.0.0.1 at the moment of asking, with its nine successors.
std::uint16_t porta_livre();

struct Processo {
  pid_t pid = -1;
  std::filesystem::path saida;              // standard output
  std::filesystem::path erros;              // standard error
  std::filesystem::path registo_dashboard;  // dashboard.log in its data folder
};

// The program's environment in `casa`: HOME and the XDG folders below it, the given port, a
// cloud address on the loopback that refuses connections, no colours, a snapshot path, and the
// test dashboard package in a mode that never listens (the window keeps its start page).
std::map<std::string, std::string> ambiente_programa(const std::filesystem::path& casa,
                                                     std::uint16_t porta);

// Starts `argumentos` (the file to run first) in a session of its own with exactly
// `ambiente` ("NOME=valor" each), standard input from /dev/null, its output going to `saida`
// and `erros`, no descriptor of the test's and the default action for SIGINT and SIGTERM, as a
// shell starts a command; with `limite_ficheiros`, under that open-file limit. Its pid.
// With `pasta`, in that working folder.
pid_t lancar_em_sessao(const std::vector<std::string>& argumentos,
                       const std::vector<std::string>& ambiente, const std::filesystem::path& saida,
                       const std::filesystem::path& erros,
                       std::optional<rlimit> limite_ficheiros = std::nullopt,
                       const std::optional<std::filesystem::path>& pasta = std::nullopt);

// Starts PRATOVIA_PROGRAMA in its own session with exactly this environment (plus DISPLAY and
// the bus address of the test's own), its output going to files in `casa`; with
// `limite_ficheiros`, under that open-file limit (soft, hard) instead of the test's.
Processo lancar(const std::map<std::string, std::string>& ambiente,
                const std::vector<std::string>& argumentos, const std::filesystem::path& casa,
                std::string_view nome, std::optional<rlimit> limite_ficheiros = std::nullopt);

// `lancar` for another copy of the program (an installed one, say), run in the folder `pasta`.
Processo lancar_copia(const std::filesystem::path& programa, const std::filesystem::path& pasta,
                      const std::map<std::string, std::string>& ambiente,
                      const std::vector<std::string>& argumentos, const std::filesystem::path& casa,
                      std::string_view nome);

std::string ler_ficheiro(const std::filesystem::path& p);

// Polls `condicao` every 50 ms until it holds or `prazo` passes.
bool esperar_ate(std::chrono::milliseconds prazo, const std::function<bool()>& condicao);

// A process as /proc shows it.
struct ProcessoVisto {
  pid_t pid = 0;
  int pai = 0, sessao = 0;
  char estado = '?';
  std::string comando;  // its name (comm)
};

// The program and its processes: its descendants, and those in its session (a sandbox in
// between may start a session of its own, not a new parent).
std::vector<ProcessoVisto> processos_do_programa(pid_t programa);

// Where a started program stands, for the message of a wait that ran out: its output, whether
// it still runs and, when it does, each thread's state and wait channel and every thread's
// stack as gdb sees it, the same for each of its web view's processes, and the end of its
// dashboard.log.
std::string onde_esta(const Processo& p);

// esperar_ate for a wait on a start: when `prazo` passes, the failure says where the program
// stood (onde_esta).
::testing::AssertionResult esperar_arranque(const Processo& p, std::chrono::milliseconds prazo,
                                            const std::function<bool()>& condicao);

// The exit status once the process ends within `prazo`; nothing (and the process killed) when
// it does not.
std::optional<int> esperar_saida(pid_t pid, std::chrono::milliseconds prazo);

// One request to http://127.0.0.1:<porta><caminho> on a connection of its own, with `corpo`
// as its body when there is one (of Content-Type `tipo` when one is given); the status and
// body, or nothing. `prazo` bounds each read.
std::optional<std::pair<int, std::string>> pedir(
    std::uint16_t porta, const std::string& metodo, const std::string& caminho,
    const std::string& corpo = {}, std::chrono::seconds prazo = std::chrono::seconds(2),
    const std::string& tipo = {});

// One GET of http://127.0.0.1:<porta><caminho>; the status and body, or nothing.
std::optional<std::pair<int, std::string>> obter(std::uint16_t porta, const std::string& caminho);

// `xwininfo -name <nome>`'s map state ("IsViewable", "IsUnMapped"), or nothing when no such
// window exists.
std::optional<std::string> estado_janela_x(const std::string& nome);

// Makes this process adopt orphaned descendants, so they can be counted and reaped.
void adotar_orfaos();
// Reaps adopted processes until none is left or `prazo` passes; the pids still alive then
// (which are killed).
std::vector<pid_t> restantes_apos(std::chrono::milliseconds prazo);

}  // namespace pratovia::desktop::teste
