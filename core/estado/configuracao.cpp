/*
 * Turns four environment variables into a Configuracao, through a lookup function the caller may
 * replace. ler_configuracao drops values that are not valid UTF-8 and hands the two numeric ones
 * to sem_sinal, whose empty result leaves the default in place. A port above the 16-bit range is
 * therefore ignored, while a sync interval that parses is clamped to its bounds.
 */
#include "core/estado/configuracao.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "core/texto.hpp"

namespace pratovia {
namespace {

// An optional single "+" then one or more ASCII digits, at most `maximo`; no spaces, no "-".
std::optional<std::uint64_t> sem_sinal(std::string_view texto, std::uint64_t maximo) {
  if (texto.starts_with('+')) texto.remove_prefix(1);
  if (texto.empty()) return std::nullopt;
  std::uint64_t valor = 0;
  for (const char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digito = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so valor never wraps. With maximo 65535 and valor 6553, a next
    // digit 5 passes (65530 / 10 = 6553) but 6 is refused (65529 / 10 = 6552). maximo must be at
    // least 9, or the subtraction could wrap.
    if (valor > (maximo - digito) / 10) return std::nullopt;
    valor = valor * 10 + digito;
  }
  return valor;
}

}  // namespace

ConsultaAmbiente ambiente_do_processo() {
  return [](std::string_view nome) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view does not promise.
    const char* valor = std::getenv(std::string(nome).c_str());
    if (valor == nullptr) return std::nullopt;
    return std::string(valor);
  };
}

Configuracao ler_configuracao(std::filesystem::path pasta_dados, std::uint16_t porta_padrao,
                              const ConsultaAmbiente& ambiente) {
  // A value that is not valid UTF-8 counts as not set.
  const auto ler = [&](std::string_view nome) -> std::optional<std::string> {
    auto valor = ambiente(nome);
    if (valor && !utf8_valido(*valor)) return std::nullopt;
    return valor;
  };

  Configuracao configuracao;
  configuracao.pasta_dados = std::move(pasta_dados);

  configuracao.porta = porta_padrao;
  if (const auto valor = ler("PRATOVIA_PORTA")) {
    if (const auto porta = sem_sinal(*valor, std::numeric_limits<std::uint16_t>::max())) {
      configuracao.porta = static_cast<std::uint16_t>(*porta);
    }
  }

  // The default applies only to a missing variable: a set but empty one gives an empty URL.
  std::string url(ler("PRATOVIA_CLOUD_URL").value_or(std::string(CLOUD_URL_PADRAO)));
  while (url.ends_with('/')) url.pop_back();
  configuracao.cloud_url = std::move(url);

  if (const auto valor = ler("PRATOVIA_SYNC_SECS")) {
    if (const auto segundos = sem_sinal(*valor, std::numeric_limits<std::uint64_t>::max())) {
      // The upper bound is applied while the value is still unsigned, so the cast to int64 cannot
      // turn a huge number negative. The lower bound then lifts 0 to 5 seconds.
      const auto maximo = static_cast<std::uint64_t>(INTERVALO_MAXIMO.count());
      configuracao.intervalo_sincronizacao =
          std::max(INTERVALO_MINIMO,
                   std::chrono::seconds(static_cast<std::int64_t>(std::min(*segundos, maximo))));
    }
  }

  if (auto token = ler("PRATOVIA_SYNC_TOKEN"); token && !token->empty()) {
    configuracao.token_sincronizacao = std::move(*token);
  }

  configuracao.tempo_limite_pedido = TEMPO_LIMITE_PEDIDO;
  return configuracao;
}

}  // namespace pratovia
