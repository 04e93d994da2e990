/*
 * Lays out each record as one line of text and installs the sink that passes those lines to
 * spdlog. The filter and the colour choice are copied into the sink, so they stay fixed until
 * remover_saida and a new installation. guarda_saida covers the installed state and is taken
 * before the sink list's own mutex, an order to keep.
 */
#include "core/log/saida.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

#include "core/texto.hpp"

namespace pratovia::log {
namespace {

constexpr std::string_view REPOR = "\x1b[0m";
constexpr std::string_view TENUE = "\x1b[2m";
constexpr std::string_view ITALICO = "\x1b[3m";

std::string_view cor_nivel(Nivel nivel) {
  switch (nivel) {
    case Nivel::erro:
      return "\x1b[31m";
    case Nivel::aviso:
      return "\x1b[33m";
    case Nivel::info:
      return "\x1b[32m";
    case Nivel::depuracao:
      return "\x1b[34m";
    case Nivel::rastreio:
      return "\x1b[35m";
  }
  return "";
}

struct Instalada {
  std::uint64_t id = 0;
  bool ativa = false;
};

std::mutex guarda_saida;
Instalada instalada;

}  // namespace

std::string formatar_linha(const Registo& registo, bool cores) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(registo.quando.time_since_epoch()).count();
  // Rounds down, since division rounds toward zero and a time before 1970 would get a negative
  // fraction. For micros = -1, segundos is 0 - 1 = -1 and resto is 999999, shown as
  // 23:59:59.999999.
  const std::int64_t segundos = micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
  const std::int64_t resto = micros - segundos * 1'000'000;
  const std::string tempo = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                                        fmt::gmtime(static_cast<std::time_t>(segundos)), resto);
  // Padded to five characters before the colour codes are added, since the codes would count
  // towards the width.
  const std::string nivel = fmt::format("{:>5}", nome_nivel(registo.nivel));
  std::string linha;
  if (cores) {
    linha =
        fmt::format("{}{}{} {}{}{} ", TENUE, tempo, REPOR, cor_nivel(registo.nivel), nivel, REPOR);
  } else {
    linha = fmt::format("{} {} ", tempo, nivel);
  }
  linha += registo.mensagem;
  for (const Campo& c : registo.campos) {
    if (cores) {
      linha +=
          fmt::format(" {}{}{}{}={}{}", ITALICO, c.nome, REPOR, TENUE, REPOR, texto_valor(c.valor));
    } else {
      linha += fmt::format(" {}={}", c.nome, texto_valor(c.valor));
    }
  }
  return linha;
}

bool cores_ativas(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty() || !utf8_valido(*no_color);
}

std::expected<void, std::string> instalar_saida(const Filtro& filtro, bool cores,
                                                std::shared_ptr<spdlog::sinks::sink> destino) {
  std::lock_guard trava(guarda_saida);
  if (instalada.ativa) return std::unexpected(std::string("a saída de registos já está instalada"));
  if (!destino) destino = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // spdlog only carries finished lines: the filter and the layout are ours.
  auto registador = std::make_shared<spdlog::logger>("pratovia", std::move(destino));
  registador->set_pattern("%v");
  registador->set_level(spdlog::level::trace);
  // Flushes after each line, so that lines do not wait in a buffer and get lost if the process
  // ends abruptly.
  registador->flush_on(spdlog::level::trace);
  auto sumidouro = std::make_shared<Sumidouro>();
  sumidouro->admite = [filtro](Nivel nivel, std::string_view alvo) {
    return admite(filtro, nivel, alvo);
  };
  // The sink shares ownership of the logger, so a thread still writing from an earlier snapshot of
  // the sink list keeps it alive after remover_saida.
  sumidouro->escrever = [registador, cores](const Registo& registo) {
    // Every line goes out at spdlog's info level, as the record's own level is already in the
    // text. It is passed as a message and not as a format string, so braces in it are written as
    // they are.
    registador->info(formatar_linha(registo, cores));
  };
  instalada.id = adicionar_sumidouro(std::move(sumidouro));
  instalada.ativa = true;
  return {};
}

void remover_saida() {
  std::lock_guard trava(guarda_saida);
  if (!instalada.ativa) return;
  remover_sumidouro(instalada.id);
  instalada.ativa = false;
}

}  // namespace pratovia::log
