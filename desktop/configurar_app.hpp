#pragma once

// The set-up step: run once on the main thread when the event loop is ready. In a fixed order
// it registers the tray state, notes "--minimizado", resolves the data folder, clears the web
// view's caches after a version change, opens the store, starts the local server and the sync
// worker, installs the two callbacks, builds the tray, registers `Ponte`, creates the window
// and starts the dashboard launcher. The first failing stage's error is returned; the caller
// ends the process with "Failed to setup app: {}".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view ARGUMENTO_MINIMIZADO = "--minimizado";

// True when one argument is exactly "--minimizado" (the program's path included in the scan).
bool arrancou_minimizado(const std::vector<std::string>& argumentos);

// The ordinary form of a path written in the Windows extended-length form ("\\?\C:\x" gives
// "C:\x", "\\?\UNC\srv\sh\x" gives "\\srv\sh\x"); any other path comes back unchanged.
std::filesystem::path sem_prefixo_verbatim(std::filesystem::path caminho);

// The warning of a start whose cloud address cannot be sent to (PRATOVIA_CLOUD_URL set to
// "127.0.0.1:1", "ftp://…" or empty): the address is kept as given and shown by the status, and
// every send fails until the program starts with another. Nothing for an http:// or https://
// address.
std::optional<std::string> aviso_cloud_url(const std::string& cloud_url);

Resultado<void> configurar_app(const Aplicacao& app);

// "Failed to setup app: {}" with the error's text.
std::string mensagem_falha_configuracao(const Erro& erro);

}  // namespace pratovia::desktop
