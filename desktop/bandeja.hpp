#pragma once

// The tray icon and its menu, built by the set-up after the callbacks are installed and before
// `Ponte` and the window: the status line, "Sincronizar agora", the history page, start with
// the session and the only way out of the program.

#include <string>
#include <string_view>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "platform/bandeja_appindicator.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view ID_BANDEJA = "pratovia";
inline constexpr std::string_view DICA_BANDEJA = "Pratovia";
inline constexpr std::string_view ID_ABRIR = "abrir";
inline constexpr std::string_view ID_ESTADO = "estado";
inline constexpr std::string_view ID_SINCRONIZAR = "sincronizar";
inline constexpr std::string_view ID_HISTORICO = "historico";
inline constexpr std::string_view ID_ARRANQUE = "arranque";
inline constexpr std::string_view ID_SAIR = "sair";
inline constexpr std::string_view TEXTO_ABRIR = "Abrir Pratovia";
inline constexpr std::string_view TEXTO_SINCRONIZAR = "Sincronizar agora";
inline constexpr std::string_view TEXTO_HISTORICO = "Histórico deste computador";
inline constexpr std::string_view TEXTO_ARRANQUE = "Iniciar com a sessão";
inline constexpr std::string_view TEXTO_SAIR = "Sair do Pratovia";
inline constexpr std::string_view URL_HISTORICO = "http://localhost:{}/dashboard/desktop/historico";

// The nine entries in display order; the check item marked as `arranque_ativo` says.
std::vector<plataforma::EntradaMenuBandeja> menu_bandeja(bool arranque_ativo);

// Builds the menu and the icon, stores the status item in `EstadoNativo`; the first error of
// the shell ends the set-up. Without a tray service nothing is built.
Resultado<void> criar_bandeja(const Aplicacao& app, EstadoPartilhado estado);

// A click on a menu entry (main thread); unknown ids are ignored.
void ao_menu_bandeja(const Aplicacao& app, const EstadoPartilhado& estado,
                     const std::shared_ptr<plataforma::ItemBandeja>& item_arranque,
                     const std::string& id);

// An event of the icon itself (main thread): a released left click brings the window forward.
void ao_clique_bandeja(const Aplicacao& app, const plataforma::EventoIconeBandeja& evento);

// "Sair do Pratovia": the quit flag, then the exit with code 0 (main thread).
void sair_do_pratovia(const Aplicacao& app);

// Whether the tray icon can be reached now: there is a tray and a host on the desktop shows it
// (main thread).
bool bandeja_ao_alcance(const Aplicacao& app);

}  // namespace pratovia::desktop
