#pragma once

// The window's page when its page process ends (a crash, the memory limit, a kill): WebKitGTK
// shows nothing then and starts no new process until the view loads again, so the window loads
// its page again: the dashboard when it is up, else the local console, as at start. It is what
// stands in here for the error page with a reload that other web views show.
//
// Ends in a row are spaced: the first reload comes at once, the next ones after 2, 4, 8 … s, at
// most a minute apart; a page that stayed up for ESTABILIDADE_PAGINA counts as new again. A
// hidden window reloads the same way (its page keeps running for the dashboard's own work and
// is ready when the window is shown).
//
//   app.gerir(std::make_shared<RecuperacaoPagina>());  // or with a test clock
//   ... on TipoEventoJanela::fim_processo_pagina:
//   recuperar_pagina(app, janela, evento);

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/janela_gtk.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view MENSAGEM_FIM_PAGINA =
    "o processo da página da janela terminou; a página é carregada de novo";
inline constexpr auto ESPERA_MAXIMA_RECARGA = std::chrono::seconds(60);
// A page that stayed up this long before its process ended counts as a first end again.
inline constexpr auto ESTABILIDADE_PAGINA = std::chrono::seconds(60);

using InstantePagina = std::chrono::steady_clock::time_point;

// The clock and the timer of the reloads; tests give their own.
struct RelogioRecuperacao {
  std::function<InstantePagina()> agora;
  // Runs `tarefa` on the main thread once `espera` has passed.
  std::function<void(const Aplicacao& app, std::chrono::milliseconds espera,
                     std::function<void()> tarefa)>
      agendar;
};

// The steady clock, and a timer of the shell's asynchronous run-time that posts to the main
// loop.
RelogioRecuperacao relogio_real();

// The managed state of the recovery. Main thread only.
struct RecuperacaoPagina {
  RelogioRecuperacao relogio = relogio_real();
  unsigned seguidas = 0;                       // ends in a row so far
  std::optional<InstantePagina> ultima_carga;  // when the last reload was made
  // A reload waits on the timer; a page that loads meanwhile (the window was sent somewhere)
  // makes it needless.
  bool recarga_pendente = false;
};

// The wait before the reload after `seguidas` ends in a row that came before this one: none
// for the first, then 2 s, 4 s, 8 s … up to ESPERA_MAXIMA_RECARGA.
std::chrono::milliseconds espera_recarga(unsigned seguidas);

// "falhou", "excedeu o limite de memória", "terminado a pedido".
std::string_view texto_motivo(plataforma::MotivoFimPagina motivo);

// The page the window loads again: the dashboard's address when it is up, else the console's.
std::optional<std::string> endereco_recarga(const Aplicacao& app);

// On the end of the window's page process (main thread): the warning with the reason, then the
// reload, at once or on the timer. Nothing is reloaded when the window was already sent on
// (`navegacao_solta`), yet the end counts.
void recuperar_pagina(const Aplicacao& app, plataforma::Janela& janela,
                      const plataforma::EventoJanela& evento);

// The window's page events (main thread): an end goes to recuperar_pagina; a page loaded while
// a reload waits drops that reload.
void acompanhar_pagina(const Aplicacao& app, plataforma::Janela& janela,
                       const plataforma::EventoJanela& evento);

}  // namespace pratovia::desktop
