#pragma once

// The download handler of the window "principal": every download that its pages start is
// saved where the user chooses in the save dialog (opened in Documents/Pratovia/Faturas for a
// PDF, Documents/Pratovia/Exportações otherwise); once it has ended, a PDF is opened, any
// other file is shown selected in its folder, and a failed download is notified.

#include <string_view>

#include "platform/janela_gtk.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view NOME_SEM_FICHEIRO = "documento";
inline constexpr std::string_view SUBPASTA_PDF = "Faturas";
inline constexpr std::string_view SUBPASTA_OUTROS = "Exportações";
inline constexpr std::string_view TITULO_DIALOGO_GUARDAR = "Guardar no computador";
inline constexpr std::string_view ROTULO_FILTRO_PDF = "Documento PDF";
inline constexpr std::string_view TITULO_FALHA_TRANSFERENCIA = "Não foi possível guardar";

// One download event (main thread). A request shows the save dialog and waits for it: the
// chosen path replaces the destination and the answer is true; no path cancels (false). An
// ended download is opened, shown or notified; the answer is then always true. Nothing is
// logged.
bool ao_transferir(const Aplicacao& app, plataforma::EventoTransferencia& evento);

// Attaches the handler to the window's web view, for as long as the window lives.
void ligar_transferencias(const Aplicacao& app, plataforma::Janela& janela);

}  // namespace pratovia::desktop
