#pragma once

// The per-session runtime folder: where the single-instance lock and socket and the tray's
// icon file are made.
//
// $XDG_RUNTIME_DIR is used only when nobody but the user can change it or what it holds, as
// the XDG rules ask of it: the folder itself the user's own with no group or other bits, and
// every folder above it up to / the user's or root's and writable by others only with the
// sticky bit (/tmp is fine; a folder another account owns or can write in is not, since that
// account could swap the folder for its own). Any other value, an empty one included, is
// refused, and a refused value must also leave the environment before GLib, GTK, D-Bus, WebKit
// or a child reads it (`sem_variavel_execucao`): they would make their own sockets and files in
// it.
//
// Without the variable, GLib (and so dconf and the web view's processes) puts its runtime
// files in the user's cache folder, and so does the program: the stand-in, found as GLib finds
// it ($XDG_CACHE_HOME when set and not empty, else $HOME/.cache) and held to the same rule
// above it. The stand-in itself must be the user's own and writable by nobody else; unlike the
// runtime folder it may be readable by others (~/.cache is often 0755) and may be a link of the
// user's (to another disk, say). A stand-in that fails the rule stops the start: the libraries
// would use it anyway.
//
// A folder is opened once, by a walk from / that follows no link it has not checked, checked
// on that descriptor, and everything made in it goes through the descriptor: a swap of the
// folder or of a folder above it after the check reaches nothing of the user's.
//
//   std::string aviso;
//   auto pasta = pasta_execucao_utilizador(variaveis_do_processo(), &aviso);
//   gravar_ficheiro(*pasta, "icone.png", bytes);

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/descritor.hpp"
#include "platform/pastas_xdg.hpp"

namespace pratovia::plataforma {

// The runtime folder in use; copies share its one descriptor.
struct PastaExecucao {
  std::filesystem::path caminho;  // as other processes reach it (the tray host reads the icon)
  std::shared_ptr<const Descritor> pasta;

  int descritor() const { return pasta->fd(); }
};

// Opens `pasta` as the runtime folder when it passes the checks above; else why not (the text
// starts with the path).
std::expected<PastaExecucao, std::string> abrir_pasta_execucao_propria(
    const std::filesystem::path& pasta);

// Opens `pasta` as the stand-in when it passes the checks above, making what is missing of it
// (0700); else why not (the text starts with the path).
std::expected<PastaExecucao, std::string> abrir_pasta_reserva(const std::filesystem::path& pasta);

// The stand-in as GLib finds it: $XDG_CACHE_HOME when set and not empty, else $HOME/.cache,
// else the account's home folder's .cache; both variables taken as they stand (GLib does not
// ignore a relative value).
std::filesystem::path caminho_pasta_reserva(const LerVariavel& ler);

// The stand-in, opened by abrir_pasta_reserva; when it cannot be used, a message for the user
// that names it, says why and what can be done.
std::expected<PastaExecucao, std::string> pasta_execucao_reserva(const LerVariavel& ler);

// $XDG_RUNTIME_DIR when accepted, else the stand-in; when the variable is set and refused
// (empty included), `aviso` (when given) says why ("XDG_RUNTIME_DIR não usada: …").
std::expected<PastaExecucao, std::string> pasta_execucao_utilizador(
    const LerVariavel& ler = variaveis_do_processo(), std::string* aviso = nullptr);

// Takes $XDG_RUNTIME_DIR out of the process's environment for good: the program is run again
// (the same executable, the same arguments and descriptors, the same process, the same name in
// /proc/<pid>/comm) with it left out, so that neither the libraries nor the children nor
// /proc/<pid>/environ hold it. Returns only when that cannot be done; the variable is then
// unset in this process. Only before any thread starts.
void sem_variavel_execucao(char** argv);

// A path that reaches `nome` in this very folder through its descriptor
// ("/proc/self/fd/<n>/<nome>"), for calls that take only a path (a Unix socket's bind and
// connect).
std::string caminho_pelo_descritor(const PastaExecucao& pasta, std::string_view nome);

// Opens the file `nome` of the folder for reading and writing, making it (0600) when missing;
// a link at that name is refused, never followed, as is anything but a file of the user's.
std::expected<Descritor, std::string> abrir_ficheiro(const PastaExecucao& pasta,
                                                     std::string_view nome);

// Writes `dados` as the file `nome`: into "<nome>.tmp", made exclusively without following a
// link (one left by an earlier run is removed first, never opened), then renamed over `nome`
// within the folder. A reader never sees half of it.
std::expected<void, std::string> gravar_ficheiro(const PastaExecucao& pasta, std::string_view nome,
                                                 std::string_view dados);

// Removes the entry `nome` (a link itself, never what it points at); a missing one is fine.
void remover_ficheiro(const PastaExecucao& pasta, std::string_view nome);

}  // namespace pratovia::plataforma
