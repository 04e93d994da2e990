#pragma once

// A private session bus (dbus-run-session) on which the test is the tray host
// (org.kde.StatusNotifierWatcher) and the notification server (org.freedesktop.Notifications),
// served on a thread of its own: the program's notification calls are answered while the test
// thread is busy sending load. The tray item's menu is read and clicked over
// com.canonical.dbusmenu, as a tray host does. The bus and everything on it end with the object.
// The watcher can be left out, taken and given up later, with or without a host registered, as
// on desktops that show no tray icons; a notification's buttons can be pressed. The
// notification server can be left out, be one that never answers, or be replaced by another.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pratovia::desktop::teste {

struct Notificacao {
  std::string titulo, corpo;
  std::chrono::steady_clock::time_point quando;
  std::uint32_t id = 0;            // the server's id for it
  std::uint32_t substitui = 0;     // the id it replaces, 0 for none
  std::vector<std::string> acoes;  // action ids and labels, alternating
};

enum class ModoNotificacoes {
  responde,  // a notification server that answers
  calado,    // owns org.freedesktop.Notifications and never answers a call (its notices are
             // still recorded)
  ausente,   // nobody owns the name
};

struct OpcoesSessao {
  bool vigia = true;       // own org.kde.StatusNotifierWatcher from the start
  bool hospedeiro = true;  // its IsStatusNotifierHostRegistered
  bool botoes = true;      // the notification server's "actions" capability
  ModoNotificacoes notificacoes = ModoNotificacoes::responde;
};

struct EntradaMenu {
  int id = 0;
  std::string tipo;  // "separator", or empty for a plain entry
  std::string rotulo;
  std::string marca;  // toggle type: "checkmark", or empty
  bool ativo = true;
  int estado_marca = -1;
};

class SessaoDbus {
 public:
  explicit SessaoDbus(const std::filesystem::path& pasta, OpcoesSessao opcoes = {});
  ~SessaoDbus();
  SessaoDbus(const SessaoDbus&) = delete;
  SessaoDbus& operator=(const SessaoDbus&) = delete;

  // The bus address to hand to the program; empty when the bus did not start.
  const std::string& endereco() const;
  bool pronta() const;

  // Waits until a tray item registered with the watcher.
  bool esperar_item(std::chrono::milliseconds prazo);
  // The item's menu entries in order, read now; nothing when the item does not answer.
  std::optional<std::vector<EntradaMenu>> menu();
  // Waits until the menu has an entry with this label; its id.
  std::optional<int> esperar_entrada(const std::string& rotulo, std::chrono::milliseconds prazo);
  // The status line: the label of the menu's third entry.
  std::optional<std::string> linha_estado();
  bool esperar_linha_estado(const std::string& texto, std::chrono::milliseconds prazo);
  bool clicar(int id);
  // A text property of the tray item (org.kde.StatusNotifierItem), read now.
  std::optional<std::string> propriedade_item(const char* nome);

  // Takes or gives up the watcher's name on the bus; true when done.
  bool tomar_vigia();
  bool largar_vigia();
  // Sets IsStatusNotifierHostRegistered and announces it (StatusNotifierHostRegistered or
  // Unregistered).
  void definir_hospedeiro(bool registado);
  // As the user pressing the button `acao` of notification `id` (ActionInvoked).
  bool acionar(std::uint32_t id, const std::string& acao);
  // Another notification server takes the name, with or without the "actions" capability, as
  // when the desktop's daemon is restarted or replaced: the first gives the name up, then the
  // other takes it. True when done.
  bool substituir_servidor_notificacoes(bool botoes);
  // The methods called on the notification servers (GetCapabilities, Notify…), in order.
  std::vector<std::string> chamadas_notificacoes() const;

  std::vector<Notificacao> notificacoes() const;
  // Waits for a notification with this title; the first such one.
  std::optional<Notificacao> esperar_notificacao(const std::string& titulo,
                                                 std::chrono::milliseconds prazo);

  struct Estado;

 private:
  pid_t pid_bus_ = -1;
  std::string endereco_;
  std::shared_ptr<Estado> estado_;
};

}  // namespace pratovia::desktop::teste
