#pragma once

// The main window "principal": its creation on the start page, close-to-tray, bringing it
// forward, the second launch, and the return of a web sign-in.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "platform/janela_gtk.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view ROTULO_PRINCIPAL = "principal";
inline constexpr std::string_view TITULO_JANELA = "Pratovia";
inline constexpr int LARGURA_JANELA = 1280;
inline constexpr int ALTURA_JANELA = 820;
inline constexpr int LARGURA_MINIMA = 1024;
inline constexpr int ALTURA_MINIMA = 680;
inline constexpr std::string_view TITULO_AVISO_BANDEJA = "O Pratovia continua aberto";
inline constexpr std::string_view CORPO_AVISO_BANDEJA =
    "Está na área de notificação e continua a sincronizar. Para sair, use o menu do ícone.";
// The same notice on a desktop that shows no tray icon, where the window goes to the dock or
// taskbar: with the server's button to quit, or without buttons.
inline constexpr std::string_view CORPO_AVISO_SEM_BANDEJA =
    "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi minimizada "
    "e o Pratovia continua a sincronizar. Para sair, use «Sair do Pratovia» neste aviso.";
inline constexpr std::string_view CORPO_AVISO_SEM_BANDEJA_NEM_BOTOES =
    "Este ambiente de trabalho não mostra ícones na área de notificação: a janela foi minimizada "
    "e o Pratovia continua a sincronizar. Para sair, termine o processo pratovia-desktop no "
    "monitor do sistema.";
// Each close without a tray replaces the notice of the one before.
inline constexpr std::string_view CHAVE_AVISO_FECHO = "fecho";
// Logged once when that notice cannot be shown (no notification server, or one that does not
// answer). That notice goes out only at a close with no tray host in reach, so the warning names
// no menu; and the program may have been started from the applications menu or with the
// session, with no terminal to press keys in. The value is the program's pid.
inline constexpr std::string_view MENSAGEM_SAIDA_SEM_AVISO =
    "o aviso de como sair não pôde ser mostrado: para sair, «kill {}» envia SIGTERM ao Pratovia, "
    "ou termine o processo pratovia-desktop no monitor do sistema";

// Installs `ao_regresso_login` into `retorno_login`, then the sync listener into `ouvinte`.
void instalar_callbacks(const Aplicacao& app, const EstadoPartilhado& estado);

// Registers `Ponte` with the shared state moved in and the server's bound port.
void registar_ponte(const Aplicacao& app, EstadoPartilhado estado, std::uint16_t porta_servidor);

// The window's settings: the start page, 1280 × 820 restored, at least 1024 × 680, maximised,
// centred; when `minimizado`, hidden to the tray, or iconified when no tray can be reached
// (hidden, nothing would bring it back).
plataforma::DescricaoJanela descricao_janela_principal(bool minimizado, bool bandeja_ao_alcance);

// Creates the window "principal" (main thread), with the manifest's icon at every size the
// program has, which also becomes the default icon of the program's windows, and has it follow
// the tray host.
Resultado<std::shared_ptr<plataforma::Janela>> criar_janela_principal(const Aplicacao& app,
                                                                      bool minimizado);

// The window-event handler, unless the program is quitting: a close request hides the window
// to the tray, with a notice the first time; with no tray host it iconifies the window and
// shows, each time, a notice that says so and offers "Sair do Pratovia" where the notification
// server is known to show buttons (the text without the button until it has answered). A
// notice that cannot be shown leaves, once, a warning in the log that says how to quit. The
// close never waits on the notification server. The page's events go to its recovery
// (recuperacao_pagina.hpp).
void ao_evento_janela(const Aplicacao& app, plataforma::Janela& janela,
                      plataforma::EventoJanela& evento);

// The tray host appeared or went away (main thread): a window hidden to a tray that is gone is
// shown iconified.
void ao_mudar_anfitriao_bandeja(const Aplicacao& app, bool presente);

std::shared_ptr<plataforma::Janela> janela_principal(const Aplicacao& app);

// Show, unminimise, focus; nothing when there is no window.
void mostrar_janela(const Aplicacao& app);

// A later launch of the program: only brings the window forward; its arguments are ignored.
void ao_segunda_instancia(const Aplicacao& app, const std::vector<std::string>& argumentos,
                          const std::string& pasta_trabalho);

// The sign-in return (any thread): posts `abrir_no_painel` to the main thread.
void ao_regresso_login(const Aplicacao& app, std::string caminho);

// Main thread: navigates to the dashboard at `caminho` when it is up, then unminimise, show,
// focus.
void abrir_no_painel(const Aplicacao& app, const std::string& caminho);

}  // namespace pratovia::desktop
