#pragma once

// Whether anything on this desktop shows the program's tray icon: a StatusNotifierItem
// watcher on the session bus with a host registered (what AppIndicator talks to), or an
// XEmbed tray (the X selection _NET_SYSTEM_TRAY_S<screen> has an owner). Stock GNOME has
// neither, and a window hidden to a tray there is lost.
//
//   AnfitriaoBandeja anfitriao;                  // main thread, after iniciar_gtk()
//   anfitriao.ao_mudar([](bool presente) { ... });
//   if (!anfitriao.presente()) ...
//
// The state is read when the object is made (a short synchronous look, so the first answer is
// already right) and followed from then on through the main loop: the watcher's name coming
// and going, its host signals and property changes, and the tray selection's owner changing.

#include <functional>
#include <memory>

namespace pratovia::plataforma {

class AnfitriaoBandeja {
 public:
  AnfitriaoBandeja();
  ~AnfitriaoBandeja();
  AnfitriaoBandeja(const AnfitriaoBandeja&) = delete;
  AnfitriaoBandeja& operator=(const AnfitriaoBandeja&) = delete;

  bool presente() const;
  // Called on the main thread each time `presente` changes; replaces an earlier handler.
  void ao_mudar(std::function<void(bool presente)> tratador);

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace pratovia::plataforma
