/*
 * Moves the calling thread into a mount namespace of its own and then mounts over folders there,
 * leaving the mounts of the rest of the machine as they were. One function covers a folder with a
 * tmpfs that shows the original entries except chosen names, and another mounts a tmpfs of limited
 * size. Both enter a new namespace before their first mount. A `Cobertura` owns the mounts of a
 * cover and takes them down in its destructor, while the sized tmpfs is left to `desmontar`.
 * Failures come back as text.
 */
#include "tests/support/montagem_propria.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/propagar.hpp"

namespace pratovia::testing {

namespace {
// Reads `errno` as it stands, so call it before anything else can change it.
std::string texto_errno(std::string_view o_que) {
  return std::string(o_que) + ": " + std::generic_category().message(errno);
}
}  // namespace

// Needs the privilege to administer mounts (CAP_SYS_ADMIN). `unshare` moves only the calling
// thread, so threads already running keep seeing the old mounts.
std::expected<void, std::string> montagens_proprias() {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(texto_errno("unshare(CLONE_NEWNS)"));
  // Nothing mounted here may reach the namespace the test came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(texto_errno("mount --make-rprivate /"));
  return {};
}

Cobertura::Cobertura(std::filesystem::path pasta, std::filesystem::path original)
    : pasta_(std::move(pasta)), original_(std::move(original)) {}

Cobertura::Cobertura(Cobertura&& outra) noexcept
    : pasta_(std::move(outra.pasta_)), original_(std::move(outra.original_)) {
  // A moved-from path has no guaranteed value. Clearing both makes the old object's destructor do
  // nothing, so the mounts are undone once.
  outra.pasta_.clear();
  outra.original_.clear();
}

// Must run in the namespace that holds the mounts. MNT_DETACH takes a mount out of the tree even
// while files on it are open.
Cobertura::~Cobertura() {
  // The tmpfs with the binds on it, then the original's bind; rmdir only takes the folder once
  // it is empty again, so nothing of the original is ever removed.
  if (!pasta_.empty()) (void)::umount2(pasta_.c_str(), MNT_DETACH);
  if (original_.empty()) return;
  (void)::umount2(original_.c_str(), MNT_DETACH);
  (void)::rmdir(original_.c_str());
}

std::expected<Cobertura, std::string> cobrir_com_tmpfs(const std::filesystem::path& pasta,
                                                       const std::set<std::string>& sem) {
  namespace fs = std::filesystem;
  PRATOVIA_VERIFICAR(montagens_proprias());
  // `mkdtemp` writes the final name over the X's, so the path is built from this string only
  // afterwards.
  std::string modelo = (fs::temp_directory_path() / "pratovia-original.XXXXXX").string();
  if (::mkdtemp(modelo.data()) == nullptr) return std::unexpected(texto_errno("mkdtemp"));
  const fs::path original = modelo;
  // Keeps the original reachable once the tmpfs hides it. MS_REC brings along the mounts below the
  // folder, which would otherwise show as their bare mount points.
  if (::mount(pasta.c_str(), original.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    // The text is made before `rmdir`, which could change `errno`.
    auto erro = texto_errno("mount --rbind " + pasta.string());
    (void)::rmdir(original.c_str());
    return std::unexpected(erro);
  }
  if (::mount("tmpfs", pasta.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    auto erro = texto_errno("mount tmpfs " + pasta.string());
    // Exists for its destructor, which removes the bind and the temporary folder. The empty first
    // path says there is no tmpfs to unmount.
    Cobertura sem_tmpfs({}, original);
    return std::unexpected(erro);
  }
  // From here on, every early return undoes the mounts through this object.
  Cobertura cobertura(pasta, original);
  // Nothing below may be made in the machine's own folder.
  struct statfs fs_pasta {};
  if (::statfs(pasta.c_str(), &fs_pasta) != 0 || fs_pasta.f_type != TMPFS_MAGIC)
    return std::unexpected(pasta.string() + " is not the tmpfs just mounted");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(original, ec)) {
    const std::string nome = e.path().filename().string();
    if (sem.contains(nome)) continue;
    const fs::path destino = pasta / nome;
    // Comes before the directory test, which follows links. Mounting would follow them too, so the
    // link itself is copied.
    if (e.is_symlink(ec)) {
      fs::copy_symlink(e.path(), destino, ec);
      if (ec) return std::unexpected("copy_symlink " + nome + ": " + ec.message());
      continue;
    }
    if (e.is_directory(ec)) {
      if (::mkdir(destino.c_str(), 0755) != 0) return std::unexpected(texto_errno("mkdir " + nome));
    } else {
      // A bind needs a target of its own kind, so a non-directory gets an empty file. The bind
      // then hides that file and its mode.
      const int fd = ::open(destino.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(texto_errno("open " + nome));
      ::close(fd);
    }
    // Writes inside a bound entry reach the real one, while new names directly in the folder stay
    // in the tmpfs.
    if (::mount(e.path().c_str(), destino.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return std::unexpected(texto_errno("mount --rbind " + e.path().string()));
  }
  // If the folder cannot be opened, the iterator sets `ec` and the loop never runs. Without this
  // check an empty cover would count as success.
  if (ec) return std::unexpected("directory_iterator " + original.string() + ": " + ec.message());
  // Moved into the result, which empties the local object so that its destructor leaves the cover
  // in place.
  return cobertura;
}

std::expected<void, std::string> montar_tmpfs_proprio(const std::filesystem::path& pasta,
                                                      std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  if (ec) return std::unexpected("create_directories: " + ec.message());
  PRATOVIA_VERIFICAR(montagens_proprias());
  // 1048576 bytes give "size=1048576,mode=0755". To tmpfs a size of 0 means no limit, not a full
  // disk.
  const std::string opcoes = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", pasta.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opcoes.c_str()) != 0)
    return std::unexpected(texto_errno("mount tmpfs " + pasta.string()));
  return {};
}

void desmontar(const std::filesystem::path& pasta) {
  (void)::umount2(pasta.c_str(), MNT_DETACH);
}

// Only the exact text "true" counts; an unset variable or "1" gives false.
bool montagem_obrigatoria() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace pratovia::testing
