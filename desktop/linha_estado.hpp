#pragma once

// The tray menu's status line and the desktop notifications: what each sync event does to
// them, and the one way the shell shows a notification.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/estado/estado.hpp"

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view TEXTO_ESTADO_INICIAL = "A verificar a ligação…";
inline constexpr std::string_view ESTADO_SEM_INTERNET = "Sem internet — a trabalhar no computador";
inline constexpr std::string_view ESTADO_COM_INTERNET = "Com internet";
inline constexpr std::string_view ESTADO_TUDO_ENVIADO = "Com internet — tudo enviado";
inline constexpr std::string_view TITULO_SEM_INTERNET = "Sem internet";
inline constexpr std::string_view TITULO_INTERNET_DE_VOLTA = "Internet de volta";
inline constexpr std::string_view TITULO_TUDO_ENVIADO = "Tudo enviado";

// Replaces the status line's text; from any thread. Returns when the main thread applied it
// (or at once when there is no item or the request cannot be delivered).
void definir_texto_estado(const Aplicacao& app, const std::string& texto);

// Shows one notification; from any thread. A notification that cannot be shown is dropped.
void notificar(const Aplicacao& app, const std::string& titulo, const std::string& corpo);

// What becomes of a notification's result (main thread): one not shown is dropped, but a
// shortage of descriptors is logged, as it says something is wrong.
void relatar_notificacao(const std::expected<void, std::string>& resultado,
                         const std::string& titulo);

// "1 alteração", "n alterações".
std::string frase_alteracoes(std::uint64_t n);
// "1 alteração recusada", "n alterações recusadas".
std::string frase_recusadas(std::uint64_t n);

// What one event shows: the status text (when it changes) and the notification (when any).
struct Aviso {
  std::optional<std::string> estado;
  std::optional<std::string> titulo;
  std::optional<std::string> corpo;
};
Aviso aviso_para(const EventoSincronizacao& evento);

// The program's sync listener: status text first, then the notification.
OuvinteSincronizacao criar_ouvinte_sincronizacao(const Aplicacao& app);
void ao_evento_sincronizacao(const Aplicacao& app, const EventoSincronizacao& evento);

}  // namespace pratovia::desktop
