/*
 * Reads and raises the process's open-file limit, and keeps spare descriptors open on /dev/null.
 * One ReservaDescritores is shared by the whole process behind a mutex: it is closed just before a
 * GLib call, so that the call finds free slots, and filled again afterwards.
 */
#include "platform/descritores.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace pratovia::plataforma {

namespace {

// What one synchronous GLib call needs at most: the wake-up descriptor of its context, and
// room for what it opens on the way (a bus connection, a thread's own).
constexpr std::size_t RESERVA_GLIB = 16;

}  // namespace

LimiteDescritores limite_descritores() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return {};
  return {l.rlim_cur, l.rlim_max};
}

LimiteDescritores elevar_limite_descritores() {
  rlimit l{};
  // A refused setrlimit is not reported as such; the limits are read again below, so the caller
  // sees what really holds.
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    rlimit novo = l;
    novo.rlim_cur = l.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &novo);
  }
  return limite_descritores();
}

ReservaDescritores::ReservaDescritores(std::size_t quantos) : quantos_(quantos) {
  descritores_.reserve(quantos);
  completar();
}

ReservaDescritores::~ReservaDescritores() {
  libertar();
}

bool ReservaDescritores::completar() {
  while (descritores_.size() < quantos_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The descriptors already taken are kept, so a later call only has to open the remainder.
    if (fd < 0) return false;
    descritores_.push_back(fd);
  }
  return true;
}

void ReservaDescritores::libertar() {
  for (int fd : descritores_) ::close(fd);
  descritores_.clear();
}

namespace {

struct ReservaGlib {
  std::mutex guarda;
  ReservaDescritores reserva{RESERVA_GLIB};
};

ReservaGlib& reserva_glib() {
  static ReservaGlib r;
  return r;
}

}  // namespace

void preparar_descritores_para_glib() {
  auto& r = reserva_glib();
  std::lock_guard lock(r.guarda);
  (void)r.reserva.completar();
}

// The mutex stays locked while `f` runs and is not recursive: `f` must not call this function or
// preparar_descritores_para_glib.
bool com_descritores_para_glib(const std::function<void()>& f) {
  auto& [guarda, reserva] = reserva_glib();
  std::lock_guard lock(guarda);
  if (!reserva.completar()) return false;
  reserva.libertar();
  f();
  (void)reserva.completar();
  return true;
}

}  // namespace pratovia::plataforma
