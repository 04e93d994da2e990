/*
 * Builds the tray menu and turns its clicks into actions on the window, the session start, the
 * sync and the exit. criar_bandeja hands two callbacks to the platform's factory: menu clicks
 * arrive by id in ao_menu_bandeja, icon events in ao_clique_bandeja. State is reached through the
 * application handle, so EstadoNativo has to be registered before the tray is built for the status
 * line to be stored. Without a tray factory, building succeeds and does nothing.
 */
#include "desktop/bandeja.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "desktop/aplicacao.hpp"
#include "desktop/janela.hpp"
#include "desktop/linha_estado.hpp"
#include "desktop/nativo.hpp"
#include "desktop/ponte.hpp"

namespace pratovia::desktop {

namespace {

using Entrada = plataforma::EntradaMenuBandeja;

// The status line as `EstadoNativo` holds it.
class ItemEstado final : public ItemTexto {
 public:
  explicit ItemEstado(std::shared_ptr<plataforma::ItemBandeja> item) : item_(std::move(item)) {}
  void definir_texto(const std::string& texto) override { item_->definir_texto(texto); }

 private:
  std::shared_ptr<plataforma::ItemBandeja> item_;
};

bool arranque_ativo(const Aplicacao& app) {
  const auto& arranque = app.servicos().arranque;
  if (!arranque) return false;
  auto r = arranque->ativo();
  // A missing service, a failed query and a plain "off" all give false, so callers cannot tell
  // them apart.
  return r && *r;
}

void alternar_arranque(const Aplicacao& app,
                       const std::shared_ptr<plataforma::ItemBandeja>& item_arranque) {
  const auto& arranque = app.servicos().arranque;
  if (arranque) {
    // Failures are dropped: the mark follows what the next query says.
    if (arranque_ativo(app))
      (void)arranque->desativar();
    else
      (void)arranque->ativar();
  }
  // Asks again instead of flipping the mark. If start with the session is off and turning it on
  // fails, the query still says off and the mark is set to off, whatever the click did to it.
  if (item_arranque) item_arranque->definir_marca(arranque_ativo(app));
}

void abrir_historico(const Aplicacao& app) {
  // Comes first, so the user gets the window even when the port is still unknown and the
  // navigation below is skipped.
  mostrar_janela(app);
  std::optional<std::uint16_t> porta;
  if (auto ponte = app.estado<Ponte>()) {
    // The lock covers only the copy of the port and is released before any work on the window.
    std::lock_guard lock(ponte->guarda_porta_dashboard);
    porta = ponte->porta_dashboard;
  }
  auto janela = janela_principal(app);
  if (!janela || !porta) return;
  // The port replaces the braces in the pattern: 4000 gives a host part ending in ":4000". The
  // text is then parsed, and navigation happens only if it is a valid absolute URI.
  const std::string endereco = fmt::format(fmt::runtime(URL_HISTORICO), *porta);
  if (auto url = boost::urls::parse_absolute_uri(endereco))
    (void)janela->navegar(std::string(url->buffer()));
}

}  // namespace

std::vector<Entrada> menu_bandeja(bool arranque) {
  using T = Entrada::Tipo;
  // The ids are the strings ao_menu_bandeja compares. The status entry has no branch there, so a
  // click reported for it does nothing. Only the check item takes a flag from the argument.
  return {
      {T::item, std::string(ID_ABRIR), std::string(TEXTO_ABRIR), true, false},
      {T::separador, {}, {}, true, false},
      {T::item, std::string(ID_ESTADO), std::string(TEXTO_ESTADO_INICIAL), false, false},
      {T::item, std::string(ID_SINCRONIZAR), std::string(TEXTO_SINCRONIZAR), true, false},
      {T::item, std::string(ID_HISTORICO), std::string(TEXTO_HISTORICO), true, false},
      {T::separador, {}, {}, true, false},
      {T::marcavel, std::string(ID_ARRANQUE), std::string(TEXTO_ARRANQUE), true, arranque},
      {T::separador, {}, {}, true, false},
      {T::item, std::string(ID_SAIR), std::string(TEXTO_SAIR), true, false},
  };
}

Resultado<void> criar_bandeja(const Aplicacao& app, EstadoPartilhado estado) {
  const auto& fabrica = app.servicos().bandejas;
  // No factory counts as success, so the set-up goes on without a tray.
  if (!fabrica) return {};

  plataforma::DescricaoBandeja descricao;
  descricao.id = std::string(ID_BANDEJA);
  descricao.dica = std::string(DICA_BANDEJA);
  // A failed query only leaves the mark off.
  descricao.menu = menu_bandeja(arranque_ativo(app));
  // The icon is filled in only when there is a manifest and it carries one; otherwise the
  // description keeps its default.
  if (const auto& contexto = app.contexto(); contexto && contexto->default_window_icon) {
    const auto& icone = *contexto->default_window_icon;
    descricao.icone = plataforma::IconeRgba{icone.rgba, icone.width, icone.height};
  }

  // The check item is shared by the handler; the handler is built before the item exists.
  auto item_arranque = std::make_shared<std::shared_ptr<plataforma::ItemBandeja>>();
  auto itens = fabrica->criar(
      descricao,
      [app, estado, item_arranque](const std::string& id) {
        // The outer pointer is followed at click time, so the handler sees the item stored further
        // down. A click before that passes null, which alternar_arranque checks before setting the
        // mark.
        ao_menu_bandeja(app, estado, *item_arranque, id);
      },
      [app](const plataforma::EventoIconeBandeja& e) { ao_clique_bandeja(app, e); });
  if (!itens) return std::unexpected(erro_simples(itens.error()));

  // The factory returns the items by id; an id missing from the map leaves the pointer null.
  if (auto it = itens->find(std::string(ID_ARRANQUE)); it != itens->end())
    *item_arranque = it->second;
  if (auto nativo = app.estado<EstadoNativo>()) {
    // The adapter shares ownership of the platform item, so the status text can still be set after
    // `itens` is gone.
    if (auto it = itens->find(std::string(ID_ESTADO)); it != itens->end())
      guardar_item_estado(*nativo, std::make_shared<ItemEstado>(it->second));
  }
  return {};
}

void ao_menu_bandeja(const Aplicacao& app, const EstadoPartilhado& estado,
                     const std::shared_ptr<plataforma::ItemBandeja>& item_arranque,
                     const std::string& id) {
  if (id == ID_SAIR) {
    sair_do_pratovia(app);
  } else if (id == ID_ABRIR) {
    mostrar_janela(app);
  } else if (id == ID_ARRANQUE) {
    alternar_arranque(app, item_arranque);
  } else if (id == ID_HISTORICO) {
    abrir_historico(app);
  } else if (id == ID_SINCRONIZAR) {
    // Runs the sync on the run-time's threads, so the menu callback returns without waiting.
    // Detached means that nobody here receives the outcome. The first use may be what creates the
    // run-time.
    boost::asio::co_spawn(app.tempo_execucao(), sincronizar_agora(app, estado),
                          boost::asio::detached);
  }
}

void sair_do_pratovia(const Aplicacao& app) {
  // The flag first: the window's close handler lets the window close once it is set.
  if (auto nativo = app.estado<EstadoNativo>()) nativo->a_sair.store(true);
  // Reached even without EstadoNativo, so the exit is requested in either case.
  app.sair(0);
}

bool bandeja_ao_alcance(const Aplicacao& app) {
  const auto& fabrica = app.servicos().bandejas;
  // The factory is tested first; without one the answer is false and no host is looked for.
  return fabrica && fabrica->anfitriao_presente();
}

void ao_clique_bandeja(const Aplicacao& app, const plataforma::EventoIconeBandeja& evento) {
  using E = plataforma::EventoIconeBandeja;
  // All three conditions must hold, so a press, another button or another kind of event leaves the
  // window as it is.
  if (evento.tipo == E::Tipo::clique && evento.botao == E::Botao::esquerdo &&
      evento.estado == E::Estado::solto)
    mostrar_janela(app);
}

}  // namespace pratovia::desktop
