/*
 * Imitates a window without drawing one: operations are logged and change a few fields, while the
 * test raises the events a real window would send to its handler. Most operations go through
 * registar, which decides whether they succeed. Handlers run outside guarda_, so they can call
 * back into the window. The factory at the end keeps the windows it made for the test to inspect.
 */
#include "tests/support/plataforma_falsa/janela_falsa.hpp"

#include <utility>

namespace pratovia::plataforma {

namespace {

// The same answer as a real window's once it is closed.
ResultadoJanela sem_janela() {
  return std::unexpected("a janela já foi fechada");
}

}  // namespace

// visivel_ and url_ are taken from the member descricao_, because the parameter has already been
// moved from; descricao_ must therefore be initialised before them.
JanelaFalsa::JanelaFalsa(DescricaoJanela descricao, TratadorEventoJanela tratador)
    : descricao_(std::move(descricao)),
      tratador_(std::move(tratador)),
      visivel_(descricao_.visivel),
      url_(descricao_.url) {}

// Logs the operation even when it is then refused, and a closed window answers as closed before
// falhar_ is looked at. The lock is released on return, so callers take it again to change their
// own field, and only on success.
ResultadoJanela JanelaFalsa::registar(std::string operacao) {
  std::lock_guard lock(guarda_);
  operacoes_.push_back(std::move(operacao));
  if (destruida_) return sem_janela();
  if (falhar_) return std::unexpected("operação recusada pela janela falsa");
  return {};
}

ResultadoJanela JanelaFalsa::mostrar() {
  auto r = registar("mostrar");
  if (r) {
    std::lock_guard lock(guarda_);
    visivel_ = true;
  }
  return r;
}

ResultadoJanela JanelaFalsa::esconder() {
  auto r = registar("esconder");
  if (r) {
    std::lock_guard lock(guarda_);
    visivel_ = false;
  }
  return r;
}

ResultadoJanela JanelaFalsa::desminimizar() {
  return registar("desminimizar");
}
ResultadoJanela JanelaFalsa::minimizar() {
  return registar("minimizar");
}
ResultadoJanela JanelaFalsa::focar() {
  return registar("focar");
}

ResultadoJanela JanelaFalsa::navegar(const std::string& url) {
  auto r = registar("navegar " + url);
  if (r) {
    std::lock_guard lock(guarda_);
    url_ = url;
  }
  return r;
}

bool JanelaFalsa::visivel() const {
  std::lock_guard lock(guarda_);
  // visivel_ itself is not reset by destruir, hence the second test.
  return visivel_ && !destruida_;
}

std::string JanelaFalsa::url_atual() const {
  std::lock_guard lock(guarda_);
  return url_;
}

void JanelaFalsa::capturar_png(std::filesystem::path, std::function<void(ResultadoJanela)> feito) {
  // Answers before returning, on the caller's own thread, and leaves nothing in the log.
  feito(std::unexpected("a janela falsa não desenha"));
}

void JanelaFalsa::destruir() {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old handler
  // had captured is then released without guarda_ held, and may call this window as it goes.
  TratadorTransferencia largado;
  std::lock_guard lock(guarda_);
  destruida_ = true;
  largado = std::move(tratador_transferencias_);
  tratador_transferencias_ = nullptr;
}

void JanelaFalsa::definir_tratador_transferencias(TratadorTransferencia tratador) {
  std::lock_guard lock(guarda_);
  tratador_transferencias_ = std::move(tratador);
}

std::optional<bool> JanelaFalsa::transferir(EventoTransferencia& evento) {
  // A copy is called once the lock is released, so the handler may use the window or replace
  // itself. With no handler set the result is nullopt, distinct from a handler's true or false.
  TratadorTransferencia tratador;
  {
    std::lock_guard lock(guarda_);
    tratador = tratador_transferencias_;
  }
  if (!tratador) return std::nullopt;
  return tratador(evento);
}

bool JanelaFalsa::pedir_fecho() {
  EventoJanela evento{TipoEventoJanela::pedido_fecho, {}, false};
  if (tratador_) tratador_(*this, evento);
  // The handler vetoes by setting impedir_fecho in the event, and the window then stays open.
  // Without a handler the close goes through.
  if (evento.impedir_fecho) return false;
  destruir();
  return true;
}

void JanelaFalsa::terminar_processo_pagina(MotivoFimPagina motivo, bool navegacao_solta) {
  // url_atual() takes and releases the lock by itself, so none is held when the handler runs. The
  // window is not marked as destroyed.
  EventoJanela evento{TipoEventoJanela::fim_processo_pagina, url_atual(), false};
  evento.motivo = motivo;
  evento.navegacao_solta = navegacao_solta;
  if (tratador_) tratador_(*this, evento);
}

void JanelaFalsa::carregar_pagina() {
  EventoJanela evento{TipoEventoJanela::pagina_carregada, url_atual(), false};
  if (tratador_) tratador_(*this, evento);
}

std::vector<std::string> JanelaFalsa::operacoes() const {
  std::lock_guard lock(guarda_);
  return operacoes_;
}

void JanelaFalsa::limpar_operacoes() {
  std::lock_guard lock(guarda_);
  operacoes_.clear();
}

bool JanelaFalsa::destruida() const {
  std::lock_guard lock(guarda_);
  return destruida_;
}

void JanelaFalsa::falhar_operacoes(bool falhar) {
  std::lock_guard lock(guarda_);
  falhar_ = falhar;
}

std::expected<std::shared_ptr<Janela>, std::string> FabricaJanelasFalsa::criar(
    const DescricaoJanela& descricao, TratadorEventoJanela tratador) {
  std::lock_guard lock(guarda_);
  // With an error set, no window is made and criadas_ does not grow.
  if (erro_) return std::unexpected(*erro_);
  auto janela = std::make_shared<JanelaFalsa>(descricao, std::move(tratador));
  // Shares ownership, so a window can still be examined after the application has let go of it.
  criadas_.push_back(janela);
  return janela;
}

void FabricaJanelasFalsa::definir_icones_padrao(std::vector<IconeRgba> icones) {
  std::lock_guard lock(guarda_);
  icones_padrao_ = std::move(icones);
}

std::vector<IconeRgba> FabricaJanelasFalsa::icones_padrao() const {
  std::lock_guard lock(guarda_);
  return icones_padrao_;
}

std::vector<std::shared_ptr<JanelaFalsa>> FabricaJanelasFalsa::criadas() const {
  std::lock_guard lock(guarda_);
  return criadas_;
}

void FabricaJanelasFalsa::falhar_com(std::optional<std::string> erro) {
  std::lock_guard lock(guarda_);
  erro_ = std::move(erro);
}

}  // namespace pratovia::plataforma
