/*
 * Builds the text of an autostart entry and keeps that entry as a single file in the given folder.
 * Enabling composes the whole text first, with the program path and each argument passed through
 * argumento_exec, so a refused character is reported before the disk is touched. No on/off state
 * is held in memory: ativo reads the file each time and so sees changes made by other programs.
 */
#include "platform/arranque_sessao.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace pratovia::plataforma {

std::expected<std::string, std::string> argumento_exec(std::string_view argumento) {
  // Quoted always: a path with spaces or reserved characters then needs no special case.
  std::string citado = "\"";
  for (const char c : argumento) {
    // Where char is signed, UTF-8 bytes above 0x7f would be negative and be taken for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return std::unexpected(
          fmt::format("caractere de controlo no argumento de arranque: {:?}", argumento));
    if (c == '"' || c == '`' || c == '$' || c == '\\') citado += '\\';
    citado += c;
    if (c == '%') citado += '%';
  }
  citado += '"';
  // The Exec value is a string value: its own backslashes are escaped once more.
  std::string valor;
  // After both passes a$b, quotes aside, becomes a\\$b, and a single backslash becomes four.
  for (const char c : citado) {
    if (c == '\\') valor += '\\';
    valor += c;
  }
  return valor;
}

std::expected<std::string, std::string> texto_entrada_arranque(
    std::string_view nome, const fs::path& programa, const std::vector<std::string>& argumentos) {
  auto exec = argumento_exec(programa.string());
  if (!exec) return std::unexpected(exec.error());
  for (const auto& a : argumentos) {
    auto arg = argumento_exec(a);
    if (!arg) return std::unexpected(arg.error());
    *exec += ' ';
    *exec += *arg;
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      nome, *exec);
}

ArranqueXdg::ArranqueXdg(fs::path pasta_autostart, std::string nome_ficheiro, std::string nome,
                         fs::path programa, std::vector<std::string> argumentos)
    : pasta_(std::move(pasta_autostart)),
      nome_ficheiro_(std::move(nome_ficheiro)),
      nome_(std::move(nome)),
      programa_(std::move(programa)),
      argumentos_(std::move(argumentos)) {}

fs::path ArranqueXdg::caminho_entrada() const {
  return pasta_ / (nome_ficheiro_ + ".desktop");
}

std::expected<bool, std::string> ArranqueXdg::ativo() {
  std::error_code ec;
  const auto estado = fs::status(caminho_entrada(), ec);
  // A missing file or folder means "not enabled", not a failure; other errors, such as denied
  // access, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return std::unexpected(fmt::format("{}: {}", caminho_entrada().string(), ec.message()));
  if (!fs::is_regular_file(estado)) return false;
  std::ifstream entrada(caminho_entrada());
  if (!entrada)
    return std::unexpected(fmt::format("{}: não se pode ler", caminho_entrada().string()));
  std::string linha;
  while (std::getline(entrada, linha))
    if (linha == "Hidden=true") return false;
  return true;
}

std::expected<void, std::string> ArranqueXdg::ativar() {
  auto texto = texto_entrada_arranque(nome_, programa_, argumentos_);
  if (!texto) return std::unexpected(texto.error());
  std::error_code ec;
  fs::create_directories(pasta_, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", pasta_.string(), ec.message()));

  // Until the rename, the random suffix keeps the name from ending in ".desktop", so a
  // half-written file does not look like an entry. mkstemp needs the six X at the end and replaces
  // them in place, so later messages and unlink calls use the real name.
  std::string modelo = (pasta_ / ("." + nome_ficheiro_ + ".desktop-XXXXXX")).string();
  const int fd = mkstemp(modelo.data());
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", modelo, std::strerror(errno)));
  auto falhar = [&](std::string_view passo) {
    // The message is built before the cleanup, since close and unlink may overwrite errno.
    const std::string msg = fmt::format("{} {}: {}", passo, modelo, std::strerror(errno));
    ::close(fd);
    ::unlink(modelo.c_str());
    return std::unexpected(msg);
  };
  std::string_view resto = *texto;
  while (!resto.empty()) {
    // write may accept fewer bytes than offered, so the loop drops what was taken and continues
    // with the rest.
    const ssize_t n = ::write(fd, resto.data(), resto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return falhar("escrita");
    resto.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkstemp creates the file readable by its owner only, hence the chmod. The fsync comes before
  // the rename so that the final name does not end up pointing at data that never reached the
  // disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return falhar("escrita");
  // This does not go through falhar, which would close the descriptor a second time; by then
  // another thread could have been given the same number.
  if (::close(fd) != 0) {
    ::unlink(modelo.c_str());
    return std::unexpected(fmt::format("escrita {}: {}", modelo, std::strerror(errno)));
  }
  // rename replaces an existing entry in one step, so a reader finds either the old text or the
  // new.
  if (::rename(modelo.c_str(), caminho_entrada().c_str()) != 0) {
    const std::string msg = fmt::format("{}: {}", caminho_entrada().string(), std::strerror(errno));
    ::unlink(modelo.c_str());
    return std::unexpected(msg);
  }
  return {};
}

std::expected<void, std::string> ArranqueXdg::desativar() {
  std::error_code ec;
  // remove signals an absent file by its return value and leaves ec clear, so disabling twice
  // succeeds.
  fs::remove(caminho_entrada(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", caminho_entrada().string(), ec.message()));
  return {};
}

fs::path caminho_programa(std::string_view argv0) {
  std::error_code ec;
  auto proprio = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !proprio.empty()) return proprio;
  // A relative argv0 is resolved against the current directory, so this fallback depends on the
  // directory not having changed since the start.
  return fs::absolute(fs::path(argv0), ec);
}

}  // namespace pratovia::plataforma
