#include "desktop/janela.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/estado/cliente_web.hpp"
#include "core/log/log.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/bandeja.hpp"
#include "desktop/linha_estado.hpp"
#include "desktop/nativo.hpp"
#include "desktop/ponte.hpp"
#include "desktop/recuperacao_pagina.hpp"
#include "desktop/transferencias.hpp"
#include "manifest/concessoes.hpp"
#include "manifest/icone.hpp"

namespace pratovia::desktop {

void instalar_callbacks(const Aplicacao& app, const EstadoPartilhado& estado) {
  instalar_retorno_login(
      estado, [app](std::string caminho) { ao_regresso_login(app, std::move(caminho)); });
  instalar_ouvinte(estado, criar_ouvinte_sincronizacao(app));
}

void registar_ponte(const Aplicacao& app, EstadoPartilhado estado, std::uint16_t porta_servidor) {
  app.gerir(std::make_shared<Ponte>(std::move(estado), porta_servidor));
}

plataforma::DescricaoJanela descricao_janela_principal(bool minimizado, bool bandeja_ao_alcance) {
  plataforma::DescricaoJanela d;
  d.rotulo = std::string(ROTULO_PRINCIPAL);
  d.titulo = std::string(TITULO_JANELA);
  d.url = std::string(manifesto::URL_PAGINA_INICIAL);
  d.largura = LARGURA_JANELA;
  d.altura = ALTURA_JANELA;
  d.largura_minima = LARGURA_MINIMA;
  d.altura_minima = ALTURA_MINIMA;
  d.maximizada = true;
  d.centrada = true;
  d.visivel = !minimizado || !bandeja_ao_alcance;
  d.minimizada = minimizado && !bandeja_ao_alcance;
  return d;
}

namespace {

// The manifest's window icon at each size the program has; none when it could not be loaded.
std::vector<plataforma::IconeRgba> icones_do_programa(const Aplicacao& app) {
  std::vector<plataforma::IconeRgba> icones;
  const auto& contexto = app.contexto();
  if (!contexto) return icones;
  for (auto& i : manifesto::icones_janela(contexto->default_window_icon))
    icones.push_back(plataforma::IconeRgba{std::move(i.rgba), i.width, i.height});
  return icones;
}

// The close notice could not be shown: with no notice and no tray the user has no way left to
// quit but a signal, so the log says which, once per run.
void registar_saida_sem_aviso(const Aplicacao& app, const std::string& erro) {
  auto nativo = app.estado<EstadoNativo>();
  if (nativo && nativo->saida_registada.exchange(true)) return;
  const auto pid = static_cast<std::int64_t>(::getpid());
  log::aviso("pratovia_desktop", fmt::format(fmt::runtime(MENSAGEM_SAIDA_SEM_AVISO), pid),
             {{"erro", erro}, {"pid", pid}});
}

// The close notice of a desktop without a tray host, replacing the one before: the only way
// out there without a terminal, so it comes at every close, with the tray's quit as its button
// where the server is known to show buttons. The server's answers are never waited for.
void avisar_sem_bandeja(const Aplicacao& app) {
  auto& notificador = app.notificador();
  plataforma::AvisoNotificacao aviso;
  aviso.chave = std::string(CHAVE_AVISO_FECHO);
  aviso.titulo = std::string(TITULO_AVISO_BANDEJA);
  if (notificador.aceita_acoes()) {
    aviso.corpo = std::string(CORPO_AVISO_SEM_BANDEJA);
    aviso.acoes.push_back({std::string(ID_SAIR), std::string(TEXTO_SAIR)});
    aviso.ao_acao = [app](const std::string& acao) {
      if (acao == ID_SAIR) sair_do_pratovia(app);
    };
  } else {
    aviso.corpo = std::string(CORPO_AVISO_SEM_BANDEJA_NEM_BOTOES);
  }
  aviso.ao_falhar = [app](const std::string& erro) { registar_saida_sem_aviso(app, erro); };
  const auto resultado = notificador.mostrar_aviso(aviso);
  relatar_notificacao(resultado, aviso.titulo);
  if (!resultado) registar_saida_sem_aviso(app, resultado.error());
}

}  // namespace

Resultado<std::shared_ptr<plataforma::Janela>> criar_janela_principal(const Aplicacao& app,
                                                                      bool minimizado) {
  // The program's windows without an icon of their own get the manifest's, and so does this
  // one, which the task switcher shows.
  auto descricao = descricao_janela_principal(minimizado, bandeja_ao_alcance(app));
  descricao.icones = icones_do_programa(app);
  if (const auto& fabrica = app.servicos().janelas)
    fabrica->definir_icones_padrao(descricao.icones);
  auto janela = app.criar_janela(descricao);
  if (!janela) return janela;
  ligar_transferencias(app, **janela);
  if (const auto& bandejas = app.servicos().bandejas)
    bandejas->ao_mudar_anfitriao(
        [app](bool presente) { ao_mudar_anfitriao_bandeja(app, presente); });
  return janela;
}

void ao_evento_janela(const Aplicacao& app, plataforma::Janela& janela,
                      plataforma::EventoJanela& evento) {
  if (evento.tipo != plataforma::TipoEventoJanela::pedido_fecho) {
    acompanhar_pagina(app, janela, evento);
    return;
  }
  auto nativo = app.estado<EstadoNativo>();
  if (nativo && nativo->a_sair.load()) return;
  evento.impedir_fecho = true;
  if (!bandeja_ao_alcance(app)) {
    (void)janela.minimizar();
    avisar_sem_bandeja(app);
    return;
  }
  (void)janela.esconder();
  if (nativo && !nativo->aviso_bandeja.exchange(true))
    notificar(app, std::string(TITULO_AVISO_BANDEJA), std::string(CORPO_AVISO_BANDEJA));
}

void ao_mudar_anfitriao_bandeja(const Aplicacao& app, bool presente) {
  if (presente) return;
  if (auto nativo = app.estado<EstadoNativo>(); nativo && nativo->a_sair.load()) return;
  auto janela = janela_principal(app);
  if (!janela || janela->visivel()) return;
  // Iconified before it is shown: it maps into the dock or taskbar, not over the user's work.
  (void)janela->minimizar();
  (void)janela->mostrar();
}

std::shared_ptr<plataforma::Janela> janela_principal(const Aplicacao& app) {
  return app.janela(ROTULO_PRINCIPAL);
}

void mostrar_janela(const Aplicacao& app) {
  auto janela = janela_principal(app);
  if (!janela) return;
  (void)janela->mostrar();
  (void)janela->desminimizar();
  (void)janela->focar();
}

void ao_segunda_instancia(const Aplicacao& app, const std::vector<std::string>&,
                          const std::string&) {
  mostrar_janela(app);
}

void ao_regresso_login(const Aplicacao& app, std::string caminho) {
  // A loop that has ended drops the task; nothing to report.
  (void)app.publicar([app, caminho = std::move(caminho)] { abrir_no_painel(app, caminho); });
}

void abrir_no_painel(const Aplicacao& app, const std::string& caminho) {
  auto janela = janela_principal(app);
  if (!janela) return;
  if (auto ponte = app.estado<Ponte>()) {
    if (auto porta = ler_porta_dashboard(*ponte)) {
      // The path came through a query: it may hold spaces, accents or other bytes that an
      // address cannot, which go percent-encoded so that the address parses.
      const std::string endereco =
          fmt::format("http://localhost:{}{}", *porta, codificar_resto_endereco(caminho));
      // A URI, not an absolute URI: a return path may end in a fragment.
      if (auto url = boost::urls::parse_uri(endereco))
        (void)janela->navegar(std::string(url->buffer()));
    }
  }
  (void)janela->desminimizar();
  (void)janela->mostrar();
  (void)janela->focar();
}

}  // namespace pratovia::desktop
