#include "desktop/entrada.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/saida.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/configurar_app.hpp"
#include "desktop/janela.hpp"
#include "desktop/nativo.hpp"
#include "desktop/pastas_proprias.hpp"
#include "desktop/ponte.hpp"
#include "desktop/renderizacao.hpp"
#include "desktop/servicos_core.hpp"
#include "manifest/concessoes.hpp"
#include "manifest/contexto.hpp"
#include "manifest/identidade.hpp"
#include "platform/arranque_sessao.hpp"
#include "platform/bandeja_appindicator.hpp"
#include "platform/descritores.hpp"
#include "platform/dialogo_guardar.hpp"
#include "platform/fio_pilha.hpp"
#include "platform/instancia_unica.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/laco_gtk.hpp"
#include "platform/notificacoes.hpp"
#include "platform/pasta_documentos.hpp"
#include "platform/pasta_execucao.hpp"
#include "platform/pastas_xdg.hpp"

namespace pratovia::desktop {

namespace fs = std::filesystem;

std::expected<void, std::string> configurar_log(const ConsultaAmbiente& ambiente,
                                                std::shared_ptr<spdlog::sinks::sink> destino) {
  const bool cores = log::cores_ativas(ambiente("NO_COLOR"));
  const log::Filtro filtro = log::filtro_ou_padrao(ambiente(VARIAVEL_FILTRO_LOG));
  return log::instalar_saida(filtro, cores, std::move(destino));
}

void ao_evento_app(const Aplicacao& app, EventoApp evento) {
  if (evento == EventoApp::pronto) {
    if (const auto& contexto = app.contexto(); contexto && contexto->assets)
      contexto->assets->on_shell_ready();
    return;
  }
  if (evento != EventoApp::saida) return;
  auto ponte = app.estado<Ponte>();
  if (!ponte) return;
  // The lock is held across the wait, as the launcher stores its child under it.
  std::lock_guard lock(ponte->guarda_processo);
  auto processo = std::move(ponte->processo_dashboard);
  if (!processo) return;
  processo->terminar();
  processo->esperar();
}

void terminar_por_sinal(const Aplicacao& app) {
  if (auto nativo = app.estado<EstadoNativo>()) nativo->a_sair.store(true);
  app.sair(0);
}

namespace {

void escrever_erro(const std::string& linha) {
  std::fflush(stdout);
  std::fputs(linha.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The diagnostic capture of the main window (VARIAVEL_CAPTURA): where to save it and, optionally,
// a text the page must show first.
struct PedidoCapturaJanela {
  fs::path destino;
  std::string texto;
};

// Resolves once the page has been drawn: two animation frames after its load (one is drawn
// between them; a hidden window draws none, so it does not wait for them) and, when `texto` is
// given, once the page shows it (a list the page fills from the API, say), looking again every
// quarter second, for at most a minute. The value is the page's visible text.
constexpr std::string_view SCRIPT_PAGINA_DESENHADA = R"js(
  const desenhada = () => new Promise(feito =>
      requestAnimationFrame(() => requestAnimationFrame(() => feito())));
  const fim = Date.now() + 60000;
  for (;;) {
    if (visivel) await desenhada();
    const visto = document.body ? document.body.innerText : "";
    if (!texto || visto.includes(texto) || Date.now() > fim) return visto;
    await new Promise(feito => setTimeout(feito, 250));
  }
)js";

fs::path caminho_texto(fs::path destino) {
  return destino.replace_extension(".txt");
}

// The window handler of the shell: the main window's rules, plus the optional diagnostic
// capture of the first page the main window loads: the start page, or the console when the
// dashboard launcher sent the window there before the start page had loaded. The snapshot is
// taken once the page has drawn (and shows the text asked for); the page's text is saved
// beside it, so a test reads what the window itself shows.
void tratar_evento_janela(const Aplicacao& app, plataforma::Janela& janela,
                          plataforma::EventoJanela& evento,
                          const std::shared_ptr<std::optional<PedidoCapturaJanela>>& captura) {
  ao_evento_janela(app, janela, evento);
  if (evento.tipo != plataforma::TipoEventoJanela::pagina_carregada || !*captura ||
      janela.rotulo() != ROTULO_PRINCIPAL)
    return;
  PedidoCapturaJanela pedido = std::move(**captura);
  captura->reset();
  janela.executar_funcao_js(
      std::string(SCRIPT_PAGINA_DESENHADA),
      {{"texto", pedido.texto}, {"visivel", janela.visivel() ? "1" : ""}},
      [app, pedido](std::expected<std::string, std::string> visto) {
        auto janela = janela_principal(app);
        if (!janela) return;
        if (!visto)
          log::aviso("pratovia_desktop", "não foi possível ler a página da janela",
                     {{"erro", visto.error()}});
        else if (!pedido.texto.empty() && visto->find(pedido.texto) == std::string::npos)
          log::aviso("pratovia_desktop", "a página da janela não mostrou o texto esperado",
                     {{"texto", pedido.texto}});
        if (visto) {
          std::ofstream(caminho_texto(pedido.destino), std::ios::binary) << *visto;
        }
        janela->capturar_png(pedido.destino, [destino = pedido.destino,
                                              url = janela->url_atual()](auto resultado) {
          if (resultado)
            log::info("pratovia_desktop", MENSAGEM_CAPTURA, {{"caminho", destino}, {"url", url}});
          else
            log::aviso("pratovia_desktop", "não foi possível guardar a captura da janela",
                       {{"erro", resultado.error()}});
        });
      });
}

std::optional<plataforma::RespostaEsquema> servir_recurso(
    const std::shared_ptr<const manifesto::ApplicationManifest>& contexto,
    std::string_view caminho) {
  if (!contexto || !contexto->assets) return std::nullopt;
  auto pagina = manifesto::servir_pagina(*contexto->assets, caminho);
  if (!pagina) return std::nullopt;
  return plataforma::RespostaEsquema{std::move(pagina->conteudo),
                                     std::string(manifesto::tipo_conteudo(pagina->chave))};
}

std::expected<fs::path, std::string> pasta_da_aplicacao() {
  auto base = plataforma::pasta_dados_utilizador();
  if (!base) return base;
  return *base / manifesto::IDENTIFICADOR_APLICACAO;
}

}  // namespace

int executar(int argc, char** argv) {
  // 1. The log output; a second installation is dropped silently.
  (void)configurar_log(ambiente_do_processo());
  std::vector<std::string> argumentos(argv, argv + argc);

  // The runtime folder, while no thread runs and before any library or child has read the
  // environment: a refused $XDG_RUNTIME_DIR (an empty one too) is taken out of it (the program
  // starts again without it, under the same name), or GLib, dconf, the accessibility bus, WebKit
  // and the dashboard would make their own sockets and files in a folder another account
  // controls. Without it they all use the cache folder in its place; one that another account
  // could swap ends the start below, before any of them has run.
  std::string aviso_execucao;
  auto pasta_execucao =
      plataforma::pasta_execucao_utilizador(plataforma::variaveis_do_processo(), &aviso_execucao);
  if (!aviso_execucao.empty()) {
    log::aviso("pratovia_desktop", aviso_execucao);
    std::fflush(stdout);
    plataforma::sem_variavel_execucao(argv);
  }

  // How the web view draws: WebKit reads its variables when GTK and its processes start, and
  // setenv is only safe while no other thread runs (the probes run in children of their own).
  const auto renderizacao = escolher_renderizacao(
      ambiente_do_processo(), plataforma::nos_renderizacao(), sondas_do_processo());
  const std::string ambiente_renderizacao = aplicar_renderizacao(renderizacao);

  // 2. Descriptors: the soft limit was raised in main, before any thread; a limit left low
  // (the hard one is low) is worth a line, as the local server then serves fewer at once.
  if (const auto limite = plataforma::limite_descritores(); limite.atual < limite.maximo)
    log::aviso("pratovia_desktop", "o limite de ficheiros abertos não pôde ser elevado",
               {{"limite", static_cast<std::uint64_t>(limite.atual)},
                {"maximo", static_cast<std::uint64_t>(limite.maximo)}});

  // 3. The application context, on a thread with a large stack.
  std::expected<std::shared_ptr<const manifesto::ApplicationManifest>, manifesto::ErroManifesto>
      contexto = std::unexpected(manifesto::ErroManifesto{"o contexto não foi construído"});
  manifesto::OpcoesContexto opcoes;
  opcoes.avisar = [](const std::string& aviso) { log::aviso("pratovia_desktop", aviso); };
  auto fio = plataforma::correr_em_fio(PILHA_CONTEXTO, "contexto-app",
                                       [&] { contexto = manifesto::gerar_contexto(opcoes); });
  if (!fio) {
    escrever_erro(fmt::format("{}: {}", MENSAGEM_FIO_CONTEXTO, fio.error()));
    return CODIGO_FALHA_ARRANQUE;
  }
  if (!contexto) {
    escrever_erro(
        fmt::format("falha ao construir o contexto da aplicação: {}", contexto.error().mensagem));
    return CODIGO_FALHA_ARRANQUE;
  }

  // 4. The shell: single instance first (a second launch hands over and ends here), then the
  // display, then notifications.
  auto laco = std::make_shared<plataforma::LacoGtk>();
  auto alvo = std::make_shared<std::optional<Aplicacao>>();
  auto falha_arranque = [](const std::string& depuracao) {
    escrever_erro(fmt::format("{}: {}", MENSAGEM_FALHA_ARRANQUE, depuracao));
    return CODIGO_FALHA_ARRANQUE;
  };
  if (!pasta_execucao)
    return falha_arranque(fmt::format("Instancia({:?})", pasta_execucao.error()));

  auto instancia = plataforma::adquirir_instancia(
      *pasta_execucao, manifesto::IDENTIFICADOR_APLICACAO, argumentos,
      [laco, alvo](std::vector<std::string> args, std::string pasta) {
        laco->publicar([alvo, args = std::move(args), pasta = std::move(pasta)] {
          if (*alvo) ao_segunda_instancia(**alvo, args, pasta);
        });
      });
  if (!instancia) return falha_arranque(fmt::format("Instancia({:?})", instancia.error()));
  // Handed over: the running instance brings its window forward. Not handed over: another
  // process holds the instance lock and never answered, and nothing would open, so say so.
  if (const auto* outra = std::get_if<plataforma::OutraInstancia>(&*instancia)) {
    if (outra->entregue) return 0;
    return falha_arranque(fmt::format("Instancia({:?})", MENSAGEM_INSTANCIA_CALADA));
  }
  auto posse_instancia = std::move(std::get<0>(*instancia));

  // Folders of our own that an earlier version left open to other accounts.
  {
    auto dados = pasta_da_aplicacao();
    tornar_pastas_proprias_privadas(dados ? std::optional<fs::path>(*dados) : std::nullopt,
                                    plataforma::localizador_documentos()->pasta_documentos());
  }

  registar_renderizacao(renderizacao, ambiente_renderizacao);
  if (auto gtk = plataforma::iniciar_gtk(); !gtk)
    return falha_arranque(fmt::format("Ecra({:?})", gtk.error()));

  Servicos servicos;
  servicos.laco = laco;
  servicos.notificador = plataforma::criar_notificador_dbus(manifesto::NOME_PRODUTO);
  // The tray's icon file lives in the runtime folder; start with the session is an XDG
  // autostart entry that starts this very program minimised.
  servicos.bandejas = std::make_shared<plataforma::FabricaBandejaAppIndicator>(*pasta_execucao);
  if (auto config = plataforma::pasta_config_utilizador())
    servicos.arranque = std::make_shared<plataforma::ArranqueXdg>(
        *config / "autostart", std::string(manifesto::IDENTIFICADOR_APLICACAO),
        std::string(manifesto::NOME_PRODUTO), plataforma::caminho_programa(argumentos.at(0)),
        std::vector<std::string>{std::string(ARGUMENTO_MINIMIZADO)});
  servicos.dialogo_guardar = std::make_shared<plataforma::DialogoGuardarGtk>();
  servicos.pasta_dados = pasta_da_aplicacao;
  servicos.pasta_local = pasta_da_aplicacao;
  servicos.argumentos = argumentos;
  servicos.contexto = *contexto;
  servicos.iniciar_servidor = iniciar_servidor_local;
  servicos.iniciar_sincronizacao = iniciar_trabalhador_sincronizacao;

  plataforma::OpcoesWeb web;
  web.esquema = std::string(manifesto::ESQUEMA_PROPRIO);
  web.servir = [contexto = *contexto](std::string_view caminho) {
    return servir_recurso(contexto, caminho);
  };
  // The web view's website data lives where the cache clean-up looks for it.
  if (auto local = pasta_da_aplicacao()) {
    const fs::path perfil = pasta_perfil_webview(*local);
    web.pasta_dados = perfil;
    web.pasta_cache = perfil / "Cache";
    web.pasta_service_workers = perfil / "Service Worker";
  }
  // Every window's pages get the command bridge; the calls wait for the application handle.
  web.preparar_vista = [alvo](WebKitWebView* vista, const std::string& rotulo) {
    plataforma::ligar_ponte(vista, rotulo,
                            [alvo](plataforma::ChamadaPonte c, plataforma::ResponderPonte r) {
                              if (*alvo) tratar_chamada_ponte(**alvo, std::move(c), std::move(r));
                            });
  };
  servicos.janelas = std::make_shared<plataforma::FabricaJanelasGtk>(std::move(web));

  Aplicacao app(std::move(servicos));
  *alvo = app;
  auto captura = std::make_shared<std::optional<PedidoCapturaJanela>>();
  if (auto destino = ambiente_do_processo()(VARIAVEL_CAPTURA); destino && !destino->empty())
    *captura = PedidoCapturaJanela{fs::path(*destino),
                                   ambiente_do_processo()(VARIAVEL_CAPTURA_TEXTO).value_or("")};
  app.definir_tratador_janela(
      [captura](const Aplicacao& a, plataforma::Janela& janela, plataforma::EventoJanela& e) {
        tratar_evento_janela(a, janela, e, captura);
      });
  laco->ao_sinal_terminar([app](int) { terminar_por_sinal(app); });

  // 5. The event loop; the set-up runs at its ready event.
  const int codigo = laco->correr([app] {
    ao_evento_app(app, EventoApp::pronto);
    if (auto r = configurar_app(app); !r) {
      escrever_erro(mensagem_falha_configuracao(r.error()));
      std::_Exit(CODIGO_FALHA_ARRANQUE);
    }
  });

  // 6, 7. The exit. A launch from now on is not handed to this instance, whose window is going:
  // it waits for the lock and starts anew.
  posse_instancia->deixar_de_atender();
  ao_evento_app(app, EventoApp::saida);
  parar_servicos_core(app);
  for (const auto& janela : app.janelas()) janela->destruir();
  posse_instancia.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // The store is never closed and the worker threads are not joined: the process ends here,
  // without running destructors under threads that still use them.
  std::_Exit(codigo);
}

}  // namespace pratovia::desktop
