#pragma once

// The program's entry: the log output, the application context built on a thread of its own,
// the shell's assembly (single instance, notifications, the window handler, the set-up step),
// the event loop on the main thread and the exit.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "core/estado/configuracao.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view VARIAVEL_FILTRO_LOG = "PRATOVIA_LOG";
inline constexpr std::size_t PILHA_CONTEXTO = 8 * 1024 * 1024;
inline constexpr std::string_view MENSAGEM_FIO_CONTEXTO = "unable to create thread with 8MiB stack";
inline constexpr std::string_view MENSAGEM_FALHA_ARRANQUE = "falha ao arrancar o Pratovia Desktop";
inline constexpr int CODIGO_FALHA_ARRANQUE = 101;
// A launch that found the instance lock held and no answer on its socket for the whole wait.
inline constexpr std::string_view MENSAGEM_INSTANCIA_CALADA =
    "outra instância tem o trinco e não responde";
// When set, the window "principal" saves a PNG of the first page it loads there once it has
// drawn it, and the page's visible text beside it (the same name with .txt); a diagnostic for
// the window's tests. With VARIAVEL_CAPTURA_TEXTO set too, the capture waits (up to a minute)
// until the page shows that text.
inline constexpr std::string_view VARIAVEL_CAPTURA = "PRATOVIA_CAPTURA_JANELA";
inline constexpr std::string_view VARIAVEL_CAPTURA_TEXTO = "PRATOVIA_CAPTURA_TEXTO";
inline constexpr std::string_view MENSAGEM_CAPTURA = "captura da janela guardada";

// Installs the process log output: the filter from PRATOVIA_LOG (the default filter when it is
// missing, not UTF-8 or does not parse; "" is a filter without directives), colours unless
// NO_COLOR is set and not empty, on standard output or on `destino`. Fails when an output is
// already installed.
std::expected<void, std::string> configurar_log(const ConsultaAmbiente& ambiente,
                                                std::shared_ptr<spdlog::sinks::sink> destino = {});

enum class EventoApp { pronto, saida_pedida, saida };

// The run-event handler: the ready event (which comes right before the set-up step) goes to
// the asset table's on_shell_ready; at the exit event it stops the dashboard's child process.
void ao_evento_app(const Aplicacao& app, EventoApp evento);

// SIGTERM, SIGINT: quit as the tray's quit item does, with exit code 0.
void terminar_por_sinal(const Aplicacao& app);

// The whole program; the process's exit code.
int executar(int argc, char** argv);

}  // namespace pratovia::desktop
