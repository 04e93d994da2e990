#pragma once

// The per-session runtime folder: where the single-instance lock and socket and the tray's
// icon file are made.
//
// $XDG_RUNTIME_DIR is used only when nobody but the user can change it or what it holds, as
// the XDG rules ask of it: the folder itself the user's own with no group or other bits, and
// every folder above it up to / the user's or root's and writable by others only with the
// sticky bit (/tmp is fine; a folder another account owns or can write in is not, since that
// account could swap the folder for its own). Any other value is refused, and a refused value
// must also leave the environment before GLib, GTK, D-Bus, WebKit or a child reads it
// (`sem_variavel_execucao`): they would make their own sockets and files in it. The folder
// then used is $XDG_CACHE_HOME, else ~/.cache, as GLib does when the variable is unset.
//
// The folder is opened once, without following a link, checked on that descriptor, and
// everything made in it goes through the descriptor: a swap of the folder or of a folder above
// it after the check reaches nothing of the user's.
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

// The folder used when $XDG_RUNTIME_DIR is not: $XDG_CACHE_HOME, else ~/.cache, made when
// missing and given the mode 0700; it must be the user's own.
std::expected<PastaExecucao, std::string> pasta_execucao_reserva(const LerVariavel& ler);

// $XDG_RUNTIME_DIR when accepted, else the fallback; when the variable is set and refused,
// `aviso` (when given) says why ("XDG_RUNTIME_DIR não usada: …").
std::expected<PastaExecucao, std::string> pasta_execucao_utilizador(
    const LerVariavel& ler = variaveis_do_processo(), std::string* aviso = nullptr);

// Takes $XDG_RUNTIME_DIR out of the process's environment for good: the program is run again
// (the same executable, the same arguments, the same process) with it left out, so that
// neither the libraries nor the children nor /proc/<pid>/environ hold it. Returns only when
// that cannot be done; the variable is then unset in this process. Only before any thread
// starts.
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
