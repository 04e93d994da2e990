/*
 * Limits files and folders to the account that owns them: one call sets the mask for later
 * creations, the others tighten what already exists. Those all go through one helper, which opens
 * the path, checks owner and kind on the descriptor and changes the mode through it. The recursive
 * form does the top folder first and stops at the first folder that fails.
 */
#include "platform/pastas_privadas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pratovia::plataforma {

namespace fs = std::filesystem;

namespace {

std::error_code erro_do_sistema(int erro = errno) {
  return std::error_code(erro, std::generic_category());
}

// Opened without following a link, so the folder changed is the one looked at.
std::expected<void, std::error_code> apertar(const fs::path& caminho, int tipo, mode_t modo) {
  // With O_DIRECTORY a non-folder fails with ENOTDIR; with a `tipo` of 0, O_NONBLOCK keeps the
  // open from waiting on a FIFO without a writer.
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | tipo);
  if (fd < 0) {
    // Missing, a link or not of the kind asked: not ours to change.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    return std::unexpected(erro_do_sistema());
  }
  struct stat st {};
  std::expected<void, std::error_code> r;
  if (::fstat(fd, &st) != 0) {
    r = std::unexpected(erro_do_sistema());
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != modo &&
             (tipo == O_DIRECTORY ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    if (::fchmod(fd, modo) != 0) r = std::unexpected(erro_do_sistema());
  }
  ::close(fd);
  return r;
}

}  // namespace

void restringir_mascara() {
  ::umask(077);
}

std::expected<void, std::error_code> tornar_privada(const fs::path& pasta) {
  return apertar(pasta, O_DIRECTORY, 0700);
}

std::expected<void, std::error_code> tornar_privada_com_subpastas(const fs::path& pasta) {
  auto r = tornar_privada(pasta);
  if (!r) return r;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    // is_directory follows a link, so a link to a folder passes it and needs the second test.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (auto sub = tornar_privada(it->path()); !sub) return sub;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> tornar_ficheiro_privado(const fs::path& ficheiro) {
  return apertar(ficheiro, 0, 0600);
}

}  // namespace pratovia::plataforma
