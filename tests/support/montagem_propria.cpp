#include "tests/support/montagem_propria.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace pratovia::testing {

namespace {
std::string texto_errno(std::string_view o_que) {
  return std::string(o_que) + ": " + std::generic_category().message(errno);
}
}  // namespace

std::expected<void, std::string> montar_tmpfs_proprio(const std::filesystem::path& pasta,
                                                      std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  if (ec) return std::unexpected("create_directories: " + ec.message());
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(texto_errno("unshare(CLONE_NEWNS)"));
  // Nothing mounted here may reach the namespace the test came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(texto_errno("mount --make-rprivate /"));
  const std::string opcoes = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", pasta.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opcoes.c_str()) != 0)
    return std::unexpected(texto_errno("mount tmpfs " + pasta.string()));
  return {};
}

void desmontar(const std::filesystem::path& pasta) {
  (void)::umount2(pasta.c_str(), MNT_DETACH);
}

bool montagem_obrigatoria() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace pratovia::testing
