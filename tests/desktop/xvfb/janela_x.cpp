/*
 * Watches the program's windows over an X connection of the test's own and sends them a few
 * events, so that tests judge the program by what the X server holds. Calls that take a title look
 * the window up afresh, so a window that was replaced or destroyed in between is noticed. The
 * connection, the root window, the tray window and the iconify requests seen so far are kept in
 * Estado. When no display can be opened the connection stays null, and the methods answer with
 * false, zero or nothing.
 */
#include "tests/desktop/xvfb/janela_x.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Last, and this file is compiled on its own: Xlib's macros (None, Bool, Status…).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pratovia::desktop::teste {

namespace {

// A window of the program may go at any moment (a program that ends, a window being
// destroyed): the call that named it then fails and says so, where Xlib's own handler would
// end the test.
int ignorar_erro(Display*, XErrorEvent*) {
  // Xlib ignores the value. What counts is that the handler returns, so that a call such as
  // XGetWindowAttributes can come back with 0 for a window that has gone.
  return 0;
}

}  // namespace

struct EcraX::Estado {
  int (*tratador_anterior)(Display*, XErrorEvent*) = nullptr;
  Display* x = nullptr;
  Window raiz = 0;
  Window bandeja = 0;
  std::vector<Window> iconificar;  // the windows each iconify request named, in order

  Atom atomo(const char* nome) const { return XInternAtom(x, nome, False); }

  // Reads what has come to the root window since the last look.
  void ler_eventos() {
    // XNextEvent blocks on an empty queue, so XPending is asked first. Other events that the
    // root's mask brings are taken out and dropped.
    while (XPending(x) > 0) {
      XEvent ev;
      XNextEvent(x, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == atomo("WM_CHANGE_STATE") &&
          ev.xclient.data.l[0] == IconicState)
        iconificar.push_back(ev.xclient.window);
    }
  }

  // Looks only at the root's direct children, which is enough while no window manager puts a frame
  // around them. The first match ends the search, and 0 means there was none.
  Window procurar(const std::string& titulo) const {
    Window r = 0, pai = 0;
    Window* filhos = nullptr;
    unsigned int n = 0;
    Window achada = 0;
    if (!XQueryTree(x, raiz, &r, &pai, &filhos, &n)) return 0;
    for (unsigned int i = 0; i < n && achada == 0; ++i) {
      char* nome = nullptr;
      if (XFetchName(x, filhos[i], &nome) && nome) {
        XWindowAttributes a;
        // The main window, not a small helper window that may carry the same name.
        if (titulo == nome && XGetWindowAttributes(x, filhos[i], &a) && a.width >= 640)
          achada = filhos[i];
        XFree(nome);
      }
    }
    if (filhos) XFree(filhos);
    return achada;
  }

  int estado_wm(Window w) const {
    const Atom wm_state = atomo("WM_STATE");
    Atom tipo = 0;
    int formato = 0;
    unsigned long n = 0, resto = 0;
    unsigned char* dados = nullptr;
    int estado = -1;
    // A property that is missing or of another type leaves n at 0, hence -1. Xlib hands 32-bit
    // items over as an array of long, eight bytes each on 64-bit Linux, so the data must be read
    // as long.
    if (XGetWindowProperty(x, w, wm_state, 0, 2, False, wm_state, &tipo, &formato, &n, &resto,
                           &dados) == Success &&
        dados && n >= 1 && formato == 32)
      estado = static_cast<int>(reinterpret_cast<long*>(dados)[0]);
    if (dados) XFree(dados);
    return estado;
  }

  bool escondida_pedida(Window w) const {
    bool sim = false;
    if (XWMHints* dicas = XGetWMHints(x, w)) {
      sim = (dicas->flags & StateHint) && dicas->initial_state == IconicState;
      XFree(dicas);
    }
    Atom tipo = 0;
    int formato = 0;
    unsigned long n = 0, resto = 0;
    unsigned char* dados = nullptr;
    if (XGetWindowProperty(x, w, atomo("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &tipo, &formato, &n,
                           &resto, &dados) == Success &&
        dados && formato == 32) {
      const Atom escondida = atomo("_NET_WM_STATE_HIDDEN");
      for (unsigned long i = 0; i < n; ++i)
        if (reinterpret_cast<Atom*>(dados)[i] == escondida) sim = true;
    }
    if (dados) XFree(dados);
    return sim;
  }
};

EcraX::EcraX() : estado_(std::make_unique<Estado>()) {
  estado_->x = XOpenDisplay(nullptr);
  if (!estado_->x) return;
  estado_->tratador_anterior = XSetErrorHandler(&ignorar_erro);
  estado_->raiz = DefaultRootWindow(estado_->x);
  // What clients send to the root window for the window manager (iconify requests among them).
  XSelectInput(estado_->x, estado_->raiz, SubstructureNotifyMask);
  // Makes sure the server has the event selection before the constructor returns, so a program
  // started afterwards cannot send an iconify request unseen.
  XSync(estado_->x, False);
}

// The tray window has to go while the connection is open. The old handler comes back last, so
// errors reported during closing are still swallowed.
EcraX::~EcraX() {
  if (!estado_->x) return;
  largar_bandeja_xembed();
  XCloseDisplay(estado_->x);
  XSetErrorHandler(estado_->tratador_anterior);
}

bool EcraX::aberto() const {
  return estado_->x != nullptr;
}

std::optional<VistaJanelaX> EcraX::janela(const std::string& titulo) {
  if (!estado_->x) return std::nullopt;
  const Window w = estado_->procurar(titulo);
  if (w == 0) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(estado_->x, w, &a)) return std::nullopt;
  VistaJanelaX v;
  v.mapeada = a.map_state == IsViewable;
  v.estado_wm = estado_->estado_wm(w);
  v.iconica_pedida = estado_->escondida_pedida(w);
  return v;
}

bool EcraX::pedir_fecho(const std::string& titulo) {
  if (!estado_->x) return false;
  const Window w = estado_->procurar(titulo);
  if (w == 0) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = estado_->atomo("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(estado_->atomo("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty mask the event goes to the client that created the window. True says that it was
  // sent, not that the window closed.
  const bool ok = XSendEvent(estado_->x, w, False, NoEventMask, &ev) != 0;
  XSync(estado_->x, False);
  return ok;
}

bool EcraX::desmapear_e_mapear(const std::string& titulo) {
  if (!estado_->x) return false;
  const Window w = estado_->procurar(titulo);
  if (w == 0) return false;
  auto estado_mapa = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(estado_->x, w, &a) ? a.map_state : -1;
  };
  // Each step is waited for: the server's answer, not a pause, says it is done.
  XUnmapWindow(estado_->x, w);
  XSync(estado_->x, False);
  if (estado_mapa() != IsUnmapped) return false;
  XMapWindow(estado_->x, w);
  XSync(estado_->x, False);
  return estado_mapa() == IsViewable;
}

std::optional<PixeisJanelaX> EcraX::pixeis(const std::string& titulo) {
  if (!estado_->x) return std::nullopt;
  const Window w = estado_->procurar(titulo);
  if (w == 0) return std::nullopt;
  XWindowAttributes a;
  // XGetImage fails on a window that is not viewable, so that case is ruled out first.
  if (!XGetWindowAttributes(estado_->x, w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* imagem = XGetImage(estado_->x, w, 0, 0, static_cast<unsigned>(a.width),
                             static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!imagem) return std::nullopt;
  PixeisJanelaX p{a.width, a.height};
  std::vector<unsigned long> vistas;
  std::size_t claros = 0, todos = 0;
  // A 640 by 480 window gives 214 by 160 samples, 34240 in all.
  for (int y = 0; y < a.height; y += 3)
    for (int x = 0; x < a.width; x += 3) {
      // The mask drops anything above the 24 colour bits, which could otherwise make equal colours
      // count as different.
      const unsigned long px = XGetPixel(imagem, x, y) & 0xffffff;
      vistas.push_back(px);
      ++todos;
      // Each channel must be above 225: 0xE2E2E2 (226) counts as near-white, 0xE1E1E1 (225) does
      // not.
      if ((px >> 16 & 0xff) > 225 && (px >> 8 & 0xff) > 225 && (px & 0xff) > 225) ++claros;
    }
  XDestroyImage(imagem);
  std::sort(vistas.begin(), vistas.end());
  p.cores = static_cast<std::size_t>(std::unique(vistas.begin(), vistas.end()) - vistas.begin());
  p.claros = todos ? static_cast<double>(claros) / static_cast<double>(todos) : 0;
  return p;
}

int EcraX::pedidos_iconificar(const std::string& titulo) {
  if (!estado_->x) return 0;
  // Requests wait in the connection's queue until they are read here. The list is never emptied,
  // so asking twice loses nothing.
  estado_->ler_eventos();
  const Window w = estado_->procurar(titulo);
  int n = 0;
  for (Window pedida : estado_->iconificar)
    if (pedida == w) ++n;
  return n;
}

bool EcraX::tomar_bandeja_xembed() {
  auto& e = *estado_;
  if (!e.x || e.bandeja != 0) return false;
  const std::string nome = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(e.x));
  const Atom selecao = e.atomo(nome.c_str());
  e.bandeja = XCreateSimpleWindow(e.x, e.raiz, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(e.x, selecao, e.bandeja, CurrentTime);
  // XSetSelectionOwner does not say whether it succeeded, so the server is asked who owns the
  // selection now.
  if (XGetSelectionOwner(e.x, selecao) != e.bandeja) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = e.raiz;
  ev.xclient.message_type = e.atomo("MANAGER");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(selecao);
  ev.xclient.data.l[2] = static_cast<long>(e.bandeja);
  XSendEvent(e.x, e.raiz, False, StructureNotifyMask, &ev);
  XSync(e.x, False);
  return true;
}

void EcraX::largar_bandeja_xembed() {
  auto& e = *estado_;
  if (!e.x || e.bandeja == 0) return;
  // The server clears a selection whose owner window is destroyed, so no separate release is
  // needed.
  XDestroyWindow(e.x, e.bandeja);
  // Zero lets the tray be taken again and makes a second release do nothing.
  e.bandeja = 0;
  XSync(e.x, False);
}

}  // namespace pratovia::desktop::teste
