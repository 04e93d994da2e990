#pragma once

// The process log output: record lines on standard output, written through spdlog.
//
// A line shows the record's time (UTC, microseconds), its level, its message and its fields:
//   2026-03-01T12:00:00.123456Z  INFO servidor local a escutar porta=4317
// The target is not written (the filter still selects by it); neither are thread or source.
// With colours, the time is dim, the level coloured and the field names italic; colours are
// written whatever the output is connected to, unless NO_COLOR is set to a non-empty value.
//
// The program's entry installs it once, before anything logs:
//   log::instalar_saida(log::filtro_ou_padrao(valor_de("PRATOVIA_LOG")),
//                       log::cores_ativas(valor_de("NO_COLOR")));  // an error is dropped

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/sink.h>

#include "core/log/filtro.hpp"
#include "core/log/log.hpp"

namespace pratovia::log {

// One record line, without the line break.
std::string formatar_linha(const Registo& registo, bool cores);

// Colours from the value of NO_COLOR: on when it is missing, empty or not valid UTF-8.
bool cores_ativas(const std::optional<std::string>& no_color);

// Installs the process-wide output with this filter: on standard output, or on `destino` when
// given. Fails when an output is already installed.
std::expected<void, std::string> instalar_saida(const Filtro& filtro, bool cores,
                                                std::shared_ptr<spdlog::sinks::sink> destino = {});

// Removes the process-wide output (tests); records are then dropped again.
void remover_saida();

}  // namespace pratovia::log
