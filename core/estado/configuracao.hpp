#pragma once

// The settings read once at set-up from the environment. There is no configuration file and
// reading never fails: a variable that is missing, not valid UTF-8 or not parsable gives its
// default, silently. The cloud address is kept as given; the set-up step warns when it is no
// http:// or https:// address (configurar_app.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia {

// The service's cloud API, used when PRATOVIA_CLOUD_URL is not set at all.
inline constexpr std::string_view CLOUD_URL_PADRAO = "https://api.pratovia.ao";

// Base port of the local server the desktop set-up passes as the default.
inline constexpr std::uint16_t PORTA_PADRAO = 4317;

inline constexpr std::chrono::seconds INTERVALO_PADRAO{15};
inline constexpr std::chrono::seconds INTERVALO_MINIMO{5};
// Longest sync pause kept: a larger PRATOVIA_SYNC_SECS saturates here (about 146 years), so
// converting it to a timer's nanoseconds and adding it to a clock reading cannot overflow.
inline constexpr std::chrono::seconds INTERVALO_MAXIMO{
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()) / 2};
inline constexpr std::chrono::seconds TEMPO_LIMITE_PEDIDO{8};

struct Configuracao {
  std::string cloud_url;  // no trailing "/"
  std::filesystem::path pasta_dados;
  std::optional<std::string> token_sincronizacao;  // never empty when present
  std::chrono::seconds intervalo_sincronizacao = INTERVALO_PADRAO;
  std::chrono::seconds tempo_limite_pedido = TEMPO_LIMITE_PEDIDO;
  std::uint16_t porta = PORTA_PADRAO;
};

// Looks an environment variable up by name: its raw bytes, or nothing when it is not set.
using ConsultaAmbiente = std::function<std::optional<std::string>(std::string_view nome)>;

// The process environment.
ConsultaAmbiente ambiente_do_processo();

// Reads PRATOVIA_PORTA, PRATOVIA_CLOUD_URL, PRATOVIA_SYNC_SECS and PRATOVIA_SYNC_TOKEN, once
// each and in that order.
Configuracao ler_configuracao(std::filesystem::path pasta_dados, std::uint16_t porta_padrao,
                              const ConsultaAmbiente& ambiente = ambiente_do_processo());

}  // namespace pratovia
