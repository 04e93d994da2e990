/*
 * Turns sync events into what the user sees: a new status text in the tray menu, a desktop
 * notification, both or nothing. The listener passes an event to a translator that only builds a
 * value, and the parts present in that value are then applied, status first. Both effects run on
 * the main thread, but a status change waits for it to finish, while a notification from another
 * thread is posted and left to run.
 */
#include "desktop/linha_estado.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/nativo.hpp"

namespace pratovia::desktop {

void definir_texto_estado(const Aplicacao& app, const std::string& texto) {
  auto nativo = app.estado<EstadoNativo>();
  if (!nativo) return;
  std::lock_guard lock(nativo->guarda_item);
  if (!nativo->item_estado) return;
  // The lock stays held while the main thread applies the text; the main thread takes it only
  // once, during set-up, before any item is stored, so this never waits on itself.
  auto item = nativo->item_estado;
  // The closure holds its own reference to the item, and the wait keeps one caller's successive
  // texts in order.
  app.executar_e_esperar([item, texto] { item->definir_texto(texto); });
}

void notificar(const Aplicacao& app, const std::string& titulo, const std::string& corpo) {
  // Shown on the main thread, whichever thread asks (the sync worker, the run-time's): GLib's
  // calls from other threads end the process when descriptors run short.
  auto mostrar = [app, titulo, corpo] {
    relatar_notificacao(app.notificador().mostrar(titulo, corpo), titulo);
  };
  // On the main thread the notice is shown before this returns; elsewhere the closure runs later,
  // so it owns copies of its arguments.
  if (app.laco().no_principal()) {
    mostrar();
    return;
  }
  (void)app.publicar(std::move(mostrar));
}

void relatar_notificacao(const std::expected<void, std::string>& resultado,
                         const std::string& titulo) {
  if (!resultado && resultado.error() == plataforma::ERRO_SEM_DESCRITORES)
    log::aviso("pratovia_desktop", resultado.error(), {{"titulo", titulo}});
}

std::string frase_alteracoes(std::uint64_t n) {
  // Only 1 is singular: 0 gives "0 alterações".
  return n == 1 ? std::string("1 alteração") : fmt::format("{} alterações", n);
}

std::string frase_recusadas(std::uint64_t n) {
  return n == 1 ? std::string("1 alteração recusada") : fmt::format("{} alterações recusadas", n);
}

namespace {

struct Tradutor {
  Aviso operator()(const FicouOffline& e) const {
    // With 3 left the body ends "Nada se perde — 3 por enviar."; with 0 it ends "Nada se perde."
    const std::string sufixo =
        e.restantes > 0 ? fmt::format(" — {} por enviar", e.restantes) : std::string();
    return {
        std::string(ESTADO_SEM_INTERNET), std::string(TITULO_SEM_INTERNET),
        fmt::format("O Pratovia continua a trabalhar neste computador. Nada se perde{}.", sufixo)};
  }
  Aviso operator()(const VoltouOnline& e) const {
    Aviso a{std::string(ESTADO_COM_INTERNET), std::nullopt, std::nullopt};
    // With nothing to send, title and body stay empty, so only the status line changes.
    if (e.a_enviar > 0) {
      a.titulo = std::string(TITULO_INTERNET_DE_VOLTA);
      a.corpo =
          fmt::format("A enviar {} guardadas neste computador…", frase_alteracoes(e.a_enviar));
    }
    return a;
  }
  Aviso operator()(const Enviadas& e) const {
    // An empty result changes neither the status nor the notifications: "tudo enviado" has to wait
    // until nothing remains.
    if (e.restantes > 0) return {};
    return {std::string(ESTADO_TUDO_ENVIADO), std::string(TITULO_TUDO_ENVIADO),
            fmt::format("{} chegaram à cloud. As faturas feitas offline já estão validadas.",
                        frase_alteracoes(e.enviadas))};
  }
  Aviso operator()(const Recusadas& e) const {
    // No status text, so the line keeps what it said before.
    return {std::nullopt, fmt::format("{} pela cloud", frase_recusadas(e.novas)),
            fmt::format("Abra Histórico no Pratovia para decidir ({} no total).", e.total)};
  }
};

}  // namespace

Aviso aviso_para(const EventoSincronizacao& evento) {
  return std::visit(Tradutor{}, evento);
}

void ao_evento_sincronizacao(const Aplicacao& app, const EventoSincronizacao& evento) {
  const Aviso aviso = aviso_para(evento);
  if (aviso.estado) definir_texto_estado(app, *aviso.estado);
  if (aviso.titulo && aviso.corpo) notificar(app, *aviso.titulo, *aviso.corpo);
}

OuvinteSincronizacao criar_ouvinte_sincronizacao(const Aplicacao& app) {
  return [app](EventoSincronizacao evento) { ao_evento_sincronizacao(app, evento); };
}

}  // namespace pratovia::desktop
