/*
 * Carries a web-view command from permission check to answer. A call is first matched against the
 * manifest's authority, using the dashboard port read under its lock, and only then dispatched.
 * Refusals, unknown names and command results leave through one lambda that posts to the main
 * loop. The adapter below lets the exit handler stop the dashboard's child through a plain
 * interface.
 */
#include "desktop/ponte.hpp"

#include "core/json/escritor.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/comandos.hpp"
#include "manifest/concessoes.hpp"
#include "manifest/contexto.hpp"

#include <fmt/format.h>

namespace pratovia::desktop {

namespace {
class ProcessoAdaptado final : public ProcessoDashboard {
 public:
  ProcessoAdaptado(std::shared_ptr<plataforma::Processo> f, plataforma::PortaGemea g)
      : filho_(std::move(f)), gemea_(std::move(g)) {}
  void terminar() override { filho_->terminar(); }
  void esperar() override { filho_->esperar(); }

 private:
  std::shared_ptr<plataforma::Processo> filho_;
  plataforma::PortaGemea gemea_;
};
}  // namespace

namespace {
std::string texto_json(std::string_view texto) {
  std::string saida;
  json::escrever_texto(saida, texto);
  return saida;
}
}  // namespace

void tratar_chamada_ponte(const Aplicacao& app, plataforma::ChamadaPonte chamada,
                          plataforma::ResponderPonte responder) {
  // Every answer goes through the main loop, where the web view takes it.
  auto responder_no_laco = [app, responder](bool sucesso, std::string valor) {
    app.publicar([responder, sucesso, valor = std::move(valor)] { responder(sucesso, valor); });
  };
  const auto& contexto = app.contexto();
  std::optional<std::uint16_t> porta;
  // Stays empty until the state is registered and the dashboard has answered, so the check then
  // has no dashboard origin to match.
  if (auto ponte = app.estado<Ponte>()) porta = ler_porta_dashboard(*ponte);
  manifesto::PedidoComando pedido{chamada.nome, chamada.rotulo_janela, chamada.url_pagina, porta};
  // Without a loaded authority nothing can be permitted, so every command is refused.
  if (!contexto || !contexto->authority) {
    responder_no_laco(false,
                      texto_json(fmt::format("Command {} not allowed by ACL", chamada.nome)));
    return;
  }
  if (auto permitido = manifesto::verificar_permissao(*contexto->authority, pedido); !permitido) {
    responder_no_laco(false, texto_json(permitido.error().mensagem));
    return;
  }
  const std::string nome = chamada.nome;
  bool tomada = tratar_comando(app, nome, std::move(chamada.argumentos_json),
                               [responder_no_laco](Resultado<std::string> r) {
                                 // A success value is passed on as it stands, while error text is
                                 // first written as a JSON string.
                                 if (r) {
                                   responder_no_laco(true, std::move(*r));
                                 } else {
                                   responder_no_laco(false, texto_json(r.error().texto()));
                                 }
                               });
  // False means no command took the name, so the answer is given here instead of by the callback.
  if (!tomada) responder_no_laco(false, texto_json(texto_comando_desconhecido(nome)));
}

std::unique_ptr<ProcessoDashboard> adaptar_processo(std::shared_ptr<plataforma::Processo> filho,
                                                    plataforma::PortaGemea gemea) {
  return std::make_unique<ProcessoAdaptado>(std::move(filho), std::move(gemea));
}

std::optional<std::uint16_t> ler_porta_dashboard(Ponte& ponte) {
  // The returned copy is made before the guard unlocks, so callers hold no reference into the
  // shared state.
  std::lock_guard lock(ponte.guarda_porta_dashboard);
  return ponte.porta_dashboard;
}

}  // namespace pratovia::desktop
