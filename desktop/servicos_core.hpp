#pragma once

// How the set-up starts the core's two long-running services on the shell's run-time: the
// local HTTP server (waited for until it has bound a port) and the sync worker.

#include <cstdint>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"

namespace pratovia::desktop {

class Aplicacao;

// Runs the server's start to completion on the shell's run-time, the calling thread waiting.
Resultado<std::uint16_t> iniciar_servidor_local(const Aplicacao& app, EstadoPartilhado estado);

// Starts the sync worker on its own thread; returns at once.
void iniciar_trabalhador_sincronizacao(EstadoPartilhado estado);

// At a stop signal: the server stops accepting and the worker stops between requests.
void parar_servicos_core(const Aplicacao& app);

}  // namespace pratovia::desktop
