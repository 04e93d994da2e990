#pragma once

// The test's own X client on the test's X server (there is no window manager): the program's
// top-level windows as X shows them, a close request sent to one as a window manager sends it,
// the iconify requests the program makes, and an XEmbed tray that comes and goes.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pratovia::desktop::teste {

struct VistaJanelaX {
  bool mapeada = false;  // map state IsViewable
  // WM_STATE as a window manager sets it: 0 withdrawn, 1 normal, 3 iconic; -1 when unset.
  int estado_wm = -1;
  // The program asked for the window to map iconified (WM_HINTS initial state, or
  // _NET_WM_STATE_HIDDEN).
  bool iconica_pedida = false;
  // Where the user can get it back: on screen, or iconified into a dock or taskbar.
  bool alcancavel() const { return mapeada || estado_wm == 3; }
};

// What a window shows, from its pixels as the X server holds them (sampled every third pixel).
struct PixeisJanelaX {
  int largura = 0, altura = 0;
  std::size_t cores = 0;  // distinct colours: a blank window has one or two
  double claros = 0;      // share of near-white pixels (the console page's panels)
};

class EcraX {
 public:
  EcraX();  // the display of $DISPLAY
  ~EcraX();
  EcraX(const EcraX&) = delete;
  EcraX& operator=(const EcraX&) = delete;

  bool aberto() const;
  // The program's main-size top-level window with this title, now.
  std::optional<VistaJanelaX> janela(const std::string& titulo);
  // WM_DELETE_WINDOW, as a window manager sends it for the window's close button.
  bool pedir_fecho(const std::string& titulo);
  // Unmaps the window and maps it again, as a minimise and restore does: its contents are
  // drawn anew. True once it is viewable again.
  bool desmapear_e_mapear(const std::string& titulo);
  // The window's pixels now; nothing when it is not there or not viewable.
  std::optional<PixeisJanelaX> pixeis(const std::string& titulo);
  // How many iconify requests (WM_CHANGE_STATE to IconicState) the window has sent since this
  // object was made.
  int pedidos_iconificar(const std::string& titulo);
  // Owns the XEmbed tray selection (_NET_SYSTEM_TRAY_S<screen>) and announces it, as a panel
  // with a notification area does; the tray goes with its window.
  bool tomar_bandeja_xembed();
  void largar_bandeja_xembed();

  struct Estado;

 private:
  std::unique_ptr<Estado> estado_;
};

}  // namespace pratovia::desktop::teste
