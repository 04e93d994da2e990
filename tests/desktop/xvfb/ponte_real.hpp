#pragma once

// The bridge's tests' fixture: a real web view with the command bridge, over an application
// handle with the real manifest and a store of its own. The program's own scheme answers with
// `pagina_propria`; calls go through the permission check to the dispatcher, as in the program.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/estado/configuracao.hpp"
#include "desktop/ponte.hpp"
#include "manifest/concessoes.hpp"
#include "manifest/contexto.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/ponte_webkit.hpp"
#include "tests/desktop/fixture.hpp"

namespace pratovia::desktop::teste {

class PonteReal : public ::testing::Test {
 protected:
  static constexpr std::uint16_t PORTA_SERVIDOR = 4318;

  static void SetUpTestSuite() { ASSERT_TRUE(plataforma::iniciar_gtk()); }

  // The page of the program's own scheme at `caminho`; nothing answers not found.
  virtual std::optional<std::string> pagina_propria(std::string_view caminho) = 0;

  // The application, its Ponte (the local server on PORTA_SERVIDOR, the dashboard on
  // `porta_dashboard`) and the window "principal" on about:blank.
  void montar(std::optional<std::uint16_t> porta_dashboard) {
    auto servicos = amb_.servicos();
    auto contexto = manifesto::gerar_contexto();
    ASSERT_TRUE(contexto);
    servicos.contexto = *contexto;
    plataforma::OpcoesWeb web;
    web.esquema = std::string(manifesto::ESQUEMA_PROPRIO);
    web.servir = [this](std::string_view caminho) -> std::optional<plataforma::RespostaEsquema> {
      auto pagina = pagina_propria(caminho);
      if (!pagina) return std::nullopt;
      return plataforma::RespostaEsquema{{pagina->begin(), pagina->end()},
                                         "text/html; charset=utf-8"};
    };
    web.pasta_dados = amb_.pasta.caminho() / "perfil";
    web.pasta_cache = amb_.pasta.caminho() / "perfil" / "Cache";
    web.preparar_vista = [this](WebKitWebView* vista, const std::string& rotulo) {
      vista_ = vista;
      plataforma::ligar_ponte(vista, rotulo,
                              [this](plataforma::ChamadaPonte c, plataforma::ResponderPonte r) {
                                tratar_chamada_ponte(*app_, std::move(c), std::move(r));
                              });
    };
    servicos.janelas = std::make_shared<plataforma::FabricaJanelasGtk>(std::move(web));
    app_.emplace(std::move(servicos));

    Configuracao c;
    c.cloud_url = "http://127.0.0.1:1";
    c.pasta_dados = amb_.pasta_dados();
    std::filesystem::create_directories(c.pasta_dados);
    auto estado = criar_estado(std::move(c));
    ASSERT_TRUE(estado);
    ponte_ = std::make_shared<Ponte>(std::move(*estado), PORTA_SERVIDOR);
    app_->gerir(ponte_);
    {
      std::lock_guard lock(ponte_->guarda_porta_dashboard);
      ponte_->porta_dashboard = porta_dashboard;
    }
    plataforma::DescricaoJanela d;
    d.rotulo = "principal";
    d.url = "about:blank";
    auto janela = app_->criar_janela(d);
    ASSERT_TRUE(janela);
    janela_ = *janela;
  }

  void TearDown() override {
    if (janela_) janela_->destruir();
    if (app_) app_->parar_tempo_execucao();
  }

  // Runs the main loop and the application's posted tasks until `feito` holds; false when it
  // still does not after `prazo`.
  bool esperar(const std::function<bool()>& feito,
               std::chrono::milliseconds prazo = std::chrono::seconds(60)) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
      if (feito()) return true;
      amb_.laco->correr_pendentes();
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return feito();
  }

  // The web view's title, empty while it has none.
  std::string titulo() const {
    const char* t = webkit_web_view_get_title(vista_);
    return t ? t : "";
  }

  Ambiente amb_;
  std::optional<Aplicacao> app_;
  std::shared_ptr<Ponte> ponte_;
  std::shared_ptr<plataforma::Janela> janela_;
  WebKitWebView* vista_ = nullptr;
};

}  // namespace pratovia::desktop::teste
