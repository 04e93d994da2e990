#include "desktop/recuperacao_pagina.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "core/log/log.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/ponte.hpp"
#include "manifest/concessoes.hpp"

namespace pratovia::desktop {

namespace {

constexpr std::string_view ALVO_RECUPERACAO = "pratovia_desktop";
constexpr std::string_view MENSAGEM_RECARGA_FALHOU =
    "não foi possível carregar de novo a página da janela";

void recarregar(plataforma::Janela& janela, RecuperacaoPagina& estado,
                const std::string& endereco) {
  estado.ultima_carga = estado.relogio.agora();
  estado.recarga_pendente = false;
  if (auto r = janela.navegar(endereco); !r)
    log::aviso(ALVO_RECUPERACAO, MENSAGEM_RECARGA_FALHOU, {{"erro", r.error()}});
}

std::shared_ptr<RecuperacaoPagina> estado_recuperacao(const Aplicacao& app) {
  // The first registration stays: a test's clock, or this one.
  app.gerir(std::make_shared<RecuperacaoPagina>());
  return app.estado<RecuperacaoPagina>();
}

}  // namespace

RelogioRecuperacao relogio_real() {
  RelogioRecuperacao r;
  r.agora = [] { return std::chrono::steady_clock::now(); };
  r.agendar = [](const Aplicacao& app, std::chrono::milliseconds espera,
                 std::function<void()> tarefa) {
    auto temporizador = std::make_shared<boost::asio::steady_timer>(app.tempo_execucao(), espera);
    temporizador->async_wait([app, temporizador, tarefa = std::move(tarefa)](
                                 const boost::system::error_code& erro) mutable {
      if (erro) return;
      // A loop that has ended drops it: the program is going.
      (void)app.publicar(std::move(tarefa));
    });
  };
  return r;
}

std::chrono::milliseconds espera_recarga(unsigned seguidas) {
  if (seguidas == 0) return std::chrono::milliseconds(0);
  // 2^6 s is already past the ceiling; the shift stays small.
  const auto espera = std::chrono::seconds(1LL << std::min(seguidas, 6u));
  return std::min<std::chrono::milliseconds>(espera, ESPERA_MAXIMA_RECARGA);
}

std::string_view texto_motivo(plataforma::MotivoFimPagina motivo) {
  switch (motivo) {
    case plataforma::MotivoFimPagina::falhou:
      return "falhou";
    case plataforma::MotivoFimPagina::memoria:
      return "excedeu o limite de memória";
    case plataforma::MotivoFimPagina::pedido:
      return "terminado a pedido";
  }
  return "falhou";
}

std::optional<std::string> endereco_recarga(const Aplicacao& app) {
  auto ponte = app.estado<Ponte>();
  if (!ponte) return std::nullopt;
  if (auto porta = ler_porta_dashboard(*ponte)) return fmt::format("http://localhost:{}", *porta);
  return fmt::format("http://127.0.0.1:{}", ponte->porta_servidor);
}

void recuperar_pagina(const Aplicacao& app, plataforma::Janela& janela,
                      const plataforma::EventoJanela& evento) {
  auto estado = estado_recuperacao(app);
  const InstantePagina agora = estado->relogio.agora();
  if (!estado->ultima_carga || agora - *estado->ultima_carga >= ESTABILIDADE_PAGINA)
    estado->seguidas = 0;
  const std::chrono::milliseconds espera =
      evento.navegacao_solta ? std::chrono::milliseconds(0) : espera_recarga(estado->seguidas);
  ++estado->seguidas;
  // Before the set-up registered `Ponte` the window is still on its start page.
  const std::string endereco =
      endereco_recarga(app).value_or(std::string(manifesto::URL_PAGINA_INICIAL));
  log::aviso(ALVO_RECUPERACAO, MENSAGEM_FIM_PAGINA,
             {{"motivo", texto_motivo(evento.motivo)},
              {"pagina", evento.url},
              {"seguidas", estado->seguidas},
              {"espera_ms", static_cast<std::uint64_t>(espera.count())},
              {"endereco", evento.navegacao_solta ? std::string("(navegação pedida)") : endereco}});
  // The view is already on its way to where it was sent: that load is the reload.
  if (evento.navegacao_solta) {
    estado->ultima_carga = agora;
    return;
  }
  if (espera.count() == 0) {
    recarregar(janela, *estado, endereco);
    return;
  }
  // Where the dashboard stands when the time comes: it may have come up, or gone, meanwhile.
  estado->recarga_pendente = true;
  estado->relogio.agendar(app, espera, [app, rotulo = janela.rotulo()] {
    auto alvo = app.janela(rotulo);
    auto estado = app.estado<RecuperacaoPagina>();
    if (!alvo || !estado || !estado->recarga_pendente) return;
    recarregar(*alvo, *estado,
               endereco_recarga(app).value_or(std::string(manifesto::URL_PAGINA_INICIAL)));
  });
}

void acompanhar_pagina(const Aplicacao& app, plataforma::Janela& janela,
                       const plataforma::EventoJanela& evento) {
  if (evento.tipo == plataforma::TipoEventoJanela::fim_processo_pagina) {
    recuperar_pagina(app, janela, evento);
    return;
  }
  if (evento.tipo != plataforma::TipoEventoJanela::pagina_carregada) return;
  // Only a state that exists: a page that loads before any end needs none.
  if (auto estado = app.estado<RecuperacaoPagina>()) estado->recarga_pendente = false;
}

}  // namespace pratovia::desktop
